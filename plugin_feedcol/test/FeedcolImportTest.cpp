// libfeedcol.so through the host's loader: imports of bars, time lines and transactions,
// derived period tables and removal, every written row read back through tabulon's K-data
// driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseScales.h"
#include "testing/ZelDataFixture.h"
#include "plugin_feedcol/test/FeedcolTestSupport.h"
#include "zelmar/Exception.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::feedcol_test;
using spdlog::level::err;

namespace {

KQuery all(const KQuery::KType& ktype) {
    return KQuery(0, Null<int64_t>(), ktype);
}

Datetime at(uint64_t number) {
    return Datetime(number);
}

// A bar whose values tell its position apart; prices in thousandths survive the round trip.
KRecord bar(const Datetime& d, int i) {
    const double p = 10.0 + i * 0.01;
    return KRecord(d, p, p + 0.5 + (i % 7) * 0.1, p - 0.5 - (i % 5) * 0.1, p + 0.2, 1000.0 + i, 100.0 + i);
}

// Day bars Monday to Friday from the Monday given, for the number of weeks given.
KRecordList weekdays(const Datetime& monday, int weeks, int firstIndex = 0) {
    KRecordList out;
    int i = firstIndex;
    for (int w = 0; w < weeks; w++) {
        for (int d = 0; d < 5; d++) {
            out.push_back(bar(monday + TimeDelta(7 * w + d), i++));
        }
    }
    return out;
}

// The 48 five-minute bars of a trading day: 09:35 ... 11:30 and 13:05 ... 15:00.
KRecordList sessionBars(const Datetime& day, int firstIndex = 0) {
    KRecordList out;
    int i = firstIndex;
    for (Datetime t = day + TimeDelta(0, 9, 35); t <= day + TimeDelta(0, 11, 30); t += Minutes(5)) {
        out.push_back(bar(t, i++));
    }
    for (Datetime t = day + TimeDelta(0, 13, 5); t <= day + TimeDelta(0, 15, 0); t += Minutes(5)) {
        out.push_back(bar(t, i++));
    }
    return out;
}

// One derived bar from base bars, the way a reader expects it.
KRecord merged(const KRecordList& base, const Datetime& date) {
    KRecord r(date, base.front().open, base.front().high, base.front().low, base.back().close, 0, 0);
    for (const auto& b : base) {
        r.high = std::max(r.high, b.high);
        r.low = std::min(r.low, b.low);
        r.amount += b.amount;
        r.volume += b.volume;
    }
    return r;
}

// Rounded to the stored units, so that sums compare exactly.
KRecord stored(const KRecord& r) {
    auto q = [](double v, double scale) { return double(std::llround(v * scale)) / scale; };
    using namespace chscale;
    return KRecord(r.datetime, q(r.open, kPrice), q(r.high, kPrice), q(r.low, kPrice), q(r.close, kPrice),
                   q(r.amount, kAmount), q(r.volume, kVolume));
}

KRecordList storedAll(const KRecordList& in) {
    KRecordList out;
    for (const auto& r : in) {
        out.push_back(stored(r));
    }
    return out;
}

// The derived bars of base bars under a period function giving (start, end) of a date-time,
// each period dated at its end. Bars after their period's end belong to no period.
KRecordList derive(const KRecordList& base, const std::function<std::pair<Datetime, Datetime>(Datetime)>& period) {
    std::map<Datetime, KRecordList> groups;
    for (const auto& b : storedAll(base)) {
        auto [start, end] = period(b.datetime);
        if (b.datetime <= end) {
            groups[end].push_back(b);
        }
    }
    KRecordList out;
    for (const auto& [end, bars] : groups) {
        out.push_back(stored(merged(bars, end)));
    }
    return out;
}

std::pair<Datetime, Datetime> weekOf(Datetime d) {
    return {d.startOfWeek(), d.startOfWeek() + TimeDelta(4)};
}

class FeedcolImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_conn = serverConnection();
        tabulon_test::resetZelData(*m_conn);
        m_feedcol = std::make_unique<Feedcol>();
        ASSERT_TRUE(m_feedcol->configure());
        m_reader = std::make_unique<TabulonReader>();
    }

    ImportKDataToClickHousePluginInterface& feedcol() { return **m_feedcol; }

    KRecordList read(const KQuery::KType& ktype, const std::string& code = "600000") {
        return (*m_reader)->getKRecordList("SH", code, all(ktype));
    }

    size_t parts(const std::string& table) {
        return count(*m_conn,
                     "select count() from system.parts where database='zel_data' and table='" + table + "' and active");
    }

    std::unique_ptr<ClickHouseConnect> m_conn;
    std::unique_ptr<Feedcol> m_feedcol;
    std::unique_ptr<TabulonReader> m_reader;
};

TEST_F(FeedcolImportTest, LastDatetimeAndOnlyNewerRecordsAreWritten) {
    standin::LogCapture log;
    // No row yet: the server's maximum over nothing is 0, the start of 1970.
    EXPECT_EQ(feedcol().getLastDatetime("sh", "600000", KQuery::DAY), Datetime(1970, 1, 1));
    // A table that does not exist: logged, null.
    EXPECT_TRUE(feedcol().getLastDatetime("SH", "600000", KQuery::MIN3).isNull());
    EXPECT_EQ(log.count(err, "Failed get last datetime SH600000 MIN3! "), 1u);
    EXPECT_THROW(feedcol().getLastDatetime("S-H", "600000", KQuery::DAY), zel::exception);
    // An empty list returns before even the key check.
    EXPECT_NO_THROW(feedcol().addKRecordList("S-H", "60-0", {}, KQuery::DAY));

    const KRecordList first = weekdays(at(20200106), 1);
    feedcol().addKRecordList("sh", "600000", first, KQuery::DAY);
    EXPECT_EQ(feedcol().getLastDatetime("SH", "600000", KQuery::DAY), at(20200110));

    // Overlap, the stored last one again, one microsecond later (the same stored second), a
    // record without date-time, and one newer: only the later two are written.
    const Datetime last = at(20200110);
    KRecordList second = {first[3], first[4], bar(last + TimeDelta(0, 0, 0, 0, 0, 1), 50), bar(Datetime(), 51),
                          bar(at(20200113), 52)};
    feedcol().addKRecordList("SH", "600000", second, KQuery::DAY);
    KRecordList expected = storedAll(first);
    KRecord sameSecond = stored(second[2]);
    sameSecond.datetime = last;
    expected.push_back(sameSecond);
    expected.push_back(stored(second[4]));
    // Two rows share a second: their order among themselves is the server's.
    auto byDateAndOpen = [](KRecordList v) {
        std::sort(v.begin(), v.end(), [](const KRecord& a, const KRecord& b) {
            return std::tie(a.datetime, a.open) < std::tie(b.datetime, b.open);
        });
        return v;
    };
    EXPECT_EQ(byDateAndOpen(read(KQuery::DAY)), byDateAndOpen(expected));

    // A transaction in the stored last second is dropped, even a further trade of it.
    const Datetime t = at(202001060931ULL);
    feedcol().addTransList("SH", "600000", {TransRecord(t, 10.0, 100.0, 0)});
    feedcol().addTransList("SH", "600000",
                           {TransRecord(t, 10.1, 200.0, 1), TransRecord(t + Seconds(1), 10.2, 300.0, 2)});
    auto trans = (*m_reader)->getTransList("SH", "600000", all(KQuery::TRANS));
    EXPECT_EQ(trans, (TransList{TransRecord(t, 10.0, 100.0, 0), TransRecord(t + Seconds(1), 10.2, 300.0, 2)}));
    EXPECT_EQ(log.count(err, "Failed"), 1u);
}

TEST_F(FeedcolImportTest, DatesTheTablesCannotHoldAreRefusedAndTheOthersStored) {
    // The last second a 32-bit date column holds: 2106-02-07 06:28:15 UTC.
    const Datetime lastHeld = Datetime::fromTimestampUTC(int64_t(UINT32_MAX) * 1000000);
    const struct {
        const char* what;
        Datetime date;
    } refused[] = {
        {"null", Datetime()},
        {"the host's maximum", Datetime::max()},
        {"before 1970", Datetime::fromTimestampUTC(-1)},
        {"after the last second held", lastHeld + Seconds(1)},
    };
    auto table = [&](const char* name) {
        return rows(*m_conn, fmt::format("select toString(toUInt32(date)) from zel_data.{} order by date", name));
    };
    using Rows = std::vector<std::vector<std::string>>;
    auto secondsOf = [](std::initializer_list<Datetime> dates) {
        Rows out;
        for (const Datetime& d : dates) {
            out.push_back({std::to_string(chscale::storedSeconds(d))});
        }
        return out;
    };

    // Each call refuses its bad records with one error and stores the rest.
    Datetime d = at(20200106);
    std::vector<Datetime> stored;
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        standin::LogCapture log;
        feedcol().addKRecordList("SH", "600000", {bar(d, 0), bar(r.date, 1), bar(d + TimeDelta(1), 2), bar(r.date, 3)},
                                 KQuery::DAY);
        EXPECT_EQ(log.count(err, ""), 1u);
        EXPECT_EQ(log.count(err, "Refused 2 records of SH600000 DAY"), 1u);
        stored.insert(stored.end(), {d, d + TimeDelta(1)});
        d += TimeDelta(2);
        feedcol().addTimeLineList("SH", "600000", {TimeLineRecord(r.date, 1.0, 1.0), TimeLineRecord(d, 1.0, 1.0)});
        feedcol().addTransList("SH", "600000", {TransRecord(d, 1.0, 1.0, 0), TransRecord(r.date, 1.0, 1.0, 0)});
        EXPECT_EQ(log.count(err, "Refused 1 records of SH600000 TIMELINE"), 1u);
        EXPECT_EQ(log.count(err, "Refused 1 records of SH600000 TRANS"), 1u);
        EXPECT_EQ(log.count(err, ""), 3u);
    }
    Rows expected;
    for (const Datetime& s : stored) {
        expected.push_back({std::to_string(chscale::storedSeconds(s))});
    }
    EXPECT_EQ(table("day_k"), expected);
    EXPECT_EQ(table("timeline"), secondsOf({at(20200108), at(20200110), at(20200112), at(20200114)}));
    EXPECT_EQ(table("transdata"), table("timeline"));

    // The last second held is stored.
    standin::LogCapture log;
    feedcol().addKRecordList("SH", "000001", {bar(lastHeld, 0)}, KQuery::MONTH);
    EXPECT_EQ(log.count(err, ""), 0u);
    EXPECT_EQ(table("month_k"), secondsOf({lastHeld}));
}

TEST_F(FeedcolImportTest, ValuesAreRoundedToTheStoredUnits) {
    const Datetime d = at(202001060935ULL);
    // Halves go away from zero; prices in thousandths, amount in ten-thousandths, volume in
    // thousandths; time-line and transaction volumes whole.
    feedcol().addKRecordList("SH", "600000", {KRecord(d, 10.0005, 10.0014, 9.9996, 0.0004, 1.5, 2.0005)}, KQuery::MIN5);
    EXPECT_EQ(rows(*m_conn,
                   "select toString(date), toString(open), toString(high), toString(low), toString(close), "
                   "toString(amount), toString(volume) from zel_data.min5_k"),
              (std::vector<std::vector<std::string>>{
                  {"2020-01-06 09:35:00", "10001", "10001", "10000", "0", "15000", "2001"}}));
    EXPECT_EQ(read(KQuery::MIN5), (KRecordList{KRecord(d, 10.001, 10.001, 10.0, 0.0, 1.5, 2.001)}));

    feedcol().addTimeLineList("SH", "600000",
                              {TimeLineRecord(d, 10.0005, 100.5), TimeLineRecord(d + Minutes(1), 9.9994, 7.4)});
    EXPECT_EQ((*m_reader)->getTimeLineList("SH", "600000", all(KQuery::TIMELINE)),
              (TimeLineList{TimeLineRecord(d, 10.001, 101), TimeLineRecord(d + Minutes(1), 9.999, 7)}));
    // The direction keeps its low 8 bits.
    feedcol().addTransList("SH", "600000", {TransRecord(d, 1.0, 1.0, 1), TransRecord(d + Seconds(1), 2.0, 2.0, 258)});
    EXPECT_EQ((*m_reader)->getTransList("SH", "600000", all(KQuery::TRANS)),
              (TransList{TransRecord(d, 1.0, 1.0, 1), TransRecord(d + Seconds(1), 2.0, 2.0, 2)}));
    // Each list went out as one block.
    EXPECT_EQ(parts("timeline"), 1u);
    EXPECT_EQ(parts("transdata"), 1u);
}

TEST_F(FeedcolImportTest, LongListsGoOutInSlicesOf50000) {
    run(*m_conn, "SYSTEM STOP MERGES zel_data.min_k");
    KRecordList bars;
    bars.reserve(120000);
    for (int i = 0; i < 120000; i++) {
        bars.push_back(bar(at(202001010000ULL) + Minutes(i), i));
    }
    feedcol().addKRecordList("SH", "600000", bars, KQuery::MIN);
    EXPECT_EQ(rows(*m_conn,
                   "select toString(rows) from system.parts where database='zel_data' and "
                   "table='min_k' and active order by min_date, rows desc"),
              (std::vector<std::vector<std::string>>{{"50000"}, {"50000"}, {"20000"}}));
    run(*m_conn, "SYSTEM START MERGES zel_data.min_k");
    EXPECT_EQ(read(KQuery::MIN), storedAll(bars));
}

TEST_F(FeedcolImportTest, WeeksToYearsFromDays) {
    // Two years of weekdays up to 2020-12-25, and a Saturday trading day in the first week.
    KRecordList days = weekdays(at(20190107), 103);
    days.insert(days.begin() + 5, bar(at(20190112), 999));
    feedcol().addKRecordList("SH", "600000", days, KQuery::DAY);
    feedcol().updateIndex("sh", "600000", KQuery::DAY);

    const auto week = read(KQuery::WEEK);
    ASSERT_EQ(week.size(), 103u);
    // The Saturday belongs to no written week: the first week is Monday to Friday only,
    // dated Friday 00:00.
    EXPECT_EQ(week.front(), stored(merged(storedAll(KRecordList(days.begin(), days.begin() + 5)), at(20190111))));
    EXPECT_EQ(week, derive(days, weekOf));
    const auto month = read(KQuery::MONTH);
    EXPECT_EQ(month, derive(days, [](Datetime d) { return std::pair{d.startOfMonth(), d.endOfMonth()}; }));
    EXPECT_EQ(month.front().datetime, at(20190131));
    EXPECT_EQ(read(KQuery::QUARTER), derive(days, [](Datetime d) {
                  return std::pair{d.startOfQuarter(), d.endOfQuarter()};
              }));
    EXPECT_EQ(read(KQuery::HALFYEAR), derive(days, [](Datetime d) {
                  return std::pair{d.startOfHalfyear(), d.endOfHalfyear()};
              }));
    const auto year = read(KQuery::YEAR);
    EXPECT_EQ(year, derive(days, [](Datetime d) { return std::pair{d.startOfYear(), d.endOfYear()}; }));

    // Nothing new: nothing written.
    feedcol().updateIndex("SH", "600000", KQuery::DAY);
    EXPECT_EQ(read(KQuery::WEEK).size(), 103u);
    EXPECT_EQ(read(KQuery::YEAR).size(), 2u);

    // Resumed: later periods are appended; a stored period that gains days (December, 2020)
    // keeps the bar it was given.
    const KRecordList more = {bar(at(20201228), 2000), bar(at(20201229), 2001), bar(at(20210104), 2002)};
    feedcol().addKRecordList("SH", "600000", more, KQuery::DAY);
    feedcol().updateIndex("SH", "600000", KQuery::DAY);
    KRecordList weekAfter = week;
    weekAfter.push_back(stored(merged(storedAll({more[0], more[1]}), at(20210101))));
    weekAfter.push_back(stored(merged({stored(more[2])}, at(20210108))));
    EXPECT_EQ(read(KQuery::WEEK), weekAfter);
    KRecordList monthAfter = month;
    monthAfter.push_back(stored(merged({stored(more[2])}, at(20210131))));
    EXPECT_EQ(read(KQuery::MONTH), monthAfter);
    KRecordList yearAfter = year;
    yearAfter.push_back(stored(merged({stored(more[2])}, at(20211231))));
    EXPECT_EQ(read(KQuery::YEAR), yearAfter);
}

TEST_F(FeedcolImportTest, IntradayBuckets) {
    const Datetime day = at(20200106);
    KRecordList base = sessionBars(day);
    feedcol().addKRecordList("SH", "600000", base, KQuery::MIN5);
    feedcol().updateIndex("SH", "600000", KQuery::MIN5);

    struct Case {
        KQuery::KType ktype;
        size_t barsPerPeriod;
        std::vector<uint64_t> ends;  // hhmm
    } cases[] = {
        {KQuery::MIN15,
         3,
         {945, 1000, 1015, 1030, 1045, 1100, 1115, 1130, 1315, 1330, 1345, 1400, 1415, 1430, 1445, 1500}},
        {KQuery::MIN30, 6, {1000, 1030, 1100, 1130, 1330, 1400, 1430, 1500}},
        {KQuery::MIN60, 12, {1030, 1130, 1400, 1500}},
        {KQuery::HOUR2, 24, {1130, 1500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ktype);
        KRecordList expected;
        for (size_t k = 0; k < c.ends.size(); k++) {
            KRecordList group(base.begin() + k * c.barsPerPeriod, base.begin() + (k + 1) * c.barsPerPeriod);
            expected.push_back(stored(merged(storedAll(group), at(202001060000ULL + c.ends[k]))));
        }
        EXPECT_EQ(read(c.ktype), expected);
    }
}

TEST_F(FeedcolImportTest, BarsBeforeTheirBucketJoinIt) {
    // 09:30 before the first bucket's start, 12:00 in the noon break: each joins the bucket it
    // falls in, and the bucket's other bars still count.
    const KRecordList base = {bar(at(202001060930ULL), 0), bar(at(202001060935ULL), 1), bar(at(202001060945ULL), 2),
                              bar(at(202001061200ULL), 3), bar(at(202001061305ULL), 4)};
    feedcol().addKRecordList("SH", "600000", base, KQuery::MIN5);
    feedcol().updateIndex("SH", "600000", KQuery::MIN5);
    const KRecordList s = storedAll(base);
    EXPECT_EQ(read(KQuery::MIN15), (KRecordList{stored(merged({s[0], s[1], s[2]}, at(202001060945ULL))),
                                                stored(merged({s[3], s[4]}, at(202001061315ULL)))}));
    EXPECT_EQ(read(KQuery::HOUR2), (KRecordList{stored(merged({s[0], s[1], s[2]}, at(202001061130ULL))),
                                                stored(merged({s[3], s[4]}, at(202001061500ULL)))}));

    // Bars on or before 1990-12-01 00:00 open no period.
    const KRecordList old = {bar(at(19901130), 0), bar(at(19901201), 1), bar(at(19901203), 2)};
    feedcol().addKRecordList("SH", "000001", old, KQuery::DAY);
    feedcol().updateIndex("SH", "000001", KQuery::DAY);
    EXPECT_EQ(read(KQuery::WEEK, "000001"), (KRecordList{stored(merged({stored(old[2])}, at(19901207)))}));
}

TEST_F(FeedcolImportTest, UnsupportedBaseKTypes) {
    standin::LogCapture log;
    for (const char* ktype : {"day", "WEEK", "MIN"}) {
        feedcol().updateIndex("SH", "600000", ktype);
        EXPECT_EQ(log.count(err, std::string("Can't support ktype! ") + ktype), 1u);
    }
    EXPECT_THROW(feedcol().updateIndex("SH", "6000-1", KQuery::DAY), zel::exception);
}

TEST_F(FeedcolImportTest, RemoveDeletesFromADateAndDerivesAgain) {
    const KRecordList days = weekdays(at(20200106), 3);  // three weeks of January 2020
    feedcol().addKRecordList("SH", "600000", days, KQuery::DAY);
    feedcol().addKRecordList("SH", "000001", days, KQuery::DAY);
    feedcol().updateIndex("SH", "600000", KQuery::DAY);
    feedcol().updateIndex("SH", "000001", KQuery::DAY);
    ASSERT_EQ(read(KQuery::WEEK).size(), 3u);

    // From the Wednesday of the second week: that week is derived again from Monday and Tuesday.
    feedcol().remove("sh", "600000", KQuery::DAY, at(20200115));
    const KRecordList left(days.begin(), days.begin() + 7);
    EXPECT_EQ(read(KQuery::DAY), storedAll(left));
    EXPECT_EQ(read(KQuery::WEEK), derive(left, weekOf));
    EXPECT_EQ(read(KQuery::WEEK).back().datetime, at(20200117));
    EXPECT_EQ(read(KQuery::MONTH), (KRecordList{stored(merged(storedAll(left), at(20200131)))}));
    // The other stock is untouched.
    EXPECT_EQ(read(KQuery::WEEK, "000001").size(), 3u);

    // 5-minute bars from 10:00: the 09:46-10:00 bucket is derived again from 09:50 and 09:55.
    const KRecordList base = sessionBars(at(20200106));
    feedcol().addKRecordList("SH", "600000", base, KQuery::MIN5);
    feedcol().updateIndex("SH", "600000", KQuery::MIN5);
    feedcol().remove("SH", "600000", KQuery::MIN5, at(202001061000ULL));
    const KRecordList s = storedAll(base);
    EXPECT_EQ(read(KQuery::MIN5), KRecordList(s.begin(), s.begin() + 5));
    EXPECT_EQ(read(KQuery::MIN15), (KRecordList{stored(merged({s[0], s[1], s[2]}, at(202001060945ULL))),
                                                stored(merged({s[3], s[4]}, at(202001061000ULL)))}));
    EXPECT_EQ(read(KQuery::HOUR2), (KRecordList{stored(merged({s[0], s[1], s[2], s[3], s[4]}, at(202001061130ULL)))}));

    // Another K type: its own table only.
    feedcol().addKRecordList("SH", "600000", base, KQuery::MIN);
    feedcol().remove("SH", "600000", KQuery::MIN, at(202001061300ULL));
    EXPECT_EQ(read(KQuery::MIN), KRecordList(s.begin(), s.begin() + 24));
    EXPECT_EQ(read(KQuery::MIN15).size(), 2u);

    // A null date-time deletes nothing; one before 1970 deletes every row of the stock.
    feedcol().remove("SH", "000001", KQuery::DAY, Datetime());
    EXPECT_EQ(read(KQuery::DAY, "000001").size(), 15u);
    feedcol().remove("SH", "000001", KQuery::DAY, Datetime(1960, 1, 1));
    EXPECT_EQ(read(KQuery::DAY, "000001").size(), 0u);
    EXPECT_EQ(read(KQuery::WEEK, "000001").size(), 0u);
    EXPECT_EQ(read(KQuery::DAY).size(), 7u);
}

TEST_F(FeedcolImportTest, RemoveFailures) {
    standin::LogCapture log;
    EXPECT_THROW(feedcol().remove("SHABC", "600000", KQuery::DAY, at(20200101)), zel::exception);
    feedcol().remove("SH", "600000", KQuery::MIN3, at(20200101));  // no such table
    EXPECT_EQ(log.count(err, "Failed remove data! "), 1u);
    feedcol().remove("SH", "600000", "BAD;K", at(20200101));
    EXPECT_EQ(log.count(err, "Failed remove data! "), 2u);
}

TEST_F(FeedcolImportTest, ConcurrentImportsOfManyStocksAllFinish) {
    // More calls at once than the pool holds connections: none may wait for a second one
    // while holding its first.
    const KRecordList days = weekdays(at(20200106), 2);
    std::vector<std::future<void>> calls;
    for (int k = 0; k < 25; k++) {
        calls.push_back(std::async(std::launch::async, [&, k] {
            const std::string code = fmt::format("{:06d}", k);
            feedcol().addKRecordList("SH", code, days, KQuery::DAY);
            feedcol().addTimeLineList("SH", code, {TimeLineRecord(at(202001060931ULL), 1.0, 1.0)});
            feedcol().remove("SH", code, KQuery::DAY, at(20200115));
        }));
    }
    for (auto& c : calls) {
        if (c.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "imports deadlocked";
            std::_Exit(1);  // the stuck threads cannot be joined
        }
        c.get();
    }
    EXPECT_EQ(count(*m_conn, "select count() from zel_data.day_k"), 25u * 7);
    EXPECT_EQ(count(*m_conn, "select count() from zel_data.week_k"), 25u * 2);
    EXPECT_EQ(count(*m_conn, "select count() from zel_data.timeline"), 25u);
}

// Tables created before market and code became String.
class FeedcolLegacyTest : public ::testing::Test {
protected:
    // A fresh zel_data whose K tables of the given names, time line and transactions keep market
    // and code in fixed-width columns.
    static void createLegacyTables(ClickHouseConnect& conn, std::initializer_list<const char*> kTables) {
        run(conn, "DROP DATABASE IF EXISTS zel_data");
        run(conn, "CREATE DATABASE zel_data");
        const std::string key = "market FixedString(2), code FixedString(6), date DateTime";
        for (const char* table : kTables) {
            run(conn, fmt::format("CREATE TABLE zel_data.{} ({}, open UInt32, high UInt32, low UInt32, close UInt32, "
                                  "amount UInt64, volume UInt64) ENGINE = MergeTree() ORDER BY (market, code, date)",
                                  table, key));
        }
        run(conn, fmt::format("CREATE TABLE zel_data.timeline ({}, price UInt32, vol UInt32) ENGINE = MergeTree() "
                              "ORDER BY (market, code, date)",
                              key));
        run(conn, fmt::format("CREATE TABLE zel_data.transdata ({}, price UInt32, vol UInt32, buyorsell UInt8) "
                              "ENGINE = MergeTree() ORDER BY (market, code, date)",
                              key));
    }
};

TEST_F(FeedcolLegacyTest, KeysShorterThanAFixedColumnAreFoundAgain) {
    // The fixed columns pad a shorter key with zero bytes.
    const std::pair<const char*, const char*> keys[] = {{"SH", "6000"}, {"A", "600000"}, {"B", "1"}};
    auto conn = serverConnection();
    for (const auto& [market, code] : keys) {
        SCOPED_TRACE(std::string(market) + code);
        createLegacyTables(*conn, {"day_k", "week_k"});
        Feedcol feedcol;
        ASSERT_TRUE(feedcol.configure());
        standin::LogCapture log;
        auto rowsOf = [&](const char* table) { return count(*conn, fmt::format("select count() from zel_data.{}", table)); };

        // Overlapping imports write every bar once.
        const KRecordList days = weekdays(at(20200106), 2);
        feedcol->addKRecordList(market, code, {days.begin(), days.begin() + 3}, KQuery::DAY);
        EXPECT_EQ(feedcol->getLastDatetime(market, code, KQuery::DAY), days[2].datetime);
        feedcol->addKRecordList(market, code, days, KQuery::DAY);
        EXPECT_EQ(rowsOf("day_k"), days.size());

        // Derived from them, and resumed without a second copy.
        feedcol->updateIndex(market, code, KQuery::DAY);
        feedcol->updateIndex(market, code, KQuery::DAY);
        EXPECT_EQ(rowsOf("week_k"), 2u);
        EXPECT_EQ(rowsOf("month_k"), 1u);  // a String table beside them

        // Removed from the second Wednesday on, the second week derived again from what is left.
        feedcol->remove(market, code, KQuery::DAY, at(20200115));
        EXPECT_EQ(rowsOf("day_k"), 7u);
        EXPECT_EQ(count(*conn, "select count() from zel_data.week_k where toUInt32(date) = " +
                                   std::to_string(chscale::storedSeconds(at(20200117)))),
                  1u);
        EXPECT_EQ(rowsOf("week_k"), 2u);

        const Datetime t = at(202001060931ULL);
        for (int i = 0; i < 2; i++) {
            feedcol->addTimeLineList(market, code, {TimeLineRecord(t, 1.0, 1.0), TimeLineRecord(t + Minutes(1), 2.0, 2.0)});
            feedcol->addTransList(market, code, {TransRecord(t, 1.0, 1.0, 0), TransRecord(t + Seconds(1), 2.0, 2.0, 1)});
        }
        EXPECT_EQ(rowsOf("timeline"), 2u);
        EXPECT_EQ(rowsOf("transdata"), 2u);
        EXPECT_EQ(log.count(err, ""), 0u);
    }
}

TEST_F(FeedcolLegacyTest, KeysTooLongForAFixedColumnFailWhereTheyAreChecked) {
    auto conn = serverConnection();
    run(*conn, "DROP DATABASE IF EXISTS zel_data");
    run(*conn, "CREATE DATABASE zel_data");
    run(*conn,
        "CREATE TABLE zel_data.min15_k (market FixedString(2), code FixedString(6), date DateTime, "
        "open UInt32, high UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) "
        "ENGINE = MergeTree() ORDER BY (market, code, date)");
    Feedcol feedcol;
    ASSERT_TRUE(feedcol.configure());
    const KRecordList base = sessionBars(at(20200106));

    // An import checks before it connects.
    EXPECT_THROW(feedcol->addKRecordList("SHA", "600000", base, KQuery::MIN15), zel::exception);

    // updateIndex does not check: the fixed column refuses the market at the MIN15 insert, and
    // the later K types are not derived in that call.
    standin::LogCapture log;
    feedcol->addKRecordList("SHA", "600000", base, KQuery::MIN5);
    feedcol->updateIndex("SHA", "600000", KQuery::MIN5);
    EXPECT_EQ(log.count(err, "Failed update index SHA600000 MIN5! "), 1u);
    EXPECT_EQ(count(*conn, "select count() from zel_data.min15_k"), 0u);
    EXPECT_EQ(count(*conn, "select count() from zel_data.min30_k"), 0u);
    EXPECT_EQ(count(*conn, "select count() from zel_data.hour2_k"), 0u);

    // Keys that fit are written to and derived into the legacy table.
    feedcol->addKRecordList("SH", "600000", base, KQuery::MIN5);
    feedcol->updateIndex("SH", "600000", KQuery::MIN5);
    EXPECT_EQ(count(*conn, "select count() from zel_data.min15_k where market='SH' and code='600000'"), 16u);
    EXPECT_EQ(count(*conn, "select count() from zel_data.hour2_k where market='SH' and code='600000'"), 2u);
}

}  // namespace
