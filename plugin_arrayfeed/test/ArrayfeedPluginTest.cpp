// libarrayfeed.so through the host's loader: configuration of the writers, routing and argument
// checks of the import calls, records landing in real HDF5 files, and markets and stock types
// in a real SQLite file read back with the sqlite3 library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "plugin_arrayfeed/test/H5TestFiles.h"
#include "testing/HelperProcess.h"
#include "testing/ProcessStatus.h"
#include "testing/TestEnv.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/plugin/ImportKDataToHdf5PluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::arrayfeed_test;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

KRecordList bars(const std::vector<uint64_t>& numbers) {
    KRecordList out;
    for (uint64_t n : numbers) {
        out.emplace_back(Datetime(n), 1, 1, 1, 1, 1, 1);
    }
    return out;
}

// The rows of day bars from the given day on as the file stores them (see dayBars).
std::vector<KRow> dayRows(int first, int count) {
    std::vector<KRow> rows;
    for (int i = first; i < first + count; ++i) {
        rows.push_back(KRow{(Datetime(1990, 1, 1) + TimeDelta(i)).number(), static_cast<uint32_t>((10 + i % 7) * 1000),
                            static_cast<uint32_t>((11 + i % 5) * 1000), static_cast<uint32_t>((9 + i % 3) * 1000),
                            static_cast<uint32_t>((10 + i % 11) * 1000), static_cast<uint64_t>(10000 + 10 * i),
                            static_cast<uint64_t>(100 + i)});
    }
    return rows;
}

class ArrayfeedPluginTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(m_loader.load("arrayfeed"));
        m_plugin = m_loader.instance<ImportKDataToHdf5PluginInterface>();
        ASSERT_NE(m_plugin, nullptr);
    }
    void TearDown() override {
        m_loader.unload();
        TempDirTest::TearDown();
    }
    bool configure(const std::vector<std::string>& markets, const std::vector<std::string>& ktypes,
                   const std::string& db = "") {
        return m_plugin->setConfig(m_dir.string(), markets, ktypes, db);
    }
    // Whether the writer of a kind is there: its look-up warns when it is not.
    bool hasWriter(const std::string& market, const KQuery::KType& ktype) {
        standin::LogCapture log;
        m_plugin->getLastDatetime(market, "600000", ktype);
        return log.count(warn, "Writer not configured") == 0;
    }

    PluginLoader m_loader{zel::testing::pluginDir()};
    ImportKDataToHdf5PluginInterface* m_plugin = nullptr;
};

TEST_F(ArrayfeedPluginTest, InfoText) {
    // The text is a literal in doubled braces, as the host expects of every such plug-in.
    EXPECT_EQ(m_plugin->info(), R"({{"name":"arrayfeed","version": 1.0,"description":"","author":"zelmar"}})");
}

TEST_F(ArrayfeedPluginTest, SetConfigOpensOneFilePerMarketAndKind) {
    ASSERT_TRUE(configure({"sz"}, {"day", "trans"}));
    EXPECT_TRUE(std::filesystem::exists(path("sz_day.h5")));
    EXPECT_TRUE(std::filesystem::exists(path("sz_trans.h5")));
    EXPECT_TRUE(hasWriter("sz", "DAY"));
    EXPECT_TRUE(hasWriter("SZ", "trans"));
    EXPECT_FALSE(hasWriter("SZ", "MIN5"));

    // Every kind and its file; "TRANSDATA" is the same file under the same key as "TRANS".
    ASSERT_TRUE(configure({"Sh"}, {"DAY", "min", "Min5", "timeline", "TRANSDATA"}));
    for (const char* f : {"sh_day.h5", "sh_1min.h5", "sh_5min.h5", "sh_time.h5", "sh_trans.h5"}) {
        EXPECT_TRUE(std::filesystem::exists(path(f))) << f;
    }
    for (const char* k : {"DAY", "MIN", "MIN5", "TIMELINE", "TRANS"}) {
        EXPECT_TRUE(hasWriter("sh", k)) << k;
    }
    EXPECT_TRUE(hasWriter("sz", "DAY"));  // earlier writers stay

    // No markets: true, writers kept. Markets without K types: nothing opened, true.
    EXPECT_TRUE(configure({}, {"WEEK"}));
    EXPECT_TRUE(hasWriter("SH", "DAY"));
    EXPECT_TRUE(configure({"bj"}, {}));
    EXPECT_FALSE(std::filesystem::exists(path("bj_day.h5")));
    EXPECT_TRUE(hasWriter("SH", "DAY"));

    // An unknown K type drops every writer, also those of earlier calls; later markets are
    // opened first.
    {
        standin::LogCapture log;
        EXPECT_FALSE(configure({"sh", "bj"}, {"day", "week"}));
        EXPECT_EQ(log.count(err, "Unsupported ktype: week"), 2u);
    }
    EXPECT_TRUE(std::filesystem::exists(path("bj_day.h5")));
    EXPECT_FALSE(hasWriter("SZ", "DAY"));
    EXPECT_FALSE(hasWriter("SH", "DAY"));

    // A data directory that does not exist.
    ASSERT_TRUE(configure({"sh"}, {"day"}));
    const std::string missing = path("missing");
    standin::LogCapture log;
    EXPECT_FALSE(m_plugin->setConfig(missing, {"sz"}, {"day"}, ""));
    EXPECT_EQ(log.count(err, "Failed to create or open hdf5 file for sz day! datapath: " + missing), 1u);
    EXPECT_FALSE(hasWriter("SH", "DAY"));
}

// A market becomes part of a file name: one that could leave the data directory is refused.
TEST_F(ArrayfeedPluginTest, SetConfigRefusesMarketsThatLeaveTheDataDirectory) {
    std::filesystem::create_directories(path("data"));
    for (const std::string& market : {std::string("../sh"), std::string(""), std::string("s\0h", 3)}) {
        SCOPED_TRACE(market);
        ASSERT_TRUE(m_plugin->setConfig(path("data"), {"sz"}, {"day"}, ""));
        standin::LogCapture log;
        EXPECT_FALSE(m_plugin->setConfig(path("data"), {market, "bj"}, {"day"}, ""));
        EXPECT_EQ(log.count(err, "Invalid market"), 1u);
        EXPECT_FALSE(hasWriter("SZ", "DAY"));
    }
    EXPECT_FALSE(std::filesystem::exists(path("sh_day.h5")));
    EXPECT_TRUE(std::filesystem::exists(path("data/bj_day.h5")));
}

// A code becomes part of an HDF5 path, which HDF5 reads as a C string: a NUL byte would cut it
// to another stock's table and a "/" would lead into another group. Such a code, or an empty
// one, is refused by every call that addresses a stock's table, and nothing is written.
TEST_F(ArrayfeedPluginTest, CodesThatAddressAnotherTableAreRefused) {
    ASSERT_TRUE(configure({"sh"}, {"DAY", "MIN", "MIN5", "TIMELINE", "TRANS"}));
    m_plugin->addKRecordList("sh", "600", bars({202403040000, 202403050000}), "day");
    m_plugin->addTimeLineList("sh", "600", {TimeLineRecord(Datetime(202403040931), 1, 2)});
    m_plugin->addTransList("sh", "600", {TransRecord(Datetime(20240304093105), 1, 2, 1)});
    m_plugin->updateIndex("sh", "600", "day");
    const auto dayRows = readRows<KRow>(path("sh_day.h5"), "/data/SH600");
    const auto weekRows = readRows<IndexRow>(path("sh_day.h5"), "/week/SH600");

    const KRecordList later = bars({202403060000});
    for (const std::string& code : {std::string("600\0B", 5), std::string(""), std::string("600/B")}) {
        SCOPED_TRACE(code);
        const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"bars", [&] { m_plugin->addKRecordList("sh", code, later, "day"); }},
            {"minute bars", [&] { m_plugin->addKRecordList("sh", code, later, "min5"); }},
            {"time line",
             [&] { m_plugin->addTimeLineList("sh", code, {TimeLineRecord(Datetime(202403060931), 1, 2)}); }},
            {"trans", [&] { m_plugin->addTransList("sh", code, {TransRecord(Datetime(20240306093105), 1, 2, 1)}); }},
            {"index", [&] { m_plugin->updateIndex("sh", code, "day"); }},
            {"last", [&] { EXPECT_TRUE(m_plugin->getLastDatetime("sh", code, "day").isNull()); }},
            {"remove day", [&] { m_plugin->remove("sh", code, "day", Datetime(202403050000)); }},
            {"remove time line", [&] { m_plugin->remove("sh", code, "timeline", Datetime(202403040000)); }},
            {"remove trans", [&] { m_plugin->remove("sh", code, "trans", Datetime(202403040000)); }},
        };
        for (const auto& [what, call] : calls) {
            standin::LogCapture log;
            call();
            // The code is logged with its control bytes escaped, as the server's texts are.
            EXPECT_EQ(log.count(err, "Invalid code '" + escapeControlBytes(code) +
                                         "': it must not be empty or hold '/' or a NUL byte!"),
                      1u)
                << what;
        }
    }
    EXPECT_EQ(readRows<KRow>(path("sh_day.h5"), "/data/SH600"), dayRows);
    EXPECT_EQ(readRows<IndexRow>(path("sh_day.h5"), "/week/SH600"), weekRows);
    EXPECT_EQ(readRows<TimeLineRow>(path("sh_time.h5"), "/data/SH600").size(), 1u);
    EXPECT_EQ(readRows<TransRow>(path("sh_trans.h5"), "/data/SH600").size(), 1u);
    EXPECT_FALSE(hasLink(path("sh_5min.h5"), "/data/SH600"));
    for (const char* file : {"sh_day.h5", "sh_5min.h5", "sh_time.h5", "sh_trans.h5"}) {
        EXPECT_FALSE(hasLink(path(file), "/data/SH")) << file;
    }
}

TEST_F(ArrayfeedPluginTest, ArgumentChecksComeFirstWithTheirTexts) {
    const std::string longCode(17, '1');
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string text;
    };
    const KRecordList one = bars({202403040000});
    const std::vector<Case> cases = {
        {"K market", [&] { m_plugin->addKRecordList("ABCDE", longCode, one, "WEEK"); },
         "ZEL_CHECK(market.size() <= 4) market 'ABCDE' too long (max 4, got 5)"},
        {"K code", [&] { m_plugin->addKRecordList("SH", longCode, {}, "WEEK"); },
         "ZEL_CHECK(code.size() <= 16) code '" + longCode + "' too long (max 16, got 17)"},
        {"K type before the empty list", [&] { m_plugin->addKRecordList("SH", "1", {}, "WEEK"); },
         "ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN == nktype || KQuery::MIN5 == nktype) Only DAY or MIN or "
         "MIN5 support!"},
        {"time-line market", [&] { m_plugin->addTimeLineList("ABCDE", "1", {}); }, "market 'ABCDE' too long"},
        {"time-line code", [&] { m_plugin->addTimeLineList("SH", longCode, {}); }, "code '" + longCode + "' too long"},
        {"trans market", [&] { m_plugin->addTransList("ABCDE", "1", {}); }, "market 'ABCDE' too long"},
        {"trans code", [&] { m_plugin->addTransList("SH", longCode, {}); }, "code '" + longCode + "' too long"},
        {"last date-time", [&] { m_plugin->getLastDatetime("SH", "1", "week"); },
         "ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN == nktype || KQuery::MIN5 == nktype || nktype == "
         "KQuery::TIMELINE || nktype == KQuery::TRANS) Only DAY or MIN or MIN5 or TIMELINE or TRANS support! week"},
        {"index", [&] { m_plugin->updateIndex("SH", "1", "min"); },
         "ZEL_CHECK(KQuery::DAY == nktype || KQuery::MIN5 == nktype) Only DAY or MIN5 support! but min"},
        {"remove", [&] { m_plugin->remove("SH", "1", "WEEK", Datetime(202403040000)); },
         "ZEL_ASSERT(KQuery::DAY == nktype || KQuery::MIN5 == nktype || KQuery::MIN == nktype || nktype == "
         "KQuery::TIMELINE || nktype == KQuery::TRANS)"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const zel::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Empty lists of a right kind return before any writer is looked for; the read operations
    // take a long market and only look for its writer.
    standin::LogCapture log;
    m_plugin->addKRecordList("SH", "1", {}, "day");
    m_plugin->addTimeLineList("SH", "1", {});
    m_plugin->addTransList("SH", "1", {});
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(m_plugin->getLastDatetime("sh", "600000", "day").isNull());
    EXPECT_EQ(log.count(warn, "Writer not configured for SH 600000 DAY! Please include the ktype in setConfig"), 1u);
    m_plugin->updateIndex("ABCDE", "1", "DAY");
    m_plugin->remove("ABCDE", "1", "TRANS", Datetime(202403040000));
    EXPECT_EQ(log.count(warn, "Writer not configured for ABCDE 1 TRANS!"), 1u);
}

TEST_F(ArrayfeedPluginTest, ImportsLandInTheirFilesAndTables) {
    ASSERT_TRUE(configure({"sh"}, {"DAY", "MIN", "MIN5", "TIMELINE", "TRANS"}));
    m_plugin->addKRecordList("sh", "600000", bars({202403040000, 202403050000, 202403110000, 202403120000}), "day");
    m_plugin->addKRecordList("sh", "600000", bars({202403040931}), "min");
    m_plugin->addKRecordList("sh", "600000", bars({202403040935, 202403041005}), "min5");
    m_plugin->addKRecordList("sh", "abc", bars({202403040000}), "DAY");
    m_plugin->addTimeLineList("sh", "600000", {TimeLineRecord(Datetime(202403040931), 1, 2)});
    m_plugin->addTransList("sh", "600000", {TransRecord(Datetime(20240304093105), 1, 2, 1)});
    m_plugin->updateIndex("sh", "600000", "day");
    m_plugin->updateIndex("sh", "600000", "min5");

    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "day"), Datetime(202403120000));
    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "min"), Datetime(202403040931));
    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "min5"), Datetime(202403041005));
    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "timeline"), Datetime(202403040931));
    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "trans"), Datetime(20240304093105));
    // The code is never upper-cased.
    EXPECT_TRUE(m_plugin->getLastDatetime("sh", "ABC", "day").isNull());

    EXPECT_EQ(readRows<IndexRow>(path("sh_day.h5"), "/week/SH600000"),
              (std::vector<IndexRow>{{202403080000, 0}, {202403150000, 2}}));
    EXPECT_EQ(readRows<IndexRow>(path("sh_5min.h5"), "/min15/SH600000"),
              (std::vector<IndexRow>{{202403040945, 0}, {202403041015, 1}}));
    EXPECT_EQ(readRows<KRow>(path("sh_1min.h5"), "/data/SH600000").size(), 1u);
    EXPECT_EQ(readRows<TimeLineRow>(path("sh_time.h5"), "/data/SH600000"),
              (std::vector<TimeLineRow>{{202403040931, 1000, 2}}));
    EXPECT_EQ(readRows<TransRow>(path("sh_trans.h5"), "/data/SH600000"),
              (std::vector<TransRow>{{20240304093105, 1000, 2, 1}}));
    EXPECT_EQ(readRows<KRow>(path("sh_day.h5"), "/data/SHabc").size(), 1u);

    m_plugin->remove("sh", "600000", "day", Datetime(202403110000));
    m_plugin->remove("sh", "600000", "trans", Datetime(20240304093105));
    EXPECT_EQ(readRows<KRow>(path("sh_day.h5"), "/data/SH600000").size(), 2u);
    EXPECT_EQ(readRows<IndexRow>(path("sh_day.h5"), "/week/SH600000"), (std::vector<IndexRow>{{202403080000, 0}}));
    EXPECT_TRUE(readRows<TransRow>(path("sh_trans.h5"), "/data/SH600000").empty());

    // Configured again with the same key while the old writer still holds the file.
    ASSERT_TRUE(configure({"sh"}, {"day"}));
    EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", "day"), Datetime(202403050000));
}

// A record dated with the null or the largest date-time is refused, with one error per call, and
// the other records of the call are stored: a stored largest date-time would be a tail that no
// later record can follow.
TEST_F(ArrayfeedPluginTest, RecordsDatedNullOrLargestAreRefused) {
    ASSERT_TRUE(configure({"sh"}, {"DAY", "TIMELINE", "TRANS"}));
    const Datetime max = Datetime::max();
    struct Case {
        const char* what;
        std::function<void(const std::vector<Datetime>&)> add;
        KQuery::KType ktype;
        std::function<size_t()> stored;
    };
    const std::vector<Case> cases = {
        {"bars",
         [&](const std::vector<Datetime>& dates) {
             KRecordList list;
             for (const auto& d : dates) {
                 list.emplace_back(d, 1, 1, 1, 1, 1, 1);
             }
             m_plugin->addKRecordList("sh", "600000", list, "day");
         },
         "day", [&] { return readRows<KRow>(path("sh_day.h5"), "/data/SH600000").size(); }},
        {"time line",
         [&](const std::vector<Datetime>& dates) {
             TimeLineList list;
             for (const auto& d : dates) {
                 list.emplace_back(d, 1, 1);
             }
             m_plugin->addTimeLineList("sh", "600000", list);
         },
         "timeline", [&] { return readRows<TimeLineRow>(path("sh_time.h5"), "/data/SH600000").size(); }},
        {"trans",
         [&](const std::vector<Datetime>& dates) {
             TransList list;
             for (const auto& d : dates) {
                 list.emplace_back(d, 1, 1, 1);
             }
             m_plugin->addTransList("sh", "600000", list);
         },
         "trans", [&] { return readRows<TransRow>(path("sh_trans.h5"), "/data/SH600000").size(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            standin::LogCapture log;
            c.add({Datetime(202403040931), max, Datetime(202403050931), Datetime(), max, Datetime(202403060931)});
            EXPECT_EQ(log.count(err, "SH600000: 3 record(s) dated with the null or the largest date-time refused!"),
                      1u);
            EXPECT_EQ(log.records().size(), 1u);
        }
        EXPECT_EQ(c.stored(), 3u);
        EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", c.ktype), Datetime(202403060931));
        // A call of refused records alone writes nothing; later records still follow the tail.
        c.add({max});
        c.add({Datetime(202403070931)});
        EXPECT_EQ(c.stored(), 4u);
        EXPECT_EQ(m_plugin->getLastDatetime("sh", "600000", c.ktype), Datetime(202403070931));
    }
}

// remove logs a failure and returns, like the other calls, and then has changed nothing; only its
// K-type assertion throws.
TEST_F(ArrayfeedPluginTest, RemoveLogsItsFailuresAndChangesNothing) {
    ASSERT_TRUE(configure({"sh"}, {"DAY"}));
    m_plugin->addKRecordList("sh", "600000", bars({202403040000, 202403050000, 202403110000}), "day");
    m_plugin->updateIndex("sh", "600000", "day");
    const auto dayRows = readRows<KRow>(path("sh_day.h5"), "/data/SH600000");
    const auto weekRows = readRows<IndexRow>(path("sh_day.h5"), "/week/SH600000");
    {
        // The week that holds the largest date-time ends after it: no period limit can be formed.
        standin::LogCapture log;
        EXPECT_NO_THROW(m_plugin->remove("sh", "600000", "day", Datetime::max()));
        EXPECT_EQ(log.count(err, "Failed to remove SH600000 DAY from 9999-12-31 00:00:00! "), 1u);
    }
    EXPECT_EQ(readRows<KRow>(path("sh_day.h5"), "/data/SH600000"), dayRows);
    EXPECT_EQ(readRows<IndexRow>(path("sh_day.h5"), "/week/SH600000"), weekRows);
    EXPECT_THROW(m_plugin->remove("sh", "600000", "DAY;DROP", Datetime(202403050000)), zel::exception);
    EXPECT_EQ(readRows<KRow>(path("sh_day.h5"), "/data/SH600000"), dayRows);
}

// ---- full disks and damaged files ----

// A few damaged bytes in a stock's last stored rows: the tail repair moves the stock's tables
// aside, where the rows it could still read stay, and the stock starts afresh under its names.
TEST_F(ArrayfeedPluginTest, DamagedTailMovesTheTablesAsideAndTheStockStartsAfresh) {
    const std::string file = path("sh_day.h5");
    std::vector<uint64_t> days;
    for (Datetime d(2020, 1, 1); days.size() < 1000; d += TimeDelta(1)) {
        days.push_back(d.number());
    }
    const KRecordList history = bars(days);
    auto importHistory = [&] {
        ASSERT_TRUE(configure({"sh"}, {"day"}));
        m_plugin->addKRecordList("sh", "600000", history, "day");
        m_plugin->updateIndex("sh", "600000", "day");
        m_plugin->addKRecordList("sh", "600001", bars({202001010000}), "day");
        // The writer is closed before the file is damaged, so that nothing of it is cached.
        m_loader.unload();
    };
    // Damaged a second time, the tables go aside under the next free number.
    for (const std::string aside : {"SH600000.1", "SH600000.2"}) {
        SCOPED_TRACE(aside);
        importHistory();
        const auto stored = readRows<KRow>(file, "/data/SH600000");
        const auto weeks = readRows<IndexRow>(file, "/week/SH600000");
        ASSERT_EQ(stored.size(), history.size());
        const hsize_t readable = damageLastChunk(file, "/data/SH600000");

        ASSERT_TRUE(m_loader.load("arrayfeed"));
        m_plugin = m_loader.instance<ImportKDataToHdf5PluginInterface>();
        ASSERT_TRUE(configure({"sh"}, {"day"}));
        {
            standin::LogCapture log;
            EXPECT_TRUE(m_plugin->getLastDatetime("sh", "600000", "day").isNull());
            EXPECT_EQ(log.count(warn, "The tail record of SH600000 DAY is invalid, move related tables aside!"), 1u);
            for (const char* group : {"/data", "/week", "/month", "/quarter", "/halfyear", "/year"}) {
                EXPECT_EQ(log.count(warn, fmt::format("Moved h5 table {}/SH600000 aside to /damaged{}/{}!", group,
                                                      group, aside)),
                          1u)
                    << group;
            }
        }
        // The old rows stay in the file, as far as they can be read.
        EXPECT_EQ(rowCount(file, "/damaged/data/" + aside), stored.size());
        EXPECT_EQ(readRows<KRow>(file, "/damaged/data/" + aside, readable),
                  std::vector<KRow>(stored.begin(), stored.begin() + static_cast<long>(readable)));
        EXPECT_EQ(readRows<IndexRow>(file, "/damaged/week/" + aside), weeks);
        EXPECT_FALSE(hasLink(file, "/data/SH600000"));
        EXPECT_FALSE(hasLink(file, "/week/SH600000"));
        EXPECT_EQ(readRows<KRow>(file, "/data/SH600001").size(), 1u);
        // The stock's next import fills its own tables from scratch.
        m_plugin->addKRecordList("sh", "600000", history, "day");
        m_plugin->updateIndex("sh", "600000", "day");
        EXPECT_EQ(readRows<KRow>(file, "/data/SH600000"), stored);
        EXPECT_EQ(readRows<IndexRow>(file, "/week/SH600000"), weeks);
    }
}

// Disks that fill up, in a tmpfs of their own. A second process runs the imports, since the
// question is whether a process ends normally after them. Mounting needs root; without it the
// tests are skipped.
class ArrayfeedFullDiskTest : public TempDirTest {
protected:
    void TearDown() override {
        if (m_mounted) {
            ::umount2(m_disk.c_str(), MNT_DETACH);
        }
        TempDirTest::TearDown();
    }
    bool mountDisk(const std::string& size) {
        m_disk = path("disk");
        std::filesystem::create_directories(m_disk);
        m_mounted = ::mount("tmpfs", m_disk.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        return m_mounted;
    }
    // Takes every block the disk has left.
    void fill() {
        std::FILE* f = std::fopen(filler().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<char> block(4096, 1);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    std::string filler() const { return m_disk + "/filler"; }
    std::string file() const { return m_disk + "/sh_day.h5"; }

    // Runs the commands in a host of its own, then quits it; the replies, and whether the
    // process ended by returning 0 from main.
    // `env` is added to the helper's environment only.
    bool importInHelper(const std::vector<std::string>& commands, std::vector<std::string>& replies,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
        std::optional<zel::testing::HelperProcess> started;
        if (!startHelper(started, env)) {
            return false;
        }
        zel::testing::HelperProcess& helper = *started;
        helper.send("config " + m_disk);
        replies.push_back(helper.readLine());
        for (const auto& command : commands) {
            helper.send(command);
            replies.push_back(helper.readLine());
        }
        helper.send("unload");
        replies.push_back(helper.readLine());
        helper.send("quit");
        const int status = helper.wait();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Starts a host of its own, with `env` added to its environment only; false when it could not.
    static bool startHelper(std::optional<zel::testing::HelperProcess>& started,
                            const std::vector<std::pair<std::string, std::string>>& env) {
        std::vector<std::optional<std::string>> before;
        for (const auto& [name, value] : env) {
            const char* old = std::getenv(name.c_str());
            before.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        try {
            started.emplace(ZEL_ARRAYFEED_HELPER, std::vector<std::string>{});
        } catch (...) {
        }
        for (size_t i = 0; i < env.size(); ++i) {
            if (before[i]) {
                ::setenv(env[i].first.c_str(), before[i]->c_str(), 1);
            } else {
                ::unsetenv(env[i].first.c_str());
            }
        }
        if (!started) {
            ADD_FAILURE() << "cannot start " << ZEL_ARRAYFEED_HELPER;
        }
        return started.has_value();
    }

    // The fault shim, built beside this test.
    static std::string shim() { return zel::testing::binPath(ZEL_ARRAYFEED_SHIM); }
    // The helper runs under ASan, whose runtime then does not come first.
    static std::string asanOptions() {
        return std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
               ":verify_asan_link_order=0";
    }
    // Ten thousand bars of SH600000 and their index, as stored; the file is also saved as
    // "saved.h5", so that each case can start from it.
    void storeHistory(std::vector<KRow>& stored, std::vector<IndexRow>& weeks) {
        std::vector<std::string> replies;
        ASSERT_TRUE(importInHelper({"bars 0 10000", "index"}, replies));
        stored = readRows<KRow>(file(), "/data/SH600000");
        weeks = readRows<IndexRow>(file(), "/week/SH600000");
        ASSERT_EQ(stored.size(), 10000u);
        std::filesystem::copy_file(file(), path("saved.h5"));
    }

    static std::string lastOf(int bars) { return "last " + (Datetime(1990, 1, 1) + TimeDelta(bars - 1)).str(); }

    std::string m_disk;
    bool m_mounted = false;
};

TEST_F(ArrayfeedFullDiskTest, AppendToAFullDiskKeepsTheStoredRows) {
    if (!mountDisk("4m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<std::string> replies;
    ASSERT_TRUE(importInHelper({"bars 0 8000", "index"}, replies));
    const auto stored = readRows<KRow>(file(), "/data/SH600000");
    const auto weeks = readRows<IndexRow>(file(), "/week/SH600000");
    ASSERT_EQ(stored.size(), 8000u);

    fill();
    replies.clear();
    EXPECT_TRUE(importInHelper({"bars 8000 2000", "index", "last"}, replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", "indexed", lastOf(8000), "unloaded"}));
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), stored);
    EXPECT_EQ(readRows<IndexRow>(file(), "/week/SH600000"), weeks);

    // Once there is room again, the stock goes on from its stored tail.
    std::filesystem::remove(filler());
    replies.clear();
    EXPECT_TRUE(importInHelper({"bars 8000 2000", "index", "last"}, replies));
    EXPECT_EQ(replies.at(3), lastOf(10000));
    const auto rows = readRows<KRow>(file(), "/data/SH600000");
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), rows.begin()));
}

// A write that fails although the room check passed. Whatever HDF5 does then, the rows stored
// before the call read back whole in a new process, the file takes nothing more in that process
// (no tail repair either), and the process ends normally.
TEST_F(ArrayfeedFullDiskTest, WriteFailingAfterTheRoomCheckKeepsTheStoredRows) {
    if (!mountDisk("8m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<KRow> stored;
    std::vector<IndexRow> weeks;
    ASSERT_NO_FATAL_FAILURE(storeHistory(stored, weeks));
    std::vector<std::string> replies;

    const std::string asan = asanOptions();
    // The helper opens the file with one write; the append's rows are its next ones.
    const struct {
        const char* fault;
        std::pair<std::string, std::string> env;
        bool fails;  // an HDF5 write fails, rather than the call being refused before it
    } cases[] = {
        {"disk filled by a second process after the check", {"ZEL_TEST_FILL_AT_STATVFS", filler()}, false},
        {"the first row write fails", {"ZEL_TEST_H5_WRITES_FAIL_FROM", "2"}, true},
        {"a row write in the middle fails", {"ZEL_TEST_H5_WRITES_FAIL_FROM", "40"}, true},
        {"the flush's first write over the stored part fails", {"ZEL_TEST_H5_STORED_WRITES_FAIL", "1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::filesystem::copy_file(path("saved.h5"), file(), std::filesystem::copy_options::overwrite_existing);
        replies.clear();
        EXPECT_TRUE(importInHelper({"bars 10000 20000", "index", "last", "bars 10000 10", "config " + m_disk,
                                    "errors an earlier write to " + file()},
                                   replies, {c.env, {"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asan}}));
        ASSERT_EQ(replies.size(), 8u);
        EXPECT_EQ(replies.at(1), "added");
        EXPECT_EQ(replies.at(3), c.fails ? "last " + Datetime().str() : lastOf(10000));
        // Refused: the index update, the look-up of the tail, the second append, and a writer
        // opened on the file again, which stays and refuses the file's calls.
        EXPECT_EQ(replies.at(5), "config 1");
        EXPECT_EQ(replies.at(6), c.fails ? "errors 4" : "errors 0");
        EXPECT_EQ(replies.at(7), "unloaded");

        EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), stored);
        EXPECT_EQ(readRows<IndexRow>(file(), "/week/SH600000"), weeks);
        EXPECT_FALSE(hasLink(file(), "/damaged"));
        std::filesystem::remove(filler());
    }
}

// The disk fills, as another process would fill it, between a call's room check and the room the
// call takes, while other files of the process keep their standing rooms: those go back, and the
// call takes its room out of them, stored instead of refused.
TEST_F(ArrayfeedFullDiskTest, AFillAfterTheCheckIsMetWithTheOtherFilesStandingRooms) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::string config = "config " + m_disk + " sh";
    std::vector<std::string> commands;
    for (int i = 1; i < 8; ++i) {
        config += " m" + std::to_string(i);
        commands.push_back("bars 0 100 m" + std::to_string(i));
    }
    commands.insert(commands.begin(), config);
    // "/data" first, so that the fill meets the append's own room, which its file's standing room
    // does not hold.
    for (const char* command : {"last", "fill", "bars 0 10000", "errors Not enough free space", "last"}) {
        commands.push_back(command);
    }
    std::vector<std::string> expected{"config 1", "config 1"};
    expected.insert(expected.end(), 7, "added");
    for (const std::string& reply : {"last " + Datetime().str(), std::string("filling"), std::string("added"),
                                     std::string("errors 0"), lastOf(10000), std::string("unloaded")}) {
        expected.push_back(reply);
    }
    // The other files' rooms must still stand when the disk is full (the shim tells what they held
    // then): a round whose rooms went back by themselves first, a second after their last call on a
    // slow machine, is done again.
    const std::string kept = m_disk + ".kept";
    uint64_t standing = 0;
    std::vector<std::string> replies;
    for (int round = 0; round < 20 && standing < 1024 * 1024; ++round) {
        for (const auto& entry : std::filesystem::directory_iterator(m_disk)) {
            std::filesystem::remove(entry.path());
        }
        replies.clear();
        EXPECT_TRUE(importInHelper(commands, replies,
                                   {{"ZEL_TEST_FILL_AT_ASKED_STATVFS", filler()},
                                    {"LD_PRELOAD", shim()},
                                    {"ASAN_OPTIONS", asanOptions()}}));
        std::ifstream in(kept);
        in >> standing;
    }
    ASSERT_GE(standing, 1024u * 1024) << "the other files' rooms never stood when the disk was full";
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(rowCount(file(), "/data/SH600000"), 10000u);
}

// A write that fails once, the writes after it succeeding: what HDF5 still writes for the file
// goes to the scratch file, so the rows stored before read back whole. The failed file costs its
// own market only, until that market is configured at another path.
TEST_F(ArrayfeedFullDiskTest, AWriteThatFailsOnceCostsOnlyItsOwnFile) {
    if (!mountDisk("8m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<KRow> stored;
    std::vector<IndexRow> weeks;
    ASSERT_NO_FATAL_FAILURE(storeHistory(stored, weeks));
    std::vector<std::string> replies;
    const std::string other = path("other");
    std::filesystem::create_directories(other);

    const std::string asan = asanOptions();
    // After the open's write: the rewrite of the stored last chunk, then a new chunk further on.
    for (const char* write : {"2", "40"}) {
        SCOPED_TRACE(write);
        std::filesystem::copy_file(path("saved.h5"), file(), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(m_disk + "/sz_day.h5");
        std::filesystem::remove(other + "/sh_day.h5");
        replies.clear();
        EXPECT_TRUE(importInHelper({"bars 10000 20000", "index", "config " + m_disk + " sh sz", "bars 0 10 sz",
                                    "last sz", "last", "errors an earlier write to " + file(), "config " + other,
                                    "bars 0 5", "last"},
                                   replies,
                                   {{"ZEL_TEST_H5_WRITE_FAILS", write}, {"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asan}}));
        // Refused with the file's name: the index update, the writer opened on the file again and
        // the look-up of the tail, which is not taken for a stock without rows.
        EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", "indexed", "config 1", "added", lastOf(10),
                                                     "last " + Datetime().str(), "errors 3", "config 1", "added",
                                                     lastOf(5), "unloaded"}));

        EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), stored);
        EXPECT_EQ(readRows<IndexRow>(file(), "/week/SH600000"), weeks);
        EXPECT_FALSE(hasLink(file(), "/damaged"));
        EXPECT_EQ(rowCount(m_disk + "/sz_day.h5", "/data/SZ600000"), 10u);
        EXPECT_EQ(rowCount(other + "/sh_day.h5", "/data/SH600000"), 5u);
    }
}

// The index update writes one period after the other; a write failing in a later one leaves the
// earlier periods' tables as stored or as their own flush left them, never a mix.
TEST_F(ArrayfeedFullDiskTest, IndexUpdateFailingInALaterPeriodKeepsTheEarlierOnes) {
    if (!mountDisk("8m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<std::string> replies;
    ASSERT_TRUE(importInHelper({"bars 0 10000", "index", "bars 10000 20000"}, replies));
    const auto stored = readRows<KRow>(file(), "/data/SH600000");
    const auto weeks = readRows<IndexRow>(file(), "/week/SH600000");
    ASSERT_EQ(stored.size(), 30000u);

    const std::string asan = asanOptions();
    // After the open's write, the week's rows take about twenty writes and its flush a few more:
    // the 30th falls among the month's rows.
    replies.clear();
    EXPECT_TRUE(importInHelper(
        {"index", "last"}, replies,
        {{"ZEL_TEST_H5_WRITES_FAIL_FROM", "30"}, {"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asan}}));
    EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "indexed", "last " + Datetime().str(), "unloaded"}));
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), stored);
    const auto after = readRows<IndexRow>(file(), "/week/SH600000");
    ASSERT_GE(after.size(), weeks.size());
    EXPECT_TRUE(std::equal(weeks.begin(), weeks.end(), after.begin()));
}

// The disk fails after the last call, so that the writes of the file's close fail: the close's
// failure costs that file, which keeps what its last flush stored, and ends no process, neither at
// the close (at the unload, or when setConfig drops the writer) nor at HDF5's shutdown at exit.
TEST_F(ArrayfeedFullDiskTest, WritesFailingAtTheCloseKeepTheFileAndEndNoProcess) {
    if (!mountDisk("8m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<KRow> stored;
    std::vector<IndexRow> weeks;
    ASSERT_NO_FATAL_FAILURE(storeHistory(stored, weeks));
    const std::string asan = asanOptions();
    const struct {
        const char* what;
        bool fresh;                         // the file is created in the helper, else the saved one
        std::vector<std::string> commands;  // before the disk fails, then after it
        std::vector<std::string> replies;   // between "config 1" and "unloaded"
        size_t rows;                        // of SH600000 afterwards
    } cases[] = {
        {"rows appended and indexed in this process",
         false,
         {"bars 10000 20000", "index", "fail"},
         {"added", "indexed", "failing"},
         30000},
        {"a file only opened", false, {"fail"}, {"failing"}, 10000},
        {"a file created without a table", true, {"last", "fail"}, {"last " + Datetime().str(), "failing"}, 0},
        // setConfig refuses a market and drops every writer, whose close fails; a writer opened on
        // the file again refuses it.
        {"a writer dropped by setConfig",
         false,
         {"bars 10000 10", "fail", "config " + m_disk + " s/h", "errors did not reach its disk", "config " + m_disk,
          "errors an earlier write to " + file()},
         {"added", "failing", "config 0", "errors 1", "config 1", "errors 1"},
         10010},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fresh) {
            std::filesystem::remove(file());
        } else {
            std::filesystem::copy_file(path("saved.h5"), file(), std::filesystem::copy_options::overwrite_existing);
        }
        std::vector<std::string> replies;
        EXPECT_TRUE(importInHelper(c.commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asan}}));
        std::vector<std::string> expected{"config 1"};
        expected.insert(expected.end(), c.replies.begin(), c.replies.end());
        expected.push_back("unloaded");
        EXPECT_EQ(replies, expected);

        // What the last flush stored reads back in a new process, and the market goes on from it.
        if (c.rows > 0) {
            const auto rows = readRows<KRow>(file(), "/data/SH600000");
            ASSERT_EQ(rows.size(), c.rows);
            EXPECT_TRUE(std::equal(stored.begin(), stored.end(), rows.begin()));
            const auto after = readRows<IndexRow>(file(), "/week/SH600000");
            ASSERT_GE(after.size(), weeks.size());
            EXPECT_TRUE(std::equal(weeks.begin(), weeks.end(), after.begin()));
        }
        replies.clear();
        const int rows = static_cast<int>(c.rows);
        EXPECT_TRUE(importInHelper({"last", "bars " + std::to_string(rows) + " 5", "last"}, replies));
        EXPECT_EQ(replies, (std::vector<std::string>{"config 1", c.rows > 0 ? lastOf(rows) : "last " + Datetime().str(),
                                                     "added", lastOf(rows + 5), "unloaded"}));
    }
}

TEST_F(ArrayfeedFullDiskTest, ProcessEndsNormallyAfterImportsIntoATinyDisk) {
    if (!mountDisk("64k")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper({"bars 0 20000", "bars 20000 100", "index", "last"}, replies));
    EXPECT_EQ(replies.back(), "unloaded");
    EXPECT_GT(H5Fis_hdf5(file().c_str()), 0);
}

// A market whose file could not be made: its create found the disk full, which leaves no file, or
// the process ended right after the create. Once there is room, configuring the market
// again works and its bars are stored.
TEST_F(ArrayfeedFullDiskTest, AFileThatCouldNotBeMadeDoesNotBlockItsMarket) {
    if (!mountDisk("4m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const struct {
        const char* what;
        bool full;  // the disk is full at the create
        const char* reply;
    } cases[] = {
        {"the disk was full", true, "config 0"},
        {"the process ended right after the create", false, "config 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file());
        if (c.full) {
            ASSERT_NO_FATAL_FAILURE(fill());
        }
        {
            zel::testing::HelperProcess helper(ZEL_ARRAYFEED_HELPER, {});
            helper.send("config " + m_disk);
            EXPECT_EQ(helper.readLine(), c.reply);
            helper.send("exit");
            helper.wait();
        }
        // A create takes the market's name only once its file opens.
        EXPECT_EQ(std::filesystem::exists(file()), !c.full);
        if (c.full) {
            std::filesystem::remove(filler());
        }
        std::vector<std::string> replies;
        EXPECT_TRUE(importInHelper({"bars 0 10", "last"}, replies));
        EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", lastOf(10), "unloaded"}));
        EXPECT_EQ(rowCount(file(), "/data/SH600000"), 10u);
    }
}

// A process killed at any moment of a fresh file's create, just before each of its writes in turn:
// no file is left at the market's name that does not open, so the next process configures the
// market and stores its bars.
TEST_F(ArrayfeedFullDiskTest, ACrashDuringACreateNeverBlocksItsMarket) {
    if (!mountDisk("16m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    bool created = false;
    for (int write = 1; write <= 32 && !created; ++write) {
        SCOPED_TRACE("killed before write " + std::to_string(write));
        std::filesystem::remove(file());
        {
            std::optional<zel::testing::HelperProcess> helper;
            ASSERT_TRUE(startHelper(helper, {{"LD_PRELOAD", shim()},
                                             {"ASAN_OPTIONS", asanOptions()},
                                             {"ZEL_TEST_H5_KILLED_AT_WRITE", std::to_string(write)}}));
            helper->send("config " + m_disk);
            // The create is done once its reply comes: the writes after it are the next kills'.
            created = helper->readLine() == "config 1";
            helper->send("exit");
            helper->wait();
        }
        // An empty file holds nothing, and is created again.
        if (std::filesystem::exists(file()) && std::filesystem::file_size(file()) > 0) {
            EXPECT_GT(H5Fis_hdf5(file().c_str()), 0) << std::filesystem::file_size(file()) << " bytes";
        }
        std::vector<std::string> replies;
        EXPECT_TRUE(importInHelper({"bars 0 10", "last"}, replies));
        EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", lastOf(10), "unloaded"}));
        EXPECT_EQ(rowCount(file(), "/data/SH600000"), 10u);
    }
    EXPECT_TRUE(created) << "the create wrote more than 32 times";
}

// The close of a file goes into a scratch file in memory. When that scratch file cannot take
// writes (memory runs short), the close goes to the disk instead: the process ends normally, at
// the unload and at HDF5's shutdown, and the file keeps its rows. (The close's own writes land in
// the scratch file's head, whose memory it has before the close begins.)
TEST_F(ArrayfeedFullDiskTest, AScratchFileThatTakesNoWritesEndsNoProcess) {
    if (!mountDisk("16m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper({"bars 0 10", "failscratch 1"}, replies,
                               {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", "failing", "unloaded"}));
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), dayRows(0, 10));
    replies.clear();
    EXPECT_TRUE(importInHelper({"bars 10 10", "last"}, replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", lastOf(20), "unloaded"}));
}

// What a file holds of its disk past its end.
uint64_t pastTheEnd(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    const auto allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    return allocated > static_cast<uint64_t>(st.st_size) ? allocated - st.st_size : 0;
}

// What the ".h5" files of a folder hold of its disk past their ends.
uint64_t keptPastTheEnds(const std::string& dir) {
    uint64_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".h5") {
            kept += pastTheEnd(entry.path());
        }
    }
    return kept;
}

// What a file takes of its disk, its rows and what it holds past its end.
uint64_t allocated(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

uint64_t freeBytes(const std::string& dir) {
    struct statvfs disk {};
    EXPECT_EQ(::statvfs(dir.c_str(), &disk), 0);
    return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

std::vector<std::string> marketNames(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(std::string("m").append(std::to_string(i)));
    }
    return out;
}

// Day bars from the given day on, with prices that differ from bar to bar.
KRecordList dayBars(int first, int count = 100) {
    KRecordList out;
    for (int i = first; i < first + count; ++i) {
        out.emplace_back(Datetime(1990, 1, 1) + TimeDelta(i), 10 + i % 7, 11 + i % 5, 9 + i % 3, 10 + i % 11,
                         1000.0 + i, 100.0 + i);
    }
    return out;
}

// The plug-in loaded into this process, for the tests that look at its files while it holds them
// open.
class ArrayfeedRoomTest : public ArrayfeedFullDiskTest {
protected:
    void TearDown() override {
        m_loader.unload();
        ArrayfeedFullDiskTest::TearDown();
    }
    ImportKDataToHdf5PluginInterface* load() {
        EXPECT_TRUE(m_loader.load("arrayfeed"));
        return m_loader.instance<ImportKDataToHdf5PluginInterface>();
    }
    // Another program takes the disk but for that many bytes, at once.
    void leave(uint64_t bytes) {
        const int fd = ::open(filler().c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const uint64_t free = freeBytes(m_disk);
        ASSERT_GE(free, bytes);
        ASSERT_EQ(::fallocate(fd, 0, st.st_size, static_cast<off_t>(free - bytes)), 0);
        ::close(fd);
    }
    std::string marketFile(const std::string& market) const { return m_disk + "/" + market + "_day.h5"; }
    // Every market of the list gets a hundred bars of stock 600000 from the given day on, in each
    // kind, and its index update; false when a call logged an error.
    static bool store(ImportKDataToHdf5PluginInterface* plugin, const std::vector<std::string>& markets,
                      const std::vector<std::string>& kinds, int first) {
        standin::LogCapture log;
        for (const auto& market : markets) {
            for (const auto& kind : kinds) {
                plugin->addKRecordList(market, "600000", dayBars(first), kind);
                if (kind != "min") {
                    plugin->updateIndex(market, "600000", kind);
                }
            }
        }
        for (const auto& line : log.records()) {
            if (line.level >= err) {
                ADD_FAILURE() << line.message;
            }
        }
        return log.count(err, "") == 0;
    }

    PluginLoader m_loader{zel::testing::pluginDir()};
};

// Thirty markets of a hundred bars each fit a 40 MiB disk many times over: every one is stored,
// and the room the files keep for speed, which the disk has no space spare for, leaves the disk
// to other programs.
TEST_F(ArrayfeedRoomTest, ThirtyMarketsOnASmallDiskAreAllStored) {
    if (!mountDisk("40m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const auto markets = marketNames(30);
    auto* plugin = load();
    ASSERT_TRUE(plugin->setConfig(m_disk, markets, {"day"}, ""));
    EXPECT_TRUE(store(plugin, markets, {"day"}, 0));
    EXPECT_LT(keptPastTheEnds(m_disk), 1024u * 1024);
    EXPECT_GT(freeBytes(m_disk), 36u * 1024 * 1024);
    m_loader.unload();
    for (const auto& market : markets) {
        SCOPED_TRACE(market);
        const std::string file = m_disk + "/" + market + "_day.h5";
        const std::string table = std::string("M").append(market, 1).append("600000");
        EXPECT_EQ(rowCount(file, "/data/" + table), 100u);
        EXPECT_FALSE(readRows<IndexRow>(file, "/week/" + table).empty());
    }
}

// Waits until the ".h5" files of a folder hold nothing past their ends but their last blocks; false
// when that has not come after a minute.
bool roomsGoBack(const std::string& dir, uint64_t slack) {
    for (int i = 0; i < 1200; ++i) {
        if (keptPastTheEnds(dir) < slack) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Many files written, on a disk with space to spare: each keeps past its end no more than a
// call's need and its standing room, and keeps that only while it is written. Once no file is
// written any more, with every file still open, and after the unload, they keep nothing.
TEST_F(ArrayfeedRoomTest, WhatManyOpenFilesKeepPastTheirEndsIsBounded) {
    constexpr uint64_t kBlocksPerFile = 16u * 1024;  // a file's last blocks, and its extent blocks
    // A call of a hundred bars needs their rows and 1 MiB; a standing room adds 128 KiB.
    constexpr uint64_t kPerFile = 1024u * 1024 + 128u * 1024 + 100 * 40 + kBlocksPerFile;
    const auto markets = marketNames(30);
    const std::vector<std::string> kinds = {"day", "min"};
    const uint64_t slack = markets.size() * kinds.size() * kBlocksPerFile;
    for (const bool tmpfs : {false, true}) {
        SCOPED_TRACE(tmpfs ? "a tmpfs of 256 MiB" : "the file system of the temporary folder");
        if (tmpfs && !mountDisk("256m")) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        if (!tmpfs) {
            m_disk = path("plain");
            std::filesystem::create_directories(m_disk);
        }
        // Whether the file system keeps room past a file's end at all, and has space to spare for it.
        bool keepsRoom = freeBytes(m_disk) > 128u * 1024 * 1024;
        {
            const std::string probe = m_disk + "/probe";
            const int fd = ::open(probe.c_str(), O_CREAT | O_RDWR, 0644);
            ASSERT_GE(fd, 0);
            keepsRoom = keepsRoom && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
            ::close(fd);
            std::filesystem::remove(probe);
        }
        auto* plugin = load();
        ASSERT_TRUE(plugin->setConfig(m_disk, markets, {"DAY", "MIN"}, ""));
        EXPECT_TRUE(store(plugin, markets, kinds, 0));
        EXPECT_TRUE(store(plugin, markets, kinds, 100));
        for (const auto& entry : std::filesystem::directory_iterator(m_disk)) {
            EXPECT_LE(pastTheEnd(entry.path()), kPerFile) << entry.path();
        }
        if (keepsRoom) {
            EXPECT_GE(pastTheEnd(m_disk + "/" + markets.back() + "_1min.h5"), 1024u * 1024)
                << "the file written last keeps no standing room";
        }
        EXPECT_TRUE(roomsGoBack(m_disk, slack)) << keptPastTheEnds(m_disk) << " bytes kept";
        m_loader.unload();
        EXPECT_LT(keptPastTheEnds(m_disk), slack);
        if (tmpfs) {
            ::umount2(m_disk.c_str(), MNT_DETACH);
            m_mounted = false;
        }
    }
}

// A process that stops writing gives its standing rooms back by itself, soon, with its files still
// open: another program and a second importer then get that small disk as if no room had been
// kept. What gives them back ends with the close of the last file, before the plug-in's unload.
TEST_F(ArrayfeedRoomTest, AnIdleProcessGivesItsRoomsBackByItself) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    // The second importer's market, in a process of its own.
    std::vector<std::string> replies;
    ASSERT_TRUE(importInHelper({"bars 0 100"}, replies));
    const long threads = zel::testing::statusNumber("Threads");

    const auto markets = marketNames(16);
    auto* plugin = load();
    ASSERT_TRUE(plugin->setConfig(m_disk, markets, {"day"}, ""));
    ASSERT_TRUE(store(plugin, markets, {"day"}, 0));
    ASSERT_GE(pastTheEnd(marketFile(markets.back())), 1024u * 1024) << "no standing room was taken";
    // The rooms go back about a second after each file's last call, with no call of the process's
    // own: wait for that (how soon it comes on a quiet machine is measured, not tested here).
    const auto taken = [&] {
        uint64_t bytes = 0;
        for (const auto& market : markets) {
            bytes += allocated(marketFile(market));
        }
        return bytes;
    };
    for (int i = 0; i < 1200 && taken() > 4u * 1024 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(taken(), 4u * 1024 * 1024);

    // Another program writes 118 MiB of the 128, and gets them all.
    {
        std::FILE* f = std::fopen((m_disk + "/other").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::vector<char> block(1024 * 1024, 1);
        size_t written = 0;
        for (int i = 0; i < 118 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
            written += block.size();
        }
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(written, 118u * 1024 * 1024);
    }
    // The second importer appends a hundred bars to its market.
    replies.clear();
    EXPECT_TRUE(importInHelper({"bars 100 100", "errors Not enough free space"}, replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"config 1", "added", "errors 0", "unloaded"}));
    EXPECT_EQ(rowCount(file(), "/data/SH600000"), 200u);

    // A refused market drops every writer: the close of the last file ends the thread that gave
    // the rooms back, the plug-in still loaded.
    const long keeping = zel::testing::statusNumber("Threads");
    {
        standin::LogCapture log;
        EXPECT_FALSE(plugin->setConfig(m_disk, {"s/h"}, {"day"}, ""));
    }
    EXPECT_EQ(zel::testing::statusNumber("Threads"), keeping - 1);
    m_loader.unload();
    EXPECT_EQ(zel::testing::statusNumber("Threads"), threads);
}

// A call that finds the disk full while the thread that gives idle rooms back is halfway through
// giving one back waits for that room instead of being refused: the fault shim holds that thread's
// hole punch until the call has read the disk's free space.
TEST_F(ArrayfeedRoomTest, ACallCountsTheRoomsGoingBackOnAnotherThread) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    // m0 takes a standing room of more than a call of ten bars needs; sh, never written, has none.
    const std::vector<std::string> commands{
        "config " + m_disk + " sh m0", "bars 0 10000 m0", "hold", "waitheld", "take " + filler(), "bars 0 10",
        "errors Not enough free space", "last"};
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper(commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    const std::vector<std::string> expected{"config 1", "config 1", "added", "holding", "held", "taken",
                                            "added", "errors 0", lastOf(10), "unloaded"};
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(rowCount(file(), "/data/SH600000"), 10u);
}

// Another program takes the disk while the files keep their standing rooms: all of it, or all but a
// few MiB, less than the rooms are kept out of. The first call on that disk gives back every other
// file's room before its own need is judged, so the disk is the other program's again at once; the
// process's calls are all stored, and the rooms stay with the disk while it is short.
TEST_F(ArrayfeedRoomTest, StandingRoomsGoBackWhenTheDiskRunsShort) {
    const struct {
        const char* what;
        uint64_t left;  // what the other program leaves free
    } cases[] = {
        {"the disk filled", 0},
        {"the disk short of the space the rooms come out of", 16u * 1024 * 1024},
    };
    const auto markets = marketNames(8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!mountDisk("128m")) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        auto* plugin = load();
        ASSERT_TRUE(plugin->setConfig(m_disk, markets, {"day"}, ""));
        // The rooms of the files other than the first, at least the one written last's, must still
        // stand when the disk is taken: a round whose rooms went back by themselves first (a second
        // after their last call, on a slow machine) is done again.
        uint64_t others = 0;
        int rounds = 0;
        for (; rounds < 20 && others < 1024u * 1024; ++rounds) {
            std::filesystem::remove(filler());
            ASSERT_TRUE(store(plugin, markets, {"day"}, 100 * rounds));
            ASSERT_NO_FATAL_FAILURE(leave(c.left));
            others = 0;
            for (size_t i = 1; i < markets.size(); ++i) {
                others += pastTheEnd(marketFile(markets[i]));
            }
        }
        ASSERT_GE(others, 1024u * 1024) << "the rooms never stood when the disk was taken";

        const uint64_t free = freeBytes(m_disk);
        EXPECT_TRUE(store(plugin, {markets.front()}, {"day"}, 100 * rounds));
        EXPECT_LT(keptPastTheEnds(m_disk), 1024u * 1024);
        EXPECT_GT(freeBytes(m_disk), free + others / 2);
        EXPECT_TRUE(
            store(plugin, std::vector<std::string>(markets.begin() + 1, markets.end()), {"day"}, 100 * rounds));
        EXPECT_LT(keptPastTheEnds(m_disk), 1024u * 1024);
        m_loader.unload();
        for (const auto& market : markets) {
            SCOPED_TRACE(market);
            EXPECT_EQ(rowCount(marketFile(market), "/data/M" + market.substr(1) + "600000"), 100u * rounds + 100);
        }
        ::umount2(m_disk.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// Two mounts that share one disk's space: an overlay whose upper folder lies on the disk has a
// device of its own. A call on the overlay that finds the disk short gives back the standing rooms
// of the process's files on the disk itself before it is refused, and is stored.
TEST_F(ArrayfeedRoomTest, StandingRoomsOnAnotherMountOfTheSameSpaceGoBack) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::string lower = path("lower");
    const std::string over = path("over");
    for (const std::string& dir : {lower, over, m_disk + "/upper", m_disk + "/work"}) {
        std::filesystem::create_directories(dir);
    }
    const std::string options = "lowerdir=" + lower + ",upperdir=" + m_disk + "/upper,workdir=" + m_disk + "/work";
    if (::mount("overlay", over.c_str(), "overlay", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "no overlay mount here";
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{over};
    struct stat onDisk {};
    struct stat onOverlay {};
    ASSERT_EQ(::stat(m_disk.c_str(), &onDisk), 0);
    ASSERT_EQ(::stat(over.c_str(), &onOverlay), 0);
    ASSERT_NE(onDisk.st_dev, onOverlay.st_dev);

    const auto markets = marketNames(8);
    auto* plugin = load();
    ASSERT_TRUE(plugin->setConfig(m_disk, markets, {"day"}, ""));
    PluginLoader overlayLoader(zel::testing::pluginDir());
    ASSERT_TRUE(overlayLoader.load("arrayfeed"));
    auto* overlay = overlayLoader.instance<ImportKDataToHdf5PluginInterface>();
    ASSERT_TRUE(overlay->setConfig(over, {"sh"}, {"day"}, ""));
    ASSERT_TRUE(store(overlay, {"sh"}, {"day"}, 0));
    // The call on the overlay needs more than its own standing room holds, and the rooms on the
    // disk must still stand when it comes: a round whose rooms went back by themselves first (a
    // second after their last call, on a slow machine) is done again.
    constexpr int kBars = 50000;
    uint64_t others = 0;
    for (int round = 0; round < 20 && others < 4u * 1024 * 1024; ++round) {
        std::filesystem::remove(filler());
        ASSERT_TRUE(store(plugin, markets, {"day"}, 100 * round));
        ASSERT_NO_FATAL_FAILURE(leave(0));
        others = keptPastTheEnds(m_disk);
    }
    ASSERT_GE(others, 4u * 1024 * 1024) << "the rooms on the disk never stood when the disk was full";
    {
        standin::LogCapture log;
        overlay->addKRecordList("sh", "600000", dayBars(100, kBars), "day");
        EXPECT_EQ(log.count(err, ""), 0u);
    }
    overlayLoader.unload();
    EXPECT_EQ(rowCount(over + "/sh_day.h5", "/data/SH600000"), 100u + kBars);
}

// "/data" in a fresh file, which the look-up of a stock's last row and an index update create, is
// a write of its own: on a full disk it is refused and the file stays as it was, and with room it
// reaches the disk within its call (a copy of the open file shows it). The market takes its bars
// once there is room.
TEST_F(ArrayfeedRoomTest, TheDataGroupOfAFreshFileIsCreatedWithinARoom) {
    if (!mountDisk("8m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const struct {
        const char* what;
        std::function<void(ImportKDataToHdf5PluginInterface*)> call;
    } cases[] = {
        {"look-up", [](auto* plugin) { EXPECT_TRUE(plugin->getLastDatetime("sh", "600000", "day").isNull()); }},
        {"index update", [](auto* plugin) { plugin->updateIndex("sh", "600000", "day"); }},
    };
    const std::string copy = path("copy.h5");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file());
        auto* plugin = load();
        ASSERT_TRUE(plugin->setConfig(m_disk, {"sh"}, {"day"}, ""));
        ASSERT_NO_FATAL_FAILURE(fill());
        {
            standin::LogCapture log;
            c.call(plugin);
            EXPECT_EQ(log.count(err, "Not enough free space"), 1u);
            EXPECT_EQ(log.count(err, ""), 1u);
        }
        std::filesystem::remove(copy);
        std::filesystem::copy_file(file(), copy);
        EXPECT_FALSE(hasLink(copy, "/data"));

        std::filesystem::remove(filler());
        {
            standin::LogCapture log;
            c.call(plugin);
            EXPECT_EQ(log.count(err, ""), 0u);
        }
        std::filesystem::remove(copy);
        std::filesystem::copy_file(file(), copy);
        EXPECT_TRUE(hasLink(copy, "/data"));
        EXPECT_TRUE(store(plugin, {"sh"}, {"day"}, 0));
        m_loader.unload();
        EXPECT_EQ(rowCount(file(), "/data/SH600000"), 100u);
    }
}

// Importers of one process on threads of their own, each writing five files of its own one after
// the other, then waiting until the room of the first has gone back by itself while the others
// still write, and writing all five once more; on the small disk the free space also hovers about
// what the rooms need to be kept, and the threads' calls give each other's rooms back all the time.
// Every call is stored.
TEST_F(ArrayfeedRoomTest, ImportersOnThreadsOfTheirOwnShareTheStandingRooms) {
    constexpr int kThreads = 4;
    constexpr int kMarkets = 5;  // a thread's: 20 files in all
    constexpr int kRounds = 10;
    for (const char* size : {"80m", "160m"}) {
        SCOPED_TRACE(size);
        if (!mountDisk(size)) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        auto market = [](int thread, int k) { return std::string(1, char('a' + k)).append(std::to_string(thread)); };
        std::vector<std::unique_ptr<PluginLoader>> loaders;
        std::vector<ImportKDataToHdf5PluginInterface*> plugins;
        for (int t = 0; t < kThreads; ++t) {
            loaders.push_back(std::make_unique<PluginLoader>(zel::testing::pluginDir()));
            ASSERT_TRUE(loaders.back()->load("arrayfeed"));
            plugins.push_back(loaders.back()->instance<ImportKDataToHdf5PluginInterface>());
            std::vector<std::string> markets;
            for (int k = 0; k < kMarkets; ++k) {
                markets.push_back(market(t, k));
            }
            ASSERT_TRUE(plugins.back()->setConfig(m_disk, markets, {"day"}, ""));
        }
        standin::LogCapture log;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kMarkets; ++k) {
                    for (int round = 0; round < kRounds; ++round) {
                        plugins[t]->addKRecordList(market(t, k), "600000", dayBars(round * 10, 10), "day");
                        plugins[t]->updateIndex(market(t, k), "600000", "day");
                    }
                }
                const std::string first = m_disk + "/" + market(t, 0) + "_day.h5";
                for (int i = 0; i < 1200 && pastTheEnd(first) >= 1024 * 1024; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                EXPECT_LT(pastTheEnd(first), 1024u * 1024) << first;
                for (int k = 0; k < kMarkets; ++k) {
                    plugins[t]->addKRecordList(market(t, k), "600000", dayBars(kRounds * 10, 10), "day");
                    plugins[t]->updateIndex(market(t, k), "600000", "day");
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(log.count(err, ""), 0u);
        loaders.clear();
        EXPECT_LT(keptPastTheEnds(m_disk), 1024u * 1024);
        for (int t = 0; t < kThreads; ++t) {
            for (int k = 0; k < kMarkets; ++k) {
                const std::string name = market(t, k);
                SCOPED_TRACE(name);
                const std::string table = "/data/" + std::string(1, char('A' + k)) + std::to_string(t) + "600000";
                EXPECT_EQ(rowCount(m_disk + "/" + name + "_day.h5", table), 10u * kRounds + 10);
            }
        }
        ::umount2(m_disk.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// Two writers of one file in one process, as two instances of the plug-in configured on one market
// and folder make: HDF5 shares the open file and its descriptor between them, so the room is the
// file's. The standing room that one writer's call left goes back while no writer of the file
// writes: the fault shim holds that give-back until the other writer has written rows past the end
// the give-back read, or two seconds at most, for a writer that waits for it as it should. Every
// row either writer was told was stored reads back in a new process.
TEST_F(ArrayfeedRoomTest, AWritersIdleRoomGoesBackOnlyWhileNoWriterOfItsFileWrites) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::vector<std::string> commands{"second " + m_disk, "bars2 0 1", "holdwrite", "waitheld", "bars 0 200",
                                            "index", "bars 200 200", "index", "errors", "last"};
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper(commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    const std::vector<std::string> expected{"config 1", "second 1", "added",    "holding",  "held",       "added",
                                            "indexed",  "added",    "indexed",  "errors 0", lastOf(400), "unloaded"};
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), dayRows(0, 400));
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600001"), dayRows(0, 1));
    EXPECT_FALSE(readRows<IndexRow>(file(), "/week/SH600000").empty());
}

// Two writers of one file on two threads, each opening the file, adding a bar to a stock of its own
// and closing it, over and over: one's close never takes the descriptor that the other's open
// shares, so every bar is stored and the file opens in a new process.
TEST_F(ArrayfeedRoomTest, TwoWritersOfOneFileOpenAddAndCloseOnTwoThreads) {
    constexpr int kRounds = 600;
    m_disk = path("plain");
    std::filesystem::create_directories(m_disk);
    std::vector<std::unique_ptr<PluginLoader>> loaders;
    std::vector<ImportKDataToHdf5PluginInterface*> plugins;
    for (int t = 0; t < 2; ++t) {
        loaders.push_back(std::make_unique<PluginLoader>(zel::testing::pluginDir()));
        ASSERT_TRUE(loaders.back()->load("arrayfeed"));
        plugins.push_back(loaders.back()->instance<ImportKDataToHdf5PluginInterface>());
    }
    standin::LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(plugins[t]->setConfig(m_disk, {"sh"}, {"day"}, ""));
                plugins[t]->addKRecordList("sh", "60000" + std::to_string(t), dayBars(i, 1), "day");
                // A refused market drops every writer of the instance: its file closes.
                plugins[t]->setConfig(m_disk, {"s/h"}, {"day"}, "");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(log.count(err, "Invalid market"), 2u * kRounds);
    EXPECT_EQ(log.count(err, ""), 2u * kRounds) << "an error besides the refused markets";
    loaders.clear();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(readRows<KRow>(file(), "/data/SH60000" + std::to_string(t)), dayRows(0, kRounds));
    }
}

// HDF5 cuts its file to its end of allocation at a flush, which drops the room taken past the end:
// what the file holds there is read from the disk, not counted from what was taken. After calls
// whose index updates' flushes cut the file, another program takes every free block: the next
// call is stored within the room the disk holds for the file, or refused before it writes, never
// failed in a write, and the file takes calls again once there is room.
TEST_F(ArrayfeedRoomTest, TheRoomThatHdf5sTruncateDroppedIsNotCounted) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    auto* plugin = load();
    ASSERT_TRUE(plugin->setConfig(m_disk, {"sh"}, {"day"}, ""));
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(store(plugin, {"sh"}, {"day"}, 100 * round));
    }
    ASSERT_NO_FATAL_FAILURE(leave(0));
    bool stored = false;
    {
        standin::LogCapture log;
        plugin->addKRecordList("sh", "600000", dayBars(1000, 2000), "day");
        EXPECT_EQ(log.count(err, ""), log.count(err, "Not enough free space"));
        stored = log.count(err, "") == 0;
    }
    std::filesystem::remove(filler());
    EXPECT_TRUE(store(plugin, {"sh"}, {"day"}, 3000));
    m_loader.unload();
    std::vector<KRow> expected = dayRows(0, stored ? 3000 : 1000);
    const std::vector<KRow> last = dayRows(3000, 100);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), expected);
}

// A call that lasts longer than the second after which an idle file's standing room goes back keeps
// that room until it ends: the keeper thread leaves a file in a call alone. The fault shim slows
// each write of the call, a hundred chunks of rows, so that the call writes for seconds, and holds
// any give-back by another thread until the call's next write; every row reads back.
TEST_F(ArrayfeedRoomTest, ACallLongerThanTheIdleTimeKeepsItsRoom) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    constexpr int kBars = 24000;
    const std::vector<std::string> commands{"bars 0 100", "slowwrites 20", "holdwrite",
                                            "bars 100 " + std::to_string(kBars), "slowwrites 0", "errors", "last"};
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper(commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    const std::vector<std::string> expected{"config 1", "added",    "slow",           "holding", "added",
                                            "slow",     "errors 0", lastOf(100 + kBars), "unloaded"};
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(readRows<KRow>(file(), "/data/SH600000") == dayRows(0, 100 + kBars)) << "rows differ from those stored";
}

// The plug-in unloaded while the keeper thread gives an idle file's standing room back: the file's
// last writer's close waits until that room is back instead of cutting or writing the file under
// the give-back (the fault shim holds the give-back's hole punch until the closing thread changes
// the file, or two seconds at most), and the keeper thread ends with the file's last writer, so
// that no code of the library runs past its unload. Every row reads back in a new process.
TEST_F(ArrayfeedRoomTest, AnUnloadDuringAGiveBackWaitsForItAndEndsTheKeeper) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    const std::vector<std::string> commands{"threads", "bars 0 200", "threads",    "holdwrite",
                                            "waitheld", "unload",     "underpunch", "threads"};
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper(commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    ASSERT_EQ(replies.size(), commands.size() + 2);
    const auto threads = [&](size_t reply) { return std::stol(replies[reply].substr(replies[reply].find(' '))); };
    EXPECT_GT(threads(3), threads(1)) << "no keeper thread ran";
    const std::vector<std::string> expected{"config 1", replies[1], "added",    replies[3], "holding",
                                            "held",     "unloaded", "under 0",  replies[1], "unloaded"};
    EXPECT_EQ(replies, expected) << "the close ran under the give-back, or a thread outlived the unload";
    EXPECT_EQ(readRows<KRow>(file(), "/data/SH600000"), dayRows(0, 200));
}

// A call that finds its disk short gives back the standing rooms of the process's other files, but
// not the room of a file in a call on another thread, which that call writes into: the fault shim
// pauses that call once it took its room, while the short call runs, and holds a give-back by
// another thread until the paused call's next write (two seconds at most). The short call is
// refused, and every row of the other reads back.
TEST_F(ArrayfeedRoomTest, AShortDiskLeavesTheRoomOfAFileInACallOnAnotherThread) {
    if (!mountDisk("128m")) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    constexpr int kBars = 10000;  // more than m0's standing room holds: the call takes room
    const std::vector<std::string> commands{"config " + m_disk + " sh m0",
                                            "bars 0 100 m0",
                                            "bgbars 100 " + std::to_string(kBars) + " m0",
                                            "waitpaused",
                                            "take " + filler(),
                                            "bars 0 10",
                                            "errors Not enough free space",
                                            "resume",
                                            "join",
                                            "errors",
                                            "last m0"};
    std::vector<std::string> replies;
    EXPECT_TRUE(importInHelper(commands, replies, {{"LD_PRELOAD", shim()}, {"ASAN_OPTIONS", asanOptions()}}));
    const std::vector<std::string> expected{"config 1", "config 1", "added",   "started",  "paused",
                                            "taken",    "added",    "errors 1", "resumed",  "joined",
                                            "errors 1", lastOf(100 + kBars), "unloaded"};
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(readRows<KRow>(marketFile("m0"), "/data/M0600000") == dayRows(0, 100 + kBars))
        << "rows differ from those stored";
}

// An index update on a disk with little room left. What the file holds past its end counts towards
// each need of the call: the update takes its 1 MiB at its start, and its periods need only what
// they add beyond it, not another 1 MiB each. With less room than that, the week is refused after it
// created its table: what the call changed is on the disk when it returns (a copy of the file shows
// it), not left for the next call's flush. Either way the next update, with room, completes the
// index as it is where there is room.
TEST_F(ArrayfeedRoomTest, AnIndexUpdateOnANearlyFullDisk) {
    const struct {
        const char* what;
        uint64_t left;  // beyond the update's 1 MiB
        bool refused;
    } cases[] = {
        {"room for what the periods add", 256 * 1024, false},
        {"room for less than the week's rows", 8 * 1024, true},
    };
    const std::string plain = path("plain");
    std::filesystem::create_directories(plain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!mountDisk("8m")) {
            GTEST_SKIP() << "mounting a tmpfs needs root";
        }
        auto* plugin = load();
        ASSERT_TRUE(plugin->setConfig(m_disk, {"sh"}, {"day"}, ""));
        plugin->addKRecordList("sh", "600000", dayBars(0, 10000), "day");
        ASSERT_NO_FATAL_FAILURE(leave(1024 * 1024 + c.left));
        {
            standin::LogCapture log;
            plugin->updateIndex("sh", "600000", "day");
            EXPECT_EQ(log.count(err, "Not enough free space"), c.refused ? 1u : 0u);
            EXPECT_EQ(log.count(err, ""), c.refused ? 1u : 0u);
        }
        const std::string copy = path("copy.h5");
        std::filesystem::remove(copy);
        std::filesystem::copy_file(file(), copy);
        EXPECT_TRUE(hasLink(copy, "/week/SH600000"));

        std::filesystem::remove(filler());
        plugin->updateIndex("sh", "600000", "day");
        // The same index, built where there is room.
        std::filesystem::remove(plain + "/sz_day.h5");
        ASSERT_TRUE(plugin->setConfig(plain, {"sz"}, {"day"}, ""));
        plugin->addKRecordList("sz", "600000", dayBars(0, 10000), "day");
        plugin->updateIndex("sz", "600000", "day");
        m_loader.unload();
        for (const char* group : {"/week", "/month", "/quarter", "/halfyear", "/year"}) {
            const auto index = readRows<IndexRow>(file(), std::string(group) + "/SH600000");
            EXPECT_FALSE(index.empty()) << group;
            EXPECT_EQ(index, readRows<IndexRow>(plain + "/sz_day.h5", std::string(group) + "/SZ600000")) << group;
        }
        ::umount2(m_disk.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// ---- base information in SQLite ----

void sql(const std::string& db, const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
}

std::vector<std::string> rows(const std::string& db, const std::string& query) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr), SQLITE_OK);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* text = sqlite3_column_text(st, i);
            row += i ? "|" : "";
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
            row += ':';
            row += std::to_string(sqlite3_column_type(st, i));
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

class ArrayfeedBaseInfoTest : public ArrayfeedPluginTest {
protected:
    void SetUp() override {
        ArrayfeedPluginTest::SetUp();
        m_db = path("base.db");
        createSchema(m_db);
    }
    static void createSchema(const std::string& db) {
        sql(db,
            "create table market(marketid INTEGER PRIMARY KEY, market, name, description, code, lastDate, openTime1, "
            "closeTime1, openTime2, closeTime2);"
            "create table stocktypeinfo(id INTEGER PRIMARY KEY, type, precision, tick, tickValue, minTradeNumber, "
            "maxTradeNumber, description);");
    }
    std::string m_db;
};

TEST_F(ArrayfeedBaseInfoTest, ConnectionIsLazyAndFollowsSetConfig) {
    {
        standin::LogCapture log;
        EXPECT_FALSE(m_plugin->addMarket("SH", "n", "d", "000001", 930, 1130, 1300, 1500));
        EXPECT_EQ(log.count(err, "baseinfo_path not configured! Please pass it via setConfig."), 1u);
    }
    // Bad arguments are refused before any connection: the database file is never created.
    const std::string fresh = path("fresh.db");
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, fresh));
    EXPECT_FALSE(m_plugin->addMarket("ABCDE", "n", "d", "1", 0, 0, 0, 0));
    for (uint32_t reserved : {0u, 5u, 11u, 999u}) {
        standin::LogCapture log;
        EXPECT_FALSE(m_plugin->addStockType(reserved, "x", 2, 0.01, 0.01, 1, 2));
        EXPECT_EQ(log.count(err, fmt::format("Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and "
                                             "999(TMP) are reserved!",
                                             reserved)),
                  1u);
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // A database that cannot be opened.
    const std::string bad = path("nowhere/base.db");
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, bad));
    {
        standin::LogCapture log;
        EXPECT_FALSE(m_plugin->addStockType(12, "x", 2, 0.01, 0.01, 1, 2));
        EXPECT_EQ(log.count(err, "Failed to open baseinfo db " + bad + "! "), 1u);
    }

    // Each setConfig takes the next path into use.
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, m_db));
    EXPECT_TRUE(m_plugin->addMarket("SH", "n", "d", "000001", 930, 1130, 1300, 1500));
    const std::string second = path("second.db");
    createSchema(second);
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, second));
    EXPECT_TRUE(m_plugin->addMarket("SZ", "n", "d", "399001", 930, 1130, 1300, 1500));
    EXPECT_EQ(rows(m_db, "select market from market"), (std::vector<std::string>{"SH:3"}));
    EXPECT_EQ(rows(second, "select market from market"), (std::vector<std::string>{"SZ:3"}));
}

TEST_F(ArrayfeedBaseInfoTest, AddMarket) {
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, m_db));
    // The first market of an empty table gets 1, with the ten values and their types.
    EXPECT_TRUE(m_plugin->addMarket("bj", "Beijing", "BSE", "899050", 930, 1130, 1300, 1500));
    EXPECT_EQ(rows(m_db, "select * from market"),
              (std::vector<std::string>{"1:1|BJ:3|Beijing:3|BSE:3|899050:3|19901219:1|930:1|1130:1|1300:1|1500:1"}));

    sql(m_db,
        "insert into market(marketid, market) values (3, 'SH'), (7, 'A''B'), (0, 'ZERO'), (8, 'DUP'), (9, 'DUP')");
    {
        standin::LogCapture log;
        EXPECT_TRUE(m_plugin->addMarket("sh", "x", "x", "x", 0, 0, 0, 0));
        EXPECT_EQ(log.count(info, "Market SH already exists (marketid=3), skip."), 1u);
        // A quote in the market is looked up as exactly that text.
        EXPECT_TRUE(m_plugin->addMarket("a'b", "x", "x", "x", 0, 0, 0, 0));
        EXPECT_EQ(log.count(info, "Market A'B already exists (marketid=7), skip."), 1u);
    }
    // An id of 0 and a market stored twice count as absent; new ids are the largest plus 1.
    standin::LogCapture log;
    EXPECT_TRUE(m_plugin->addMarket("zero", "x", "x", "1", 0, 0, 0, 0));
    EXPECT_TRUE(m_plugin->addMarket("dup", "x", "x", "2", 0, 0, 0, 0));
    EXPECT_TRUE(m_plugin->addMarket("x'", "x", "x", "3", 0, 0, 0, 0));
    EXPECT_EQ(log.count(info, "Added market ZERO (marketid=10, index_code=1). Please restart zelmar."), 1u);
    EXPECT_EQ(rows(m_db, "select marketid, market from market where marketid >= 10"),
              (std::vector<std::string>{"10:1|ZERO:3", "11:1|DUP:3", "12:1|X':3"}));

    // A database error is logged and gives false.
    sql(m_db, "drop table market");
    EXPECT_FALSE(m_plugin->addMarket("SZ", "x", "x", "x", 0, 0, 0, 0));
    EXPECT_EQ(log.count(err, "Failed to add market SZ! "), 1u);
}

TEST_F(ArrayfeedBaseInfoTest, AddStockType) {
    ASSERT_TRUE(m_plugin->setConfig(m_dir.string(), {}, {}, m_db));
    standin::LogCapture log;
    EXPECT_TRUE(m_plugin->addStockType(10, "crypto", 8, 0.5, 0.25, 1.5, 1e6));
    EXPECT_TRUE(m_plugin->addStockType(12, "bond", 3, 0.001, 0.01, 10, 1000));
    EXPECT_EQ(log.count(info, "Added stocktype id=type=12 (bond). Please restart zelmar_init()."), 1u);
    EXPECT_TRUE(m_plugin->addStockType(12, "other", 1, 1, 1, 1, 1));
    EXPECT_EQ(log.count(info, "StockType 12 already exists, skip."), 1u);
    EXPECT_EQ(rows(m_db, "select * from stocktypeinfo order by id"),
              (std::vector<std::string>{"10:1|10:1|8:1|0.5:2|0.25:2|1.5:2|1000000.0:2|crypto:3",
                                        "12:1|12:1|3:1|0.001:2|0.01:2|10.0:2|1000.0:2|bond:3"}));
    sql(m_db, "drop table stocktypeinfo");
    EXPECT_FALSE(m_plugin->addStockType(13, "x", 1, 1, 1, 1, 1));
    EXPECT_EQ(log.count(err, "Failed to add stocktype 13! "), 1u);
}

}  // namespace
