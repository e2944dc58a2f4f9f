// The host indicator functions on small tables of inputs, NaN and empty inputs included.

#include <gtest/gtest.h>

#include "zelmar/test/IndicatorTestSupport.h"
#include "zelmar/indicator/imp/IContext.h"

namespace zel::testing {
namespace {

// The sparse stock trades on days 2, 3, 5 and 8 with closes 1 to 4; the full stock trades on days
// 1 to 5 with closes 10 to 50.
class IndicatorFunctionsTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        // Trades on days 2, 3, 5 and 8 only.
        m_sparse = addDayStock("600010", {1, 2, 3, 4}, {2, 3, 5, 8});
        m_full = addDayStock("600011", {10, 20, 30, 40, 50}, {1, 2, 3, 4, 5});
    }
    Stock m_sparse;
    Stock m_full;
};

TEST_F(IndicatorFunctionsTest, PriceListPlacement) {
    const KData k = m_full.getKData(KQuery());  // days 1..5
    struct Case {
        const char* what;
        Indicator ind;
        KData context;
        std::vector<double> expected;
        size_t discard;
    };
    // With the five-day context, two values fill the last two positions and leave a discard of 3;
    // seven values keep their last five; dated values go on their exact dates, so day 9 falls
    // outside and is dropped, and the discard is 1 for the leading null.
    const Case cases[] = {
        {"void context keeps the data", PRICELIST({1, 2, 3}), KData(), {1, 2, 3}, 0},
        {"discard nulls the front", PRICELIST({1, 2, 3}, 2), KData(), {NaN, NaN, 3}, 2},
        {"leading NaN counts as discard", PRICELIST({NaN, 2}), KData(), {NaN, 2}, 1},
        {"empty", PRICELIST(), KData(), {}, 0},
        {"shorter data right-aligned on the context", PRICELIST({7, 8}), k, {NaN, NaN, NaN, 7, 8}, 3},
        {"longer data cut at the front", PRICELIST({1, 2, 3, 4, 5, 6, 7}), k, {3, 4, 5, 6, 7}, 0},
        {"dated data placed by exact date", PRICELIST({7, 8, 9}, days({2, 4, 9})), k, {NaN, 7, NaN, 8, NaN}, 1},
    };
    for (const auto& c : cases) {
        // Binds only the cases that carry a context; the others run on the void context.
        Indicator ind = c.context == KData() ? c.ind : c.ind(c.context);
        SCOPED_TRACE(c.what);
        expectSeries(ind, c.expected);
        EXPECT_EQ(ind.discard(), c.discard);
    }
    EXPECT_EQ(PRICELIST({1, 2}, days({3, 4})).getDatetimeList(), days({3, 4}));
    EXPECT_TRUE(PRICELIST({1, 2}).getDatetimeList().empty());
    // Two values with one date do not match, so construction throws.
    EXPECT_THROW(PRICELIST({1, 2}, days({3})), zel::exception);
}

TEST_F(IndicatorFunctionsTest, AlignRules) {
    // Values 1 to 4 on days 2, 3, 5 and 8, aligned on days 1, 2, 4, 5 and 9.
    const Indicator dated = PRICELIST({1, 2, 3, 4}, days({2, 3, 5, 8}));
    const DatetimeList ref = days({1, 2, 4, 5, 9});
    struct Case {
        const char* what;
        Indicator ind;
        std::vector<double> expected;
    };
    // As-of example: day 4 takes day 3's 2 and day 9 takes day 8's 4, while day 1 comes before
    // every input date and stays null.
    const Case cases[] = {
        {"exact date, else as-of", ALIGN(dated, ref, false), {NaN, 1, 2, 3, 4}},
        {"exact date, else null", ALIGN(dated, ref, true), {NaN, 1, NaN, 3, NaN}},
        {"undated input by position, right-aligned", ALIGN(PRICELIST({1, 2, 3}), ref, true), {NaN, NaN, 1, 2, 3}},
        {"undated longer input keeps its tail", ALIGN(PRICELIST({1, 2, 3, 4, 5, 6}), ref), {2, 3, 4, 5, 6}},
        {"equal lengths are the identity", ALIGN(PRICELIST({5, 6, 7, 8, 9}), ref), {5, 6, 7, 8, 9}},
        {"empty input gives nulls", ALIGN(PRICELIST(), ref), {NaN, NaN, NaN, NaN, NaN}},
        {"K data of the input's context", ALIGN(CLOSE()(m_sparse.getKData(KQuery())), ref, true), {NaN, 1, NaN, 3, NaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSeries(c.ind, c.expected);
        // Every result carries the reference dates, whatever its input.
        EXPECT_EQ(c.ind.getDatetimeList(), ref);
    }
    EXPECT_EQ(ALIGN(dated, ref, true).discard(), 1u);
    EXPECT_EQ(ALIGN(dated, DatetimeList()).size(), 0u);

    // The operator form applied through K data: the input is computed there first.
    Indicator on_k = ALIGN(days({3, 4}), false)(CLOSE())(m_sparse.getKData(KQuery()));
    expectSeries(on_k, {2, 2});
    // The reference dates are the full stock's days 1 to 5: day 1 is null, day 4 repeats day 3's
    // 2, and day 5 gives 3.
    Indicator over_k = ALIGN(CLOSE()(m_sparse.getKData(KQuery())), m_full.getKData(KQuery()), false);
    expectSeries(over_k, {NaN, 1, 2, 2, 3});
}

TEST_F(IndicatorFunctionsTest, SliceCvalAndSum) {
    const Indicator input = PRICELIST({1, 2, 3, 4, 5}, days({1, 2, 3, 4, 5}));
    struct SliceCase {
        int64_t start;
        int64_t end;
        std::vector<double> expected;
    };
    // Out-of-range bounds are clamped, and a start past the end gives an empty series.
    const SliceCase slices[] = {
        {1, 3, {2, 3}},
        {-2, 2, {1, 2}},     // start clamped to 0
        {3, 99, {4, 5}},     // end clamped to the size
        {4, 2, {}},          // reversed range is empty
    };
    for (const auto& c : slices) {
        Indicator s = SLICE(c.start, c.end)(input);
        SCOPED_TRACE(s.getParam<int64_t>("start"));
        expectSeries(s, c.expected);
    }
    EXPECT_EQ(SLICE(1, 3)(input).getDatetimeList(), days({2, 3}));
    // The third argument selects a result of the input; 0 is accepted and 2 throws for this input.
    EXPECT_EQ(SLICE(0, 1, 0)(input).getResultNumber(), 1u);
    EXPECT_THROW(SLICE(0, 1, 2)(input), zel::exception);

    const KData k = m_full.getKData(KQuery());
    expectSeries(CVAL(2.5)(k), {2.5, 2.5, 2.5, 2.5, 2.5});
    // Three positions with the first two discarded leave a single 1.
    expectSeries(CVAL(1.0, 2)(PRICELIST({9, 9, 9})), {NaN, NaN, 1});
    EXPECT_EQ(CVAL(1.0, 2)(PRICELIST({9, 9, 9})).discard(), 2u);
    EXPECT_EQ(CVAL(0.0, 0)(k).getDatetimeList(), k.getDatetimeList());
    // A CVAL with neither input nor context has no values.
    EXPECT_EQ(CVAL(3.0).size(), 0u);  // a leaf on the void context

    struct SumCase {
        const char* what;
        Indicator a;
        Indicator b;
        std::vector<double> expected;
        size_t discard;
    };
    // A shorter operand is right-aligned: 10 and 20 sit under 2 and 3, giving 12 and 23; the
    // discard counts the leading nulls.
    const SumCase sums[] = {
        {"equal lengths", PRICELIST({1, 2, 3}), PRICELIST({10, 20, 30}), {11, 22, 33}, 0},
        {"shorter right-aligned", PRICELIST({1, 2, 3}), PRICELIST({10, 20}), {NaN, 12, 23}, 1},
        {"NaN propagates", PRICELIST({NaN, 2}), PRICELIST({1, 2}), {NaN, 4}, 1},
        {"empty operand", PRICELIST(), PRICELIST({1, 2}), {NaN, NaN}, 2},
    };
    for (const auto& c : sums) {
        SCOPED_TRACE(c.what);
        Indicator s = c.a + c.b;
        expectSeries(s, c.expected);
        EXPECT_EQ(s.discard(), c.discard);
    }
    // The sum is calculated on the first operand's context and follows rebinding.
    Indicator sum = CLOSE()(k) + CVAL(1.0)(k);
    expectSeries(sum, {11, 21, 31, 41, 51});
    EXPECT_EQ(sum.getDatetimeList(), k.getDatetimeList());
    sum.setContext(m_sparse.getKData(KQuery()));
    expectSeries(sum, {2, 3, 4, 5});
}

TEST_F(IndicatorFunctionsTest, ReportStatistics) {
    const std::vector<double> prices = {NaN, 10, 12, 9, 11, 6};
    struct Case {
        const char* what;
        Indicator op;
        std::vector<double> input;
        std::vector<double> expected;
    };
    // MDD example: from the peak 12 the drop to 9 is 25 percent and to 6 is 50; over a window of 3
    // the last window 9, 11, 6 peaks at 11, giving 500 / 11. ROCP over 2: (9 - 10) / 10 = -0.1 and
    // (6 - 9) / 9 = -1/3, while a base of 0 gives null. STDEV of 1, 2, 4 has mean 7/3 and variance
    // (16 + 1 + 25) / 9 / 2 = 7/3; a window left with one value is null.
    const Case cases[] = {
        {"MDD since the first value", MDD(0), prices, {NaN, 0, 0, 25, 25, 50}},
        {"MDD over a window of 3", MDD(3), prices, {NaN, 0, 0, 25, 25, 100.0 * 5 / 11}},
        {"MDD of an empty input", MDD(0), {}, {}},
        {"ROCP over 2, zero base gives null", ROCP(2), {NaN, 10, 12, 9, 0, 6, 1}, {NaN, NaN, NaN, -0.1, -1, -1.0 / 3, NaN}},
        {"ROCP of a short input", ROCP(10), {1, 2}, {NaN, NaN}},
        {"REF over 2", REF(2), {1, NaN, 3, 4, 5}, {NaN, NaN, 1, NaN, 3}},
        {"REF over 0", REF(0), {1, 2}, {1, 2}},
        {"REF of a short input", REF(3), {1, 2}, {NaN, NaN}},
        {"STDEV of everything", STDEV(0), {NaN, 1, 2, NaN, 3}, {NaN, NaN, std::sqrt(0.5), std::sqrt(0.5), 1}},
        {"STDEV over a window of 3", STDEV(3), {1, 2, 4, NaN, NaN}, {NaN, std::sqrt(0.5), std::sqrt(7.0 / 3), std::sqrt(2.0), NaN}},
        {"STDEV of an empty input", STDEV(0), {}, {}},
        {"ROCP of an empty input", ROCP(1), {}, {}},
        {"CUMSUM skips nulls", CUMSUM(), {NaN, 1, NaN, 2}, {NaN, 1, 1, 3}},
        {"CUMSUM of nulls only", CUMSUM(), {NaN, NaN}, {NaN, NaN}},
        {"SLICE of an empty input", SLICE(0, 2), {}, {}},
        {"CVAL over an empty input", CVAL(1.0), {}, {}},
        {"MA of 2", MA(2), {1, 3, 5}, {NaN, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each input goes in as a price list with a discard of 0.
        expectSeries(c.op(PRICELIST(c.input, 0)), c.expected);
    }
    // The report reads the last value through back(0) and an empty result as "no values".
    EXPECT_DOUBLE_EQ(MDD(0)(PRICELIST(prices, 0)).getImp()->back(0), 50.0);
    EXPECT_TRUE(std::isnan(MDD(0)(PRICELIST({}, 0)).back()));
    // The length of three is kept even though ROCP over 10 has nothing to compare.
    EXPECT_EQ(STDEV(0)(ROCP(10)(PRICELIST({1, 2, 3}))).size(), 3u);
    // A window of 0 is rejected for MA.
    EXPECT_THROW(MA(0), zel::exception);
}

TEST_F(IndicatorFunctionsTest, ZhBond10TakesTheRateInForce) {
    // Before day 3 the default 4.0 applies; from day 3 the rate is 2.5 and from day 6 it is 2.0,
    // so day 4 gives 2.5 and day 9 gives 2.0.
    StockManager::instance().setZhBond10({ZhBond10(day(3), 2.5), ZhBond10(day(6), 2.0)});
    Indicator bond = ZHBOND10(days({1, 3, 4, 6, 9}), 4.0);
    expectSeries(bond, {4.0, 2.5, 2.5, 2.0, 2.0});
    EXPECT_EQ(bond.getDatetimeList(), days({1, 3, 4, 6, 9}));
    EXPECT_EQ(ZHBOND10({}).size(), 0u);
}

TEST_F(IndicatorFunctionsTest, Quantile) {
    struct Case {
        std::vector<double> sorted;
        double quantile;
        double expected;
    };
    // Interpolated between neighbours at position quantile times (size - 1): for 1 to 4 at 0.5 the
    // position is 1.5, giving 2.5; for 0 and 10 at 0.33 it gives 3.3; a quantile above 1 gives the
    // last value.
    const Case cases[] = {
        {{5}, 0.5, 5},
        {{1, 2, 3, 4}, 0.0, 1},
        {{1, 2, 3, 4}, 1.0, 4},
        {{1, 2, 3, 4}, 0.5, 2.5},
        {{1, 2, 3, 4, 5}, 0.25, 2},
        {{0, 10}, 0.33, 3.3},
        {{1, 2, 3}, 1.5, 3},  // clamped: never reads past the end
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(get_quantile(c.sorted, c.quantile), c.expected, 1e-12) << c.quantile;
    }
    EXPECT_THROW(get_quantile(std::vector<double>{}, 0.5), zel::exception);
}

// CONTEXT wraps an indicator bound to its own K data; is_standalone_context holds only for a root
// CONTEXT.
TEST_F(IndicatorFunctionsTest, ContextIndicatorEvaluatesOnItsOwnKData) {
    Indicator own = CLOSE()(m_sparse.getKData(KQuery()));
    Indicator ctx = CONTEXT(own);
    EXPECT_TRUE(is_standalone_context(ctx));
    EXPECT_FALSE(is_standalone_context(own));
    EXPECT_FALSE(is_standalone_context(Indicator()));
    EXPECT_FALSE(is_standalone_context(MA(2)(ctx)));  // root only
    EXPECT_EQ(ctx.formula(), "CONTEXT(CLOSE)");

    // Void context: the wrapped values and dates.
    expectSeries(ctx, {1, 2, 3, 4});
    EXPECT_EQ(ctx.getDatetimeList(), days({2, 3, 5, 8}));

    // Bound: the wrapped values placed on the context's dates; the wrapped formula stays.
    Indicator bound = ctx(m_full.getKData(KQuery()));
    expectSeries(bound, {NaN, 1, 2, 2, 3});
    EXPECT_EQ(bound.getDatetimeList(), days({1, 2, 3, 4, 5}));
    auto* imp = dynamic_cast<IContext*>(bound.getImp().get());
    ASSERT_NE(imp, nullptr);
    EXPECT_TRUE(imp->getContextIndicator().getContext() == m_sparse.getKData(KQuery()));

    // The accessor shares the wrapped formula: binding it binds the formula's K data.
    auto* root = dynamic_cast<IContext*>(ctx.getImp().get());
    // KQuery(0, 2) selects the full stock's first two records; own's size also becomes 2, which
    // shows the accessor reaches the same formula as own.
    root->getContextIndicator().setContext(m_full.getKData(KQuery(0, 2)));
    EXPECT_EQ(root->getContextIndicator().size(), 2u);
    EXPECT_EQ(own.size(), 2u);
}

}  // namespace
}  // namespace zel::testing
