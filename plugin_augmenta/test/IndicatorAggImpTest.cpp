// The aggregation framework over stand-in stocks with day and minute bars,
// through a probe that sums each group's reference values.

#include <gtest/gtest.h>

#include "plugin_augmenta/test/AggProbe.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

// Trading days: 2024-01-02 .. 2024-01-05, then the following weekdays.
DatetimeList tradingDays(size_t n) {
    DatetimeList out;
    for (Datetime d(2024, 1, 2); out.size() < n; d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            out.push_back(d);
        }
    }
    return out;
}

void expectThrowsText(const std::function<void()>& f, const std::string& prefix) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << prefix;
    } catch (const zel::exception& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    }
}

class AggFrameworkTest : public MarketTest {
protected:
    // Sum of the minute closes of days d - unit + 1 .. d (from day 0 for the
    // first windows), as a plain loop over the records.
    static std::vector<double> windowSums(const Stock& s, size_t days, size_t unit) {
        const KData minutes = s.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
        std::vector<double> out(days, NaN);
        for (size_t d = 0; d < days; ++d) {
            const size_t from = d + 1 >= unit ? d + 1 - unit : 0;
            double sum = 0.0;
            for (size_t i = from * 240; i < (d + 1) * 240; ++i) {
                sum += minutes[i].close;
            }
            out[d] = sum;
        }
        return out;
    }

    static std::shared_ptr<AggProbe> probeOn(const KData& k, int unit = 1, const Indicator& ref = CLOSE()) {
        auto p = std::make_shared<AggProbe>(ref);
        p->setParam<int>("unit", unit);
        p->setContext(k);
        return p;
    }
};

TEST_F(AggFrameworkTest, ParametersAndChecks) {
    AggProbe p(CLOSE());
    EXPECT_EQ(p.getParam<std::string>("ktype"), KQuery::MIN);
    EXPECT_TRUE(p.getParam<bool>("fill_null"));
    EXPECT_EQ(p.getParam<int>("unit"), 1);
    EXPECT_TRUE(p.m_need_align);
    EXPECT_TRUE(p.m_need_self_alike_compare);
    EXPECT_EQ(p.formula(), "AGG_PROBE(CLOSE)[ktype=MIN]");

    // Stored as given; only the check upper-cases a copy.
    p.setParam<std::string>("ktype", "min");
    EXPECT_EQ(p.getParam<std::string>("ktype"), "min");
    EXPECT_EQ(p.formula(), "AGG_PROBE(CLOSE)[ktype=min]");

    const std::string src = "[_checkParam] (plugin_augmenta/src/IndicatorAggImp:";
    expectThrowsText([&] { p.setParam<std::string>("ktype", "xyz"); },
                     "ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype XYZ! " + src);
    expectThrowsText([&] { p.setParam<int>("unit", 0); }, "ZEL_CHECK(unit > 0) Invalid unit 0! " + src);
    expectThrowsText([&] { p.setParam<int>("unit", -3); }, "ZEL_CHECK(unit > 0) Invalid unit -3! " + src);

    // The archive constructor: the host base's defaults and an empty reference.
    IndicatorAggImp bare;
    EXPECT_EQ(bare.name(), "IndicatorImp");
    EXPECT_TRUE(bare.getParameter().getNameList().empty());
    ASSERT_TRUE(bare.m_ref_ind.getImp());
    EXPECT_TRUE(bare.m_need_align);
    // A reference without implementation is replaced by an empty one.
    EXPECT_TRUE(AggProbe(Indicator()).m_ref_ind.getImp());
}

TEST_F(AggFrameworkTest, SumsDayWindowsOfMinuteBars) {
    const Stock s = addMinuteStock("600000", tradingDays(5));
    const KData days = s.getKData(KQuery(0));
    for (int unit : {1, 3}) {
        auto p = probeOn(days, unit);
        expectSeries(Indicator(p), windowSums(s, 5, unit));
        // The first unit - 1 windows are written but counted as discarded.
        EXPECT_EQ(p->discard(), static_cast<size_t>(unit - 1));
        ASSERT_EQ(p->m_calls.size(), 1u);
        EXPECT_EQ(p->m_calls[0].start, 0u);
        EXPECT_EQ(p->m_calls[0].groups.size(), 5u);
        // The reference now lives on the minute bars of the whole span.
        const KQuery q = p->m_ref_ind.getContext().getQuery();
        EXPECT_EQ(q.queryType(), KQuery::DATE);
        EXPECT_EQ(q.kType(), KQuery::MIN);
        EXPECT_EQ(q.startDatetime(), Datetime(2024, 1, 2));
        EXPECT_EQ(q.endDatetime(), Datetime(2024, 1, 9));
        EXPECT_EQ(p->m_ref_ind.size(), 5u * 240);
    }
}

TEST_F(AggFrameworkTest, DiscardPathsBeforeAnyGroup) {
    const Stock s = addMinuteStock("600000", tradingDays(2));
    // unit 3 on one bar: nothing computed, discard the bar count.
    auto one = probeOn(s.getKData(KQuery(0, 1)), 3);
    EXPECT_EQ(one->discard(), 1u);
    EXPECT_TRUE(one->m_calls.empty());
    // On two bars the grouping has fewer bars than unit: buffers ready, no value.
    auto two = probeOn(s.getKData(KQuery(0, 2)), 3);
    EXPECT_TRUE(two->m_calls.empty());
    expectSeries(Indicator(two), {NaN, NaN});

    // A still empty own context takes the reference's with unit 1 ...
    const KData days = s.getKData(KQuery(0));
    auto taken = std::make_shared<AggProbe>(CLOSE()(days));
    taken->calculate();
    EXPECT_EQ(taken->getContext(), days);
    expectSeries(Indicator(taken), windowSums(s, 2, 1));
    // ... and not with unit 2.
    auto kept = std::make_shared<AggProbe>(CLOSE()(days));
    kept->setParam<int>("unit", 2);
    kept->calculate();
    EXPECT_EQ(kept->getContext(), KData());
    EXPECT_TRUE(kept->m_calls.empty());
    EXPECT_EQ(kept->size(), 0u);
}

TEST_F(AggFrameworkTest, ReferenceWithoutOrWithOneValidValue) {
    const DatetimeList dates = tradingDays(3);
    struct Case {
        const char* what;
        std::function<double(size_t)> close;
        size_t discard;
        std::vector<double> values;
        bool groups_handed_on;
    };
    const size_t last = 3 * 240 - 1;
    const std::vector<Case> cases = {
        {"all null", [](size_t) { return NaN; }, 3, {NaN, NaN, NaN}, false},
        {"one valid value, the last", [&](size_t i) { return i == last ? 7.0 : NaN; }, 2, {NaN, NaN, 7.0}, false},
        {"two valid values", [&](size_t i) { return i == last || i == 0 ? 7.0 : NaN; }, 0, {7.0, NaN, 7.0}, true},
    };
    int code = 600000;
    for (const auto& c : cases) {
        const Stock s = addMinuteStock(std::to_string(code++), dates, c.close);
        auto p = probeOn(s.getKData(KQuery(0)));
        EXPECT_EQ(p->discard(), c.discard) << c.what;
        EXPECT_EQ(p->getResultNumber(), 1u) << c.what;
        expectSeries(Indicator(p), c.values);
        EXPECT_EQ(!p->m_calls.empty(), c.groups_handed_on) << c.what;
    }
}

TEST_F(AggFrameworkTest, RealignmentToTheContextDates) {
    const Stock s = addMinuteStock("600000", tradingDays(4));
    const std::vector<double> sums = windowSums(s, 4, 1);
    for (bool align : {true, false}) {
        auto p = std::make_shared<AggProbe>(CLOSE());
        p->m_shrink = true;
        p->m_need_align = align;
        p->setContext(s.getKData(KQuery(0)));
        if (align) {
            // The short result is right-aligned onto the four context dates.
            expectSeries(Indicator(p), {NaN, sums[1], sums[2], sums[3]});
            EXPECT_EQ(p->discard(), 1u);
        } else {
            expectSeries(Indicator(p), {sums[1], sums[2], sums[3]});
        }
    }
}

TEST_F(AggFrameworkTest, IncrementalEqualsFullCalculation) {
    const Stock s = addMinuteStock("600000", tradingDays(10));
    const DatetimeList dates = tradingDays(10);
    for (int unit : {1, 3}) {
        auto p = probeOn(s.getKData(KQuery(0, 6)), unit);
        p->setContext(s.getKData(KQuery(0, 10)));
        ASSERT_EQ(p->m_calls.size(), 2u);
        EXPECT_EQ(p->m_calls[1].start, 6u) << "unit " << unit << ": the host took the full path";
        // The reference K data start where the first new window starts.
        EXPECT_EQ(p->m_ref_ind.getContext().getQuery().startDatetime(), dates[6 - (unit - 1)]) << unit;
        auto full = probeOn(s.getKData(KQuery(0, 10)), unit);
        expectSeries(Indicator(p), full->getResultAsPriceList(0));
        expectSeries(Indicator(p), windowSums(s, 10, unit));
    }
}

TEST_F(AggFrameworkTest, OnlyALeafCalculates) {
    const Stock s = addMinuteStock("600000", tradingDays(2));
    AggProbe p(CLOSE());
    p.m_context = s.getKData(KQuery(0));
    p.m_right = CLOSE().getImp();
    expectThrowsText([&] { p._calculate(Indicator()); },
                     "ZEL_ASSERT(isLeaf()) [_calculate] "
                     "(plugin_augmenta/src/IndicatorAggImp:");
}

// Another subclass: selfAlike compares references across every aggregation
// class.
class OtherAgg : public IndicatorAggImp {
public:
    explicit OtherAgg(const Indicator& ref) : IndicatorAggImp("AGG_OTHER", ref) {}
};

TEST_F(AggFrameworkTest, SelfAlikeComparesTheReferences) {
    const AggProbe ma5(MA(5)), ma5b(MA(5)), ma6(MA(6));
    EXPECT_TRUE(ma5.selfAlike(ma5b));
    EXPECT_FALSE(ma5.selfAlike(ma6));
    EXPECT_TRUE(ma5.selfAlike(OtherAgg(MA(5))));
    EXPECT_FALSE(ma5.selfAlike(OtherAgg(MA(6))));
    EXPECT_FALSE(ma5.selfAlike(*MA(5).getImp()));
}

TEST_F(AggFrameworkTest, SeparateKTypeNodesAreTheReferenceTree) {
    const Indicator ref = MA(5)(CLOSE());
    const AggProbe p(ref);
    std::vector<std::shared_ptr<IndicatorImp>> nodes, expected;
    nodes.push_back(nullptr);  // appended to, not replaced
    p.getSeparateKTypeLeafSubNodes(nodes);
    ref.getImp()->getAllSubNodes(expected);
    ASSERT_EQ(nodes.size(), expected.size() + 1);
    ASSERT_GE(expected.size(), 2u);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(nodes[i + 1], expected[i]);
    }
}

}  // namespace
}  // namespace zel::testing
