// The sixteen aggregate kinds: their rules over hand-made groups, their
// parameters and checks, and their values through the framework on stand-in
// minute bars.

#include <limits>

#include <gtest/gtest.h>

#include "plugin_augmenta/test/AggKinds.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {
namespace {

// Infinite members test overflowing sums and products, and the finite limits are the values a
// running extreme keeps when no member beats its starting point.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kMax = std::numeric_limits<double>::max();

// Builds a group over reference positions first through last, both included, so members(8, 8) has
// count 1; the caller keeps last at or above first because count is an unsigned difference.
DateGroup members(size_t first, size_t last) {
    DateGroup g;
    g.first = first;
    g.last = last;
    g.count = last - first + 1;
    return g;
}

// Runs one kind's step over `groups` of a price-list reference on a fresh
// buffer.
std::vector<double> runStep(IndicatorAggImp& agg, const Indicator& ref, const std::vector<DateGroup>& groups,
                            size_t start = 0) {
    // Sizes the result to one slot per group in a single result set before each run, so a reused
    // instance starts from a fresh buffer; slots below start keep the value the fresh buffer
    // holds, which the callers expect to be NaN.
    agg._readyBuffer(groups.size(), 1);
    // Reads result set 0 of the reference and writes result set 0 of the aggregate.
    agg.sub_calculate(ref, groups, start, 0);
    return agg.getResultAsPriceList(0);
}

// NaN never equals itself, so it is checked with isnan; infinities are compared exactly, and
// finite values within 1e-12 to absorb rounding in the hand-computed means and variances.
void expectValues(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " slot " << i << " holds " << got[i];
        } else if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << what << " slot " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-12) << what << " slot " << i;
        }
    }
}

// Passes only when f throws a zel::exception whose message begins with prefix; whatever follows
// the prefix is not compared, and any other exception type escapes and fails the test.
template <typename F>
void expectThrowsText(F&& f, const std::string& prefix) {
    try {
        f();
        // Reached only when f returned normally.
        ADD_FAILURE() << "no exception, expected " << prefix;
    } catch (const zel::exception& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    }
}

TEST(AggFunctionsTest, RulesOverHandMadeGroups) {
    //                         0    1    2    3     4     5    6    7    8    9
    const PriceList values = {1.0, NaN, 3.0, kInf, -kInf, 2.0, NaN, NaN, 4.0, 5.0};
    const Indicator ref = PRICELIST(values, 0);
    // Slot 0: no members; 1: all NaN; 2: {1, 3}; 3: one value; 4: +inf; 5: -inf;
    // 6: +inf and -inf; 7: {2, 4, 5} among NaN; 8: {4, 5}.
    const std::vector<DateGroup> groups = {DateGroup(),   members(1, 1), members(0, 2), members(8, 8), members(3, 3),
                                           members(4, 4), members(3, 4), members(5, 9), members(8, 9)};
    // One table row: the kind's name, a parameter setter applied before the run, and the expected
    // value per group slot.
    struct Case {
        std::string kind;
        std::function<void(IndicatorAggImp&)> set;
        std::vector<double> want;
    };
    // none keeps the default parameters; ddof0 makes AGG_VAR and AGG_STD divide by the member
    // count instead of the count minus one.
    const auto none = [](IndicatorAggImp&) {};
    const auto ddof0 = [](IndicatorAggImp& a) { a.setParam<int>("ddof", 0); };
    // Sum of squared deviations of {2, 4, 5} from their mean 11/3: 25/9 + 1/9 + 16/9 = 14/3, so
    // the sample variance is 7/3 and the population variance is 14/9.
    const double var7 = (std::pow(2 - 11.0 / 3, 2) + std::pow(4 - 11.0 / 3, 2) + std::pow(5 - 11.0 / 3, 2));
    // AGG_COUNT skips NaN, so slot 1 gives 0 while every other kind gives NaN there, as for the
    // empty slot 0. Slot 6 adds +inf and -inf to NaN but multiplies them to -inf. AGG_MAD of slot
    // 7 is the mean absolute deviation 10/9, and with the default ddof of 1 a single member's
    // variance is NaN.
    const std::vector<Case> cases = {
        {"AGG_COUNT", none, {0, 0, 2, 1, 1, 1, 2, 3, 2}},
        {"AGG_SUM", none, {NaN, NaN, 4, 4, kInf, -kInf, NaN, 11, 9}},
        {"AGG_MEAN", none, {NaN, NaN, 2, 4, kInf, -kInf, NaN, 11.0 / 3, 4.5}},
        {"AGG_PROD", none, {NaN, NaN, 3, 4, kInf, -kInf, -kInf, 40, 20}},
        // The running extremes start at the finite limits and move only on a
        // strict change.
        {"AGG_MAX", none, {NaN, NaN, 3, 4, kInf, kLowest, kInf, 5, 5}},
        {"AGG_MIN", none, {NaN, NaN, 1, 4, kMax, -kInf, -kInf, 2, 4}},
        {"AGG_MAD", none, {NaN, NaN, 1, 0, NaN, NaN, NaN, (5.0 / 3 + 1.0 / 3 + 4.0 / 3) / 3, 0.5}},
        {"AGG_MEDIAN", none, {NaN, NaN, 2, 4, kInf, -kInf, NaN, 4, 4.5}},
        // get_quantile's interpolation; an infinite member makes it NaN, stored
        // unchanged.
        {"AGG_QUANTILE", none, {NaN, NaN, 1.5, 4, NaN, NaN, NaN, 3, 4.25}},
        {"AGG_VAR", none, {NaN, NaN, 2, NaN, NaN, NaN, NaN, var7 / 2, 0.5}},
        {"AGG_VAR", ddof0, {NaN, NaN, 1, 0, NaN, NaN, NaN, var7 / 3, 0.25}},
        {"AGG_STD", none, {NaN, NaN, std::sqrt(2.0), NaN, NaN, NaN, NaN, std::sqrt(var7 / 2), std::sqrt(0.5)}},
        {"AGG_STD", ddof0, {NaN, NaN, 1, 0, NaN, NaN, NaN, std::sqrt(var7 / 3), 0.5}},
    };
    // Each run gets a new instance, so one case's parameters and buffer never reach another case.
    for (const auto& c : cases) {
        auto agg = aggKind(c.kind).make();
        c.set(*agg);
        expectValues(runStep(*agg, ref, groups), c.want, c.kind);
        // A later start leaves the earlier slots alone; start at the end writes
        // nothing.
        auto later = aggKind(c.kind).make();
        c.set(*later);
        std::vector<double> want = c.want;
        // Starting at group 5 skips slots 0 to 4, so they keep the fresh buffer's NaN.
        std::fill(want.begin(), want.begin() + 5, NaN);
        expectValues(runStep(*later, ref, groups, 5), want, c.kind + " from 5");
        // Reuses later: runStep readies the buffer again, so the values the run from 5 wrote must
        // not survive into this run.
        expectValues(runStep(*later, ref, groups, groups.size()), std::vector<double>(groups.size(), NaN),
                     c.kind + " from the end");
    }
}

// The first group has valid members {3, 1, 2} with the NaN skipped, so the median is the middle
// value 2; the second has {4, 1, 3, 2}, whose two middle values average to 2.5.
TEST(AggFunctionsTest, MedianOfOddAndEvenCounts) {
    const Indicator ref = PRICELIST({3, 1, 2, NaN, 4, 1, 3, 2}, 0);
    IAggMedian median;
    expectValues(runStep(median, ref, {members(0, 3), members(4, 7)}), {2, 2.5}, "AGG_MEDIAN");
}

TEST(AggFunctionsTest, SampleKindsByTimeOfDay) {
    // Four days of minutes 09:31 ..; values are positions + 1, with NaN where
    // marked.
    DatetimeList dates;
    PriceList values;
    // Appends one bar per minute from 09:from to 09:to on the given day; a value is its position
    // plus one, counting null bars too, so position 4 (day 2, 09:35) holds 5.
    auto add = [&](int day, int from, int to, std::initializer_list<int> nan_minutes) {
        for (int m = from; m <= to; ++m) {
            dates.push_back(Datetime(2024, 1, day, 9, m));
            const bool nan = std::find(nan_minutes.begin(), nan_minutes.end(), m) != nan_minutes.end();
            values.push_back(nan ? NaN : static_cast<double>(values.size() + 1));
        }
    };
    add(2, 31, 40, {});    // positions 0 .. 9
    add(3, 31, 40, {35});  // 10 .. 19, 09:35 null
    add(4, 31, 33, {33});  // 20 .. 22, ends before 09:35, its last bar null
    add(5, 37, 40, {37});  // 23 .. 26, starts after 09:35 with a null
    const Indicator ref = PRICELIST(values, dates, 0);
    // The trailing default group has no members and must come out NaN for every kind.
    const std::vector<DateGroup> groups = {members(0, 9), members(10, 19), members(20, 22), members(23, 26),
                                           DateGroup()};

    // The default sample time is 9:35.
    IAggSample sample;
    EXPECT_EQ(sample.getParam<std::string>("time"), "9:35");
    // 09:35 itself; the last valid bar before it; the group's last valid value;
    // its first value.
    expectValues(runStep(sample, ref, groups), {5, 14, 22, NaN, NaN}, "AGG_SAMPLE 9:35");
    sample.setParam<std::string>("time", "09:31");
    // A leading zero parses like 9:31. Days 2, 3 and 4 hold 09:31 at positions 0, 10 and 20, while
    // day 5 starts later and its first value is null.
    expectValues(runStep(sample, ref, groups), {1, 11, 21, NaN, NaN}, "AGG_SAMPLE 09:31");

    struct Case {
        std::string kind, from, to;
        std::vector<double> want;
    };
    // Day 3 in [09:33, 09:36] holds 13, 14, null and 16, so the max is 16, the min 13 and the mean
    // 43/3. Day 4's only bar in range is null. Over the wide window, day 5's valid values run up
    // to 27. The reversed window contains no minute at all.
    const std::vector<Case> cases = {
        // [09:33, 09:36], both ends included: day 2 positions 2 .. 5, day 3
        // without its null.
        {"AGG_SAMPLE_MAX", "9:33", "9:36", {6, 16, NaN, NaN, NaN}},
        {"AGG_SAMPLE_MIN", "9:33", "9:36", {3, 13, NaN, NaN, NaN}},
        {"AGG_SAMPLE_MEAN", "9:33", "9:36", {4.5, (13 + 14 + 16) / 3.0, NaN, NaN, NaN}},
        {"AGG_SAMPLE_MAX", "9:30", "10:00", {10, 20, 22, 27, NaN}},
        {"AGG_SAMPLE_MEAN", "10:00", "9:30", {NaN, NaN, NaN, NaN, NaN}},
    };
    for (const auto& c : cases) {
        auto agg = aggKind(c.kind).make();
        // The window defaults are 9:30 to 10:00.
        EXPECT_EQ(agg->getParam<std::string>("start_time"), "9:30");
        EXPECT_EQ(agg->getParam<std::string>("last_time"), "10:00");
        agg->setParam<std::string>("start_time", c.from);
        agg->setParam<std::string>("last_time", c.to);
        expectValues(runStep(*agg, ref, groups), c.want, c.kind + " " + c.from + "-" + c.to);
    }
}

TEST(AggFunctionsTest, ParameterChecks) {
    // Returns a thunk so that expectThrowsText can run the throwing setParam inside its try block;
    // each call builds a fresh instance of the kind.
    auto set = [](const std::string& kind, const std::string& key, auto value) {
        return [=] { aggKind(kind).make()->setParam(key, value); };
    };
    // The expected text stops at the colon after the source path, so whatever follows it is not
    // compared.
    const std::string q =
        "ZEL_CHECK(quantile > 0.0 && quantile < 1.0) The "
        "quantile must be (0, 1)! [sub_checkParam] "
        "(plugin_augmenta/src/imp/IAggQuantile:";
    expectThrowsText(set("AGG_QUANTILE", "quantile", 0.0), q);
    expectThrowsText(set("AGG_QUANTILE", "quantile", 1.0), q);
    // NaN fails both comparisons of the open interval (0, 1), so it is rejected just like the two
    // bounds.
    expectThrowsText(set("AGG_QUANTILE", "quantile", NaN), q);
    EXPECT_NO_THROW(set("AGG_QUANTILE", "quantile", 0.5)());
    // AGG_VAR and AGG_STD share the ddof rule, but each reports its own source path in the
    // message.
    for (const char* kind : {"AGG_VAR", "AGG_STD"}) {
        const std::string src = std::string(kind) == "AGG_VAR" ? "IAggVar" : "IAggStd";
        expectThrowsText(set(kind, "ddof", 2),
                         "ZEL_CHECK(ddof == 0 || ddof == 1) Invalid param ddof: 2! "
                         "[sub_checkParam] (plugin_augmenta/src/imp/" +
                             src + ":");
        // The default ddof is 1, the sample divisor used by the rules test.
        EXPECT_EQ(aggKind(kind).make()->getParam<int>("ddof"), 1);
    }
    // The default quantile is 0.25, which gives the first-quartile values that the rules test
    // expects.
    EXPECT_DOUBLE_EQ(aggKind("AGG_QUANTILE").make()->getParam<double>("quantile"), 0.25);

    struct TimeCase {
        std::string text, check;
    };
    // Each row pairs a time text with the check it breaks: minute 0..59, hour 0..23, and exactly
    // two colon-separated parts.
    const std::vector<TimeCase> times = {
        {"9:60", "ZEL_CHECK(minute >= 0 && minute <= 59) Invalid minute 60! "},
        {"24:00", "ZEL_CHECK(hour >= 0 && hour <= 23) Invalid hour 24! "},
        {"935",
         "ZEL_CHECK(parts.size() == 2) Invalid time format! Expected "
         "HH:MM, got 935 "},
        {"9:35:00",
         "ZEL_CHECK(parts.size() == 2) Invalid time format! Expected "
         "HH:MM, got 9:35:00 "},
    };
    const std::vector<std::pair<std::string, std::string>> keys = {{"AGG_SAMPLE", "time"},
                                                                   {"AGG_SAMPLE_MAX", "start_time"},
                                                                   {"AGG_SAMPLE_MIN", "last_time"},
                                                                   {"AGG_SAMPLE_MEAN", "start_time"}};
    const std::map<std::string, std::string> source = {{"AGG_SAMPLE", "IAggSample"},
                                                       {"AGG_SAMPLE_MAX", "IAggSampleMax"},
                                                       {"AGG_SAMPLE_MIN", "IAggSampleMin"},
                                                       {"AGG_SAMPLE_MEAN", "IAggSampleMean"}};
    // Each sample kind is checked through one of its time keys, against the four bad texts and
    // three edge texts.
    for (const auto& [kind, key] : keys) {
        for (const auto& t : times) {
            expectThrowsText(set(kind, key, std::string(t.text)),
                             t.check + "[sub_checkParam] (plugin_augmenta/src/imp/" + source.at(kind) + ":");
        }
        // A non-digit hour makes std::stoi throw std::invalid_argument, which passes through as it
        // is rather than as a zel::exception.
        EXPECT_THROW(set(kind, key, std::string("x:35"))(), std::invalid_argument) << kind;
        // std::stoi ignores what follows the digits.
        EXPECT_NO_THROW(set(kind, key, std::string("9h:35"))()) << kind;
        // A leading zero in either field is accepted.
        EXPECT_NO_THROW(set(kind, key, std::string("09:05"))()) << kind;
    }
    // Keys a kind does not own pass its check.
    EXPECT_NO_THROW(set("AGG_VAR", "time", std::string("nonsense"))());
    // A bool parameter on a kind with no time keys also passes its check.
    EXPECT_NO_THROW(set("AGG_MEAN", "fill_null", false)());
}

TEST(AggFunctionsTest, ClonesAndDefaultConstruction) {
    // Runs over every registered kind, each built on an MA(3) reference.
    for (const auto& kind : aggKinds()) {
        auto agg = kind.makeOn(MA(3));
        EXPECT_EQ(agg->name(), kind.name);
        // Built on a reference every kind aligns; only AGG_COUNT's default
        // construction does not.
        EXPECT_TRUE(agg->m_need_align) << kind.name;
        // Default construction sets m_need_align on every kind except AGG_COUNT.
        EXPECT_EQ(kind.make()->m_need_align, kind.name != "AGG_COUNT") << kind.name;
        // clone returns the base indicator type, so the cast must succeed for the copy to be
        // usable as an aggregate.
        const auto copy = std::dynamic_pointer_cast<IndicatorAggImp>(agg->clone());
        ASSERT_TRUE(copy) << kind.name;
        EXPECT_EQ(typeid(*copy), typeid(*agg)) << kind.name;
        // The copy's flag matches the kind's default construction, not the reference-built
        // original, so AGG_COUNT's copy is false even though agg is true.
        EXPECT_EQ(copy->m_need_align, kind.name != "AGG_COUNT") << kind.name;
        // The reference is deep-copied: the copy holds a distinct implementation that is alike to
        // the original.
        EXPECT_NE(copy->m_ref_ind.getImp(), agg->m_ref_ind.getImp()) << kind.name;
        EXPECT_TRUE(copy->m_ref_ind.getImp()->alike(*agg->m_ref_ind.getImp())) << kind.name;
        EXPECT_TRUE(copy->getParameter() == agg->getParameter()) << kind.name;
    }
}

// A leaf with two result sets, the close and twice the close, for several
// result sets.
class TwoSets : public IndicatorImp {
public:
    // Declares two result sets under the name TWO.
    TwoSets() : IndicatorImp("TWO", 2) {}
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<TwoSets>(); }
    // Fills result set 0 with each context bar's close and result set 1 with twice that close.
    void _calculate(const Indicator&) override {
        _readyBuffer(m_context.size(), 2);
        for (size_t i = 0; i < m_context.size(); ++i) {
            _set(m_context[i].close, i, 0);
            _set(2 * m_context[i].close, i, 1);
        }
    }
};

// Fixture that provides the market and the minute-stock helpers.
class AggOnMinutesTest : public MarketTest {};

TEST_F(AggOnMinutesTest, MeanAndVwapAgainstAPlainLoop) {
    DatetimeList days = {Datetime(2024, 1, 2), Datetime(2024, 1, 3), Datetime(2024, 1, 4)};
    // Three days of minute bars, 240 per day as the loops below assume, with closes of 10 + i %
    // 17.
    const Stock s = addMinuteStock("600000", days, [](size_t i) { return 10.0 + static_cast<double>(i % 17); });
    // Day 3 trades nothing: VWAP divides by a zero volume.
    const KData all = s.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
    // Copies the minute records so their volumes can be edited.
    KRecordList minutes(all.getImp()->data(), all.getImp()->data() + all.size());
    // Positions 480 to 719 are the third 240-minute block, the day whose volume is set to zero.
    for (size_t i = 480; i < 720; ++i) {
        minutes[i].volume = 0;
    }
    // Writes the edited records back, so the aggregates see the zero volumes.
    Stock(s).setKRecordList(KQuery::MIN, minutes);
    // Plain-loop expectations: the mean of 240 closes per day, and VWAP as the sum of close times
    // volume over the summed volume, which is NaN when that sum is 0.
    std::vector<double> mean(3, 0.0), vwap(3);
    for (size_t d = 0; d < 3; ++d) {
        double v = 0, p = 0;
        for (size_t i = d * 240; i < (d + 1) * 240; ++i) {
            mean[d] += minutes[i].close / 240;
            v += minutes[i].volume;
            p += minutes[i].close * minutes[i].volume;
        }
        vwap[d] = v != 0 ? p / v : NaN;
    }
    // Day bars form the context, so each day bar aggregates its 240 minutes.
    const KData k = s.getKData(KQuery(0));
    const Indicator two(std::make_shared<TwoSets>());
    // AGG_MEAN aggregates each result set of the leaf separately, so set 1 is twice set 0.
    auto m = std::make_shared<IAggMean>(two);
    m->setContext(k);
    expectSeries(Indicator(m), mean, 0);
    expectSeries(Indicator(m), {2 * mean[0], 2 * mean[1], 2 * mean[2]}, 1);
    auto w = std::make_shared<IAggVwap>(two);
    w->setContext(k);
    ASSERT_EQ(w->getResultNumber(), 2u);
    // The records, not the values: both result sets hold the same numbers.
    expectSeries(Indicator(w), vwap, 0);
    expectSeries(Indicator(w), vwap, 1);
    // Every minute has a close, so each day counts 240.
    auto c = std::make_shared<IAggCount>(CLOSE());
    c->setContext(k);
    expectSeries(Indicator(c), {240, 240, 240});
}

}  // namespace
}  // namespace zel::testing
