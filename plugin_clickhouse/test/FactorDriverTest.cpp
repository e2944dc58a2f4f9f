// The factor driver against the local server's zel_data: construction from the host's K-data
// parameters, the store's tables, the wide table of each K type and the column test, on the
// machine's pool and on a pool of one connection.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/lexical_cast.hpp>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"
#include "plugin_clickhouse/test/CuttingRelay.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "testing/TestEnv.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

class FactorDriverTest : public ZelDataTest {
protected:
    // Each block with rows overwrites out, so the first String cell of the last such block is
    // returned, or an empty string when there are no rows.
    std::string text(const std::string& sql) {
        std::string out;
        conn().select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount())
                out = std::string((*b[0]->As<clickhouse::ColumnString>())[0]);
        });
        return out;
    }
    // Gives 1 when the table exists in zel_data and 0 when it does not.
    uint64_t tableCount(const std::string& table) {
        return count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = '" + table + "'");
    }
    // Copies the fixture's driver parameters with only the port text changed and installs them as
    // the host's K-data parameters, which the driver's constructor reads.
    static void setPort(const std::string& port) {
        Parameter p = zelDataDriverParam();
        p.set<std::string>("port", port);
        StockManager::instance().setKDataDriverParameter(p);
    }
};

TEST_F(FactorDriverTest, PoolSizeLimitFollowsHardwareThreads) {
    // The limit equals the thread count up to 20 and stays at 20 above it: 64 gives 20, and 0
    // gives 0.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {20, 20}, {64, 20}};
    for (auto [threads, limit] : cases) {
        EXPECT_EQ(ClickHouseFactorDriver::poolSizeLimit(threads), limit) << threads;
    }
}

TEST_F(FactorDriverTest, ConstructionCreatesTheStoreFromTheHostParameters) {
    for (const char* table : {"factor_meta", "factor_day", "factor_set"}) {
        // Dropped first, so the construction below has to create them.
        conn().execute(clickhouse::Query(std::string("DROP TABLE IF EXISTS zel_data.") + table));
    }
    // The port as the host keeps it, with a leading plus sign.
    setPort("+" + zelDataDriverParam().get<std::string>("port"));
    standin::LogCapture log;
    { ClickHouseFactorDriver driver; }
    { ClickHouseFactorDriver again(1); }  // the script again: nothing to create, nothing fails
    // No error from the second construction shows that running the script again over existing
    // tables fails nothing.
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    for (const char* table : {"factor_meta", "factor_day", "factor_set"}) {
        EXPECT_EQ(tableCount(table), 1u) << table;
    }
    EXPECT_EQ(text("SELECT engine_full FROM system.tables WHERE database = 'zel_data' AND name = 'factor_meta'"),
              "ReplacingMergeTree(update_at) PRIMARY KEY (name, ktype) ORDER BY (name, ktype) SETTINGS "
              "index_granularity = 8192");
    EXPECT_EQ(text("SELECT partition_key FROM system.tables WHERE database = 'zel_data' AND name = 'factor_day'"),
              "market");

    // Neither "90a0" nor an empty text converts to a port number, and the lexical_cast error
    // reaches the caller.
    for (const char* bad : {"90a0", ""}) {
        setPort(bad);
        EXPECT_THROW(ClickHouseFactorDriver(), boost::bad_lexical_cast) << bad;
    }
    Parameter typed;
    typed.set<int>("port", 9000);  // the host keeps the port as a text
    StockManager::instance().setKDataDriverParameter(typed);
    // A port held as an int instead of a text makes construction throw std::runtime_error.
    EXPECT_THROW(ClickHouseFactorDriver(), std::runtime_error);

    // A script that fails (no such database) is logged; the driver is built anyway.
    Parameter missing = zelDataDriverParam();
    missing.set<std::string>("db", "zel_data_missing");
    StockManager::instance().setKDataDriverParameter(missing);
    log.clear();
    EXPECT_NO_THROW(ClickHouseFactorDriver(1));
    // Exactly one error, naming the database, comes from the failed script, while the constructor
    // itself returns normally.
    EXPECT_EQ(log.count(spdlog::level::err, "zel_data_missing"), 1u);
}

TEST(FactorNameRule, NamesOfTheRule) {
    // A name must begin with a letter or underscore and hold only letters, digits and underscores.
    // Upper-case reserved words fail while their lower-case forms pass, and a trailing newline
    // fails.
    const std::pair<const char*, bool> cases[] = {
        {"", false},    {"5MA", false},   {"MA-5", false}, {"_", true},         {"_1", true},
        {"MA5", true},  {"FROM", false},  {"from", true},  {"ANY_LAST", false}, {"any_last", true},
        {"M A", false}, {"MA5\n", false}, {"Ma_5x", true}, {"SELECT", false},   {"select1", true},
    };
    for (auto [name, valid] : cases) {
        EXPECT_EQ(ClickHouseFactorDriver::isValidName(name), valid) << "'" << name << "'";
    }
}

TEST_F(FactorDriverTest, SpecialIndicators) {
    EXPECT_TRUE(ClickHouseFactorDriver::isSpecialIndicator(Indicator()));
    EXPECT_TRUE(ClickHouseFactorDriver::isSpecialIndicator(PRICELIST(PriceList{1.0, 2.0})));
    EXPECT_FALSE(ClickHouseFactorDriver::isSpecialIndicator(MA(5)(CLOSE())));
}

TEST_F(FactorDriverTest, WideTablesAndColumnsOnEveryPoolSize) {
    // Pool size 0 is the machine's pool and 1 a single connection; each runs the whole body.
    for (size_t poolSize : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(poolSize);
        ClickHouseFactorDriver driver(poolSize);
        for (const auto& ktype : KQuery::getBaseKTypeList()) {
            std::string table = "factor_" + ktype;
            for (char& c : table)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Every wide table other than DAY's is dropped, so _getFactorTableName has to create
            // it again.
            if (ktype != KQuery::DAY) {
                conn().execute(clickhouse::Query("DROP TABLE IF EXISTS zel_data." + table));
            }
            EXPECT_EQ(driver._getFactorTableName(ktype), table);
            EXPECT_EQ(tableCount(table), 1u) << table;
            const int64_t seconds = KQuery::getKTypeInSeconds(ktype), day = KQuery::getKTypeInSeconds(KQuery::DAY);
            if (seconds != day) {
                // K types longer than a day partition by market only, and shorter ones by market
                // and year.
                EXPECT_EQ(text("SELECT partition_key FROM system.tables WHERE database = 'zel_data' AND name = '" +
                               table + "'"),
                          seconds > day ? "market" : "(market, toYear(date))")
                    << table;
            }
        }
        // DAY runs no statement: the table that the schema script makes is not made again here.
        conn().execute(clickhouse::Query("DROP TABLE zel_data.factor_day"));
        EXPECT_EQ(driver._getFactorTableName(KQuery::DAY), "factor_day");
        EXPECT_EQ(tableCount("factor_day"), 0u);
        // A temporary driver reruns the script, which restores factor_day for the following checks
        // and the next pool size.
        ClickHouseFactorDriver{poolSize};  // the script puts it back
        try {
            driver._getFactorTableName("DAY2");
            ADD_FAILURE() << "no error for an invalid K type";
        } catch (const zel::exception& e) {
            EXPECT_NE(std::string(e.what()).find("ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! DAY2"),
                      std::string::npos)
                << e.what();
        }

        EXPECT_TRUE(driver._columnExists("factor_day", "market"));
        EXPECT_FALSE(driver._columnExists("factor_day", "MA5"));
        standin::LogCapture log;
        // A name with a quote must come back false without an error being logged.
        EXPECT_FALSE(driver._columnExists("factor_day", "it's"));  // quoted, not a broken statement
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    }
}

TEST_F(FactorDriverTest, ColumnTestNeverThrows) {
    Parameter down = zelDataDriverParam();
    down.set<std::string>("port", "1");  // nobody listens there
    StockManager::instance().setKDataDriverParameter(down);
    standin::LogCapture log;
    ClickHouseFactorDriver driver(1);  // the failed script is logged
    EXPECT_FALSE(driver._columnExists("factor_day", "market"));
    // Two errors, one from the failed script and one from the column test, which returns false
    // instead of throwing.
    EXPECT_EQ(log.count(spdlog::level::err, ""), 2u);
}

class FactorDefinitionsTest : public FactorDriverTest {
protected:
    // Two stocks with 12 daily bars each. The store's tables are created, then factor_meta is
    // emptied, so each test starts with no definitions.
    void SetUp() override {
        FactorDriverTest::SetUp();
        standin::addStandardMarkets();
        for (const char* code : {"600000", "600001"}) {
            Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
            KRecordList bars;
            for (int i = 0; i < 12; i++) {
                bars.emplace_back(Datetime(202001020000) + TimeDelta(i), 10 + i, 11 + i, 9 + i, 10.5 + i * 1.5, 100,
                                  10);
            }
            s.setKRecordList(KQuery::DAY, bars);
        }
        ClickHouseFactorDriver{1};  // the store's tables
        conn().execute(clickhouse::Query("TRUNCATE TABLE zel_data.factor_meta"));
    }
    static Factor ma5() {
        Block block("test", "two");
        block.add("SH600000");
        block.add("SH600001");
        // The details hold a quote, so every write and read here also exercises escaping.
        Factor f("MA5", MA(5)(CLOSE()), KQuery::DAY, "five days", "it's the mean", true, Datetime(202001010000), block,
                 KQuery::FORWARD);
        return f;
    }
    uint64_t activeRows(const std::string& name) {
        return count("SELECT count() FROM zel_data.factor_meta WHERE name = '" + name + "' AND is_active = 1");
    }
    standin::ScopedMarketReset m_reset;
};

TEST_F(FactorDefinitionsTest, WriteReadRemoveOnEveryPoolSize) {
    for (size_t poolSize : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(poolSize);
        ClickHouseFactorDriver driver(poolSize);
        standin::LogCapture log;
        EXPECT_FALSE(driver.hasFactor("MA5", KQuery::DAY));
        driver._updateFactorBlock(ma5());
        // Writing twice must leave one active row, no pending mutation and one info log per write.
        driver._updateFactorBlock(ma5());  // a second version replaces the first
        EXPECT_EQ(activeRows("MA5"), 1u);
        EXPECT_EQ(count("SELECT count() FROM system.mutations WHERE database = 'zel_data' AND is_done = 0"), 0u);
        EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor 'MA5' (DAY)"), 2u);

        EXPECT_TRUE(driver.hasFactor("ma5", KQuery::DAY));  // lookups upper-case the name
        EXPECT_FALSE(driver.hasFactor("MA5", KQuery::WEEK));
        Factor got = driver.getFactor("ma5", KQuery::DAY);
        EXPECT_EQ(got.name(), "MA5");
        EXPECT_EQ(got.ktype(), KQuery::DAY);
        EXPECT_EQ(got.brief(), "five days");
        EXPECT_EQ(got.details(), "it's the mean");
        EXPECT_TRUE(got.needSaveValue());
        EXPECT_EQ(got.recoverType(), KQuery::FORWARD);
        EXPECT_EQ(got.startDate(), Datetime(202001010000));
        EXPECT_EQ(got.block(), ma5().block());  // members resolved through the stock manager
        EXPECT_EQ(got.formula().name(), ma5().formula().name());
        EXPECT_EQ(got.formula().getParam<int>("n"), 5);
        // The loaded formula computes what the saved one computes.
        const KData kd = StockManager::instance().getStock("SH600000").getKData(KQuery(0));
        const Indicator want = ma5().formula()(kd), have = got.formula()(kd);
        ASSERT_EQ(have.size(), want.size());
        // Values before discard() are not compared.
        for (size_t i = want.discard(); i < want.size(); i++) {
            EXPECT_DOUBLE_EQ(have[i], want[i]) << i;
        }

        auto all = driver.getAllFactors();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].name(), "MA5");
        EXPECT_EQ(all[0].block(), ma5().block());

        // The column is added so that removeFactor has a column of the wide table to drop as well.
        conn().execute(clickhouse::Query("ALTER TABLE zel_data.factor_day ADD COLUMN MA5 Nullable(Float64)"));
        driver.removeFactor("ma5", KQuery::DAY);
        EXPECT_FALSE(driver.hasFactor("MA5", KQuery::DAY));
        EXPECT_EQ(activeRows("MA5"), 0u);
        EXPECT_FALSE(driver._columnExists("factor_day", "MA5"));
        EXPECT_TRUE(driver.getAllFactors().empty());
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    }
}

TEST_F(FactorDefinitionsTest, MissingEmptyAndNullRows) {
    ClickHouseFactorDriver driver(1);
    standin::LogCapture log;
    // A missing factor comes back as a default Factor, with the ZEL_CHECK message logged instead
    // of thrown.
    EXPECT_EQ(driver.getFactor("nope", KQuery::DAY).name(), Factor().name());
    EXPECT_EQ(log.count(spdlog::level::err, "ZEL_CHECK(!formula_str.empty()) Can't find factor: nope DAY"), 1u);

    Factor f = ma5();
    f.startDate(Datetime::fromTimestampUTC(0));  // stored as 0 seconds
    f.block(Block());
    driver._updateFactorBlock(f);
    // Inserted directly because the driver would not write an empty formula; the listing must skip
    // this row with a warning.
    conn().execute(
        clickhouse::Query("INSERT INTO zel_data.factor_meta (name, ktype, is_active, formula) VALUES "
                          "('EMPTY', 'DAY', 1, '')"));
    EXPECT_EQ(driver.getFactor("MA5", KQuery::DAY).startDate(), Datetime::fromTimestampUTC(0));
    auto all = driver.getAllFactors();
    ASSERT_EQ(all.size(), 1u);  // the row without a formula is skipped
    EXPECT_EQ(all[0].startDate(), Datetime::fromTimestampUTC(0));
    EXPECT_EQ(log.count(spdlog::level::warn, "Empty formula for factor EMPTY"), 1u);

    // An invalid K type fails removeFactor after the deactivation: logged, not thrown.
    log.clear();
    driver.removeFactor("MA5", "DAY2");
    EXPECT_EQ(log.count(spdlog::level::err, "Invalid ktype! DAY2"), 1u);
}

TEST_F(FactorDefinitionsTest, VersionsInSeparatePartsAndStoppedMerges) {
    ClickHouseFactorDriver driver(1);
    // An older inactive version and the active one in two parts that no merge joins: the
    // answer must not depend on which part a reader meets last.
    conn().execute(clickhouse::Query("SYSTEM STOP MERGES zel_data.factor_meta"));
    // The active row carries the largest update_at of the three, and with merges stopped each
    // insert stays a part of its own, which the count of 3 confirms.
    for (const char* row : {"('MA5', 'DAY', toDateTime(1577836800), 0)", "('MA5', 'DAY', toDateTime(1577923200), 1)",
                            "('MA5', 'DAY', toDateTime(1577750400), 0)"}) {
        conn().execute(clickhouse::Query(
            std::string("INSERT INTO zel_data.factor_meta (name, ktype, update_at, is_active) VALUES ") + row));
    }
    EXPECT_EQ(count("SELECT toUInt64(count()) FROM system.parts WHERE database = 'zel_data' AND table = "
                    "'factor_meta' AND active"),
              3u);
    EXPECT_TRUE(driver.hasFactor("MA5", KQuery::DAY));

    // The deactivation of a removal is a mutation, which waits for merges to be allowed again:
    // the removal returns only when it is done.
    std::atomic<bool> returned{false};
    // Run on a thread because the removal blocks while merges are stopped; 500 ms later it must
    // still be waiting.
    std::thread remover([&] {
        driver.removeFactor("MA5", KQuery::DAY);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(returned.load());
    conn().execute(clickhouse::Query("SYSTEM START MERGES zel_data.factor_meta"));
    remover.join();
    EXPECT_EQ(activeRows("MA5"), 0u);
    EXPECT_FALSE(driver.hasFactor("MA5", KQuery::DAY));
}

TEST_F(FactorDefinitionsTest, ABrokenListingHoldsEachFactorOnce) {
    // Both factors are stored through temporary drivers before the relay exists, so only the
    // listing below goes through it.
    ClickHouseFactorDriver{1}._updateFactorBlock(ma5());
    Factor other = ma5();
    other.name("MA10");
    ClickHouseFactorDriver{1}._updateFactorBlock(other);

    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    pointKDataDriverAtPort(relay.port());
    ClickHouseFactorDriver driver(1);
    // The connection breaks just before the end of the answer, after its rows arrived.
    std::vector<Factor> all;
    // The first lambda measures the answer in bytes, and the second repeats the listing with its
    // connection cut one byte before that end.
    const uint64_t accepted = relay.cutJustBeforeTheEnd([&] { ASSERT_EQ(driver.getAllFactors().size(), 2u); },
                                                        [&] { all = driver.getAllFactors(); });
    ASSERT_TRUE(relay.cut());
    // Exactly one connection more than before the cut read; another would mean the listing was
    // read again.
    EXPECT_EQ(relay.accepted(), accepted + 1) << "the read was not repeated";
    ASSERT_EQ(all.size(), 2u);
    // Two distinct names: rows already received before the cut are not listed twice.
    EXPECT_NE(all[0].name(), all[1].name());
}

TEST_F(FactorDefinitionsTest, ADamagedRowIsSkippedAloneAndNamed) {
    ClickHouseFactorDriver driver(1);
    std::set<std::string> good;
    for (int i = 0; i < 12; i++) {
        Factor f = ma5();
        f.name(fmt::format("GOOD{}", i));
        driver._updateFactorBlock(f);
        good.insert(f.name());
    }
    // A formula and a block that do not load, each in a row of its own among the good ones.
    const std::string formula = factorstore::toArchiveText(ma5().formula());
    // Each damaged row is inserted directly with text that does not load, one in the formula and
    // one in the block.
    for (const auto& [name, ktype, text, block] :
         {std::tuple<std::string, std::string, std::string, std::string>{"BADFORMULA", "DAY", "22 serialization::", ""},
          {"BADBLOCK", "WEEK", formula, "22 serialization::archive 19 0 0 x"}}) {
        conn().execute(clickhouse::Query(fmt::format(
            "INSERT INTO zel_data.factor_meta (name, ktype, is_active, formula, block) VALUES ('{}', '{}', 1, '{}', "
            "'{}')",
            name, ktype, escapeChString(text), escapeChString(block))));
    }
    standin::LogCapture log;
    std::set<std::string> listed;
    for (const Factor& f : driver.getAllFactors())
        listed.insert(f.name());
    EXPECT_EQ(listed, good);
    EXPECT_EQ(log.count(spdlog::level::err, "getAllFactors skipped factor BADFORMULA (DAY): "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "getAllFactors skipped factor BADBLOCK (WEEK): "), 1u);
    // Exactly two errors, so none of the twelve good rows logged anything.
    EXPECT_EQ(log.count(spdlog::level::err, ""), 2u);
}

TEST_F(FactorDefinitionsTest, AStoredIndicatorParameterNameLongerThanItsRowFailsAtOnce) {
    Indicator formula = MA(5)(CLOSE());
    formula.getImp()->setIndParam("zzzz", CLOSE());
    std::string text = factorstore::toArchiveText(formula);
    // The archive writes the parameter name with its length first; its 7 characters are replaced
    // below with the same name stated as 4294967295 characters long.
    const size_t at = text.find(" 4 zzzz");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 7, " 4294967295 zzzz");
    conn().execute(clickhouse::Query(
        "INSERT INTO zel_data.factor_meta (name, ktype, is_active, formula) VALUES ('MA5', 'DAY', 1, '" +
        escapeChString(text) + "')"));

    // ru_maxrss is the process's peak resident size, in KiB on Linux.
    auto peakKiB = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_maxrss;
    };
    const long before = peakKiB();
    ClickHouseFactorDriver driver(1);
    standin::LogCapture log;
    EXPECT_TRUE(driver.getAllFactors().empty());
    EXPECT_EQ(log.count(spdlog::level::err, "getAllFactors skipped factor MA5 (DAY): input stream error"), 1u);
    // Sized to the stated length first, the name alone would take 4 GiB.
    EXPECT_LT(peakKiB() - before, 256L * 1024);
}

}  // namespace
