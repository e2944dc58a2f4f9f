// Saving a factor against the local server's zel_data on the host's pool: the definition row
// of each case, values computed batch by batch and joined into a rebuilt wide table, a swap
// that fails half-way, saves of one K type at once, and saves without a usable pool.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "common_clickhouse/ClickHouseConstants.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/CuttingRelay.h"
#include "plugin_clickhouse/test/FactorDriverTestPeer.h"
#include "testing/TestEnv.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/KData.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

constexpr size_t kWorkers = 4;

class FactorSaveTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        if (!global_steal_thread_pool) {
            init_global_steal_thread_pool(kWorkers);
        }
        standin::addStandardMarkets();
        for (const char* table : {"factor_day", "factor_day_new", "factor_day_old"}) {
            exec(std::string("DROP TABLE IF EXISTS zel_data.") + table);
        }
        ClickHouseFactorDriver{1};  // the store's tables
        exec("TRUNCATE TABLE zel_data.factor_meta");
    }
    void exec(const std::string& sql) { conn().execute(clickhouse::Query(sql)); }
    double real(const std::string& sql) {
        double v = 0;
        conn().select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount())
                v = b[0]->As<clickhouse::ColumnFloat64>()->At(0);
        });
        return v;
    }
    std::string lastColumn(const std::string& table) {
        std::string last;
        conn().select("DESCRIBE TABLE zel_data." + table, [&](const clickhouse::Block& b) {
            if (b.GetRowCount())
                last = std::string((*b[0]->As<clickhouse::ColumnString>())[b.GetRowCount() - 1]);
        });
        return last;
    }
    // SH600000 ... SH600009 with `bars` day bars each, keyed in factor_day.
    void tenStocks(ClickHouseFactorDriver& driver, size_t bars = 6) {
        for (size_t i = 0; i < 10; i++) {
            const std::string code = fmt::format("{}", 600000 + i);
            addStandInStock("SH", code, dayBars("SH", code, bars));
        }
        driver.fillFactorTableIfEmpty(KQuery::DAY);
    }
    static Factor persisted(const std::string& name, const Indicator& formula, const Block& block = Block()) {
        return Factor(name, formula, KQuery::DAY, "", "", true, Datetime(), block, KQuery::NO_RECOVER);
    }
    // Sum and count of the closes of the stocks' DAY records.
    static std::pair<double, size_t> closes(const StockList& stocks) {
        double sum = 0;
        size_t n = 0;
        for (const Stock& s : stocks) {
            for (const KRecord& r : s.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY))) {
                sum += r.close;
                n++;
            }
        }
        return {sum, n};
    }
    // The tables of factor_day's claim chain, and their drop: the chain starts anew.
    static std::vector<std::string> claimTables() {
        std::vector<std::string> chain;
        conn().select(
            "SELECT name FROM system.tables WHERE database = 'zel_data' AND startsWith(name, 'factor_claim_day_')",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++)
                    chain.emplace_back(b[0]->As<clickhouse::ColumnString>()->At(i));
            });
        return chain;
    }
    void dropClaimTables() {
        for (const std::string& t : claimTables())
            exec("DROP TABLE IF EXISTS zel_data." + t);
    }
    standin::ScopedMarketReset m_reset;
};

TEST_F(FactorSaveTest, DefinitionRowOfEachCase) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    exec("ALTER TABLE zel_data.factor_day ADD COLUMN HAS Nullable(Float64)");
    exec("ALTER TABLE zel_data.factor_day UPDATE HAS = 7 WHERE 1");
    exec("CREATE TABLE zel_data.factor_day_new AS zel_data.factor_day");
    exec("CREATE TABLE zel_data.factor_day_old AS zel_data.factor_day");
    exec("DROP TABLE IF EXISTS zel_data.factor_week");

    standin::LogCapture log;
    Factor plain("PLAIN", CLOSE(), KQuery::DAY, "first", "", false, Datetime(22000101), Block(), KQuery::NO_RECOVER);
    plain.createAt(Datetime(19000101));
    driver.saveFactor(plain);
    driver.saveFactor(persisted("HAS", CLOSE()));                        // its column exists
    driver.saveFactor(persisted("PL", PRICELIST(PriceList{1.0, 2.0})));  // special
    driver.saveFactor(persisted("SELECT", CLOSE()));                     // reserved word
    Factor week = persisted("1ST", CLOSE());
    week.ktype(KQuery::WEEK);
    driver.saveFactor(week);

    auto row = [&](const std::string& name, const std::string& item) {
        return count(fmt::format("SELECT toUInt64({}) FROM zel_data.factor_meta WHERE name = '{}' AND is_active = 1",
                                 item, name));
    };
    EXPECT_EQ(row("PLAIN", "need_persist"), 0u);
    EXPECT_EQ(row("PLAIN", "create_at"), 86400u);  // clamped to 1970-01-02
    EXPECT_EQ(row("PLAIN", "start_date"), uint64_t(ClickHouseConstants::CLICKHOUSE_MAX_DATE.timestampUTC() / 1000000));
    EXPECT_EQ(row("HAS", "need_persist"), 1u);
    EXPECT_EQ(row("HAS", "start_date"), 86400u);  // the null start date
    const uint64_t now = uint64_t(Datetime::now().timestampUTC() / 1000000);
    EXPECT_NEAR(double(row("HAS", "create_at")), double(now), 60.0);                 // the null creation time
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE HAS = 7"), 60u);  // not recomputed
    EXPECT_EQ(row("PL", "count()"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The value of PRICELIST cannot be saved using this method."), 1u);
    EXPECT_FALSE(driver._columnExists("factor_day", "PLAIN"));
    EXPECT_FALSE(driver._columnExists("factor_day", "PL"));

    // A refused name stores nothing; the clean-up drops the copies and creates a missing wide table.
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_meta WHERE name IN ('SELECT', '1ST')"), 0u);
    EXPECT_EQ(log.count(spdlog::level::err, "ZEL_CHECK(isValidName(factor.name())) Invalid factor name: SELECT"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Invalid factor name: 1ST"), 1u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name IN ('factor_day_new', "
                    "'factor_day_old')"),
              0u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = 'factor_week'"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 2u);

    // A second save of a definition replaces the first.
    plain.brief("second");
    driver.saveFactor(plain);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_meta WHERE name = 'PLAIN' AND is_active = 1"), 1u);
    EXPECT_EQ(driver.getFactor("PLAIN", KQuery::DAY).brief(), "second");
}

TEST_F(FactorSaveTest, ValuesInBatchesJoinedIntoTheRebuiltTable) {
    ClickHouseFactorDriver driver;
    // The first batch holds 4 x 20000 rows: two inserts into the temporary table.
    for (size_t i = 0; i < 10; i++) {
        const std::string code = fmt::format("{}", 600000 + i);
        addStandInStock("SH", code, dayBars("SH", code, i < 4 ? 20000 : 6));
    }
    // SH600009's closes: NaN, +inf and -inf are stored as NULL, the largest double as it is.
    const double inf = std::numeric_limits<double>::infinity(), big = std::numeric_limits<double>::max();
    Stock odd = getStock("SH600009");
    KRecordList records = odd.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
    const double special[] = {std::nan(""), inf, -inf, big};
    for (size_t k = 0; k < 4; k++) {
        records[k].close = special[k];
    }
    odd.setKRecordList(KQuery::DAY, records);
    // SH600008's bars come after the seeding: its values have no key and are dropped.
    Stock late = getStock("SH600008");
    const KRecordList lateBars = late.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
    late.setKRecordList(KQuery::DAY, {});
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    late.setKRecordList(KQuery::DAY, lateBars);
    // A key without a bar gets NULL.
    exec("INSERT INTO zel_data.factor_day (market, code, date) VALUES ('SH', '600001', 4000000000)");
    const uint64_t keys = count("SELECT count() FROM zel_data.factor_day");
    ASSERT_EQ(keys, 4 * 20000u + 5 * 6 + 1);

    standin::LogCapture log;
    driver.saveFactor(persisted("CL", CLOSE()));
    for (const char* range : {"1/3 (stocks 1-4|10)", "2/3 (stocks 5-8|10)", "3/3 (stocks 9-10|10)"}) {
        EXPECT_EQ(log.count(spdlog::level::info, fmt::format("Processing batch {}, factor 'CL' (DAY)", range)), 1u)
            << range;
    }
    EXPECT_EQ(log.count(spdlog::level::info, "saveFactor"), 1u);  // the timer's line
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    // Each stock computed once: one row per key still, and every finite close stored.
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), keys);
    StockList keyed;
    for (const Stock& s : StockManager::instance().getStockList()) {
        if (s != late && s != odd)
            keyed.push_back(s);
    }
    const auto [sum, n] = closes(keyed);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day WHERE code != '600009'"), n);
    EXPECT_NEAR(real("SELECT assumeNotNull(sum(CL)) FROM zel_data.factor_day WHERE code != '600009'"), sum, 1e-6 * sum);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE code = '600009' AND CL IS NULL"), 3u);
    EXPECT_EQ(real("SELECT assumeNotNull(max(CL)) FROM zel_data.factor_day WHERE code = '600009'"), big);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE code IN ('600008', '600001') AND CL IS NULL"), 1u);

    // A block limits the stocks; the earlier column keeps its values and the new one comes last.
    Block two("test", "two");
    two.add("SH600004");
    two.add("SH600005");
    log.clear();
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE()), two));
    EXPECT_EQ(log.count(spdlog::level::info, "Processing batch 1/1 (stocks 1-2|2), factor 'MA2' (DAY)"), 1u);
    EXPECT_EQ(lastColumn("factor_day"), "MA2");
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), keys);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day WHERE code != '600009'"), n);
    // Two stocks of 6 days, the first day without a mean.
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day"), 10u);
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day WHERE code IN ('600004', '600005')"), 10u);

    // The stored formula loads back and computes what was stored.
    const Factor loaded = driver.getFactor("MA2", KQuery::DAY);
    const Indicator values = loaded.formula()(getStock("SH600005").getKData(KQuery(0, Null<int64_t>())));
    ASSERT_EQ(values.size(), 6u);
    const DatetimeList dates = values.getDatetimeList();
    for (size_t j = 0; j < values.size(); j++) {
        const std::string at = fmt::format("FROM zel_data.factor_day WHERE code = '600005' AND toUInt64(date) = {}",
                                           dates[j].timestampUTC() / 1000000);
        if (std::isnan(values[j])) {
            EXPECT_EQ(count("SELECT count() " + at + " AND MA2 IS NULL"), 1u) << j;
        } else {
            EXPECT_DOUBLE_EQ(real("SELECT assumeNotNull(MA2) " + at), values[j]) << j;
        }
    }
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"), 0u);
}

TEST_F(FactorSaveTest, AColumnLeftByAFailedRemovalIsComputedAgain) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("RM", MA(2)(CLOSE())));
    ASSERT_EQ(count("SELECT count(RM) FROM zel_data.factor_day"), 50u);
    // A removal that deactivated the definition and then failed before its DROP COLUMN.
    exec("ALTER TABLE zel_data.factor_meta UPDATE is_active = 0 WHERE name = 'RM'");
    standin::LogCapture log;
    driver.saveFactor(persisted("RM", MA(3)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count(RM) FROM zel_data.factor_day"), 40u) << "kept the removed definition's values";
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 60u);
    // A save of the active definition keeps its values, as it keeps a column no definition names.
    exec("ALTER TABLE zel_data.factor_day UPDATE RM = 7 WHERE 1");
    driver.saveFactor(persisted("RM", MA(3)(CLOSE())));
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE RM = 7"), 60u);
}

TEST_F(FactorSaveTest, FailedSwapKeepsEveryEarlierValue) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    ASSERT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);

    // Between the two renames of the swap: the copy is gone, so the second pair fails after
    // the first has moved the wide table away.
    ClickHouseFactorDriverTestPeer::setBeforeSwap(
        driver, [&](const std::string& copy) { exec("DROP TABLE zel_data." + copy); });
    standin::LogCapture log;
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 1u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 60u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
    EXPECT_FALSE(driver._columnExists("factor_day", "MA2"));
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"), 0u);
    EXPECT_TRUE(driver.hasFactor("MA2", KQuery::DAY));  // the definition row stays
}

TEST_F(FactorSaveTest, RowsOfMarketsTheHostDoesNotKnowKeepTheirValues) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    // "BJ" is not among the host's markets; "SZ" is, but has no stock loaded.
    exec(
        "INSERT INTO zel_data.factor_day (market, code, date, CL) VALUES ('BJ', '830001', 86400, 1.5), "
        "('BJ', '830001', 172800, NULL), ('BJ', '830002', 86400, 2.5), ('SZ', '000001', 86400, 4)");
    standin::LogCapture log;
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 64u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day WHERE market = 'SH'"), 60u);
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day WHERE market = 'SH'"), 50u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE market = 'BJ' AND MA2 IS NULL"), 3u);
    EXPECT_EQ(real("SELECT assumeNotNull(sum(CL)) FROM zel_data.factor_day WHERE market = 'BJ'"), 4.0);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE market = 'BJ' AND code = '830001' AND "
                    "toUInt64(date) = 172800 AND CL IS NULL"),
              1u);
    EXPECT_EQ(real("SELECT assumeNotNull(sum(CL)) FROM zel_data.factor_day WHERE market = 'SZ' AND MA2 IS NULL"), 4.0);
}

TEST_F(FactorSaveTest, SavesOfOneKTypeAtOnceKeepBothColumns) {
    ClickHouseFactorDriver driver;
    tenStocks(driver, 200);
    std::thread other([&] { driver.saveFactor(persisted("MA3", MA(3)(CLOSE()))); });
    driver.saveFactor(persisted("CL", CLOSE()));
    other.join();
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 2000u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 2000u);
    EXPECT_EQ(count("SELECT count(MA3) FROM zel_data.factor_day"), 2000u - 10 * 2);  // 2 days without a mean
}

TEST_F(FactorSaveTest, NoPoolAndStoppedPoolAreLogged) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    standin::LogCapture log;
    release_global_steal_thread_pool();
    driver.saveFactor(persisted("CL", CLOSE()));
    EXPECT_EQ(log.count(spdlog::level::err, "ZEL_ASSERT(tg)"), 1u);

    init_global_steal_thread_pool(kWorkers);
    global_steal_thread_pool->stop();
    driver.saveFactor(persisted("CL", CLOSE()));
    EXPECT_EQ(log.count(spdlog::level::err, "You can't submit a task to the stopped GlobalStealThreadPool!!"), 1u);
    release_global_steal_thread_pool();
    init_global_steal_thread_pool(kWorkers);

    EXPECT_EQ(log.count(spdlog::level::err, ""), 2u);
    EXPECT_FALSE(driver._columnExists("factor_day", "CL"));
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"), 0u);
}

TEST_F(FactorSaveTest, ASaveHeldBeforeItsSwapBlocksNoLoadAndBoundsAnotherWriter) {
    ClickHouseFactorDriver saver(1), other(1);
    tenStocks(saver, 20);
    saver.saveFactor(persisted("CL", CLOSE()));
    std::promise<void> atSwap, release;
    std::shared_future<void> released = release.get_future().share();
    ClickHouseFactorDriverTestPeer::setBeforeSwap(saver, [&](const std::string&) {
        atSwap.set_value();
        released.wait();
    });
    std::thread save([&] { saver.saveFactor(persisted("MA3", MA(3)(CLOSE()))); });
    atSwap.get_future().wait();

    DatetimeList calendar;
    for (const KRecord& r : StockManager::instance().getStock("SH600000").getKRecordList(KQuery(0)))
        calendar.push_back(r.datetime);
    StockManager::instance().setTradingCalendar("SH", calendar);
    Indicator cl = CLOSE();
    cl.setName("CL");
    const Stock stock = StockManager::instance().getStock("SH600000");
    auto load = std::async(std::launch::async, [&] {
        return other.loadIndicatorValues({cl}, {stock}, KQuery(0, Null<int64_t>(), KQuery::DAY), false, false, false,
                                         {});
    });
    // Only a guard against a hung test: the load does not wait for the save.
    const bool returned = load.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the load waited for the held save";

    standin::LogCapture log;
    factorstore::ClaimTimes brief;
    brief.wait = std::chrono::milliseconds(200);
    ClickHouseFactorDriverTestPeer::setClaimTimes(other, brief);
    other.saveFactor(persisted("MA4", MA(4)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, "Gave up waiting for the claim of factor_day after 200 ms"), 1u);

    release.set_value();
    save.join();
    if (returned) {
        const auto values = load.get();
        ASSERT_EQ(values.size(), 1u);
        ASSERT_EQ(values[0].size(), 1u);
        EXPECT_EQ(values[0][0].size(), 20u);
    }
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 200u);
    EXPECT_EQ(count("SELECT count(MA3) FROM zel_data.factor_day"), 200u - 10 * 2);
    EXPECT_FALSE(saver._columnExists("factor_day", "MA4"));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 1u);
}

TEST_F(FactorSaveTest, AClaimOfAnotherMachineIsTakenOverOnceItsHeartbeatsStop) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    // A holder this machine cannot look up: another boot and pid namespace, no heartbeat row.
    dropClaimTables();
    exec(
        "CREATE TABLE zel_data.factor_claim_day_9 (owner String DEFAULT 'elsewhere/1 42 42 token host', beat "
        "UInt8) ENGINE = Memory");
    factorstore::ClaimTimes times;
    times.silence = std::chrono::milliseconds(300);
    ClickHouseFactorDriverTestPeer::setClaimTimes(driver, times);
    standin::LogCapture log;
    driver.saveFactor(persisted("CL", CLOSE()));
    EXPECT_EQ(log.count(spdlog::level::warn, "held by elsewhere/1 42 42 token host showed no heartbeat"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
    // Given back as the chain's next generation, the earlier ones dropped.
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = 'factor_claim_day_9'"),
              0u);
}

}  // namespace

namespace {

TEST_F(FactorSaveTest, TablesAtAGenerationsNameThatNoWriterCanFollowAreErrorsNamingThem) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    factorstore::ClaimTimes times;
    times.wait = std::chrono::milliseconds(300);
    times.silence = std::chrono::hours(1);
    ClickHouseFactorDriverTestPeer::setClaimTimes(driver, times);
    const struct {
        const char* table;
        const char* columns;
        const char* error;
    } cases[] = {
        // Not a claim, at the next generation's name.
        {"factor_claim_day_1", "(x UInt8)",
         "Table factor_claim_day_1 has a generation's name of the claim of "
         "factor_day but is not a claim (it has no column owner)"},
        // A holder at a generation of 19 digits, which another writer must see.
        {"factor_claim_day_1000000000000000000", "(owner String DEFAULT 'elsewhere/1 42 42 token host', beat UInt8)",
         "Gave up waiting for the claim of factor_day after 300 ms: it is held by elsewhere/1 42 42 token host "
         "(generation 1000000000000000000)"},
        {"factor_claim_day_100000000000000000000", "(owner String DEFAULT '', beat UInt8)",
         "Table factor_claim_day_100000000000000000000 has a generation's name of the claim of factor_day beyond the "
         "last generation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // The claim's chain starts anew: the table is at the next generation's name.
        dropClaimTables();
        exec(fmt::format("CREATE TABLE zel_data.{} {} ENGINE = Memory", c.table, c.columns));
        standin::LogCapture log;
        driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
        EXPECT_EQ(log.count(spdlog::level::err, c.error), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 1u);
        EXPECT_FALSE(driver._columnExists("factor_day", "MA2"));
        // The values stay readable.
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
        exec(fmt::format("DROP TABLE zel_data.{}", c.table));
    }
    standin::LogCapture log;
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day"), 50u);
}

TEST_F(FactorSaveTest, ChainsAtTheLastGenerationsEndInAnErrorAndTwentyDigitLeftoversAreMended) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    auto startChainAt = [&](const std::string& generation) {
        dropClaimTables();
        exec("CREATE TABLE zel_data.factor_claim_day_" + generation +
             " (owner String DEFAULT '', beat UInt8) ENGINE "
             "= Memory");
    };
    const struct {
        const char* free;   // the free generation the chain starts at
        const char* error;  // of the save, empty for none
    } cases[] = {
        // Room for the save's own generation, its swap and its give-back, which is the last.
        {"18446744073709551612", ""},
        // No room: the swap or the give-back would wrap to generation 0.
        {"18446744073709551613",
         "The claim of factor_day cannot move on from table factor_claim_day_18446744073709551613"},
        {"18446744073709551614",
         "The claim of factor_day cannot move on from table factor_claim_day_18446744073709551614"},
        {"18446744073709551615",
         "The claim of factor_day cannot move on from table factor_claim_day_18446744073709551615"},
    };
    int saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free);
        startChainAt(c.free);
        standin::LogCapture log;
        const std::string name = fmt::format("MA{}", 2 + saved);
        driver.saveFactor(persisted(name, MA(2 + saved)(CLOSE())));
        EXPECT_EQ(log.count(spdlog::level::err, c.error), std::string(c.error).empty() ? 0u : 1u);
        EXPECT_EQ(log.count(spdlog::level::err, ""), std::string(c.error).empty() ? 0u : 1u);
        EXPECT_EQ(driver._columnExists("factor_day", name), std::string(c.error).empty());
        // A refused save takes its definition back: none stays active without its column.
        EXPECT_EQ(driver.hasFactor(name, KQuery::DAY), std::string(c.error).empty());
        if (std::string(c.error).empty()) {
            saved++;
            EXPECT_EQ(claimTables(), std::vector<std::string>{"factor_claim_day_18446744073709551615"});
        }
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
    }
    // Once the chain is mended, an update of the K type finds a column for every active
    // definition (the K data holds the stocks' bars, so it has nothing to do).
    dropClaimTables();
    exec("TRUNCATE TABLE zel_data.day_k");
    for (size_t i = 0; i < 10; i++) {
        insertBars(conn(), "zel_data.day_k", dayBars("SH", fmt::format("{}", 600000 + i), 6));
    }
    {
        standin::LogCapture log;
        driver.updateAllFactorsValues(KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    }

    // A save that stopped between its renames at a generation of 20 digits left the values only
    // in factor_day_old_{n} and its copy beside them: the next writer puts the table back and
    // drops the copy.
    startChainAt("10000000000000000005");
    exec("RENAME TABLE zel_data.factor_day TO zel_data.factor_day_old_10000000000000000003");
    exec("CREATE TABLE zel_data.factor_day_new_10000000000000000004 AS zel_data.factor_day_old_10000000000000000003");
    standin::LogCapture log;
    driver.saveFactor(persisted("MA3", MA(3)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "restored it from factor_day_old_10000000000000000003"), 1u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
    EXPECT_EQ(count("SELECT count(MA3) FROM zel_data.factor_day"), 40u);
    EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"), 0u);
    dropClaimTables();
}

TEST_F(FactorSaveTest, ASaveRefusedAtTheLastGenerationsTakesBackOnlyItsOwnDefinition) {
    ClickHouseFactorDriver driver(1), other(1);
    tenStocks(driver);
    // The save of MA(2) has written its definition and computed its values when a save of
    // MA(3) under the same name writes its own and succeeds; then the chain reaches its last
    // generations, and the first save's claim is refused.
    ClickHouseFactorDriverTestPeer::setAtStep(driver, [&](const std::string& step, const std::string&) {
        if (step != "claim") {
            return;
        }
        standin::LogCapture log;
        other.saveFactor(persisted("MA", MA(3)(CLOSE())));
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        dropClaimTables();
        exec("CREATE TABLE zel_data.factor_claim_day_18446744073709551613 (owner String DEFAULT '', beat UInt8) "
             "ENGINE = Memory");
    });
    standin::LogCapture log;
    driver.saveFactor(persisted("MA", MA(2)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, "cannot move on from table factor_claim_day_18446744073709551613"), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 1u);
    // The second save's definition stays active, beside its values (MA(3): four of six days).
    EXPECT_TRUE(driver.hasFactor("MA", KQuery::DAY));
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_meta WHERE name = 'MA' AND is_active = 1"), 1u);
    EXPECT_EQ(count("SELECT count(MA) FROM zel_data.factor_day"), 40u);
    const std::vector<Factor> all = driver.getAllFactors();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Factor& f) { return f.name() == "MA"; }), 1);
    dropClaimTables();
}

TEST_F(FactorSaveTest, TablesThatOlderSwapsReplacedAreDroppedOnlyOnceTheClaimIsGivenBack) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    const struct {
        const char* what;
        const char* name;
        bool swapFails;  // the copy dropped before the swap: its last pair fails after the first two moved
    } cases[] = {
        {"a save that swaps", "MA2", false},
        {"the clean-up of a save whose swap failed", "MA3", true},
    };
    const auto ep = zel::testing::clickHouseEndpoint();
    const std::string reading =
        "SELECT count() FROM system.processes WHERE position(query, 'sleepEachRow') > 0 AND position(query, "
        "'system.processes') = 0";
    auto newest = [&] {
        uint64_t n = 0;
        for (const std::string& t : claimTables())
            n = std::max<uint64_t>(n, std::stoull(t.substr(17)));
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Left by an older generation's swap and read by a long query, which its DROP waits for.
        exec("CREATE TABLE zel_data.factor_day_old_1 AS zel_data.factor_day");
        exec("INSERT INTO zel_data.factor_day_old_1 SELECT * FROM zel_data.factor_day");
        std::thread reader([&] {
            clickhouse::Client client(
                clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase("zel_data"));
            try {
                client.Select(
                    "SELECT sleepEachRow(1) FROM (SELECT * FROM factor_day_old_1 LIMIT 60) SETTINGS max_block_size = 1",
                    [](const clickhouse::Block&) {});
            } catch (const std::exception&) {
                // killed below
            }
        });
        while (count(reading) == 0)
            std::this_thread::yield();
        // On the save's thread, while this one reads the server: a connection of its own.
        ClickHouseFactorDriverTestPeer::setBeforeSwap(driver, [&](const std::string& copy) {
            if (c.swapFails) {
                clickhouse::Client(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port))
                    .Execute(clickhouse::Query("DROP TABLE zel_data." + copy));
            }
        });
        const uint64_t before = newest();
        standin::LogCapture log;
        std::thread save([&] { driver.saveFactor(persisted(c.name, MA(2)(CLOSE()))); });
        // Taken, moved by the swap's first pair, given back: three generations on. Whichever comes
        // first, that or the end of the long read.
        bool givenBackWhileRead = false;
        for (;;) {
            if (newest() >= before + 3) {
                givenBackWhileRead = count(reading) > 0;
                break;
            }
            if (count(reading) == 0)
                break;
            std::this_thread::yield();
        }
        exec("KILL QUERY WHERE position(query, 'sleepEachRow') > 0 AND position(query, 'KILL') = 0 SYNC");
        reader.join();
        save.join();
        EXPECT_TRUE(givenBackWhileRead) << "the claim was held while the replaced table's DROP waited";
        EXPECT_EQ(log.count(spdlog::level::err, ""), c.swapFails ? 1u : 0u);
        EXPECT_EQ(driver._columnExists("factor_day", c.name), !c.swapFails);
        if (!c.swapFails) {
            EXPECT_EQ(count(fmt::format("SELECT count({}) FROM zel_data.factor_day", c.name)), 50u);
        }
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"),
                  0u);
    }
}

TEST_F(FactorSaveTest, ALostAnswerToAnInsertOfTheCopyFailsTheSaveWithThatError) {
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    pointKDataDriverAtPort(relay.port());
    ClickHouseFactorDriver driver(1);
    // No heartbeat: the save's own connection is the only one that speaks while the answer is cut.
    ClickHouseFactorDriverTestPeer::setClaimTimes(driver, {.beat = std::chrono::hours(1)});
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    // The server takes the copy's first INSERT ... SELECT and its answer is lost.
    bool armed = true;
    ClickHouseFactorDriverTestPeer::setAtStep(driver, [&](const std::string& step, const std::string&) {
        if (step == "insert" && armed) {
            armed = false;
            relay.cutTheAnswerTo(1);
        }
    });
    {
        standin::LogCapture log;
        driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
        ASSERT_TRUE(relay.cut());
        EXPECT_EQ(log.count(spdlog::level::err, "which the server may have stored"), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, "doesn't exist"), 0u);  // not the temporary table a new connection lacks
        EXPECT_FALSE(driver._columnExists("factor_day", "MA2"));
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 60u);
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"),
                  0u);
    }
    standin::LogCapture log;
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE())));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 60u);
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day"), 50u);
}

TEST_F(FactorSaveTest, ASaveAndARemovalAtOnceOnAPoolOfOne) {
    ClickHouseFactorDriver driver(1);
    tenStocks(driver);
    driver.saveFactor(persisted("CL", CLOSE()));
    driver.saveFactor(persisted("RMV", MA(2)(CLOSE())));
    factorstore::ClaimTimes times;
    times.wait = std::chrono::minutes(5);
    ClickHouseFactorDriverTestPeer::setClaimTimes(driver, times);
    auto mutationsOfRmv = [] {
        return count(
            "SELECT count() FROM system.mutations WHERE database = 'zel_data' AND table = 'factor_meta' AND "
            "position(command, 'RMV') > 0");
    };
    const uint64_t before = mutationsOfRmv();

    standin::LogCapture log;
    std::optional<factorstore::WideTableClaim> held;
    held.emplace(serverParam("zel_data"), "factor_day", factorstore::ClaimTimes{});
    std::thread save([&] { driver.saveFactor(persisted("MA3", MA(3)(CLOSE()))); });
    // The save has computed its values and waits for the claim.
    while (log.count(spdlog::level::info, "Waiting for completion...") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread removal([&] { driver.removeFactor("RMV", KQuery::DAY); });
    // The removal's first statement needs the pool's connection while the save waits for the
    // claim. The deadline is only a guard against a hung test.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (mutationsOfRmv() == before && std::chrono::steady_clock::now() < guard)
        std::this_thread::yield();
    EXPECT_GT(mutationsOfRmv(), before) << "the removal found no free connection while the save waited";
    held.reset();
    save.join();
    removal.join();
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(count("SELECT count(MA3) FROM zel_data.factor_day"), 40u);
    EXPECT_FALSE(driver._columnExists("factor_day", "RMV"));
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 60u);
}

}  // namespace
