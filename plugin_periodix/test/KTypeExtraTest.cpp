// The extra-K-type registry and its bar building, against day bars of the stand-in market.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin_periodix/src/KTypeExtra.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/test/IndicatorTestSupport.h"

using namespace zel;
using namespace zel::extra;
using zel::testing::day;
using zel::testing::days;

namespace {

using Names = std::vector<std::string>;
// As the end of an INDEX query, the largest int64 asks for every bar to the end of the list.
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

/// Sundays: January 7 and 14 of 2024 (January 1 is a Monday).
Datetime weekEnd(const Datetime& d) {
    // Days 1 .. 7 map to day 7 and days 8 .. 10 map to day 14, so the ten-day stock splits into
    // one full week and one three-day week.
    return d.endOfWeek();
}

DatetimeList datesOf(const KRecordList& list) {
    DatetimeList out;
    for (const auto& r : list) {
        out.push_back(r.datetime);
    }
    return out;
}

// Integer bounds make an INDEX query; the Datetime constructor used in the date tests makes a DATE
// query.
KQuery index(int64_t start, int64_t end, const std::string& ktype) {
    return KQuery(start, end, ktype);
}

class KTypeExtraTest : public zel::testing::MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        // Releasing before each test as well as after keeps a registration left behind by another
        // test from failing later ones as a duplicate.
        releaseKExtra();
        // Closes 1 .. 10 on January 1 .. 10.
        m_stock = zel::testing::addDayStock("600000", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    }
    void TearDown() override { releaseKExtra(); }
    Stock m_stock;
};

/// "ZEL_CHECK(expr) message [function] (file:" — the line is left out.
std::string checkText(const std::string& expr, const std::string& message, const std::string& function) {
    // Only the prefix up to the colon is compared, so the line number after it does not matter;
    // rfind(text, 0) == 0 is a starts-with test.
    return "ZEL_CHECK(" + expr + ") " + message + " [" + function + "] (plugin_periodix/src/KTypeExtra:";
}

// Any other exception type escapes and fails the test. A call that throws nothing returns a text
// no expected prefix can match.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const zel::exception& e) {
        return e.what();
    }
    return "nothing thrown";
}

TEST_F(KTypeExtraTest, RegistrationChecks) {
    // nullptr becomes an empty function, which selects the fixed-count form: K3 is three day bars
    // long.
    registerKTypeExtra("k3", "day", 3, nullptr);
    const Names before = getExtraKTypeList();
    struct Case {
        const char* ktype;
        const char* basetype;
        int n;
        bool phaseEnd;
        std::string expected;
    };
    // One case for each check: a base K type used as the name, an unknown base, a name taken in
    // another case or form, and n not positive for each constructor. Messages quote the name as it
    // was passed, such as "k3", even though the registry stores it upper case.
    const Case cases[] = {
        {"min5", "DAY", 3, false,
         checkText("!KQuery::isBaseKType(nktype)", "Invalid ktype: min5! It's bastktype.", "registerKTypeExtra")},
        {"W2", "DAYS", 3, false,
         checkText("KQuery::isBaseKType(nbasetype)", "Invalid basetype: DAYS!", "registerKTypeExtra")},
        {"K3", "DAY", 5, false,
         checkText("iter == g_ktype_extra.end()", "ktype: K3 is already registered!", "registerKTypeExtra")},
        {"k3", "MIN", 2, true,
         checkText("iter == g_ktype_extra.end()", "ktype: k3 is already registered!", "registerKTypeExtra")},
        {"W2", "DAY", 0, true, checkText("m_minutes > 0", "minutes must > 0!", "KTypeExtra")},
        {"W2", "DAY", -5, true, checkText("m_minutes > 0", "minutes must > 0!", "KTypeExtra")},
        {"W2", "DAY", 0, false, checkText("bars > 0", "bars must > 0!", "KTypeExtra")},
        {"W2", "DAY", -1, false, checkText("bars > 0", "bars must > 0!", "KTypeExtra")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The same n reaches a different constructor check depending on whether the function is
        // empty.
        const PhaseEndFunc f = c.phaseEnd ? PhaseEndFunc(weekEnd) : PhaseEndFunc();
        const std::string text = thrownText([&] { registerKTypeExtra(c.ktype, c.basetype, c.n, f); });
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        // A rejected call must leave the list exactly as it was, and the earlier K3 must keep its
        // length.
        EXPECT_EQ(getExtraKTypeList(), before);
        EXPECT_EQ(getKTypeExtraMinutes("K3"), 3 * KQuery::getKTypeInMin(KQuery::DAY));
    }
    // An empty function is caught by the phase-end constructor itself.
    const std::string text = thrownText([] { KTypeExtra("W2", "DAY", 10, PhaseEndFunc()); });
    EXPECT_EQ(text.rfind(checkText("getPhaseEnd", "getPhaseEnd is null!", "KTypeExtra"), 0), 0u) << text;
}

TEST_F(KTypeExtraTest, NamesMinutesAndRelease) {
    registerKTypeExtra("k3", "day", 3, nullptr);
    // Two weeks in minutes: the phase-end form keeps n as its length, unlike the fixed-count form,
    // which multiplies bars by the base length.
    registerKTypeExtra("Week2", "Min5", 2 * 7 * 24 * 60, weekEnd);
    EXPECT_TRUE(isExtraKType("K3"));
    EXPECT_TRUE(isExtraKType("wEEk2"));
    EXPECT_FALSE(isExtraKType("DAY"));
    Names names = getExtraKTypeList();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"K3", "WEEK2"}));
    // Base types are stored upper case too, whatever case was passed.
    EXPECT_EQ(g_ktype_extra.at("WEEK2").m_basetype, "MIN5");
    EXPECT_EQ(getKTypeExtraMinutes("k3"), 3 * KQuery::getKTypeInMin(KQuery::DAY));
    EXPECT_EQ(getKTypeExtraMinutes("week2"), 2 * 7 * 24 * 60);
    EXPECT_EQ(getKTypeExtraMinutes("nope"), 0);

    releaseKExtra();
    EXPECT_FALSE(isExtraKType("K3"));
    EXPECT_TRUE(getExtraKTypeList().empty());
    EXPECT_EQ(getKTypeExtraMinutes("k3"), 0);
    // After a release the same name registers again, this time with a new length.
    registerKTypeExtra("K3", "DAY", 4, nullptr);
    EXPECT_EQ(getKTypeExtraMinutes("k3"), 4 * KQuery::getKTypeInMin(KQuery::DAY));
}

TEST_F(KTypeExtraTest, FixedCountMergesRunsFromTheFirstBar) {
    // Bars 1 .. 7 with a NaN high on day 2 and the highest high and lowest low inside the run.
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", "600001", "x"));
    const double nan = zel::testing::NaN;
    s.setKRecordList(KQuery::DAY, {KRecord(day(1), 10, 11, 9, 10.5, 100, 10), KRecord(day(2), 10, nan, 8, 9, 200, 20),
                                   KRecord(day(3), 9, 15, 8.5, 14, 300, 30), KRecord(day(4), 14, 15, 13, 14, 1, 1),
                                   KRecord(day(5), 14, 16, 12, 15, 1, 1), KRecord(day(6), 15, 15, 7, 8, 1, 1),
                                   KRecord(day(7), 8, 9, 7.5, 8.5, 5, 6)});
    registerKTypeExtra("K3", "DAY", 3, nullptr);
    const KRecordList bars = getExtraKRecordList(s, index(0, kAll, "k3"));
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(datesOf(bars), days({3, 6, 7}));
    // Days 1 .. 3 give: the open of day 1; the high max(11, NaN, 15) = 15, the NaN not ending up
    // as the high; the low min(9, 8, 8.5) = 8; the close of day 3; and the last two fields summed,
    // 100 + 200 + 300 = 600 and 10 + 20 + 30 = 60.
    EXPECT_EQ(bars[0], KRecord(day(3), 10, 15, 8, 14, 600, 60));
    // Days 4 .. 6 give a high of 16 from day 5 and a low of 7 from day 6, both inside the run
    // rather than at its ends.
    EXPECT_EQ(bars[1], KRecord(day(6), 14, 16, 7, 8, 3, 3));
    EXPECT_EQ(bars[2], KRecord(day(7), 8, 9, 7.5, 8.5, 5, 6));  // short last group
    EXPECT_EQ(getStockExtraCount(s, "k3"), 3u);
}

TEST_F(KTypeExtraTest, PhaseEndGroupsByTheLastGroupOnly) {
    registerKTypeExtra("WK", "DAY", 7 * 24 * 60, weekEnd);
    const KRecordList weeks = getExtraKRecordList(m_stock, index(0, kAll, "WK"));
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(weeks[0], KRecord(day(7), 0, 8, -1, 7, 2800, 280));  // days 1 .. 7
    // Dated January 14, the phase end, although the last base bar is January 10: phase-end bars
    // carry the phase end's date, not their last bar's.
    EXPECT_EQ(weeks[1], KRecord(day(14), 7, 11, 6, 10, 2700, 270));

    // A function that comes back to an earlier phase end starts a new group.
    registerKTypeExtra("ZIGZAG", "DAY", 60, [](const Datetime& d) { return d.day() == 3 ? day(20) : day(10); });
    EXPECT_EQ(datesOf(getExtraKRecordList(m_stock, index(0, kAll, "zigzag"))), days({10, 20, 10}));
}

TEST_F(KTypeExtraTest, IndexQueries) {
    registerKTypeExtra("K3", "DAY", 3, nullptr);                   // groups end on 3, 6, 9, 10
    registerKTypeExtra("HALF", "DAY", 60, [](const Datetime& d) {  // groups end on 5, 10
        return d.day() <= 5 ? day(5) : day(10);
    });
    struct Case {
        const char* ktype;
        int64_t start, end;
        DatetimeList dates;
    };
    // Negative INDEX bounds count back from the bar count. With four K3 bars, -2 becomes 2, -10
    // clamps to 0 and an end of -1 becomes 3.
    const Case cases[] = {
        {"K3", -2, kAll, days({9, 10})},  // from the end, up to the last group
        {"K3", 1, 3, days({6, 9})},
        {"K3", -10, -1, days({3, 6, 9})},  // a start before the first is 0
        {"K3", 4, kAll, {}},               // start at the count
        {"K3", 9, 20, {}},                 // start beyond the count
        {"K3", 2, 2, {}},
        {"HALF", -1, kAll, days({10})},
        {"HALF", 0, 100, days({5, 10})},
        {"HALF", 3, kAll, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ktype << " [" << c.start << ", " << c.end << ")");
        const KQuery q = index(c.start, c.end, c.ktype);
        EXPECT_EQ(datesOf(getExtraKRecordList(m_stock, q)), c.dates);
        // 99 stands for untouched: a miss must reset both outputs to 0.
        size_t start = 99;
        size_t end = 99;
        EXPECT_EQ(getStockExtraIndexRange(m_stock, q, start, end), !c.dates.empty());
        if (!c.dates.empty()) {
            // Only the width is checked for INDEX queries; IndexRangeOfDateQueries checks exact
            // bounds for DATE queries.
            EXPECT_EQ(end - start, c.dates.size());
        } else {
            EXPECT_EQ(start, 0u);
            EXPECT_EQ(end, 0u);
        }
    }
    // The fixed-count form builds whole groups from the selected base bars.
    EXPECT_EQ(getExtraKRecordList(m_stock, index(1, 2, "K3")).front(), KRecord(day(6), 3, 7, 2, 6, 1500, 150));
}

TEST_F(KTypeExtraTest, DateQueries) {
    registerKTypeExtra("K3", "DAY", 3, nullptr);
    registerKTypeExtra("WK", "DAY", 7 * 24 * 60, weekEnd);
    struct Case {
        const char* ktype;
        Datetime start, end;
        DatetimeList dates;
    };
    // For K3 from day 4 to 9, the group of days 4 .. 6 is dated 6, and the group of days 7 .. 9
    // loses day 9 to the exclusive end and is dated 8.
    const Case cases[] = {
        // Groups counted from the first bar, not from the start; the last one cut by the end.
        {"K3", day(4), day(9), days({6, 8})},
        {"K3", day(4), Datetime(), days({6, 9, 10})},
        {"K3", day(11), Datetime(), {}},
        // The widened base range gives the week that ends after the query's end.
        {"WK", day(3), day(5), days({7, 14})},
        {"WK", day(8), day(9), days({14})},
        {"WK", day(20), day(25), {}},
        // From the start of the whole history, and to its end: the widened bounds stay in range.
        {"WK", Datetime::min(), Datetime::max(), days({7, 14})},
        {"WK", Datetime::min(), Datetime(), days({7, 14})},
    };
    // For WK from day 8 to 9, the widened base range takes in the first week too, but that week is
    // dated 7, before the start, and is cut. From day 3 to 5 the widening reaches into the second
    // week, dated 14.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ktype << " " << c.start.str() << " " << c.end.str());
        EXPECT_EQ(datesOf(getExtraKRecordList(m_stock, KQuery(c.start, c.end, c.ktype))), c.dates);
    }
    // A week built from the widened range holds all of its days.
    EXPECT_EQ(getExtraKRecordList(m_stock, KQuery(day(3), day(5), "WK")).front().open, 0);
}

TEST_F(KTypeExtraTest, IndexRangeOfDateQueries) {
    registerKTypeExtra("K3", "DAY", 3, nullptr);  // 3, 6, 9, 10
    struct Case {
        Datetime start, end;
        bool found;
        size_t first, last;
    };
    // The range counts extra bars whose date lies in [start, end). With bars dated 3, 6, 9 and 10,
    // days 4 to 9 give [1, 2) and an open end gives [1, 4).
    const Case cases[] = {
        {day(4), day(9), true, 1, 2},       {day(4), day(10), true, 1, 3},
        {day(4), Datetime(), true, 1, 4},   {day(1), day(3), false, 0, 0},  // the end is exclusive
        {day(11), Datetime(), false, 0, 0},                                 // after the last bar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start.str() << " " << c.end.str());
        size_t first = 99;
        size_t last = 99;
        EXPECT_EQ(getStockExtraIndexRange(m_stock, KQuery(c.start, c.end, "K3"), first, last), c.found);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
    // Neither DATE nor INDEX: false, the arguments untouched.
    size_t first = 99;
    size_t last = 98;
    EXPECT_FALSE(getStockExtraIndexRange(m_stock, KQuery(KQuery::INVALID), first, last));
    EXPECT_EQ(first, 99u);
    EXPECT_EQ(last, 98u);
}

TEST_F(KTypeExtraTest, UnknownExtraKType) {
    // Captures log output so that the single error record can be checked; the unknown name appears
    // in it upper case.
    standin::LogCapture log;
    EXPECT_TRUE(getExtraKRecordList(m_stock, index(0, kAll, "nope")).empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message, "Invalid extra ktype: NOPE!");
    EXPECT_EQ(records[0].function, "getExtraKRecordList");
    EXPECT_EQ(records[0].file.rfind("plugin_periodix/src/KTypeExtra", 0), 0u) << records[0].file;

    // The count and index-range calls also return "nothing" for an unknown name rather than
    // throwing.
    EXPECT_EQ(getStockExtraCount(m_stock, "nope"), 0u);
    size_t first = 0;
    size_t last = 0;
    EXPECT_FALSE(getStockExtraIndexRange(m_stock, KQuery(day(1), Datetime(), "nope"), first, last));
}

}  // namespace
