// libfeedcol.so through the host's loader: configuration and the schema of zel_data, legacy
// FixedString tables, the key checks of the imports, and markets and stock types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "plugin_feedcol/src/KDataSchema.h"
#include "plugin_feedcol/test/FeedcolTestSupport.h"
#include "zelmar/Exception.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::feedcol_test;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// The twelve K tables in the schema script's order. EveryKTypeGoesToItsOwnTable turns each name
// into its K type by dropping "_k" and upper-casing, so "min15_k" becomes "MIN15".
const char* kKTables[] = {"day_k", "week_k", "month_k", "quarter_k", "halfyear_k", "year_k",
                          "min_k", "min5_k", "min15_k", "min30_k",   "min60_k",    "hour2_k"};

// The decade partition key as the server reports it back in system.tables. The script writes
// "toYear(date)-toYear(date)%10" without spaces or inner parentheses, so this text checks the
// server's normalised form of that expression, not the script's literal.
const char* kDecade = "(market, toYear(date) - (toYear(date) % 10))";

// Table -> (partition key, index granularity).
std::map<std::string, std::pair<std::string, std::string>> expectedTables() {
    // Every K table starts as partitioned by market with 8192 in engine_full; the lines below
    // override only the tables the script treats differently, giving fourteen entries in all.
    std::map<std::string, std::pair<std::string, std::string>> t;
    for (const char* name : kKTables) {
        t[name] = {"market", "8192"};
    }
    t["day_k"].second = "2048";
    // Only the minute tables up to 30 minutes are split by decade; min60_k and hour2_k keep the
    // plain market partition.
    for (const char* name : {"min_k", "min5_k", "min15_k", "min30_k"}) {
        t[name].first = kDecade;
    }
    t["timeline"] = {kDecade, "8192"};
    t["transdata"] = {"(market, toYear(date))", "8192"};
    return t;
}

// One "name type" pair per column, joined by commas with no spaces, the same shape the
// arrayStringConcat query builds. Every K table gets the nine bar columns.
std::string columnsOf(const std::string& table) {
    if (table == "timeline") {
        return "market String,code String,date DateTime,price UInt32,vol UInt32";
    }
    if (table == "transdata") {
        return "market String,code String,date DateTime,price UInt32,vol UInt32,buyorsell UInt8";
    }
    return "market String,code String,date DateTime,open UInt32,high UInt32,low UInt32,close UInt32,"
           "amount UInt64,volume UInt64";
}

// One bar dated 2020-01-06 00:00 with open 10, high 11, low 9, close 10.5, amount 1000 and volume
// 100. A day bar at midnight is stored in every K table, so the same bar serves each K type.
KRecordList oneBar() {
    return {KRecord(Datetime(202001060000ULL), 10.0, 11.0, 9.0, 10.5, 1000.0, 100.0)};
}

// Each test starts from a dropped zel_data, so the first configure always creates the whole schema
// itself.
class FeedcolConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_conn = serverConnection();
        run(*m_conn, "DROP DATABASE IF EXISTS zel_data");
    }

    // The CREATE statements the server keeps for zel_data, to see that nothing changed.
    std::vector<std::vector<std::string>> storedSchema() {
        return rows(*m_conn,
                    "select name, create_table_query, toString(metadata_modification_time) from system.tables "
                    "where database='zel_data' order by name");
    }

    std::unique_ptr<ClickHouseConnect> m_conn;
};

TEST_F(FeedcolConfigTest, InfoTextAndTheScriptAsLoaded) {
    Feedcol feedcol;
    // The info text is the literal with its doubled braces, as every plug-in of the suite writes it.
    EXPECT_EQ(feedcol->info(), R"({{"name":"feedcol","version": 1.0,"description":"","author":"zelmar"}})");
    // The script's exact text: fifteen statements on lines of their own, starting with a line break.
    EXPECT_EQ(g_create_sql.size(), 4762u);
    // createScript starts its text with "\nCREATE DATABASE", so the very first character is a line
    // break.
    EXPECT_EQ(g_create_sql.front(), '\n');
    EXPECT_EQ(g_create_sql.back(), ';');
    // One CREATE DATABASE plus fourteen CREATE TABLE statements; no semicolon occurs inside a
    // statement, so the count equals the statement count.
    EXPECT_EQ(std::count(g_create_sql.begin(), g_create_sql.end(), ';'), 15);
}

TEST_F(FeedcolConfigTest, FirstConfigCreatesEveryTableAndASecondChangesNothing) {
    Feedcol feedcol;
    standin::LogCapture log;
    ASSERT_TRUE(feedcol.configure());
    // The info line is logged only when no table of zel_data holds FixedString keys.
    EXPECT_EQ(log.count(info, "zel_data 全部 14 张表 market/code 为 String 结构：按 market<=4 / code<=16 导入。"), 1u);
    EXPECT_EQ(log.count(err, ""), 0u);

    const auto tables = expectedTables();
    auto stored = rows(*m_conn,
                       "select name, engine, partition_key, primary_key, sorting_key, engine_full from system.tables "
                       "where database='zel_data' order by name");
    // Exactly the fourteen expected tables, so the script creates no extra table and misses none.
    ASSERT_EQ(stored.size(), tables.size());
    for (const auto& t : stored) {
        SCOPED_TRACE(t[0]);
        ASSERT_TRUE(tables.count(t[0]));
        EXPECT_EQ(t[1], "MergeTree");
        EXPECT_EQ(t[2], tables.at(t[0]).first);
        EXPECT_EQ(t[3], "market, code, date");
        EXPECT_EQ(t[4], "market, code, date");
        // Only day_k names a granularity; the others take the server's default.
        EXPECT_NE(t[5].find("SETTINGS index_granularity = " + tables.at(t[0]).second), std::string::npos);
        // 18.16 has no position column in system.columns; its rows come in table order.
        auto cols = rows(*m_conn,
                         "select arrayStringConcat(groupArray(concat(name, ' ', type)), ',') from "
                         "system.columns where database='zel_data' and table='" +
                             t[0] + "'");
        EXPECT_EQ(cols.at(0).at(0), columnsOf(t[0]));
    }

    // Both the stored CREATE text and the metadata modification time are compared. A table that
    // was dropped and created again would change the time even with an unchanged query.
    const auto before = storedSchema();
    log.clear();
    ASSERT_TRUE(feedcol.configure());
    EXPECT_EQ(storedSchema(), before);
    // The summary line is logged again on each configure, not only on the first.
    EXPECT_EQ(log.count(info, "zel_data 全部 14 张表"), 1u);
}

TEST_F(FeedcolConfigTest, LegacyTablesAreCountedAndTheirKeysChecked) {
    run(*m_conn, "CREATE DATABASE zel_data");
    run(*m_conn,
        "CREATE TABLE zel_data.day_k (market FixedString(2), code FixedString(6), date DateTime, open UInt32, "
        "high UInt32, low UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree() "
        "ORDER BY (market, code, date)");
    // Any other table of zel_data with a market column is entered and counted too.
    run(*m_conn, "CREATE TABLE zel_data.extra (market Nullable(String), x UInt8) ENGINE = Log");

    Feedcol feedcol;
    standin::LogCapture log;
    ASSERT_TRUE(feedcol.configure());
    // day_k is the one fixed table; the count of 15 is the thirteen tables configure creates, the
    // legacy day_k, and the extra table.
    EXPECT_EQ(log.count(warn,
                        "检测到 1/15 张 zel_data 表 market/code 仍为旧库 FixedString 结构：这些表可正常导入，"
                        "但受物理宽度限制 market<=2 / code<=6；如需 market<=4 / code<=16，请将其由 FixedString "
                        "迁移为 String（新建 String 表 -> INSERT SELECT 旧数据 -> RENAME）。"),
              1u);
    // A single fixed table suppresses the all-String info line, so only the warning appears.
    EXPECT_EQ(log.count(info, "zel_data 全部"), 0u);

    // The key checks of an import, on the legacy day_k and on the String week_k. An empty
    // text means the bar is written.
    const std::string notIdMarket = "is not a valid identifier!";
    struct Case {
        const char* market;
        const char* code;
        const char* day;   // on the legacy table
        const char* week;  // on a String table
    } cases[] = {
        {"SH", "600000", "", ""},
        {"sz", "000001", "", ""},  // checked as given, stored upper case
        {"SH", "6000", "", ""},
        {"SHA", "600000", "market 'SHA' too long for legacy FixedString(2) zel_data table (max 2, got 3).", ""},
        {"SHAB", "600000", "FixedString(2)", ""},
        {"SH", "6000001", "code '6000001' too long for legacy FixedString(6) zel_data table (max 6, got 7).", ""},
        {"SHAB", "0123456789abcdef", "FixedString(2)", ""},
        {"SHABC", "600000", "market 'SHABC' is not a valid identifier!", "market 'SHABC' is not a valid identifier!"},
        {"S-H", "600000", "market 'S-H' is not a valid identifier!", "market 'S-H' is not a valid identifier!"},
        {"", "600000", "market '' is not a valid identifier!", "market '' is not a valid identifier!"},
        {"SH", "0123456789abcdefg", "code '0123456789abcdefg' is not", "code '0123456789abcdefg' is not"},
        {"SH", "60 000", "code '60 000' is not a valid identifier!", "code '60 000' is not a valid identifier!"},
        {"SH", "", "code '' is not a valid identifier!", "code '' is not a valid identifier!"},
    };
    for (const auto& c : cases) {
        // Each case runs twice: against the legacy day_k with its width limits, and against the
        // String week_k, where only the identifier rules apply.
        for (const auto& [ktype, expected] : {std::pair{KQuery::DAY, c.day}, std::pair{KQuery::WEEK, c.week}}) {
            SCOPED_TRACE(std::string(c.market) + "/" + c.code + " " + ktype);
            const std::string table = ktype == KQuery::DAY ? "day_k" : "week_k";
            const std::string rowCount = "select count() from zel_data." + table;
            // The row count is taken before the call; a refused key must leave it unchanged, which
            // shows the check runs before any insert.
            const uint64_t before = count(*m_conn, rowCount);
            try {
                feedcol->addKRecordList(c.market, c.code, oneBar(), ktype);
                EXPECT_EQ(std::string(expected), "") << "no check failed";
                EXPECT_EQ(count(*m_conn, rowCount), before + 1);
            } catch (const zel::exception& e) {
                const std::string what = e.what();
                ASSERT_NE(std::string(expected), "") << what;
                EXPECT_NE(what.find(expected), std::string::npos) << what;
                // The message must also carry the check's tag and the source path, so a renamed
                // function or moved file breaks this expectation.
                EXPECT_NE(what.find("[check_kdata_len] (plugin_feedcol/src/ImportKDataToClickHouse:"),
                          std::string::npos)
                    << what;
                EXPECT_EQ(count(*m_conn, rowCount), before);
            }
        }
    }
    EXPECT_EQ(log.count(err, ""), 0u);

    // An unreachable server: logged, true, and the map of the last good call still holds.
    log.clear();
    // Port 1 has no server. setConfig still returns true and only logs the failure.
    EXPECT_TRUE(feedcol->setConfig("127.0.0.1", 1, "default", "", "zel_base"));
    EXPECT_EQ(log.count(err, "init clickhouse error: "), 1u);
    // "SHA" is a valid String key but too long for FixedString(2). The throw shows day_k is still
    // taken as legacy, and the check fails before any connection to the unreachable server is
    // tried.
    EXPECT_THROW(feedcol->addKRecordList("SHA", "600000", oneBar(), KQuery::DAY), zel::exception);
}

TEST_F(FeedcolConfigTest, EveryKTypeGoesToItsOwnTable) {
    Feedcol feedcol;
    ASSERT_TRUE(feedcol.configure());
    for (const char* table : kKTables) {
        std::string ktype = table;
        // "min15_k" minus its last two characters is "min15"; upper-cased, this gives the K type
        // "MIN15".
        ktype = ktype.substr(0, ktype.size() - 2);
        std::transform(ktype.begin(), ktype.end(), ktype.begin(), ::toupper);
        feedcol->addKRecordList("SH", "600000", oneBar(), ktype);
        // One row in each table in turn shows that no K type writes into another type's table.
        EXPECT_EQ(count(*m_conn, std::string("select count() from zel_data.") + table), 1u) << table;
    }
    feedcol->addTimeLineList("SH", "600000", {TimeLineRecord(Datetime(202001060931ULL), 10.0, 100.0)});
    feedcol->addTransList("SH", "600000", {TransRecord(Datetime(202001060931ULL), 10.0, 100.0, 1)});
    EXPECT_EQ(count(*m_conn, "select count() from zel_data.timeline"), 1u);
    EXPECT_EQ(count(*m_conn, "select count() from zel_data.transdata"), 1u);
    // A K type whose name is no identifier never reaches SQL.
    try {
        // getTableName throws for a K type that is not an identifier, and the message repeats the
        // offending name.
        feedcol->addKRecordList("SH", "600000", oneBar(), "DAY;DROP");
        ADD_FAILURE() << "no exception";
    } catch (const zel::exception& e) {
        EXPECT_NE(std::string(e.what()).find("DAY;DROP"), std::string::npos) << e.what();
    }
}

// One uniquely named base-information database is shared by the whole suite; SetUp empties its two
// tables so each test sees no rows left from another.
class FeedcolBaseInfoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The connection is released to a raw pointer that the suite owns until TearDownTestSuite
        // deletes it.
        ms_conn = serverConnection().release();
        ms_db = tabulon_test::uniqueDatabase("zel_base_feedcol");
        tabulon_test::createBaseInfoSchema(*ms_conn, ms_db);
    }
    static void TearDownTestSuite() {
        tabulon_test::dropDatabase(*ms_conn, ms_db);
        delete ms_conn;
    }
    void SetUp() override {
        run(*ms_conn, "TRUNCATE TABLE " + ms_db + ".market");
        run(*ms_conn, "TRUNCATE TABLE " + ms_db + ".stocktypeinfo");
    }

    static ClickHouseConnect* ms_conn;
    static std::string ms_db;
};

ClickHouseConnect* FeedcolBaseInfoTest::ms_conn = nullptr;
std::string FeedcolBaseInfoTest::ms_db;

TEST_F(FeedcolBaseInfoTest, RefusalsComeBeforeAnyWork) {
    Feedcol feedcol;  // not configured: no base-information database
    standin::LogCapture log;
    const char* notConfigured = "baseinfo_db not configured! Please pass it via setConfig.";
    // Without a base-information database, addMarket refuses and logs before touching the server.
    EXPECT_FALSE(feedcol->addMarket("SH", "n", "d", "000001", 930, 1130, 1300, 1500));
    EXPECT_EQ(log.count(err, notConfigured), 1u);

    // Reserved types are refused even before the database check.
    for (uint32_t type : {0u, 5u, 11u, 999u}) {
        log.clear();
        EXPECT_FALSE(feedcol->addStockType(type, "x", 2, 0.01, 0.01, 100, 1000000)) << type;
        EXPECT_EQ(log.count(err, fmt::format("Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and "
                                             "999(TMP) are reserved!",
                                             type)),
                  1u);
        EXPECT_EQ(log.count(err, notConfigured), 0u);
    }
    // 10 (CRYPTO), 12 and 1000 pass the reserved check, so they fail only on the missing database.
    for (uint32_t type : {10u, 12u, 1000u}) {
        log.clear();
        EXPECT_FALSE(feedcol->addStockType(type, "x", 2, 0.01, 0.01, 100, 1000000)) << type;
        EXPECT_EQ(log.count(err, notConfigured), 1u) << type;
    }

    // A database name that is not an identifier would go into SQL: treated as not configured.
    ASSERT_TRUE(feedcol.configure(ms_db + ".x"));
    log.clear();
    EXPECT_FALSE(feedcol->addMarket("SH", "n", "d", "000001", 930, 1130, 1300, 1500));
    EXPECT_FALSE(feedcol->addStockType(12, "x", 2, 0.01, 0.01, 100, 1000000));
    // One not-configured error for each of the two calls.
    EXPECT_EQ(log.count(err, notConfigured), 2u);

    ASSERT_TRUE(feedcol.configure(ms_db));
    log.clear();
    // Five letters exceed the market limit, and the quote is no identifier character; both are
    // refused before any insert, as the zero row count shows.
    EXPECT_FALSE(feedcol->addMarket("SHABC", "n", "d", "000001", 930, 1130, 1300, 1500));
    EXPECT_FALSE(feedcol->addMarket("S'H", "n", "d", "000001", 930, 1130, 1300, 1500));
    EXPECT_EQ(log.count(err, "market 'SHABC' is not a valid identifier!"), 1u);
    EXPECT_EQ(log.count(err, "market 'S'H' is not a valid identifier!"), 1u);
    EXPECT_EQ(count(*ms_conn, "select count() from " + ms_db + ".market"), 0u);
}

TEST_F(FeedcolBaseInfoTest, MarketsAreAddedOnce) {
    Feedcol feedcol;
    ASSERT_TRUE(feedcol.configure(ms_db));
    standin::LogCapture log;
    // Times are cut to their low 32 bits.
    EXPECT_TRUE(feedcol->addMarket("bj", "Beijing", "BSE 北交所", "899050", (1ULL << 32) + 930, 1130, 1300, 1500));
    EXPECT_EQ(log.count(info, "Added market BJ (index_code=899050). Please restart zelmar_init()."), 1u);
    // lastDate is no argument of addMarket; the row still gets 19901219 in an Int32 column.
    EXPECT_EQ(rows(*ms_conn,
                   "select market, name, description, code, toString(lastDate), toString(openTime1), "
                   "toString(closeTime1), toString(openTime2), toString(closeTime2), "
                   "toTypeName(lastDate) from " +
                       ms_db + ".market"),
              (std::vector<std::vector<std::string>>{
                  {"BJ", "Beijing", "BSE 北交所", "899050", "19901219", "930", "1130", "1300", "1500", "Int32"}}));

    log.clear();
    // The duplicate check works on the upper-cased key, so "Bj" finds BJ. The call returns true
    // and the first row keeps its values.
    EXPECT_TRUE(feedcol->addMarket("Bj", "other", "other", "1", 0, 0, 0, 0));
    EXPECT_EQ(log.count(info, "Market BJ already exists, skip."), 1u);
    EXPECT_EQ(count(*ms_conn, "select count() from " + ms_db + ".market"), 1u);
}

TEST_F(FeedcolBaseInfoTest, StockTypesAreAddedOnceAsStored) {
    Feedcol feedcol;
    ASSERT_TRUE(feedcol.configure(ms_db));
    standin::LogCapture log;
    // Type 12 is outside the reserved set, so it is written.
    EXPECT_TRUE(feedcol->addStockType(12, "债券", 3, 0.001, 0.01, 10, 5000));
    EXPECT_EQ(log.count(info, "Added stocktype type=12 (债券). Please restart zelmar_init()."), 1u);
    // tick and tickValue are sent in the other order than the arguments: each must land in its column.
    EXPECT_EQ(rows(*ms_conn,
                   "select toString(type), toString(precision), toString(tick), toString(tickValue), "
                   "toString(minTradeNumber), toString(maxTradeNumber), description from " +
                       ms_db + ".stocktypeinfo"),
              (std::vector<std::vector<std::string>>{{"12", "3", "0.001", "0.01", "10", "5000", "债券"}}));
    log.clear();
    // A second call with the same type returns true and writes nothing, whatever its other values.
    EXPECT_TRUE(feedcol->addStockType(12, "again", 1, 1, 1, 1, 1));
    EXPECT_EQ(log.count(info, "StockType 12 already exists, skip."), 1u);

    // The largest unsigned type is stored as -1, and a second call finds that row.
    log.clear();
    EXPECT_TRUE(feedcol->addStockType(4294967295u, "max", 2, 0.01, 0.01, 100, 1000000));
    EXPECT_TRUE(feedcol->addStockType(4294967295u, "max", 2, 0.01, 0.01, 100, 1000000));
    EXPECT_EQ(log.count(info, "Added stocktype type=4294967295 (max)."), 1u);
    EXPECT_EQ(log.count(info, "StockType 4294967295 already exists, skip."), 1u);
    // The existence check must convert the type the same way as the insert does; otherwise the
    // second call would add another row. Two rows remain: type 12 and type -1.
    EXPECT_EQ(count(*ms_conn, "select count() from " + ms_db + ".stocktypeinfo where type=-1"), 1u);
    EXPECT_EQ(count(*ms_conn, "select count() from " + ms_db + ".stocktypeinfo"), 2u);
}

// The empty database has neither the market nor the stocktypeinfo table, so both inserts fail on
// the server after every check has passed.
TEST_F(FeedcolBaseInfoTest, FailuresAreLoggedAndFalse) {
    const std::string empty = ms_db + "_empty";
    run(*ms_conn, "CREATE DATABASE IF NOT EXISTS " + empty);
    Feedcol feedcol;
    ASSERT_TRUE(feedcol.configure(empty));
    standin::LogCapture log;
    EXPECT_FALSE(feedcol->addMarket("sh", "n", "d", "000001", 930, 1130, 1300, 1500));
    EXPECT_FALSE(feedcol->addStockType(12, "x", 2, 0.01, 0.01, 100, 1000000));
    // The failure message names the market upper-cased, as it would have been stored.
    EXPECT_EQ(log.count(err, "Failed to add market SH! "), 1u);
    EXPECT_EQ(log.count(err, "Failed to add stocktype 12! "), 1u);
    run(*ms_conn, "DROP DATABASE " + empty);
}

}  // namespace
