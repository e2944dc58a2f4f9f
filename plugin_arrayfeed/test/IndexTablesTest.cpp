// Period index tables and removal against real files: index rows from scratch and resumed,
// every period rule, removal from a date-time on with the index tables cut and rebuilt.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"
#include "plugin_arrayfeed/test/H5TestFiles.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::arrayfeed_test;
using spdlog::level::err;

namespace {

using Index = std::vector<IndexRow>;
using Tables = std::map<std::string, Index>;

const std::vector<std::string> kDayGroups = {"week", "month", "quarter", "halfyear", "year"};
const std::vector<std::string> kMin5Groups = {"min15", "min30", "min60", "hour2"};

KRecordList bars(const std::vector<uint64_t>& numbers) {
    KRecordList out;
    for (uint64_t n : numbers) {
        out.emplace_back(Datetime(n), 1, 1, 1, 1, 1, 1);
    }
    return out;
}

// The ten trading days Monday 2024-03-04 to Friday 2024-03-15.
const std::vector<uint64_t> kMarchDays = {202403040000, 202403050000, 202403060000, 202403070000, 202403080000,
                                          202403110000, 202403120000, 202403130000, 202403140000, 202403150000};

class IndexTest : public TempDirTest {
protected:
    Tables indexes(const std::vector<std::string>& groups) const {
        Tables t;
        for (const auto& g : groups) {
            t[g] = readRows<IndexRow>(m_file, "/" + g + "/SH600000");
        }
        return t;
    }
    std::vector<uint64_t> baseDates() const {
        std::vector<uint64_t> out;
        for (const auto& r : readRows<KRow>(m_file, "/data/SH600000")) {
            out.push_back(r.datetime);
        }
        return out;
    }
    std::string m_file = path("sh_day.h5");
    void SetUp() override {
        TempDirTest::SetUp();
        m_file = path("sh_day.h5");
    }
};

TEST_F(IndexTest, DayIndexFromScratchAndResumed) {
    ImportKDataToHdf5Impl writer(m_file);
    writer.addKRecordList("SH", "600000", bars(kMarchDays), KQuery::DAY);
    writer.updateIndex("SH", "600000", KQuery::DAY);
    // A week is indexed by the host's week end (Sunday) minus two days.
    const Tables first = {{"week", {{202403080000, 0}, {202403150000, 5}}},
                          {"month", {{202403310000, 0}}},
                          {"quarter", {{202403310000, 0}}},
                          {"halfyear", {{202406300000, 0}}},
                          {"year", {{202412310000, 0}}}};
    EXPECT_EQ(indexes(kDayGroups), first);

    // No new bar, then a bar inside the last week: nothing is written.
    writer.updateIndex("SH", "600000", KQuery::DAY);
    writer.addKRecordList("SH", "600000", bars({202403160000}), KQuery::DAY);
    writer.updateIndex("SH", "600000", KQuery::DAY);
    EXPECT_EQ(indexes(kDayGroups), first);

    // A new week, then bars that open a month, a quarter, a half-year and a year: each period
    // starts at its first bar's row.
    writer.addKRecordList("SH", "600000", bars({202403180000}), KQuery::DAY);
    writer.updateIndex("SH", "600000", KQuery::DAY);
    EXPECT_EQ(indexes({"week"})["week"], (Index{{202403080000, 0}, {202403150000, 5}, {202403220000, 11}}));
    writer.addKRecordList("SH", "600000", bars({202404010000, 202407010000, 202501020000}), KQuery::DAY);
    writer.updateIndex("SH", "600000", KQuery::DAY);
    const Tables later = indexes(kDayGroups);
    EXPECT_EQ(later.at("week").size(), 6u);
    EXPECT_EQ(later.at("week").back(), (IndexRow{202501030000, 14}));
    EXPECT_EQ(later.at("month"),
              (Index{{202403310000, 0}, {202404300000, 12}, {202407310000, 13}, {202501310000, 14}}));
    EXPECT_EQ(later.at("quarter"),
              (Index{{202403310000, 0}, {202406300000, 12}, {202409300000, 13}, {202503310000, 14}}));
    EXPECT_EQ(later.at("halfyear"), (Index{{202406300000, 0}, {202412310000, 13}, {202506300000, 14}}));
    EXPECT_EQ(later.at("year"), (Index{{202412310000, 0}, {202512310000, 14}}));
}

// 5-minute bars of one day: early, morning, the end of the morning, the midday break, the first
// afternoon bars and 15:00.
TEST_F(IndexTest, IntradayPeriodsAndTheirRemoval) {
    const std::string file = path("sh_5min.h5");
    ImportKDataToHdf5Impl writer(file);
    const uint64_t d = 202403040000;
    writer.addKRecordList("SH", "600000",
                          bars({d + 930, d + 935, d + 1130, d + 1135, d + 1305, d + 1315, d + 1320, d + 1500}),
                          KQuery::MIN5);
    writer.updateIndex("SH", "600000", KQuery::MIN5);
    auto read = [&] {
        Tables t;
        for (const auto& g : kMin5Groups) {
            t[g] = readRows<IndexRow>(file, "/" + g + "/SH600000");
        }
        return t;
    };
    const Tables expected = {
        {"min15", {{d + 945, 0}, {d + 1130, 2}, {d + 1315, 3}, {d + 1330, 6}, {d + 1500, 7}}},
        {"min30", {{d + 1000, 0}, {d + 1130, 2}, {d + 1330, 3}, {d + 1500, 7}}},
        {"min60", {{d + 1030, 0}, {d + 1130, 2}, {d + 1400, 3}, {d + 1500, 7}}},
        {"hour2", {{d + 1130, 0}, {d + 1500, 3}}},
    };
    EXPECT_EQ(read(), expected);

    // From 13:15 on: the bars before it stay, the periods that lose bars are cut and indexed
    // again from what remains.
    writer.remove("SH", "600000", KQuery::MIN5, Datetime(d + 1315));
    EXPECT_EQ(readRows<KRow>(file, "/data/SH600000").size(), 5u);
    const Tables cut = {
        {"min15", {{d + 945, 0}, {d + 1130, 2}, {d + 1315, 3}}},
        {"min30", {{d + 1000, 0}, {d + 1130, 2}, {d + 1330, 3}}},
        {"min60", {{d + 1030, 0}, {d + 1130, 2}, {d + 1400, 3}}},
        {"hour2", {{d + 1130, 0}, {d + 1500, 3}}},
    };
    EXPECT_EQ(read(), cut);
}

// A stock without tables in a fresh file: an index update opens "/data" first and creates it, as
// a look-up does, and flushes it at once (a copy of the open file shows it); no call creates an
// index group for it, and a removal creates no group at all, since it writes nothing to remove.
TEST_F(IndexTest, CallsOnAStockWithoutTablesCreateOnlyData) {
    struct Case {
        const char* what;
        std::function<void(ImportKDataToHdf5Impl&)> call;
        bool data;  // "/data" is there afterwards
    };
    const Datetime at(202403130000);
    const std::vector<Case> cases = {
        {"index update, day", [](auto& w) { w.updateIndex("SH", "600000", KQuery::DAY); }, true},
        {"index update, 5 minutes", [](auto& w) { w.updateIndex("SH", "600000", KQuery::MIN5); }, true},
        {"index update, a kind without periods", [](auto& w) { w.updateIndex("SH", "600000", KQuery::MIN); }, false},
        // The day and 5-minute removals end with an index update.
        {"removal, day", [&](auto& w) { w.remove("SH", "600000", KQuery::DAY, at); }, true},
        {"removal, 5 minutes", [&](auto& w) { w.remove("SH", "600000", KQuery::MIN5, at); }, true},
        {"removal, minutes", [&](auto& w) { w.remove("SH", "600000", KQuery::MIN, at); }, false},
        {"removal, time line", [&](auto& w) { w.remove("SH", "600000", "TIMELINE", at); }, false},
        {"removal, transactions", [&](auto& w) { w.remove("SH", "600000", KQuery::TRANS, at); }, false},
    };
    const std::string copy = path("copy.h5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_file);
        std::filesystem::remove(copy);
        ImportKDataToHdf5Impl writer(m_file);
        standin::LogCapture log;
        c.call(writer);
        EXPECT_TRUE(log.records().empty());
        std::filesystem::copy_file(m_file, copy);
        EXPECT_EQ(hasLink(copy, "/data"), c.data);
        EXPECT_FALSE(hasLink(copy, "/data/SH600000"));
        for (const auto& g : kDayGroups) {
            EXPECT_FALSE(hasLink(copy, "/" + g)) << g;
        }
        for (const auto& g : kMin5Groups) {
            EXPECT_FALSE(hasLink(copy, "/" + g)) << g;
        }
    }
}

TEST_F(IndexTest, RemoveCutsBaseAndIndexTables) {
    // Two weeks of March and the first week of April (rows 10 to 14).
    std::vector<uint64_t> days = kMarchDays;
    for (uint64_t n : {202404010000, 202404020000, 202404030000, 202404040000, 202404050000}) {
        days.push_back(n);
    }
    struct Case {
        const char* what;
        uint64_t at;
        size_t kept;              // base rows left
        Index week, month, year;  // after the closing updateIndex
    };
    const Index allWeeks = {{202403080000, 0}, {202403150000, 5}, {202404050000, 10}};
    const Index allMonths = {{202403310000, 0}, {202404300000, 10}};
    const Index year = {{202412310000, 0}};
    const std::vector<Case> cases = {
        {"before the first bar", 202403010000, 0, {}, {}, {}},
        {"after the last bar, in a later period", 202405060000, 15, allWeeks, allMonths, year},
        {"after the last bar, inside its period", 202404060000, 15, allWeeks, allMonths, year},
        {"mid-month, bars of the month remain", 202404030000, 12, allWeeks, allMonths, year},
        {"mid-week in March", 202403130000, 7, {{202403080000, 0}, {202403150000, 5}}, {{202403310000, 0}}, year},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(m_file);
        ImportKDataToHdf5Impl writer(m_file);
        writer.addKRecordList("SH", "600000", bars(days), KQuery::DAY);
        writer.updateIndex("SH", "600000", KQuery::DAY);
        ASSERT_EQ(indexes({"week"})["week"], allWeeks);
        {
            standin::LogCapture log;
            writer.remove("SH", "600000", KQuery::DAY, Datetime(c.at));
            EXPECT_EQ(log.count(err, ""), 0u);
        }
        EXPECT_EQ(baseDates(), std::vector<uint64_t>(days.begin(), days.begin() + c.kept));
        const Tables t = indexes(kDayGroups);
        EXPECT_EQ(t.at("week"), c.week);
        EXPECT_EQ(t.at("month"), c.month);
        EXPECT_EQ(t.at("year"), c.year);
        EXPECT_EQ(t.at("quarter").size(), c.kept == 0 ? 0u : c.kept > 10 ? 2u : 1u);
        // The rewritten tables take further bars as before.
        writer.addKRecordList("SH", "600000", bars({202406030000}), KQuery::DAY);
        writer.updateIndex("SH", "600000", KQuery::DAY);
        EXPECT_EQ(indexes({"month"})["month"].back(), (IndexRow{202406300000, c.kept}));
    }
}

TEST_F(IndexTest, RemoveTimeLinesToTheMinuteAndTransactionsToTheSecond) {
    const std::string time = path("sh_time.h5"), trans = path("sh_trans.h5");
    {
        ImportKDataToHdf5Impl writer(time);
        writer.addTimeLineList(
            "SH", "600000",
            {TimeLineRecord(Datetime(202403040929), 1, 1), TimeLineRecord(Datetime(202403040930), 2, 2),
             TimeLineRecord(Datetime(202403040931), 3, 3)});
        writer.remove("SH", "600000", "TIMELINE", Datetime(2024, 3, 4, 9, 30, 5));
    }
    EXPECT_EQ(readRows<TimeLineRow>(time, "/data/SH600000"), (std::vector<TimeLineRow>{{202403040929, 1000, 1}}));
    for (const KQuery::KType& ktype : {KQuery::TRANS, KQuery::KType("TRANSDATA")}) {
        std::filesystem::remove(trans);
        {
            ImportKDataToHdf5Impl writer(trans);
            writer.addTransList("SH", "600000",
                                {TransRecord(Datetime(2024, 3, 4, 9, 30, 4), 1, 1, 0),
                                 TransRecord(Datetime(2024, 3, 4, 9, 30, 5), 2, 2, 1),
                                 TransRecord(Datetime(2024, 3, 4, 9, 30, 6), 3, 3, 2)});
            writer.remove("SH", "600000", ktype, Datetime(2024, 3, 4, 9, 30, 5));
            // A K type without a table of its own only flushes.
            writer.remove("SH", "600000", KQuery::WEEK, Datetime(2024, 3, 4));
        }
        EXPECT_EQ(readRows<TransRow>(trans, "/data/SH600000"), (std::vector<TransRow>{{20240304093004, 1000, 1, 0}}))
            << ktype;
    }
}

// An index table that a failed flush left unreadable costs no bar: the next update builds it
// again from the bars, as a fresh file would have it, and keeps the old one aside.
TEST_F(IndexTest, AnUnreadableIndexTableIsBuiltAgainFromTheBars) {
    std::vector<uint64_t> days;
    for (Datetime d(2020, 1, 1); days.size() < 1000; d += TimeDelta(1)) {
        if (d.dayOfWeek() >= 1 && d.dayOfWeek() <= 5) {
            days.push_back(d.number());
        }
    }
    const std::vector<uint64_t> stored(days.begin(), days.end() - 1);
    {
        ImportKDataToHdf5Impl writer(m_file);
        writer.addKRecordList("SH", "600000", bars(stored), KQuery::DAY);
        writer.updateIndex("SH", "600000", KQuery::DAY);
    }
    const Tables before = indexes(kDayGroups);
    for (const char* table : {"/week/SH600000", "/month/SH600000"}) {
        damageLastChunk(m_file, table);
    }
    {
        ImportKDataToHdf5Impl writer(m_file);
        standin::LogCapture log;
        writer.addKRecordList("SH", "600000", bars({days.back()}), KQuery::DAY);
        writer.updateIndex("SH", "600000", KQuery::DAY);
        for (const std::string period : {"WEEK", "MONTH"}) {
            EXPECT_EQ(log.count(spdlog::level::warn, "The " + period +
                                                         " index table of SH600000 cannot be read or points past its "
                                                         "bars, build it again!"),
                      1u);
        }
        EXPECT_EQ(log.count(spdlog::level::warn, "Moved h5 table /week/SH600000 aside to /damaged/week/SH600000.1!"),
                  1u);
        EXPECT_EQ(log.count(err, ""), 0u);
    }
    const std::string fresh = path("fresh.h5");
    {
        ImportKDataToHdf5Impl writer(fresh);
        writer.addKRecordList("SH", "600000", bars(days), KQuery::DAY);
        writer.updateIndex("SH", "600000", KQuery::DAY);
    }
    EXPECT_EQ(baseDates(), days);
    for (const auto& group : kDayGroups) {
        EXPECT_EQ(readRows<IndexRow>(m_file, "/" + group + "/SH600000"),
                  readRows<IndexRow>(fresh, "/" + group + "/SH600000"))
            << group;
    }
    EXPECT_EQ(rowCount(m_file, "/damaged/week/SH600000.1"), before.at("week").size());
}

TEST_F(IndexTest, FailuresAreLoggedAndTheRestGoesOn) {
    {
        // "/week" is a table, not a group: the week index cannot be opened.
        ImportKDataToHdf5Impl writer(m_file);
        writer.addKRecordList("SH", "600000", bars(kMarchDays), KQuery::DAY);
    }
    writeRawRows<IndexRow>(m_file, "/", "week", {});
    // "/month/SH600000" is a group, so no index table can be created under its name.
    writeRawRows<IndexRow>(m_file, "/month/SH600000", "x", {});
    ImportKDataToHdf5Impl writer(m_file);
    {
        standin::LogCapture log;
        writer.updateIndex("SH", "600000", KQuery::DAY);
        EXPECT_EQ(log.count(err, "Failed update index SH600000 DAY! Unknown exception!"), 1u);
    }
    writer.remove("SH", "600000", KQuery::DAY, Datetime(202403130000));
    {
        // The week fails first and stops the update; without it the month's creation fails.
        std::filesystem::remove(path("other.h5"));
        ImportKDataToHdf5Impl other(path("other.h5"));
        other.addKRecordList("SH", "600000", bars(kMarchDays), KQuery::DAY);
        writeRawRows<IndexRow>(path("other.h5"), "/month/SH600000", "x", {});
        standin::LogCapture log;
        other.updateIndex("SH", "600000", KQuery::DAY);
        EXPECT_EQ(log.count(err, "Failed update index SH600000 DAY! EXCEPTION: Failed create H5 index table SH600000!"),
                  1u);
        // The week's rows written before the failure stay.
        EXPECT_EQ(readRows<IndexRow>(path("other.h5"), "/week/SH600000").size(), 2u);
    }
    // Removal: the base table is cut although the index update fails afterwards.
    EXPECT_EQ(baseDates().size(), 7u);

    // A base table of another layout cannot be read: logged, nothing thrown.
    writePlainDataset(m_file, "/data/SH600001");
    standin::LogCapture log;
    writer.remove("SH", "600001", KQuery::MIN, Datetime(202403130000));
    EXPECT_EQ(log.count(err, "unknown exception"), 1u);
    EXPECT_TRUE(hasLink(m_file, "/data/SH600001"));
}

}  // namespace
