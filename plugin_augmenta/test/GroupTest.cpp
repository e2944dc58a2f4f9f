// The group framework over minute and day bars, the six running statistics over tables of
// value patterns, and the group-function adapter.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "plugin_augmenta/src/IndicatorGroupImp.h"
#include "plugin_augmenta/src/imp/IGroupCount.h"
#include "plugin_augmenta/src/imp/IGroupFunc.h"
#include "plugin_augmenta/src/imp/IGroupMax.h"
#include "plugin_augmenta/src/imp/IGroupMean.h"
#include "plugin_augmenta/src/imp/IGroupMin.h"
#include "plugin_augmenta/src/imp/IGroupProd.h"
#include "plugin_augmenta/src/imp/IGroupSum.h"
#include "plugin_augmenta/test/ErrorText.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

// The largest finite double; per the table below, the extremes start from ±kMax rather than from
// the infinities. That is why a MIN over {kInf} gives kMax and a MAX over {-kInf, ...} gives -kMax
// at the first position.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

/// Records what the framework hands its per-kind step and writes the group index.
class GroupProbe : public IndicatorGroupImp {
public:
    // One entry per framework call. It holds a copy of the groups handed over, the index of the
    // first group to recompute, and the result set being processed.
    struct Call {
        std::vector<DateGroup> groups;
        size_t start;
        size_t result_index;
    };
    // The default constructor leaves no reference set; _clone uses it and then copies the
    // reference itself.
    GroupProbe() : IndicatorGroupImp("GROUP_PROBE") {}
    explicit GroupProbe(const Indicator& ref) : IndicatorGroupImp("GROUP_PROBE", ref) {}
    // The clone gets its own cloned reference, so running the copy leaves the source's reference
    // untouched.
    std::shared_ptr<IndicatorImp> _clone() override {
        auto p = std::make_shared<GroupProbe>();
        p->m_ref_ind = m_ref_ind.clone();
        return p;
    }
    // This step only records its arguments and writes nothing, so the result buffers keep whatever
    // the framework prepared.
    void sub_calculate(const Indicator&, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override {
        m_calls.push_back({groups, start, result_index});
    }
    // The tests count these entries to tell whether a calculation reached the per-kind step at
    // all.
    std::vector<Call> m_calls;
};

// Two trading days of minute bars: March 4 and 5, 2024, 240 each.
class GroupFrameworkTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        m_stock = addMinuteStock("600000", {Datetime(2024, 3, 4), Datetime(2024, 3, 5)});
        // This is an index query from 0 with a null end, which the tests treat as all 480 minute
        // bars of the two days.
        m_minutes = KData(m_stock, KQuery(0, Null<int64_t>(), KQuery::MIN));
    }
    Stock m_stock;
    KData m_minutes;
};

// A full calculation makes a single call starting at group 0. Each group's first and last are
// inclusive minute positions, so count = last - first + 1 = 240.
TEST_F(GroupFrameworkTest, OneGroupPerDayWithTheMinutePositions) {
    auto probe = std::make_shared<GroupProbe>(VOL());
    Indicator ind(probe);
    ind.setContext(m_minutes);
    ASSERT_EQ(probe->m_calls.size(), 1u);
    const auto& call = probe->m_calls[0];
    EXPECT_EQ(call.start, 0u);
    ASSERT_EQ(call.groups.size(), 2u);
    EXPECT_EQ(call.groups[0].start, Datetime(2024, 3, 4));
    EXPECT_EQ(call.groups[0].count, 240u);
    EXPECT_EQ(call.groups[0].first, 0u);
    EXPECT_EQ(call.groups[0].last, 239u);
    EXPECT_EQ(call.groups[1].first, 240u);
    EXPECT_EQ(call.groups[1].last, 479u);
    // The reference runs on the indicator's own context.
    EXPECT_EQ(probe->m_ref_ind.getContext(), m_minutes);
    EXPECT_EQ(ind.size(), 480u);
}

// CVAL(NaN) has no valid value, so the per-kind step is never called. The discard preset before
// the calculation survives.
TEST_F(GroupFrameworkTest, ReferenceWithoutValuesBuildsNoGroupAndKeepsTheDiscard) {
    auto probe = std::make_shared<GroupProbe>(CVAL(NaN));
    probe->m_discard = 7;
    Indicator(probe).setContext(m_minutes);
    EXPECT_TRUE(probe->m_calls.empty());
    EXPECT_EQ(probe->size(), 480u) << "the buffers are prepared";
    EXPECT_EQ(probe->discard(), 7u);
}

// MA(11) needs earlier bars before it has values; the group's discard is taken over from the
// reference's discard.
TEST_F(GroupFrameworkTest, ReferenceDiscardBecomesTheDiscard) {
    auto sum = std::make_shared<IGroupSum>(MA(11)(CLOSE()));
    Indicator ind(sum);
    ind.setContext(m_minutes);
    const size_t refDiscard = sum->m_ref_ind.discard();
    ASSERT_GT(refDiscard, 0u);
    EXPECT_EQ(ind.discard(), refDiscard);
}

// Extending the context by minutes of the second day recomputes from the group that reaches
// the first new position, and gives the values of a full calculation.
TEST_F(GroupFrameworkTest, IncrementalCalculationMatchesAFullOne) {
    // The full calculation is computed once as the baseline. The 240 case extends exactly at the
    // day boundary; the 300 case extends from inside the second day.
    const Indicator full = Indicator(std::make_shared<IGroupSum>(VOL()))(m_minutes);
    for (const size_t oldSize : {240u, 300u}) {
        SCOPED_TRACE(oldSize);
        auto probe = std::make_shared<GroupProbe>(VOL());
        Indicator pInd(probe);
        pInd.setContext(KData(m_stock, KQuery(0, static_cast<int64_t>(oldSize), KQuery::MIN)));
        pInd.setContext(m_minutes);
        ASSERT_EQ(probe->m_calls.size(), 2u);
        // Positions 240 and 300 both fall in the second day, so both restarts begin at group 1
        // rather than 0.
        EXPECT_EQ(probe->m_calls[1].start, 1u) << "the second day's group";

        Indicator inc = Indicator(std::make_shared<IGroupSum>(VOL()))(
            KData(m_stock, KQuery(0, static_cast<int64_t>(oldSize), KQuery::MIN)));
        inc.setContext(m_minutes);
        expectSeries(inc, full.getResultAsPriceList(0));
    }
}

TEST_F(GroupFrameworkTest, ParametersFormulaCloneAndComparison) {
    IGroupSum sum(CLOSE());
    EXPECT_EQ(sum.getParam<std::string>("ktype"), KQuery::DAY);
    EXPECT_TRUE(sum.m_need_self_alike_compare);
    EXPECT_EQ(sum.min_increment_start(), 1);
    EXPECT_TRUE(sum.supportIncrementCalculate());
    // Stored as given, but validation upper-cases the value, as the HOURS in the message below
    // shows.
    sum.setParam<std::string>("ktype", "day");
    EXPECT_EQ(sum.getParam<std::string>("ktype"), "day") << "stored as given";
    EXPECT_EQ(sum.formula(), "GROUP_SUM(" + CLOSE().formula() + ")[ktype=day]");
    // rfind(..., 0) == 0 is a prefix test, so the source line number at the end of the message is
    // not pinned.
    EXPECT_EQ(errorOf([&] { sum.setParam<std::string>("ktype", "hours"); })
                  .rfind("ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype HOURS! [_checkParam] "
                         "(plugin_augmenta/src/IndicatorGroupImp:",
                         0),
              0u);

    // "day" is rated as a day by the grouping's rule for K types it does not name.
    auto lower = std::make_shared<IGroupSum>(VOL());
    lower->setParam<std::string>("ktype", "day");
    const Indicator fromLower = Indicator(lower)(m_minutes);
    expectSeries(fromLower, Indicator(std::make_shared<IGroupSum>(VOL()))(m_minutes).getResultAsPriceList(0));

    // MA(5) gives a reference with a parameter, so alike() below compares more than the name.
    auto source = std::make_shared<IGroupMax>(MA(5)(CLOSE()));
    auto copy = std::dynamic_pointer_cast<IGroupMax>(source->_clone());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->m_ref_ind.getImp(), source->m_ref_ind.getImp());
    EXPECT_TRUE(copy->m_ref_ind.getImp()->alike(*source->m_ref_ind.getImp()));
    // Even after the source's reference is emptied, the clone still ends up with a non-null
    // reference imp.
    source->m_ref_ind = Indicator();
    EXPECT_TRUE(std::dynamic_pointer_cast<IGroupMax>(source->_clone())->m_ref_ind.getImp());

    IGroupMin other(MA(5)(CLOSE()));
    // Two different group kinds compare as alike when their references are alike. A different MA
    // period, or an aggregation imp, does not.
    EXPECT_TRUE(IGroupMean(MA(5)(CLOSE())).selfAlike(other));
    EXPECT_FALSE(IGroupMean(MA(6)(CLOSE())).selfAlike(other));
    EXPECT_FALSE(IGroupMean(MA(5)(CLOSE())).selfAlike(IndicatorAggImp("AGG_SUM", MA(5)(CLOSE()))));

    // Giving the imp a left operand makes it a non-leaf, which _calculate rejects through its
    // assertion.
    Indicator nonLeaf(std::make_shared<IGroupSum>(CLOSE()));
    nonLeaf.getImp()->m_left = CLOSE().getImp();
    EXPECT_EQ(errorOf([&] {
                  nonLeaf.getImp()->_calculate(Indicator());
              }).rfind("ZEL_ASSERT(isLeaf()) [_calculate] (plugin_augmenta/src/IndicatorGroupImp:", 0),
              0u);
}

// The per-kind steps over hand-made groups: positions 0..n-1 form one group unless split.
struct StatCase {
    const char* name;
    // The expected rows follow the order that allSix builds the statistics in.
    std::vector<double> values;
    // GROUP_COUNT, GROUP_SUM, GROUP_MEAN, GROUP_PROD, GROUP_MIN, GROUP_MAX
    std::vector<std::vector<double>> expected;
};

std::vector<std::shared_ptr<IndicatorGroupImp>> allSix() {
    return {std::make_shared<IGroupCount>(), std::make_shared<IGroupSum>(), std::make_shared<IGroupMean>(),
            std::make_shared<IGroupProd>(),  std::make_shared<IGroupMin>(), std::make_shared<IGroupMax>()};
}

// This bypasses the framework by calling the per-kind step directly. It uses buffers sized to the
// values, one result set, start group 0 and result set 0, then reads set 0 back.
std::vector<double> runStep(IndicatorGroupImp& stat, const std::vector<double>& values,
                            const std::vector<DateGroup>& groups) {
    const Indicator ref = PRICELIST(values);
    stat._readyBuffer(values.size(), 1);
    stat.sub_calculate(ref, groups, 0, 0);
    return stat.getResultAsPriceList(0);
}

// Both ends are inclusive; for example, groupOf(2, 4) has count 3.
DateGroup groupOf(size_t first, size_t last) {
    DateGroup g;
    g.count = last - first + 1;
    g.first = first;
    g.last = last;
    return g;
}

// NaN never equals itself, so expected nulls are checked with isnan instead of EXPECT_EQ.
void expectValues(const std::vector<double>& got, const std::vector<double>& expected, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i << " holds " << got[i];
        } else {
            EXPECT_EQ(got[i], expected[i]) << what << " at " << i;
        }
    }
}

// In valid_nan_valid, SUM, COUNT, MEAN and PROD carry their running value over the null (sum 1, 1,
// 3), while MIN and MAX write null there. MEAN at the end is 3 / 2 = 1.5. In all_nan, MEAN is 0 /
// 0, hence NaN.
TEST(GroupStatistics, ValuePatterns) {
    const std::vector<StatCase> cases = {
        {"valid_nan_valid", {1, NaN, 2}, {{1, 1, 2}, {1, 1, 3}, {1, 1, 1.5}, {1, 1, 2}, {1, NaN, 1}, {1, NaN, 2}}},
        // Leading nulls before the first valid value stay untouched, except for the count.
        {"leading_nan", {NaN, 4, 5}, {{0, 1, 2}, {NaN, 4, 9}, {NaN, 4, 4.5}, {NaN, 4, 20}, {NaN, 4, 4}, {NaN, 4, 5}}},
        // No valid value: the start values everywhere, and nothing for the extremes.
        {"all_nan",
         {NaN, NaN, NaN},
         {{0, 0, 0}, {0, 0, 0}, {NaN, NaN, NaN}, {1, 1, 1}, {NaN, NaN, NaN}, {NaN, NaN, NaN}}},
        {"extremes_skip_nan",
         {3, NaN, 1, 7},
         {{1, 1, 2, 3}, {3, 3, 4, 11}, {3, 3, 2, 11.0 / 3}, {3, 3, 3, 21}, {3, NaN, 1, 1}, {3, NaN, 3, 7}}},
        // Infinities are valid; the extremes start at the finite limits.
        {"infinities",
         {-kInf, 2, kInf},
         {{1, 2, 3},
          {-kInf, -kInf, NaN},
          {-kInf, -kInf, NaN},
          {-kInf, -kInf, -kInf},
          {-kInf, -kInf, -kInf},
          {-kMax, 2, kInf}}},
        {"plus_infinity_min", {kInf}, {{1}, {kInf}, {kInf}, {kInf}, {kMax}, {kInf}}},
    };
    // allSix is called anew for each case, so no buffer or running state carries over between
    // cases.
    for (const StatCase& c : cases) {
        auto stats = allSix();
        for (size_t s = 0; s < stats.size(); ++s) {
            expectValues(runStep(*stats[s], c.values, {groupOf(0, c.values.size() - 1)}), c.expected[s],
                         std::string(c.name) + " " + stats[s]->name());
        }
    }
}

// The sum restarts at the third group: 1, 3, then 3, 7, 12. The empty group in between changes
// nothing.
TEST(GroupStatistics, ConsecutivePeriodsRestartAndEmptyGroupsWriteNothing) {
    const std::vector<double> values = {1, 2, 3, 4, 5};
    // Even though its first is 0, count 0 keeps position 0 unwritten, so the count over only this
    // group leaves every prepared null.
    DateGroup empty;  // a period bar without context dates: count 0, first = last = 0
    const std::vector<DateGroup> groups = {groupOf(0, 1), empty, groupOf(2, 4)};
    IGroupSum sum;
    expectValues(runStep(sum, values, groups), {1, 3, 3, 7, 12}, "sum");
    IGroupCount count;
    expectValues(runStep(count, values, {empty}), {NaN, NaN, NaN, NaN, NaN}, "count over an empty group");
}

/// A leaf writing f(i) + 1000 r at position i of result set r on its context.
class Pattern : public IndicatorImp {
public:
    // For example, with f returning 1, result set 0 holds 1 and result set 1 holds 1001.
    Pattern(std::function<double(size_t)> f, size_t results) : IndicatorImp("PATTERN", results), m_f(std::move(f)) {}
    void _calculate(const Indicator&) override {
        _readyBuffer(m_context.size(), m_result_num);
        for (size_t r = 0; r < m_result_num; ++r) {
            for (size_t i = 0; i < m_context.size(); ++i) {
                _set(m_f(i) + 1000.0 * static_cast<double>(r), i, r);
            }
        }
        // A discard of 0 keeps every position, so the group function receives all of them.
        m_discard = 0;
    }
    // The copy shares the same callable m_f.
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<Pattern>(m_f, m_result_num); }
    std::function<double(size_t)> m_f;
};

// Pointers are kept so the test can check that the function receives the buffers themselves, with
// no offset.
struct FuncCall {
    double* dst;
    const double* src;
    size_t dates;
    size_t first;
    size_t last;
    std::thread::id thread;
};

class GroupFuncTest : public GroupFrameworkTest {
protected:
    // The group function keeps a running sum from first to last inclusive, treating nulls as 0. It
    // writes only inside that range.
    std::shared_ptr<IGroupFunc> makeFunc(std::function<double(size_t)> f, size_t results = 1) {
        auto func = std::make_shared<IGroupFunc>(Indicator(std::make_shared<Pattern>(std::move(f), results)));
        func->setGroupFunc(
            [this](double* dst, const std::vector<Datetime>& dates, const double* src, size_t first, size_t last) {
                m_calls.push_back({dst, src, dates.size(), first, last, std::this_thread::get_id()});
                double s = 0;
                for (size_t j = first; j <= last; ++j) {
                    s += std::isnan(src[j]) ? 0.0 : src[j];
                    dst[j] = s;
                }
            });
        return func;
    }
    std::vector<FuncCall> m_calls;
};

TEST_F(GroupFuncTest, OneCallPerPeriodAndResultSetOnTheCallingThread) {
    // The first ten minutes of the second day are null; the whole first day is null.
    auto func = makeFunc([](size_t i) { return i < 240 || (i >= 240 && i < 250) ? NaN : 1.0; }, 2);
    func->setParam<bool>("parallel", true);
    Indicator ind(func);
    ind.setContext(m_minutes);
    // Two periods times two result sets; the calls run period by period within each result set, so
    // c / 2 is the result set.
    ASSERT_EQ(m_calls.size(), 4u);
    // The all-null first day is still called with its own first, 0. The second day starts at 250,
    // its first valid position.
    const size_t firsts[] = {0, 250, 0, 250};
    const size_t lasts[] = {239, 479, 239, 479};
    for (size_t c = 0; c < 4; ++c) {
        const size_t r = c / 2;
        EXPECT_EQ(m_calls[c].first, firsts[c]) << c;
        EXPECT_EQ(m_calls[c].last, lasts[c]) << c;
        EXPECT_EQ(m_calls[c].dates, 480u);
        EXPECT_EQ(m_calls[c].dst, func->data(r)) << "the whole array, not offset";
        EXPECT_EQ(m_calls[c].src, func->m_ref_ind.getImp()->data(r));
        EXPECT_EQ(m_calls[c].thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(std::isnan(ind.get(249))) << "positions before first are the function's to write";
    // 479 - 250 + 1 = 230 ones. Result set 1 holds 1001 at each of those positions, giving 230 *
    // 1001.
    EXPECT_EQ(ind.get(479), 230.0);
    EXPECT_EQ(ind.get(479, 1), 230.0 * 1001);
}

TEST_F(GroupFuncTest, FunctionChecksAndFailures) {
    auto func = makeFunc([](size_t) { return 1.0; });
    const auto kept = func->m_func;
    // The assertion fires before the stored function is replaced.
    EXPECT_EQ(errorOf([&] {
                  func->setGroupFunc(nullptr);
              }).rfind("ZEL_ASSERT(func) [setGroupFunc] (plugin_augmenta/src/imp/IGroupFunc:", 0),
              0u);
    EXPECT_TRUE(func->m_func) << "the previous function is kept";

    auto none = std::make_shared<IGroupFunc>(VOL());
    // Calling the empty std::function at calculation time throws bad_function_call.
    EXPECT_THROW(Indicator(none).setContext(m_minutes), std::bad_function_call);

    int calls = 0;
    func->setGroupFunc([&](double*, const std::vector<Datetime>&, const double*, size_t, size_t) {
        ++calls;
        throw std::runtime_error("stop");
    });
    // The exception from the first period leaves the calculation as it is, with its message
    // unchanged.
    EXPECT_EQ(errorOf([&] { Indicator(func).setContext(m_minutes); }), "stop");
    EXPECT_EQ(calls, 1) << "the remaining periods are not processed";
}

TEST_F(GroupFuncTest, CloneCopiesTheFunctionAndNeverCompares) {
    auto func = makeFunc([](size_t) { return 2.0; });
    auto copy = std::dynamic_pointer_cast<IGroupFunc>(func->_clone());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->m_ref_ind.getImp(), func->m_ref_ind.getImp());
    // One result set and two periods give two calls.
    Indicator(copy).setContext(m_minutes);
    EXPECT_EQ(m_calls.size(), 2u) << "the clone calls the same function";
    // Position 239 ends the first day: 240 positions of 2.0 sum to 480.
    EXPECT_EQ(copy->get(239), 480.0);
    // A group function is unequal even to itself, so neither selfAlike nor alike ever reports a
    // match.
    EXPECT_FALSE(func->selfAlike(*func));
    EXPECT_FALSE(func->alike(*copy));
}

}  // namespace
}  // namespace zel::testing
