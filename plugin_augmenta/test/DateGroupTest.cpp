// The date grouping of both frameworks, key rule by key rule, and the splitter.

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "plugin_augmenta/src/DateGroup.h"
#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel {
namespace {

// A date-time in the fixed month that every case uses, with seconds defaulting to zero.
Datetime at(int day, int hour, int minute, int second = 0) {
    return Datetime(2024, 1, day, hour, minute, second);
}

// Dates of day `day` from hh:mm to hh2:mm2, one per minute.
std::vector<Datetime> minutes(int day, int hh, int mm, int hh2, int mm2) {
    // Walks minutes since midnight, so a range may cross an hour; both ends are included, so 9:59
    // to 10:01 gives three dates.
    std::vector<Datetime> out;
    for (int m = hh * 60 + mm; m <= hh2 * 60 + mm2; ++m) {
        out.push_back(at(day, m / 60, m % 60));
    }
    return out;
}

// Joins the parts in the given order without sorting, so callers pass them ascending.
std::vector<Datetime> concat(std::initializer_list<std::vector<Datetime>> parts) {
    std::vector<Datetime> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Expected count and first and last member position of one group; an empty group is {0, 0, 0}.
struct Expected {
    size_t count, first, last;
};

// One grouping case: the K type, the bar dates, the dates to group, the window width in bars, and
// one expected group per bar.
struct GroupCase {
    const char* what;
    std::string ktype;
    std::vector<Datetime> bars;
    std::vector<Datetime> dates;
    int unit;
    std::vector<Expected> groups;
};

// Compares only count, first and last; the window bounds are checked separately.
void expectGroups(const std::vector<DateGroup>& got, const std::vector<Expected>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].count, want[i].count) << what << " group " << i;
        EXPECT_EQ(got[i].first, want[i].first) << what << " group " << i;
        EXPECT_EQ(got[i].last, want[i].last) << what << " group " << i;
    }
}

// K data whose records carry `dates` (ascending), as the frameworks group them.
KData recordsAt(const std::vector<Datetime>& dates) {
    KRecordList records;
    for (const Datetime& d : dates) {
        // Every price and volume field is 1, because only the dates matter for grouping.
        records.emplace_back(d, 1, 1, 1, 1, 1, 1);
    }
    Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "s"));
    stock.setKRecordList(KQuery::MIN, std::move(records));
    // Queries all the MIN records, so the K data holds exactly the given dates.
    return stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
}

class DateGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers K types known only by their length in seconds, ten minutes and two days, for
        // the unnamed short and long key rules.
        KQuery::registerExtraKType("MIN10", 600);
        KQuery::registerExtraKType("DAY2", 2 * 86400);
    }
    standin::ScopedMarketReset m_reset;  // clears the extra K types
};

TEST_F(DateGroupTest, KeyRulesAndWindows) {
    const Datetime d2(2024, 1, 2), d3(2024, 1, 3);
    // In the unit 3 case, window i spans bars max(0, i - 2) through i: group 0 covers day 1's
    // dates {0, 1}, and group 4 covers days 3 to 5, positions 4 to 9.
    const std::vector<GroupCase> cases = {
        {"DAY: 240 minutes per day bar",
         KQuery::DAY,
         {d2, d3},
         concat({minutes(2, 9, 31, 11, 30), minutes(2, 13, 1, 15, 0), minutes(3, 9, 31, 11, 30),
                 minutes(3, 13, 1, 15, 0)}),
         1,
         {{240, 0, 239}, {240, 240, 479}}},
        // Two dates per day; window i spans bars i-2 .. i, so a date of bar 2 is
        // in groups 2, 3, 4.
        {"DAY with unit 3 over five bars",
         KQuery::DAY,
         {Datetime(2024, 1, 1), d2, d3, Datetime(2024, 1, 4), Datetime(2024, 1, 5)},
         {at(1, 10, 0), at(1, 14, 0), at(2, 10, 0), at(2, 14, 0), at(3, 10, 0), at(3, 14, 0), at(4, 10, 0),
          at(4, 14, 0), at(5, 10, 0), at(5, 14, 0)},
         3,
         {{2, 0, 1}, {4, 0, 3}, {6, 0, 5}, {6, 2, 7}, {6, 4, 9}}},
        // Weeks run Monday to Sunday; 2024-01-07 and 2024-01-14 are Sundays.
        {"WEEK",
         KQuery::WEEK,
         {Datetime(2024, 1, 7), Datetime(2024, 1, 14)},
         {Datetime(2024, 1, 1), at(5, 15, 0), Datetime(2024, 1, 7), Datetime(2024, 1, 8), Datetime(2024, 1, 12),
          Datetime(2024, 1, 15)},
         1,
         {{3, 0, 2}, {2, 3, 4}}},
        {"MONTH",
         KQuery::MONTH,
         {Datetime(2024, 1, 31), Datetime(2024, 2, 29)},
         {Datetime(2024, 1, 2), Datetime(2024, 1, 31, 15, 0), Datetime(2024, 2, 1), Datetime(2024, 2, 29)},
         1,
         {{2, 0, 1}, {2, 2, 3}}},
        {"QUARTER",
         KQuery::QUARTER,
         {Datetime(2024, 3, 31), Datetime(2024, 6, 30)},
         {Datetime(2024, 1, 2), Datetime(2024, 3, 29), Datetime(2024, 4, 1), Datetime(2024, 7, 1)},
         1,
         {{2, 0, 1}, {1, 2, 2}}},
        {"HALFYEAR",
         KQuery::HALFYEAR,
         {Datetime(2024, 6, 30), Datetime(2024, 12, 31)},
         {Datetime(2024, 1, 2), Datetime(2024, 7, 1), Datetime(2024, 12, 31)},
         1,
         {{1, 0, 0}, {2, 1, 2}}},
        {"YEAR",
         KQuery::YEAR,
         {Datetime(2023, 12, 31), Datetime(2024, 12, 31)},
         {Datetime(2023, 5, 5), Datetime(2024, 1, 2), Datetime(2024, 12, 31, 15, 0)},
         1,
         {{1, 0, 0}, {2, 1, 2}}},
        {"MIN cuts seconds",
         KQuery::MIN,
         {at(2, 9, 31), at(2, 9, 32)},
         {at(2, 9, 31), at(2, 9, 31, 30), at(2, 9, 32, 59)},
         1,
         {{2, 0, 1}, {1, 2, 2}}},
        {"MIN3", KQuery::MIN3, {at(2, 9, 33), at(2, 9, 36)}, minutes(2, 9, 32, 9, 38), 1, {{3, 1, 3}, {3, 4, 6}}},
        // 09:31 .. 09:34 key to 09:30 and fall into no group.
        {"MIN5", KQuery::MIN5, {at(2, 9, 35), at(2, 9, 40)}, minutes(2, 9, 31, 9, 44), 1, {{5, 4, 8}, {5, 9, 13}}},
        {"MIN15",
         KQuery::MIN15,
         {at(2, 9, 45)},
         {at(2, 9, 44), at(2, 9, 45), at(2, 9, 59), at(2, 10, 0)},
         1,
         {{2, 1, 2}}},
        {"MIN30",
         KQuery::MIN30,
         {at(2, 10, 0), at(2, 10, 30)},
         minutes(2, 9, 59, 10, 59),
         1,
         {{30, 1, 30}, {30, 31, 60}}},
        // 09:31 .. 09:59 key to 09:30 and 13:01 .. 13:59 to 13:00: no group.
        {"MIN60",
         KQuery::MIN60,
         {at(2, 10, 30), at(2, 11, 30), at(2, 14, 0), at(2, 15, 0)},
         concat({minutes(2, 9, 31, 11, 30), minutes(2, 13, 1, 15, 0)}),
         1,
         {{60, 29, 88}, {31, 89, 119}, {60, 179, 238}, {1, 239, 239}}},
        {"HOUR2 splits after hour 12",
         KQuery::HOUR2,
         {at(2, 11, 30), at(2, 15, 0)},
         {at(2, 9, 31), at(2, 12, 59), at(2, 13, 0), at(2, 15, 0)},
         1,
         {{2, 0, 1}, {2, 2, 3}}},
        // Next bar at or after the date; 10:25 after the last bar keeps the null
        // key.
        {"unnamed K type shorter than a day",
         "MIN10",
         {at(2, 10, 0), at(2, 10, 10), at(2, 10, 20)},
         concat({{at(2, 9, 55)}, minutes(2, 10, 1, 10, 20), {at(2, 10, 25)}}),
         1,
         {{1, 0, 0}, {10, 1, 10}, {10, 11, 20}}},
        {"unnamed K type, dates end early",
         "MIN10",
         {at(2, 10, 0), at(2, 10, 10), at(2, 10, 20)},
         minutes(2, 10, 1, 10, 5),
         1,
         {{0, 0, 0}, {5, 0, 4}, {0, 0, 0}}},
        // Lower case matches no constant: "min" is rated shorter than a day (next
        // bar rule) ...
        {"lower-case min",
         "min",
         {at(2, 9, 35), at(2, 9, 40)},
         {at(2, 9, 31), at(2, 9, 35), at(2, 9, 36)},
         1,
         {{2, 0, 1}, {1, 2, 2}}},
        // ... and "day" is not: the next bar at or after the start of the date's
        // day. Under DAY these bars at 15:00 would receive nothing.
        {"lower-case day",
         "day",
         {at(2, 15, 0), at(3, 15, 0)},
         {at(2, 9, 31), at(2, 15, 0), at(3, 9, 31)},
         1,
         {{2, 0, 1}, {1, 2, 2}}},
        {"DAY keys at 00:00",
         KQuery::DAY,
         {at(2, 15, 0), at(3, 15, 0)},
         {at(2, 9, 31), at(3, 9, 31)},
         1,
         {{0, 0, 0}, {0, 0, 0}}},
        {"another K type longer than a day",
         "DAY2",
         {Datetime(2024, 1, 3), Datetime(2024, 1, 5)},
         {at(2, 10, 0), at(3, 23, 0), at(4, 0, 0), at(6, 9, 0)},
         1,
         {{2, 0, 1}, {1, 2, 2}}},
        {"empty dates", KQuery::DAY, {d2}, {}, 1, {}},
        {"empty bars", KQuery::DAY, {}, {at(2, 10, 0)}, 1, {}},
        {"fewer bars than unit", KQuery::DAY, {d2, d3}, {at(2, 10, 0)}, 3, {}},
        {"as many bars as unit", KQuery::DAY, {d2, d3}, {at(2, 10, 0), at(3, 10, 0)}, 2, {{1, 0, 0}, {2, 0, 1}}},
    };
    // Both groupers must give the same groups: IndicatorAggImp::group over the plain dates and
    // groupRecordsByWindow over K-data records that carry them.
    for (const auto& c : cases) {
        expectGroups(IndicatorAggImp::group(c.dates, c.bars, c.ktype, c.unit), c.groups, c.what);
        // The same dates as K-data records, whose groups are searched rather than scanned.
        expectGroups(groupRecordsByWindow(recordsAt(c.dates), c.bars, c.ktype, c.unit), c.groups,
                     std::string(c.what) + " (records)");
    }
}

TEST_F(DateGroupTest, RecordsGroupAsTheirDates) {
    // Trading minutes on random days with gaps, bars of random days (some without minutes,
    // some before or after all of them): the searched groups of the records equal the scan's
    // over their dates, in both forms and for every key rule.
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        std::vector<Datetime> dates, days;
        for (int d = 1; d <= 31; ++d) {
            // About two days in three get a run of minutes that starts between 09:31 and about
            // 12:50 and steps 1 to 7 minutes.
            if (rng() % 3 != 0) {
                const int from = 9 * 60 + 31 + static_cast<int>(rng() % 200);
                const int to = from + static_cast<int>(rng() % 300);
                for (int m = from; m <= to; m += 1 + static_cast<int>(rng() % 7)) {
                    dates.push_back(Datetime(2024, 1, d, m / 60, m % 60));
                }
            }
            // Day bars are chosen independently of the minutes, so some bars get no dates and some
            // dates fall outside every bar.
            if (rng() % 2 == 0) {
                days.push_back(Datetime(2024, 1, d));
            }
        }
        // A round without any day bar has nothing to group.
        if (days.empty()) {
            continue;
        }
        const KData records = recordsAt(dates);
        std::vector<Datetime> weeks, month_ends, minute_bars;
        for (const Datetime& d : days) {
            weeks.push_back(d.endOfWeek());
            month_ends.push_back(d.endOfMonth());
        }
        // Days ascend, so equal week ends are adjacent and unique removes them; month ends keep
        // their repeats, which tests repeated bar dates.
        weeks.erase(std::unique(weeks.begin(), weeks.end()), weeks.end());
        // Every 1st to 40th minute date becomes an intraday bar, for the short-period key rules.
        for (size_t i = 0; i < dates.size(); i += 1 + rng() % 40) {
            minute_bars.push_back(dates[i]);
        }
        const std::vector<std::pair<std::string, std::vector<Datetime>>> bar_sets = {
            {KQuery::DAY, days},          {KQuery::WEEK, weeks},
            {KQuery::MONTH, month_ends},  {KQuery::MIN5, minute_bars},
            {KQuery::MIN60, minute_bars}, {KQuery::HOUR2, minute_bars},
            {"MIN10", minute_bars},       {"day", days}};
        for (const auto& [ktype, bars] : bar_sets) {
            if (bars.empty()) {
                continue;
            }
            const std::string what = "round " + std::to_string(round) + " " + ktype;
            // Units that need more bars than the set holds are skipped.
            for (int unit : {1, 2, 5}) {
                if (bars.size() < static_cast<size_t>(unit)) {
                    continue;
                }
                const auto want = groupDatesByWindow(dates, bars, ktype, unit);
                const auto got = groupRecordsByWindow(records, bars, ktype, unit);
                ASSERT_EQ(got.size(), want.size()) << what;
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(got[i].count, want[i].count) << what << " unit " << unit << " group " << i;
                    ASSERT_EQ(got[i].first, want[i].first) << what << " unit " << unit << " group " << i;
                    ASSERT_EQ(got[i].last, want[i].last) << what << " unit " << unit << " group " << i;
                    // The window form also compares the window bounds.
                    ASSERT_EQ(got[i].start, want[i].start) << what << " group " << i;
                    ASSERT_EQ(got[i].end, want[i].end) << what << " group " << i;
                }
            }
            // The bar form is compared on count, first and last only.
            const auto want = groupDatesByBar(dates, bars, ktype);
            const auto got = groupRecordsByBar(records, bars, ktype);
            ASSERT_EQ(got.size(), want.size()) << what;
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(got[i].count, want[i].count) << what << " bar form, group " << i;
                ASSERT_EQ(got[i].first, want[i].first) << what << " bar form, group " << i;
                ASSERT_EQ(got[i].last, want[i].last) << what << " bar form, group " << i;
            }
        }
    }
}

TEST_F(DateGroupTest, WindowsSpanUnitBars) {
    const std::vector<Datetime> bars = {Datetime(2024, 1, 1), Datetime(2024, 1, 2), Datetime(2024, 1, 3),
                                        Datetime(2024, 1, 4)};
    // With unit 3, window i starts at bar max(0, i - 2) and ends at bar i, which gives first bars
    // {0, 0, 0, 1}.
    const auto groups = groupDatesByWindow({at(1, 10, 0)}, bars, KQuery::DAY, 3);
    ASSERT_EQ(groups.size(), 4u);
    const size_t first_bar[] = {0, 0, 0, 1};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].start, bars[first_bar[i]]) << i;
        EXPECT_EQ(groups[i].end, bars[i]) << i;
    }
}

TEST_F(DateGroupTest, BarForm) {
    // Days onto week bars: each group starts and ends at its bar.
    std::vector<Datetime> days;
    for (int d = 1; d <= 15; ++d) {
        days.push_back(Datetime(2024, 1, d));
    }
    const std::vector<Datetime> weeks = {Datetime(2024, 1, 7), Datetime(2024, 1, 14)};
    const auto groups = groupDatesByBar(days, weeks, KQuery::WEEK);
    expectGroups(groups, {{7, 0, 6}, {7, 7, 13}}, "WEEK bars");
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].start, weeks[i]);
        EXPECT_EQ(groups[i].end, weeks[i]);
    }
    // The 10:00 bar takes no date. The 10:10 bar takes 10:01 to 10:10, positions 0 to 9, and 10:11
    // and 10:12 fall after the last bar.
    expectGroups(groupDatesByBar(minutes(2, 10, 1, 10, 12), {at(2, 10, 0), at(2, 10, 10)}, "MIN10"),
                 {{0, 0, 0}, {10, 0, 9}}, "unnamed K type");
    // An empty input on either side yields no groups.
    EXPECT_TRUE(groupDatesByBar({}, weeks, KQuery::WEEK).empty());
    EXPECT_TRUE(groupDatesByBar(days, {}, KQuery::WEEK).empty());
    // No window width: one bar and many dates still group.
    expectGroups(groupDatesByBar(days, {Datetime(2024, 1, 7)}, KQuery::WEEK), {{7, 0, 6}}, "one bar");
}

// The scan as the grouping rule states it: every walk starts again at the first
// date the most recent matching group took. Keys are the dates themselves (DAY
// over dates at 00:00).
std::vector<Expected> rescan(const std::vector<Datetime>& keys, const std::vector<Datetime>& bars, size_t unit) {
    // r is where the next bar's walk begins; it moves only to the first key a bar matched, so bars
    // without a match leave it in place.
    std::vector<Expected> out(bars.size(), Expected{0, 0, 0});
    size_t r = 0;
    for (size_t i = 0; i < bars.size(); ++i) {
        // The window starts unit - 1 bars back, clamped to bar 0 for the first bars.
        const Datetime start = bars[i + 1 >= unit ? i + 1 - unit : 0], end = bars[i];
        bool matched = false;
        for (size_t j = r; j < keys.size(); ++j) {
            // The walk stops at the first key past the window's end, so with unsorted keys a later
            // key inside the window is not seen; the scan must reproduce exactly this.
            if (keys[j] > end) {
                break;
            }
            // Keys before the window start are skipped without ending the walk.
            if (keys[j] < start) {
                continue;
            }
            if (!matched) {
                matched = true;
                out[i].first = j;
                r = j;
            }
            out[i].last = j;
            ++out[i].count;
        }
    }
    return out;
}

TEST_F(DateGroupTest, ScanMatchesTheRescanOnAnyOrder) {
    // Unsorted dates, repeated and unsorted bar dates and gaps: the scan skips no
    // date that the rescan would find.
    std::mt19937 rng(7);
    // Every date and bar falls on a day 1 to 28, so repeats are frequent.
    std::uniform_int_distribution<int> day(1, 28);
    for (int round = 0; round < 300; ++round) {
        // Between 0 and 29 dates and between 1 and 12 bars; even rounds sort both, and odd rounds
        // leave them unsorted.
        std::vector<Datetime> dates(rng() % 30), bars(1 + rng() % 12);
        for (auto& d : dates) {
            d = Datetime(2024, 1, day(rng));
        }
        for (auto& b : bars) {
            b = Datetime(2024, 1, day(rng));
        }
        if (round % 2 == 0) {
            std::sort(dates.begin(), dates.end());
            std::sort(bars.begin(), bars.end());
        }
        for (int unit : {1, 2, 3}) {
            // An empty date list, or fewer bars than the unit, is not compared.
            if (dates.empty() || bars.size() < static_cast<size_t>(unit)) {
                continue;
            }
            expectGroups(groupDatesByWindow(dates, bars, KQuery::DAY, unit), rescan(dates, bars, unit),
                         "round " + std::to_string(round) + " unit " + std::to_string(unit));
            // Stops at the first failure so that one mismatch does not repeat for every later
            // round.
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

TEST(SplitTest, Cases) {
    // Empty parts are kept at either end and between adjacent separators; text without a separator
    // comes back whole, and an empty text gives one empty part.
    const std::vector<std::pair<std::string, std::vector<std::string>>> colon = {
        {"9:35", {"9", "35"}},          {"9:", {"9", ""}}, {":35", {"", "35"}},
        {"9::35", {"9", "", "35"}},     {"935", {"935"}},  {"", {""}},
        {"9:35:00", {"9", "35", "00"}},
    };
    for (const auto& [text, parts] : colon) {
        const auto got = split(text, ":");
        ASSERT_EQ(got.size(), parts.size()) << text;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(got[i], parts[i]) << text << " part " << i;
        }
    }
    // Longer separators are found left to right without overlap; an empty one
    // splits nothing.
    const auto multi = split("a--b---c", "--");
    ASSERT_EQ(multi.size(), 3u);
    EXPECT_EQ(multi[0], "a");
    EXPECT_EQ(multi[1], "b");
    EXPECT_EQ(multi[2], "-c");
    // Kept in a named variable because the parts are views into its characters and must not
    // outlive it.
    const std::string text = "9:35";
    const auto whole = split(text, "");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], "9:35");
    // Views into the caller's characters, not copies.
    EXPECT_EQ(split(text, ":")[1].data(), text.data() + 2);
}

}  // namespace
}  // namespace zel
