// WITHKTYPE over a stock with day, minute and 5-minute bars: which K data the reference is
// evaluated on, how it is reloaded, each way its values are laid onto the context, the result
// taken over, its text, formula, clone and comparison.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin_augmenta/src/imp/IWithKType.h"
#include "plugin_augmenta/test/ErrorText.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

/// A reference without a date list of its own: `values` whatever its context, with `discard`.
class Undated : public IndicatorImp {
public:
    Undated(std::vector<double> values = {}, size_t discard = 0)
        : IndicatorImp("UNDATED"), m_values(std::move(values)), m_fixed_discard(discard) {}
    void _calculate(const Indicator&) override {
        _readyBuffer(m_values.size(), 1);
        for (size_t i = 0; i < m_values.size(); ++i) {
            _set(m_values[i], i);
        }
        m_discard = m_fixed_discard;
    }
    DatetimeList _getDatetimeList() const override { return {}; }
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<Undated>(m_values, m_fixed_discard); }
    std::vector<double> m_values;
    size_t m_fixed_discard;
};

Indicator undated(std::vector<double> values, size_t discard = 0) {
    return Indicator(std::make_shared<Undated>(std::move(values), discard));
}

Indicator withKType(const Indicator& ref, bool fill_null, const std::string& ktype) {
    return Indicator(std::make_shared<IWithKType>(ref, fill_null, ktype));
}

IWithKType& imp(const Indicator& ind) {
    return dynamic_cast<IWithKType&>(*ind.getImp());
}

std::vector<double> closesAt(const Stock& stock, const KQuery::KType& ktype, const DatetimeList& at) {
    const KData all = stock.getKData(KQuery(0, Null<int64_t>(), ktype));
    std::vector<double> out;
    for (const Datetime& d : at) {
        double v = NaN;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].datetime == d) {
                v = all[i].close;
            }
        }
        out.push_back(v);
    }
    return out;
}

// Three trading days, each with 240 minute bars and the 48 five-minute bars made from them.
class WithKTypeTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        m_days = {Datetime(2024, 3, 4), Datetime(2024, 3, 5), Datetime(2024, 3, 6)};
        m_stock = addMinuteStock("600000", m_days);
        const KData minutes = m_stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
        KRecordList five;
        for (size_t i = 0; i + 5 <= minutes.size(); i += 5) {
            KRecord r = minutes[i + 4];
            r.open = minutes[i].open;
            five.push_back(r);
        }
        m_stock.setKRecordList(KQuery::MIN5, five);
    }
    DatetimeList m_days;
    Stock m_stock;
};

TEST_F(WithKTypeTest, Constructors) {
    IWithKType plain;
    EXPECT_EQ(plain.name(), "WITHKTYPE");
    EXPECT_FALSE(plain.getParam<bool>("fill_null"));
    EXPECT_EQ(plain.getParam<std::string>("ktype"), KQuery::DAY);
    ASSERT_TRUE(plain.m_ref_ind.getImp());
    EXPECT_TRUE(plain.m_need_self_alike_compare);

    const Indicator ref = CLOSE();
    IWithKType on(ref, true, "min5");
    EXPECT_EQ(on.getParam<std::string>("ktype"), "MIN5");
    EXPECT_TRUE(on.getParam<bool>("fill_null"));
    EXPECT_EQ(on.m_ref_ind.getImp(), ref.getImp()) << "the reference is shared, not cloned";
    EXPECT_TRUE(on.m_need_self_alike_compare);
}

TEST_F(WithKTypeTest, NoRecordsGiveNoValuesAndOneResultSet) {
    struct Case {
        const char* name;
        KData context;
    };
    for (const Case& c : {Case{"both void", KData()},
                          Case{"no records", KData(m_stock, KQuery(Datetime(2024, 5, 1), Datetime(2024, 5, 9)))}}) {
        Indicator w = withKType(CLOSE(), false, "MIN");
        w.getImp()->m_context = c.context;
        w.getImp()->m_discard = 3;
        w.getImp()->calculate();
        EXPECT_EQ(w.size(), 0u) << c.name;
        EXPECT_EQ(w.getResultNumber(), 1u) << c.name;
        EXPECT_EQ(w.discard(), 0u) << c.name;
    }
}

// A reference without context is evaluated on the context's stock and query, reloaded by date
// over "ktype", and its values are laid onto the days by their end-of-day date-times: each day
// gets its own day's last value, or with fill_null nothing, as no bar sits at 23:59:59.
TEST_F(WithKTypeTest, ReferenceWithoutContextUsesTheContextsStockAndQuery) {
    const KData k(m_stock, KQuery(Datetime(2024, 3, 4), Datetime(2024, 3, 7)));
    DatetimeList lastBars;
    for (const Datetime& day : m_days) {
        lastBars.push_back(day + Minutes(15 * 60));
    }
    for (const KQuery::KType& ktype : {KQuery::MIN, KQuery::MIN5}) {
        SCOPED_TRACE(ktype);
        Indicator w = withKType(CLOSE(), false, ktype)(k);
        const KData refk = imp(w).m_ref_ind.getContext();
        EXPECT_EQ(refk.getStock(), m_stock);
        EXPECT_EQ(refk.getQuery(), KQuery(Datetime(2024, 3, 4), Datetime(2024, 3, 7), ktype));
        EXPECT_EQ(refk.size(), 3u * (ktype == KQuery::MIN ? 240 : 48));
        expectSeries(w, closesAt(m_stock, ktype, lastBars));

        expectSeries(withKType(CLOSE(), true, ktype)(k), {NaN, NaN, NaN});
    }
}

struct ReloadCase {
    const char* name;
    KQuery refQuery;  // the reference's own context
    KQuery::KType ktype;
    KQuery expected;  // the query the reference ends up on
};

TEST_F(WithKTypeTest, ReloadRules) {
    const Datetime d4(2024, 3, 4), d6(2024, 3, 6), d7(2024, 3, 7);
    const std::vector<ReloadCase> cases = {
        {"same K type keeps the K data", KQuery(0, 3, KQuery::DAY), KQuery::DAY, KQuery(0, 3, KQuery::DAY)},
        {"date query keeps its range", KQuery(d4, d7, KQuery::DAY), KQuery::MIN, KQuery(d4, d7, KQuery::MIN)},
        // Index query over a longer K type: by date, to one DAY bar after the last day.
        {"index to finer", KQuery(0, 3, KQuery::DAY), KQuery::MIN, KQuery(d4, d6 + Seconds(86400), KQuery::MIN)},
        {"index to coarser keeps the indices", KQuery(2, 50, KQuery::MIN5), KQuery::DAY, KQuery(2, 50, KQuery::DAY)},
    };
    for (const ReloadCase& c : cases) {
        const Indicator ref = CLOSE()(KData(m_stock, c.refQuery));
        const KData k(m_stock, KQuery(0, 3, KQuery::DAY));
        Indicator w = withKType(ref, false, c.ktype)(k);
        EXPECT_EQ(imp(w).m_ref_ind.getContext().getQuery(), c.expected) << c.name;
        EXPECT_EQ(w.size(), k.size()) << c.name;
    }
}

// An index-query day context with minute "ktype": every day, the last one included, carries
// its own last minute (matched by its end of day), not the day before's.
TEST_F(WithKTypeTest, DayContextWithFinerKTypeAlignsByEndOfDayIncludingTheLastDay) {
    const KData k(m_stock, KQuery(0, 3, KQuery::DAY));
    const Indicator ref = CLOSE()(k);
    const auto own =
        closesAt(m_stock, KQuery::MIN,
                 {m_days[0] + Minutes(15 * 60), m_days[1] + Minutes(15 * 60), m_days[2] + Minutes(15 * 60)});
    expectSeries(withKType(ref, false, "MIN")(k), own);
    // With fill_null no minute sits exactly at 23:59:59.
    expectSeries(withKType(ref, true, "MIN")(k), {NaN, NaN, NaN});
}

TEST_F(WithKTypeTest, CoarserKTypeIsAlignedToTheContextDates) {
    // A 5-minute context, a day reference: each bar gets its day's value as of its time.
    const KData k(m_stock, KQuery(Datetime(2024, 3, 5), Datetime(2024, 3, 6), KQuery::MIN5));
    const Indicator ref = CLOSE()(k);
    const Indicator w = withKType(ref, false, "DAY")(k);
    ASSERT_EQ(w.size(), 48u);
    const auto days = closesAt(m_stock, KQuery::DAY, {m_days[1]});
    EXPECT_EQ(w.get(0), days[0]);
    EXPECT_EQ(w.get(47), days[0]);
}

// A reference without context and with a single date of the context's own K type.
TEST_F(WithKTypeTest, SingleDateWithoutOwnContextIsLeftUnchanged) {
    const KData k(m_stock, KQuery(2, 3, KQuery::DAY));
    const Indicator w = withKType(CLOSE(), true, "DAY")(k);
    expectSeries(w, closesAt(m_stock, KQuery::DAY, {m_days[2]}));
}

TEST_F(WithKTypeTest, UndatedReferenceIsCutPaddedOrKept) {
    // Eight day bars for the context.
    std::vector<int> at = {1, 2, 3, 4, 5, 6, 7, 8};
    Stock days = addDayStock("600100", {1, 2, 3, 4, 5, 6, 7, 8}, at);
    const KData k(days, KQuery(0));
    struct Case {
        const char* name;
        std::vector<double> values;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"longer keeps the last values", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7, 8, 9, 10}},
        {"shorter becomes zero plus the reference", {1, 2, 3, 4, 5}, {NaN, NaN, NaN, 1, 2, 3, 4, 5}},
        {"equal is unchanged", {8, 7, 6, 5, 4, 3, 2, 1}, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSeries(withKType(undated(c.values), false, "DAY")(k), c.expected);
    }
    // The reference's discard is capped at the result's length.
    const Indicator capped = withKType(undated({1, 2, 3, 4, 5, 6, 7, 8}, 20), false, "DAY")(k);
    EXPECT_EQ(capped.size(), 8u);
    EXPECT_EQ(capped.discard(), 8u);
    EXPECT_TRUE(std::isnan(capped.get(0)));
}

TEST_F(WithKTypeTest, TextDump) {
    std::vector<int> at = {1, 2, 3, 4, 5, 6, 7};
    Stock days = addDayStock("600100", {1, 2, 3, 4, 5, 6, 7}, at);
    const Indicator seven = withKType(undated({1, 2, 3, 4, 5, 6, 7}), false, "DAY")(KData(days, KQuery(0)));
    EXPECT_EQ(seven.str(),
              "Indicator{\n  name: WITHKTYPE\n  size: 7\n  discard: 0\n  result sets: 1\n"
              "  params: params[fill_null=false, ktype=DAY]\n  formula: WITHKTYPE(UNDATED)[ktype=DAY]\n"
              "  values0: [1, 2, 3, ..., 5, 6, 7]\n}");
    const Indicator six = withKType(undated({1.5, 2, 3, 4, 5, 6}), false, "DAY")(KData(days, KQuery(1)));
    EXPECT_NE(six.str().find("\n  values0: [1.5, 2, 3, 4, 5, 6]\n}"), std::string::npos) << six.str();

    Indicator none = withKType(CLOSE(), false, "DAY");
    none.getImp()->calculate();
    EXPECT_NE(none.str().find("\n  size: 0\n"), std::string::npos);
    EXPECT_NE(none.str().find("\n  values0: []\n}"), std::string::npos) << none.str();
}

TEST_F(WithKTypeTest, FormulaCloneAndComparison) {
    const Indicator ma = MA(5)(CLOSE());
    Indicator w = withKType(ma, true, "min5");
    EXPECT_EQ(w.formula(), "WITHKTYPE(" + ma.formula() + ")[ktype=MIN5]");

    const Indicator copy = w.clone();
    EXPECT_NE(imp(copy).m_ref_ind.getImp(), imp(w).m_ref_ind.getImp()) << "the clone owns its reference";
    EXPECT_TRUE(copy.getImp()->alike(*w.getImp()));
    EXPECT_EQ(copy.getParam<std::string>("ktype"), "MIN5");

    EXPECT_FALSE(withKType(MA(10)(CLOSE()), true, "MIN5").getImp()->alike(*w.getImp()));
    EXPECT_FALSE(imp(w).selfAlike(*CLOSE().getImp()));

    imp(w).m_ref_ind = Indicator();
    EXPECT_TRUE(imp(w.clone()).m_ref_ind.getImp()) << "a clone always gets a reference";

    std::vector<std::shared_ptr<IndicatorImp>> nodes;
    imp(withKType(ma, false, "DAY")).getSeparateKTypeLeafSubNodes(nodes);
    std::vector<std::shared_ptr<IndicatorImp>> expected;
    ma.getImp()->getAllSubNodes(expected);
    EXPECT_EQ(nodes, expected);
}

TEST_F(WithKTypeTest, NonLeafIsRefused) {
    Indicator w = withKType(CLOSE(), false, "DAY");
    w.getImp()->m_left = CLOSE().getImp();
    EXPECT_EQ(errorOf([&] {
                  w.getImp()->_calculate(Indicator());
              }).rfind("ZEL_ASSERT(isLeaf()) [_calculate] (plugin_augmenta/src/imp/IWithKType:", 0),
              0u);
}

TEST_F(WithKTypeTest, MissingKTypeFailsWithTheTypedRead) {
    Indicator w = withKType(CLOSE(), false, "DAY");
    w.getImp()->m_params = Parameter();
    EXPECT_EQ(errorOf([&] { w.formula(); }), "out_of_range in Parameter::get : ktype");
}

}  // namespace
}  // namespace zel::testing
