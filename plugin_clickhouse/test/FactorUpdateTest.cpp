// Bringing every persisted factor of a K type up to the latest bars, against the local
// server's zel_data on the host's pool: only the dates after the last stored one, merged into
// one row per date; the block refresh, the selection and the column check; a pool that stops
// while the run's tasks are queued; and a seeding or an update whose claim is taken over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/CuttingRelay.h"
#include "plugin_clickhouse/test/FactorDriverTestPeer.h"
#include "testing/TestEnv.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

constexpr size_t kWorkers = 4;

class FactorUpdateTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        if (!global_steal_thread_pool) {
            init_global_steal_thread_pool(kWorkers);
        }
        standin::addStandardMarkets();
        exec("DROP TABLE IF EXISTS zel_data.factor_day");
        ClickHouseFactorDriver{1};  // the store's tables
        exec("TRUNCATE TABLE zel_data.factor_meta");
        exec("TRUNCATE TABLE zel_data.day_k");
    }
    void exec(const std::string& sql) { conn().execute(clickhouse::Query(sql)); }
    // A stock whose bars are both the host's records and the rows of zel_data.day_k, which the
    // run's clean-up keeps the wide table to.
    static Stock stock(const std::string& code, const std::vector<BarRow>& bars) {
        insertBars(conn(), "zel_data.day_k", bars);
        return addStandInStock("SH", code, bars);
    }
    static void addBars(Stock s, const std::vector<BarRow>& bars) {
        insertBars(conn(), "zel_data.day_k", bars);
        KRecordList records = s.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
        for (const BarRow& b : bars) {
            records.emplace_back(Datetime::fromTimestampUTC(int64_t(b.date) * 1000000), b.open / 1000.0,
                                 b.high / 1000.0, b.low / 1000.0, b.close / 1000.0, double(b.amount), double(b.volume));
        }
        s.setKRecordList(KQuery::DAY, std::move(records));
    }
    static Factor persisted(const std::string& name, const Indicator& formula, const Datetime& start = Datetime(),
                            const Block& block = Block()) {
        return Factor(name, formula, KQuery::DAY, "", "", true, start, block, KQuery::NO_RECOVER);
    }
    static uint64_t day(size_t i) {
        return 1577836800 + i * 86400;  // dayBars' day i
    }
    standin::ScopedMarketReset m_reset;
};

TEST_F(FactorUpdateTest, AppendsOnlyTheDatesAfterTheLastStoredOne) {
    ClickHouseFactorDriver driver;
    const auto bars0 = dayBars("SH", "600000", 8), bars1 = dayBars("SH", "600001", 8);
    Stock s0 = stock("600000", {bars0.begin(), bars0.begin() + 6});
    Stock s1 = stock("600001", {bars1.begin(), bars1.begin() + 6});
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    // Without bars until after the seeding: no rows in the wide table.
    Stock s2 = StockManager::instance().addStock(standin::makeStockInfo("SH", "600002", "600002"));
    Block pair("test", "pair");  // unknown to the host: never refreshed
    pair.add("SH600000");
    pair.add("SH600002");
    driver.saveFactor(persisted("CL", CLOSE()));
    driver.saveFactor(persisted("MA2", MA(2)(CLOSE()), Datetime(), pair));
    // Starts after the last stored date: only its own later dates are written.
    driver.saveFactor(persisted("LATE", CLOSE(), Datetime::fromTimestampUTC(int64_t(day(6)) * 1000000)));
    ASSERT_EQ(count("SELECT count() FROM zel_data.factor_day"), 12u);

    // Two new bars for the stored stocks, the second close of SH600001 infinite; a stock
    // without rows in the wide table.
    addBars(s0, {bars0[6], bars0[7]});
    auto inf1 = bars1;
    addBars(s1, {inf1[6], inf1[7]});
    KRecordList r1 = s1.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
    r1.back().close = std::numeric_limits<double>::infinity();
    s1.setKRecordList(KQuery::DAY, r1);
    addBars(s2, dayBars("SH", "600002", 3));

    standin::LogCapture log;
    driver.updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::info, "Checking invalid data in factor table, waiting..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update 3 factors values ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update factors values 3|3 SH600002"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Waiting for store factors values done ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "updateAllFactorsValues"), 1u);  // the timer's line

    // One row per key: 6 stored + 2 new for the two stocks, 3 for the new one.
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 19u);
    EXPECT_EQ(count("SELECT count() FROM (SELECT code, date FROM zel_data.factor_day GROUP BY code, date)"), 19u);
    auto at = [&](const std::string& code, size_t i, const std::string& what) {
        return count(
            fmt::format("SELECT toUInt64(round(assumeNotNull({}))) FROM zel_data.factor_day WHERE code = '{}' AND "
                        "toUInt64(date) = {}",
                        what, code, day(i)));
    };
    // Day 6 is after the last stored date and equals LATE's start: CL and MA2 only.
    EXPECT_EQ(at("600000", 6, "CL IS NOT NULL AND MA2 IS NOT NULL AND LATE IS NULL"), 1u);
    EXPECT_EQ(at("600000", 7, "CL IS NOT NULL AND MA2 IS NOT NULL AND LATE IS NOT NULL"), 1u);
    // SH600001 is outside MA2's block; its infinite close is stored as NaN, not NULL.
    EXPECT_EQ(at("600001", 6, "CL IS NOT NULL AND MA2 IS NULL AND LATE IS NULL"), 1u);
    EXPECT_EQ(at("600001", 7, "isNaN(assumeNotNull(CL)) AND CL IS NOT NULL AND isNaN(assumeNotNull(LATE))"), 1u);
    // The new stock from each factor's start: all of its days; appended values keep NaN, so MA2's
    // first day without a mean is NaN rather than NULL.
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day WHERE code = '600002'"), 3u);
    EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day WHERE code = '600002'"), 3u);
    EXPECT_EQ(at("600002", 0, "isNaN(MA2)"), 1u);
    EXPECT_EQ(count("SELECT count(LATE) FROM zel_data.factor_day WHERE code = '600002'"), 0u);
    EXPECT_DOUBLE_EQ(double(at("600000", 7, "CL * 1000")), double(bars0[7].close));

    // Nothing new: nothing written.
    driver.updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 19u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
}

TEST_F(FactorUpdateTest, TheRowsOfManyStocksGoInAFewInsertsEachRowOnce) {
    // 100 stocks without rows in the wide table and 2000 bars each: 200 000 new rows, three
    // times what one insert takes, added by the pool's tasks at once. MA2 covers the even stocks
    // only, so an insert mixes stocks with and without its column.
    constexpr size_t kStocks = 100, kBars = 2000;
    Block even("test", "even");  // unknown to the host: never refreshed
    for (size_t i = 0; i < kStocks; i++) {
        const std::string code = fmt::format("{}", 600000 + i);
        stock(code, dayBars("SH", code, kBars));
        if (i % 2 == 0) {
            even.add("SH" + code);
        }
    }
    exec("ALTER TABLE zel_data.factor_day ADD COLUMN CL Nullable(Float64), ADD COLUMN MA2 Nullable(Float64)");
    // From the day before the first bar: a stock without rows gets every bar.
    const Datetime start = Datetime::fromTimestampUTC(int64_t(day(0) - 86400) * 1000000);
    ClickHouseFactorDriver{1}._updateFactorBlock(persisted("CL", CLOSE(), start));
    ClickHouseFactorDriver{1}._updateFactorBlock(persisted("MA2", MA(2)(CLOSE()), start, even));
    auto inserts = [&] {
        exec("SYSTEM FLUSH LOGS");
        return count(
            "SELECT count() FROM system.query_log WHERE type = 2 AND query LIKE 'INSERT INTO zel_data.factor_day_new_%'");
    };
    // The pool's size as the host sizes it, and a pool of one, which the tasks' inserts and the
    // caller's last one share.
    for (const bool poolOfOne : {false, true}) {
        SCOPED_TRACE(poolOfOne ? "a pool of one" : "the host's pool size");
        exec("TRUNCATE TABLE zel_data.factor_day");
        auto driver = poolOfOne ? std::make_unique<ClickHouseFactorDriver>(1) : std::make_unique<ClickHouseFactorDriver>();
        // No merge in the copy: each insert stays the part it made, and a stock's rows are in one
        // part when they went in one insert (a refused insert then costs whole stocks, which the
        // next update computes again from their last stored dates).
        ClickHouseFactorDriverTestPeer::setAtStep(*driver, [&](const std::string& step, const std::string& copy) {
            if (step == "update") {
                exec("SYSTEM STOP MERGES zel_data." + copy);
            }
        });
        const uint64_t before = inserts();
        standin::LogCapture log;
        driver->updateAllFactorsValues(KQuery::DAY);
        EXPECT_EQ(count("SELECT count() FROM (SELECT code FROM zel_data.factor_day GROUP BY code HAVING "
                        "uniqExact(_part) > 1)"),
                  0u)
            << "a stock's rows were split between inserts";
        exec("SYSTEM START MERGES zel_data.factor_day");
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(log.count(spdlog::level::info, "Update factors values "), kStocks);
        // 32 stocks fill 64 000 of the 65 536 rows an insert takes: three such inserts, and the
        // last 4 stocks after the tasks.
        EXPECT_EQ(inserts() - before, 4u);
        const uint64_t rows = kStocks * kBars;
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), rows);
        EXPECT_EQ(count("SELECT count() FROM (SELECT code, date FROM zel_data.factor_day GROUP BY code, date)"), rows);
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), rows);
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE toUInt32(code) % 2 = 0 AND MA2 IS NOT NULL"),
                  rows / 2);
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day WHERE toUInt32(code) % 2 = 1 AND MA2 IS NULL"),
                  rows / 2);
        // A value lands on its own stock's row.
        EXPECT_EQ(count(fmt::format("SELECT toUInt64(round(assumeNotNull(CL) * 1000)) FROM zel_data.factor_day WHERE "
                                    "code = '600097' AND toUInt64(date) = {}",
                                    day(kBars - 1))),
                  uint64_t(dayBars("SH", "600097", kBars).back().close));
    }
}

TEST_F(FactorUpdateTest, ALostAnswerToAnInsertOfASeedingOrAnUpdateStoresNoRowTwice) {
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    pointKDataDriverAtPort(relay.port());
    ClickHouseFactorDriver driver(1);
    // No heartbeat: the insert's connection is the only one that speaks while the answer is cut.
    ClickHouseFactorDriverTestPeer::setClaimTimes(driver, {.beat = std::chrono::hours(1)});
    const auto bars0 = dayBars("SH", "600000", 8), bars1 = dayBars("SH", "600001", 8);
    Stock s0 = stock("600000", {bars0.begin(), bars0.begin() + 6});
    Stock s1 = stock("600001", {bars1.begin(), bars1.begin() + 6});
    const struct {
        const char* what;
        const char* step;
        std::function<void()> before;
        std::function<void()> run;
        uint64_t rowsBefore, rowsAfter;
    } cases[] = {
        {"a seeding", "seed", [] {}, [&] { driver.fillFactorTableIfEmpty(KQuery::DAY); }, 0, 12},
        {"an update", "update",
         [&] {
             driver.saveFactor(persisted("CL", CLOSE()));
             addBars(s0, {bars0[6], bars0[7]});
             addBars(s1, {bars1[6], bars1[7]});
         },
         [&] { driver.updateAllFactorsValues(KQuery::DAY); }, 12, 16},
    };
    auto eachKeyOnce = [&] {
        return count("SELECT count() FROM zel_data.factor_day") ==
               count("SELECT count() FROM (SELECT code, date FROM zel_data.factor_day GROUP BY code, date)");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClickHouseFactorDriverTestPeer::setAtStep(driver, nullptr);
        c.before();
        // The server takes the insert's rows (its second message) and its answer is lost.
        bool armed = true;
        ClickHouseFactorDriverTestPeer::setAtStep(driver, [&](const std::string& step, const std::string&) {
            if (step == c.step && armed) {
                armed = false;
                relay.cutTheAnswerTo(2);
            }
        });
        {
            standin::LogCapture log;
            c.run();
            ASSERT_TRUE(relay.cut());
            EXPECT_TRUE(eachKeyOnce());
            EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), c.rowsBefore);
            EXPECT_EQ(log.count(spdlog::level::err, "which the server may have stored"), 1u);
            EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name LIKE 'factor_day_%'"),
                      0u);
        }
        // The next run does the work.
        standin::LogCapture log;
        c.run();
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_TRUE(eachKeyOnce());
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), c.rowsAfter);
    }
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 16u);
}

TEST_F(FactorUpdateTest, BlockRefreshSelectionAndColumnCheck) {
    ClickHouseFactorDriver driver(1);
    stock("600000", dayBars("SH", "600000", 3));
    stock("600001", dayBars("SH", "600001", 3));
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    Block changed("test", "changed"), same("test", "same"), unknown("test", "unknown");
    changed.add("SH600000");
    same.add("SH600000");
    unknown.add("SH600000");
    Block hostChanged = changed;
    hostChanged.add("SH600001");
    StockManager::instance().addBlock(hostChanged);
    StockManager::instance().addBlock(same);
    auto plain = [](const std::string& name, const Block& block) {
        return Factor(name, CLOSE(), KQuery::DAY, "", "", false, Datetime(), block, KQuery::NO_RECOVER);
    };
    driver._updateFactorBlock(plain("CHANGED", changed));
    driver._updateFactorBlock(plain("SAME", same));
    driver._updateFactorBlock(plain("UNKNOWN", unknown));
    Factor week = persisted("WEEKLY", CLOSE());
    week.ktype(KQuery::WEEK);
    driver._updateFactorBlock(week);
    driver._updateFactorBlock(persisted("PL", PRICELIST(PriceList{1.0})));

    standin::LogCapture log;
    driver.updateAllFactorsValues(KQuery::DAY);
    // Only the block the host has changed is rewritten.
    EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor"), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Updated block for factor 'CHANGED' (DAY)"), 1u);
    EXPECT_EQ(driver.getFactor("CHANGED", KQuery::DAY).block(), hostChanged);
    EXPECT_EQ(driver.getFactor("UNKNOWN", KQuery::DAY).block(), unknown);
    // Not persisted, another K type, special: none selected.
    EXPECT_EQ(log.count(spdlog::level::info, "Update 0 factors values ..."), 1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update factors values"), 0u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);

    // A persisted factor without its column is left out, named; with no other factor the run
    // reaches no stock.
    driver._updateFactorBlock(persisted("NOCOL", CLOSE()));
    exec("TRUNCATE TABLE zel_data.factor_day");
    log.clear();
    driver.updateAllFactorsValues(KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "updateAllFactorsValues: Column NOCOL not exists in factor_day, the values of factor 'NOCOL' "
                        "(DAY) are left out"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::info, "Update factors values"), 0u);
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 0u);
}

// Calls back on every line the zelmar logger writes.
class CallbackSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CallbackSink(std::function<void(const std::string&)> f) : m_f(std::move(f)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_f(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::function<void(const std::string&)> m_f;
};

TEST_F(FactorUpdateTest, PoolStoppedDuringTheRunLeavesNoTaskRunning) {
    ClickHouseFactorDriver driver;
    constexpr size_t kStocks = 40;
    for (size_t i = 0; i < kStocks; i++) {
        stock(fmt::format("{}", 600000 + i), dayBars("SH", fmt::format("{}", 600000 + i), 3));
    }
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    exec("ALTER TABLE zel_data.factor_day ADD COLUMN CL Nullable(Float64)");
    driver._updateFactorBlock(persisted("CL", CLOSE()));
    for (size_t i = 0; i < kStocks; i++) {  // one new bar each
        addBars(getStock(fmt::format("SH{}", 600000 + i)), {dayBars("SH", fmt::format("{}", 600000 + i), 1, day(3))});
    }

    // The pool is stopped from another thread once the first tasks have started.
    std::promise<void> started;
    std::atomic<bool> once{false};
    auto sink = std::make_shared<CallbackSink>([&](const std::string& line) {
        if (line.rfind("Update factors values 2|", 0) == 0 && !once.exchange(true)) {
            started.set_value();
        }
    });
    auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(getZelmarLogger()->sinks().front());
    ASSERT_TRUE(dist);
    dist->add_sink(sink);
    std::thread stopper([&] {
        started.get_future().wait();
        global_steal_thread_pool->stop();
    });
    driver.updateAllFactorsValues(KQuery::DAY);
    stopper.join();
    dist->remove_sink(sink);

    // Every stock was written at most once, and nothing runs any more after the return.
    const uint64_t rows = count("SELECT count() FROM zel_data.factor_day");
    EXPECT_GE(rows, kStocks * 3);
    EXPECT_LE(rows, kStocks * 4);
    EXPECT_EQ(count("SELECT count() FROM (SELECT code, date FROM zel_data.factor_day GROUP BY code, date)"), rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), rows);
    release_global_steal_thread_pool();
    init_global_steal_thread_pool(kWorkers);
}

TEST_F(FactorUpdateTest, AnUpdateWithNothingNewCopiesAndSwapsNothing) {
    ClickHouseFactorDriver driver;
    const auto bars = dayBars("SH", "600000", 8), bars1 = dayBars("SH", "600001", 6);
    Stock s = stock("600000", {bars.begin(), bars.begin() + 6});
    Stock s1 = stock("600001", bars1);
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    driver.saveFactor(persisted("CL", CLOSE()));
    // SH600001's day 3 leaves the K data and the host: its key is gone, and no bar comes.
    auto dropDay3 = [&] {
        exec(fmt::format("DELETE FROM zel_data.day_k WHERE code = '600001' AND toUInt64(date) = {}", day(3)));
        KRecordList records = s1.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
        records.erase(records.begin() + 3);
        s1.setKRecordList(KQuery::DAY, records);
    };
    // The statements that build, swap or drop a wide table or its copies, from the server's query
    // log (the claim's own tables carry factor_claim_, never factor_day).
    auto rewrites = [&] {
        exec("SYSTEM FLUSH LOGS");
        return count(
            "SELECT count() FROM system.query_log WHERE type = 1 AND position(query, 'factor_day') > 0 AND "
            "match(query, '^\\s*(CREATE|RENAME|DROP|ALTER TABLE \\S+ ATTACH)')");
    };
    const struct {
        const char* what;
        std::function<void()> change;
        bool rewrites;
        uint64_t rows;
    } cases[] = {
        {"two new bars", [&] { addBars(s, {bars[6], bars[7]}); }, true, 14},  // the log shows what an update sends
        {"no new bar", [] {}, false, 14},
        // Nothing to add but a row to delete: the deletion is the update's whole work.
        {"a key gone, no new bar", dropDay3, true, 13},
        {"nothing new after it", [] {}, false, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const uint64_t before = rewrites();
        standin::LogCapture log;
        driver.updateAllFactorsValues(KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(rewrites() > before, c.rewrites);
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), c.rows);
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), c.rows);
    }
    EXPECT_EQ(count(fmt::format("SELECT count() FROM zel_data.factor_day WHERE code = '600001' AND toUInt64(date) = {}",
                                day(3))),
              0u);
}

TEST_F(FactorUpdateTest, RowsDeletedByTheCleanUpStayDeletedWhenTheDeletionIsHeldBack) {
    ClickHouseFactorDriver driver;
    const auto bars = dayBars("SH", "600000", 8);
    Stock s = stock("600000", {bars.begin(), bars.begin() + 6});
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    driver.saveFactor(persisted("CL", CLOSE()));
    // Day 2's bar is gone from the K data: the update deletes its row. Two new bars come.
    exec("TRUNCATE TABLE zel_data.day_k");
    insertBars(conn(), "zel_data.day_k", {bars[0], bars[1], bars[3], bars[4], bars[5]});
    KRecordList records = s.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY));
    records.erase(records.begin() + 2);
    s.setKRecordList(KQuery::DAY, records);
    addBars(s, {bars[6], bars[7]});

    // The server carries a deletion out in the background (a mutation): none runs while merges
    // are stopped. Held back on the wide table itself, and on the copy the update deletes in
    // until the test has seen the deletion under way and the row still there.
    exec("SYSTEM STOP MERGES zel_data.factor_day");
    std::atomic<bool> done{false};
    std::atomic<bool> seenHeldBack{false};
    std::thread release;
    ClickHouseFactorDriverTestPeer::setAtStep(driver, [&](const std::string& step, const std::string& copy) {
        if (step != "delete") {
            return;
        }
        exec("SYSTEM STOP MERGES zel_data." + copy);
        release = std::thread([&, copy] {
            const std::string pending = fmt::format(
                "SELECT count() FROM system.mutations WHERE database = 'zel_data' AND table = '{}' AND is_done = 0",
                copy);
            while (!done && count(pending) == 0) {
                std::this_thread::yield();
            }
            if (!done) {
                seenHeldBack =
                    count(fmt::format("SELECT count() FROM zel_data.{} WHERE toUInt64(date) = {}", copy, day(2))) == 1;
                exec("SYSTEM START MERGES zel_data." + copy);
            }
        });
    });
    standin::LogCapture log;
    driver.updateAllFactorsValues(KQuery::DAY);
    done = true;
    if (release.joinable()) {
        release.join();
    }
    exec("SYSTEM START MERGES zel_data.factor_day");
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_TRUE(seenHeldBack) << "the copy's deletion was never seen under way";
    EXPECT_EQ(count(fmt::format("SELECT count() FROM zel_data.factor_day WHERE toUInt64(date) = {}", day(2))), 0u)
        << "the deleted row came back";
    EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), 7u);
    EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), 7u);
}

TEST_F(FactorUpdateTest, ASeedingOrAnUpdateThatLostItsClaimAddsNoRow) {
    ClickHouseFactorDriver driver;
    const auto bars = dayBars("SH", "600000", 8);
    Stock s = stock("600000", {bars.begin(), bars.begin() + 6});
    auto claimTables = [&] {
        std::vector<std::string> names;
        conn().select(
            "SELECT name FROM system.tables WHERE database = 'zel_data' AND substring(name, 1, 17) = "
            "'factor_claim_day_' ORDER BY length(name), name",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++)
                    names.emplace_back(b[0]->As<clickhouse::ColumnString>()->At(i));
            });
        return names;
    };
    struct Case {
        const char* what;
        std::function<void()> before;  // runs without the take-over
        std::function<void()> run;
        bool dropsCopy;  // the taker drops the stale writer's copy, as a saving one does
        uint64_t rows;   // in the wide table afterwards, as before the run
    } cases[] = {
        {"a seeding", [] {}, [&] { driver.fillFactorTableIfEmpty(KQuery::DAY); }, false, 0},
        {"an update",
         [&] {
             ClickHouseFactorDriverTestPeer::setAtStep(driver, nullptr);
             driver.fillFactorTableIfEmpty(KQuery::DAY);
             driver.saveFactor(persisted("CL", CLOSE()));
             addBars(s, {bars[6], bars[7]});
         },
         [&] { driver.updateAllFactorsValues(KQuery::DAY); }, false, 6},
        // Its inserts fail: logged, and the swap still refused.
        {"an update whose copy the taker dropped", [] {}, [&] { driver.updateAllFactorsValues(KQuery::DAY); }, true,
         6},
    };
    bool dropsCopy = false;
    // At its step the claim is taken over at the server as a writer of another machine does
    // once the holder has been silent: the next generation made with that writer as its owner,
    // the held one dropped.
    auto hook = [&](const std::string& step, const std::string& copy) {
        if (step != "seed" && step != "update")
            return;
        const std::string held = claimTables().back();
        const uint64_t n = std::stoull(held.substr(17));
        exec(
            fmt::format("CREATE TABLE zel_data.factor_claim_day_{} (owner String DEFAULT 'elsewhere/1 42 42 token "
                        "host', beat UInt8) ENGINE = Memory",
                        n + 1));
        exec("DROP TABLE zel_data." + held);
        if (dropsCopy)
            exec("DROP TABLE zel_data." + copy);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        dropsCopy = c.dropsCopy;
        ClickHouseFactorDriverTestPeer::setAtStep(driver, hook);
        standin::LogCapture log;
        c.run();
        EXPECT_EQ(log.count(spdlog::level::err,
                            "The claim of factor_day was taken over by another writer: nothing "
                            "renamed"),
                  1u);
        EXPECT_EQ(log.count(spdlog::level::err, "doesn't exist"), c.dropsCopy ? 1u : 0u);
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), c.rows);
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND substring(name, 1, 11) = "
                        "'factor_day_'"),
                  0u);
        for (const std::string& t : claimTables())
            exec("DROP TABLE zel_data." + t);  // the other machine's claim, which would hold up the next writer
    }
}

}  // namespace
