// The factor store next to the bare clients doing the same database work, in one run:
//   keys   fillFactorTableIfEmpty of 1000 stocks x 2500 days (2.5 million key rows), rows/s
//          next to clickhouse-client inserting the same rows from a prepared Native file into
//          an identical table (target ratio >= 0.8).
//   update updateAllFactorsValues after one new bar for 1000 stocks x 3 persisted factors, next to
//          the bare native client inserting the same rows as prepared blocks, one insert per stock
//          (target ratio <= 1.3) and all in one insert, as the store sends them; then a run without
//          new bars; the table's active part count.
// Run by hand against a server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT):
//   save   saveFactor of a persisted MA(5)(CLOSE()) over 500 stocks x 1250 days into a wide table
//          that holds 3 factor columns: total and phases (compute, temporary inserts, per-market
//          copy, swap) next to the same statements and prepared rows on the bare native client,
//          run on a copy of the same table before and after the save (target: database phases
//          <= 1.2 times); the compute in the store's batches, a task per stock on a pool of one
//          worker per usable core, against each batch as one task of that pool, both warmed,
//          then in turns (target: half the workers, where the batches can reach it: a batch
//          gives each worker one stock and waits for the slowest after the hand-off of its tasks
//          to idle workers; else none, and the figure says so), and the same for all stocks in
//          one call.
//   oneday updateAllFactorsValues after one new bar on a long history (300 stocks x 2500 days,
//          one persisted MA(5)(CLOSE())) next to a fresh saveFactor of the same factor over the
//          same keys; the update recomputes each stock's whole range, so the ratio is printed
//          with no target.
//   used   (named only) a wide table in use, through a libtabulon.so loaded by the host's loader in
//          a process of its own: 1000 stocks x 250 days with 20 persisted factors saved through
//          the plug-in, then five updates of one new bar each and one without a new bar: each
//          update's time and how long before its return its claim was given back (what it did
//          after the swap without holding the claim). With --baseline DIR (a folder holding an
//          earlier build's libtabulon.so, e.g. 207910e's) the baseline and this tree run in the
//          order base, ours, ours, base against the one server, each update next to the
//          baseline's (targets: every update with a new bar at most 1.1 of the baseline's,
//          updates 2-5 no longer than the first, every return within max(2 s, 10 %) of the
//          give-back).
//   tabulon_factor_bench [keys] [update] [save] [oneday] [used [--baseline DIR]] [clickhouse-client]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/ClickHouseCli.h"
#include "bench/TabulonBench.h"
#include "common_clickhouse/ClickHouseConnect.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "testing/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/thread/GlobalStealThreadPool.h"
#include "zelmar/Null.h"
#include "zelmar/Log.h"
#include "common_clickhouse/ClickHouseConstants.h"
#include "utilities/thread/algorithm.h"
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <cmath>
#include <mutex>
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace zel::tabulon_test;
using bench::code;
using bench::median;
using bench::since;
using Clock = bench::Clock;

namespace {

// n stocks of SH with the given number of day bars each, from 2000-01-01.
void fillMarket(size_t stocks, size_t days) {
    standin::addStandardMarkets();
    for (size_t s = 0; s < stocks; s++) {
        Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", code(s), code(s)));
        KRecordList records;
        records.reserve(days);
        for (size_t d = 0; d < days; d++) {
            const double p = 10.0 + double((s + d) % 100) / 10.0;
            records.emplace_back(Datetime::fromTimestampUTC((946684800 + int64_t(d) * 86400) * 1000000), p, p + 1,
                                 p - 1, p, 1000.0 * p, 100.0);
        }
        stock.setKRecordList(KQuery::DAY, std::move(records));
    }
}

// The K-data table the update's clean-up checks the wide table against, empty, and no factors.
void resetDayTables(ClickHouseConnect& conn, const std::string& db) {
    conn.execute(clickhouse::Query("CREATE TABLE IF NOT EXISTS " + db +
                                   ".day_k (market String, code String, date DateTime, open UInt32, high UInt32, low "
                                   "UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree ORDER BY "
                                   "(market, code, date)"));
    conn.execute(clickhouse::Query("TRUNCATE TABLE " + db + ".day_k"));
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + db + ".factor_day"));
    conn.execute(clickhouse::Query("TRUNCATE TABLE IF EXISTS " + db + ".factor_meta"));
}

// The stocks' day bars into that table, so that it and the wide table hold the same bars.
void insertMarketBars(ClickHouseConnect& conn, const std::string& db, const StockList& stocks) {
    std::vector<BarRow> bars;
    for (const Stock& s : stocks) {
        for (const KRecord& r : s.getKRecordList(KQuery(0, Null<int64_t>()))) {
            bars.push_back({"SH", s.code(), uint32_t(r.datetime.timestampUTC() / 1000000), uint32_t(r.open * 1000),
                            uint32_t(r.high * 1000), uint32_t(r.low * 1000), uint32_t(r.close * 1000),
                            uint64_t(r.amount), uint64_t(r.volume)});
        }
    }
    insertBars(conn, db + ".day_k", bars);
}

// One new bar for every stock, in the host's records and in the K-data table; returns the bars.
std::vector<BarRow> addOneBar(ClickHouseConnect& conn, const std::string& db, const StockList& stocks) {
    std::vector<BarRow> next;
    for (const Stock& s : stocks) {
        KRecordList records = s.getKRecordList(KQuery(0, Null<int64_t>()));
        KRecord r = records.back();
        r.datetime = Datetime::fromTimestampUTC(r.datetime.timestampUTC() + int64_t(86400) * 1000000);
        records.push_back(r);
        Stock(s).setKRecordList(KQuery::DAY, records);
        next.push_back({"SH", s.code(), uint32_t(r.datetime.timestampUTC() / 1000000), 1, 1, 1, 1, 1, 1});
    }
    insertBars(conn, db + ".day_k", next);
    return next;
}

int benchKeys(ClickHouseConnect& conn, const bench::Endpoint& ep, const std::string& db) {
    constexpr size_t kStocks = 1000, kDays = 2500;
    constexpr int kRounds = 3;
    fillMarket(kStocks, kDays);
    ClickHouseFactorDriver driver;
    const std::string table = db + ".factor_day", cliTable = db + ".factor_day_cli";
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + cliTable));
    conn.execute(clickhouse::Query("CREATE TABLE " + cliTable + " AS " + table));

    std::vector<double> tDriver, tCli;
    std::string native;
    for (int r = 0; r < kRounds; r++) {
        conn.execute(clickhouse::Query("TRUNCATE TABLE " + table));
        auto t = Clock::now();
        driver.fillFactorTableIfEmpty(KQuery::DAY);
        tDriver.push_back(since(t));
        if (native.empty()) {
            // The same rows as the driver sent them, prepared once outside the timing.
            native = bench::cliSelect(ep, "SELECT market, code, date FROM " + table);
        }
        conn.execute(clickhouse::Query("TRUNCATE TABLE " + cliTable));
        t = Clock::now();
        bench::cliInsert(ep, cliTable, native);
        tCli.push_back(since(t));
    }
    uint64_t rows = 0, cliRows = 0;
    for (auto [name, n] : {std::pair<const std::string*, uint64_t*>{&table, &rows}, {&cliTable, &cliRows}}) {
        conn.select("SELECT count() FROM " + *name, [&, n = n](const clickhouse::Block& b) {
            if (b.GetRowCount())
                *n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
        });
    }
    if (rows != kStocks * kDays || cliRows != rows) {
        std::fprintf(stderr, "unexpected row counts %llu %llu\n", (unsigned long long)rows,
                     (unsigned long long)cliRows);
        return 1;
    }
    const double n = double(rows);
    std::printf("(keys) fillFactorTableIfEmpty, %zu stocks x %zu days = %.0f key rows, median of %d\n", kStocks, kDays,
                n, kRounds);
    std::printf("    clickhouse-client --format Native (prepared file)  %10.0f rows/s\n", n / median(tCli));
    std::printf("    driver                                             %10.0f rows/s   ratio %.2f (target >= 0.8)\n",
                n / median(tDriver), median(tCli) / median(tDriver));
    conn.execute(clickhouse::Query("DROP TABLE " + cliTable));
    StockManager::instance().reset();
    return 0;
}

int benchUpdate(ClickHouseConnect& conn, const zel::testing::ClickHouseEndpoint& ep, const std::string& db) {
    constexpr size_t kStocks = 1000, kDays = 250;
    constexpr const char* kFactors[] = {"F_CL", "F_MA5", "F_MA10"};
    if (!global_steal_thread_pool) {
        init_global_steal_thread_pool(0);
    }
    // The run's clean-up keeps the wide table to the K-data table: both hold the same bars.
    resetDayTables(conn, db);
    fillMarket(kStocks, kDays);
    ClickHouseFactorDriver driver;
    const StockList stocks = StockManager::instance().getStockList();
    insertMarketBars(conn, db, stocks);
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    const Indicator formulas[] = {CLOSE(), MA(5)(CLOSE()), MA(10)(CLOSE())};
    for (size_t f = 0; f < 3; f++) {
        driver.saveFactor(
            Factor(kFactors[f], formulas[f], KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    }

    const std::vector<BarRow> next = addOneBar(conn, db, stocks);

    auto t = Clock::now();
    driver.updateAllFactorsValues(KQuery::DAY);
    const double tUpdate = since(t);
    t = Clock::now();
    driver.updateAllFactorsValues(KQuery::DAY);
    const double tNothing = since(t);

    // The bare client: the new rows of three Nullable(Float64) columns as prepared blocks, one
    // insert per stock, and all in one insert as the store sends them.
    const std::string bareTable = db + ".factor_day_bare";
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + bareTable));
    conn.execute(clickhouse::Query("CREATE TABLE " + bareTable + " AS " + db + ".factor_day"));
    auto blockOf = [&](size_t first, size_t count) {
        clickhouse::Block block;
        auto market = std::make_shared<clickhouse::ColumnString>();
        auto c = std::make_shared<clickhouse::ColumnString>();
        auto date = std::make_shared<clickhouse::ColumnUInt64>();
        for (size_t i = first; i < first + count; i++) {
            market->Append(next[i].market);
            c->Append(next[i].code);
            date->Append(next[i].date);
        }
        block.AppendColumn("market", market);
        block.AppendColumn("code", c);
        block.AppendColumn("date", date);
        for (const char* name : kFactors) {
            auto v = std::make_shared<clickhouse::ColumnFloat64>();
            auto n = std::make_shared<clickhouse::ColumnNullable>(v);
            for (size_t i = 0; i < count; i++) {
                v->Append(1.0);
                n->Append(false);
            }
            block.AppendColumn(name, n);
        }
        return block;
    };
    std::vector<clickhouse::Block> blocks;
    for (size_t i = 0; i < next.size(); i++) {
        blocks.push_back(blockOf(i, 1));
    }
    const clickhouse::Block all = blockOf(0, next.size());
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(db));
    t = Clock::now();
    for (const auto& block : blocks) {
        bare.Insert(bareTable, block);
    }
    const double tBare = since(t);
    conn.execute(clickhouse::Query("TRUNCATE TABLE " + bareTable));
    t = Clock::now();
    bare.Insert(bareTable, all);
    const double tBareOne = since(t);

    uint64_t rows = 0, parts = 0;
    conn.select("SELECT count() FROM " + db + ".factor_day WHERE F_CL IS NOT NULL", [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            rows = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    conn.select("SELECT count() FROM system.parts WHERE database = '" + db + "' AND table = 'factor_day' AND active",
                [&](const clickhouse::Block& b) {
                    if (b.GetRowCount())
                        parts = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
                });
    if (rows != kStocks * (kDays + 1)) {
        std::fprintf(stderr, "unexpected row count %llu\n", (unsigned long long)rows);
        return 1;
    }
    std::printf("(update) updateAllFactorsValues, one new bar for %zu stocks x 3 persisted factors\n", kStocks);
    std::printf("    %-52s %8.3f s\n", fmt::format("bare native client, {} prepared one-row inserts", kStocks).c_str(),
                tBare);
    std::printf("    %-52s %8.3f s\n", "bare native client, the same rows in one insert", tBareOne);
    std::printf("    %-52s %8.3f s   ratio %.2f to the one-row inserts (target <= 1.3)\n",
                fmt::format("driver (clean-up, selects, {} tasks, its inserts)", kStocks).c_str(), tUpdate,
                tUpdate / tBare);
    std::printf("    %-52s %8.3f s\n", "driver, no new bar (inserts nothing)", tNothing);
    std::printf("    active parts of factor_day afterwards: %llu\n", (unsigned long long)parts);
    conn.execute(clickhouse::Query("DROP TABLE " + bareTable));
    StockManager::instance().reset();
    return 0;
}

int benchUpdateOneDay(ClickHouseConnect& conn, const std::string& db) {
    constexpr size_t kStocks = 300, kDays = 2500;
    if (!global_steal_thread_pool) {
        init_global_steal_thread_pool(0);
    }
    resetDayTables(conn, db);
    fillMarket(kStocks, kDays);
    ClickHouseFactorDriver driver;
    const StockList stocks = StockManager::instance().getStockList();
    insertMarketBars(conn, db, stocks);
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    const Factor factor("F_MA5", MA(5)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER);
    auto t = Clock::now();
    driver.saveFactor(factor);
    const double tSave = since(t);

    addOneBar(conn, db, stocks);
    t = Clock::now();
    driver.updateAllFactorsValues(KQuery::DAY);
    const double tUpdate = since(t);

    uint64_t rows = 0;
    conn.select("SELECT count() FROM " + db + ".factor_day WHERE F_MA5 IS NOT NULL", [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            rows = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    if (rows != kStocks * (kDays + 1 - 4)) {
        std::fprintf(stderr, "unexpected row count %llu\n", (unsigned long long)rows);
        return 1;
    }
    std::printf("(oneday) one new bar on %zu stocks x %zu days, persisted MA(5)(CLOSE())\n", kStocks, kDays);
    std::printf("    fresh saveFactor                         %8.3f s\n", tSave);
    std::printf("    updateAllFactorsValues of the new day    %8.3f s   ratio %.2f (no target)\n", tUpdate,
                tUpdate / tSave);
    StockManager::instance().reset();
    return 0;
}

constexpr size_t kUsedUpdates = 5;  // with a new bar each, then one without

/// One run of the used table in a process of its own, through the libtabulon.so of pluginDir
/// loaded by the host's loader: the table built through the plug-in's saves, then the updates;
/// prints each update's time and how long before its return its claim was given back, as
/// "time before" pairs on one line.
int usedChild(const std::string& pluginDir) {
    constexpr size_t kStocks = 1000, kDays = 250, kFactors = 20;
    const std::string db = "zel_data";
    init_global_steal_thread_pool(0);
    ClickHouseConnect conn(serverParam("default"));
    StockManager::instance().setKDataDriverParameter(driverParam(db));
    resetDayTables(conn, db);
    fillMarket(kStocks, kDays);
    const StockList stocks = StockManager::instance().getStockList();
    insertMarketBars(conn, db, stocks);
    PluginLoader loader(pluginDir);
    if (!loader.load("tabulon")) {
        std::fprintf(stderr, "no libtabulon.so in %s\n", pluginDir.c_str());
        return 1;
    }
    auto* plugin = loader.instance<DataDriverPluginInterface>();
    std::shared_ptr<BaseInfoDriver> base = plugin->getBaseInfoDriver();  // installs the factor driver
    for (size_t f = 0; f < kFactors; f++) {
        plugin->saveFactor(Factor(fmt::format("U{}", f), MA(int(f) + 1)(CLOSE()), KQuery::DAY, "", "", true,
                                  Datetime(), Block(), KQuery::NO_RECOVER),
                           false);
    }
    // Whether factor_day's claim is held: its newest generation names an owner. Watched from a
    // connection of its own while the update runs.
    ClickHouseConnect watch(serverParam(db));
    auto held = [&] {
        uint64_t newest = 0;
        bool owned = false;
        watch.select(
            "SELECT table, default_expression FROM system.columns WHERE database = currentDatabase() AND name = "
            "'owner' AND startsWith(table, 'factor_claim_day_')",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    const uint64_t n = std::stoull(std::string(b[0]->As<clickhouse::ColumnString>()->At(i)).substr(17));
                    if (n >= newest) {
                        newest = n;
                        owned = b[1]->As<clickhouse::ColumnString>()->At(i) != "''";
                    }
                }
            });
        return owned;
    };
    for (size_t u = 0; u <= kUsedUpdates; u++) {
        if (u < kUsedUpdates) {
            addOneBar(conn, db, stocks);
        }
        std::atomic<bool> running{true};
        Clock::time_point givenBack{};
        bool seenHeld = false;
        std::thread watcher([&] {
            while (running) {
                const bool now = held();
                if (now) {
                    seenHeld = true;
                } else if (seenHeld && givenBack == Clock::time_point{}) {
                    givenBack = Clock::now();
                }
            }
        });
        const auto t = Clock::now();
        plugin->updateAllFactorsValues(KQuery::DAY);
        const auto end = Clock::now();
        running = false;
        watcher.join();
        if (!seenHeld) {
            std::fprintf(stderr, "update %zu: the claim was never seen held\n", u + 1);
        }
        // The watcher may see the give-back only after the return: nothing came after it then.
        const double before =
            givenBack == Clock::time_point{} ? 0.0
                                             : std::max(0.0, std::chrono::duration<double>(end - givenBack).count());
        std::printf("%.3f %.3f ", std::chrono::duration<double>(end - t).count(), before);
    }
    std::printf("\n");
    uint64_t rows = 0;
    conn.select("SELECT count() FROM " + db + ".factor_day WHERE U0 IS NOT NULL", [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            rows = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    base.reset();
    loader.unload();
    release_global_steal_thread_pool();
    if (rows != kStocks * (kDays + kUsedUpdates)) {
        std::fprintf(stderr, "unexpected row count %llu\n", (unsigned long long)rows);
        return 1;
    }
    return 0;
}

struct UsedRun {
    double update[kUsedUpdates + 1];
    double afterGiveBack[kUsedUpdates + 1];
    double load;  // the load average as the run ended
};

/// Runs usedChild in a new process of this program.
UsedRun runUsed(const std::string& pluginDir) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = fmt::format("'{}' --used-child '{}'", self, pluginDir);
    FILE* out = popen(cmd.c_str(), "r");
    UsedRun run{};
    bool read = out != nullptr;
    for (size_t u = 0; read && u <= kUsedUpdates; u++) {
        read = std::fscanf(out, "%lf %lf", &run.update[u], &run.afterGiveBack[u]) == 2;
    }
    if (!out || pclose(out) != 0 || !read) {
        std::fprintf(stderr, "the run failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    run.load = bench::loadAverage();
    return run;
}

int benchUsed(const std::string& baseline) {
    const std::string current = zel::testing::pluginDir();
    std::printf(
        "(used) updateAllFactorsValues of a used table: 1000 stocks x 250 days, 20 persisted factors saved through "
        "the plug-in, %zu updates of one new bar each and one without; each run in a process of its own\n",
        kUsedUpdates);
    auto name = [](size_t u) { return u < kUsedUpdates ? fmt::format("update {}", u + 1) : std::string("no new bar"); };
    if (baseline.empty()) {
        const UsedRun run = runUsed(current);
        for (size_t u = 0; u <= kUsedUpdates; u++) {
            std::printf("    %-10s  %8.3f s; claim given back %.3f s before the return\n", name(u).c_str(),
                        run.update[u], run.afterGiveBack[u]);
        }
        std::printf("    load average %.2f\n", run.load);
        return 0;
    }
    // In the order base, ours, ours, base: neither side always meets the server's or the disk's
    // state of one end of the run.
    UsedRun base[2], ours[2];
    base[0] = runUsed(baseline);
    ours[0] = runUsed(current);
    ours[1] = runUsed(current);
    base[1] = runUsed(baseline);
    std::printf("    baseline %s, in the order base, ours, ours, base; load average after each run %.2f, %.2f, %.2f, %.2f\n",
                baseline.c_str(), base[0].load, ours[0].load, ours[1].load, base[1].load);
    std::printf("    %-10s  %17s  %17s  %5s  %10s  %s\n", "", "baseline (s)", "this tree (s)", "ratio", "to the 1st",
                "after the give-back (s): baseline, this tree");
    bool ratios = true, noSlower = true, returns = true;
    double first = 0;
    for (size_t u = 0; u <= kUsedUpdates; u++) {
        const double b = (base[0].update[u] + base[1].update[u]) / 2, o = (ours[0].update[u] + ours[1].update[u]) / 2;
        bool within = true;
        for (const UsedRun& r : ours) {
            within = within && r.afterGiveBack[u] <= std::max(2.0, 0.1 * r.update[u]);
        }
        if (u == 0) {
            first = o;
        }
        returns = returns && within;
        if (u < kUsedUpdates) {
            ratios = ratios && o / b <= 1.1;
            noSlower = noSlower && o <= first;
        }
        std::printf("    %-10s  %7.3f / %7.3f  %7.3f / %7.3f  %5.2f  %10.2f  %.3f / %.3f, %.3f / %.3f%s\n",
                    name(u).c_str(), base[0].update[u], base[1].update[u], ours[0].update[u], ours[1].update[u], o / b,
                    o / first, base[0].afterGiveBack[u], base[1].afterGiveBack[u], ours[0].afterGiveBack[u],
                    ours[1].afterGiveBack[u], within ? "" : "  (over)");
    }
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    std::printf("    targets: updates with a new bar at most 1.1 of the baseline's: %s; updates 2-%zu no longer than the "
                "first: %s; every return within max(2 s, 10 %%) of the give-back: %s\n",
                verdict(ratios), kUsedUpdates, verdict(noSlower), verdict(returns));
    return 0;
}

// Remembers when lines starting with given texts were logged.
class StampSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<std::string, Clock::time_point>> stamps;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string line(msg.payload.data(), msg.payload.size());
        for (const char* prefix : {"Processing batch 1/", "Waiting for completion..."}) {
            if (line.rfind(prefix, 0) == 0) {
                stamps.emplace_back(prefix, Clock::now());
            }
        }
    }
    void flush_() override {}
};

// The values of one stock as bits, so that two computations compare NaN for NaN.
std::vector<uint64_t> valueBits(const Indicator& result) {
    std::vector<uint64_t> bits(result.size());
    for (size_t j = 0; j < result.size(); j++) {
        const double v = result.get(j, 0);
        std::memcpy(&bits[j], &v, sizeof v);
    }
    return bits;
}

int benchSave(ClickHouseConnect& conn, const zel::testing::ClickHouseEndpoint& ep, const std::string& db) {
    constexpr size_t kStocks = 500, kDays = 1250;
    constexpr int kComputeWarmUps = 3, kComputeRounds = 31;
    // One worker per usable core: a pinned run must not put more workers than cores on the clock
    // (the update parts before this one take a pool of the machine's cores).
    const size_t cores = std::max<size_t>(bench::usableCores(), 1);
    if (global_steal_thread_pool && global_steal_thread_pool->worker_num() != cores) {
        release_global_steal_thread_pool();
    }
    init_global_steal_thread_pool(cores);
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + db + ".factor_day"));
    fillMarket(kStocks, kDays);
    ClickHouseFactorDriver driver;
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    const char* earlier[] = {"E1", "E2", "E3"};
    for (const char* name : earlier) {
        driver.saveFactor(Factor(name, CLOSE(), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    }
    const StockList stocks = StockManager::instance().getStockList();
    const Indicator formula = MA(5)(CLOSE());
    const KQuery query(ClickHouseConstants::CLICKHOUSE_MIN_DATE, Datetime(), KQuery::DAY, KQuery::NO_RECOVER);
    auto compute = [&](size_t i) { return formula(stocks[i].getKData(query)); };
    const size_t width = global_steal_thread_pool->worker_num();

    // One range: the given stocks' compute as a single task of the pool, run by one of its
    // workers while the caller waits, so that both sides of a speed-up run on the same workers.
    auto oneTask = [&](size_t first, size_t count) {
        return global_steal_thread_pool
            ->submit([&, first, count] {
                std::vector<Indicator> part;
                part.reserve(count);
                for (size_t k = 0; k < count; k++) {
                    part.push_back(compute(first + k));
                }
                return part;
            })
            .get();
    };
    // The compute as the store runs it: batches of one stock per worker, each batch's results
    // held until the batch is done; one task per stock, and each batch as one task.
    std::vector<std::vector<uint64_t>> poolBits(stocks.size()), oneBits(stocks.size());
    auto batches = [&](bool pool, std::vector<std::vector<uint64_t>>* bits) {
        size_t computed = 0;
        for (size_t first = 0; first < stocks.size(); first += width) {
            const size_t m = std::min(stocks.size(), first + width) - first;
            const std::vector<Indicator> results =
                pool ? global_parallel_for_index(0, m, [&](size_t k) { return compute(first + k); })
                     : oneTask(first, m);
            if (bits) {
                for (size_t k = 0; k < m; k++) {
                    (*bits)[first + k] = valueBits(results[k]);
                }
            }
            computed += results.size();
        }
        return computed;
    };
    // All stocks in one call, every result held: one task per worker, and one task.
    auto whole = [&](bool pool) {
        return pool ? global_parallel_for_index(0, stocks.size(), compute) : oneTask(0, stocks.size());
    };
    batches(true, &poolBits);
    batches(false, &oneBits);
    if (poolBits != oneBits) {
        std::fprintf(stderr, "a task per stock computed other values than one task per batch\n");
        return 1;
    }
    const auto [batchesAll, batchesOne] = bench::inTurns(
        kComputeWarmUps, kComputeRounds, [&] { return batches(true, nullptr); },
        [&] { return batches(false, nullptr); });
    const auto [wholeAll, wholeOne] = bench::inTurns(
        kComputeWarmUps, kComputeRounds, [&] { return whole(true); }, [&] { return whole(false); });
    // The rows the bare client inserts below.
    const std::vector<Indicator> results = whole(true);
    const double tAll = batchesAll.wall, tOne = batchesOne.wall;
    // What one batch costs the pool beyond its work: W tasks that do nothing, handed to workers
    // that have gone idle, as they have between the store's batches while it inserts.
    std::vector<double> handOff;
    for (int r = 0; r < 100; r++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t0 = Clock::now();
        global_parallel_for_index(0, width, [](size_t k) { return k; });
        handOff.push_back(since(t0));
    }

    // The bare client works on its own copy of the wide table as the save finds it.
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(db));
    auto run = [&](const std::string& sql) { bare.Execute(clickhouse::Query(sql)); };
    const std::string bareTable = "factor_day_bare";
    for (const std::string& t : {bareTable, bareTable + "_new", bareTable + "_old"}) {
        run("DROP TABLE IF EXISTS " + t);
    }
    run("CREATE TABLE " + bareTable + " AS factor_day");
    run("INSERT INTO " + bareTable + " SELECT * FROM factor_day");

    // The bare client: the same rows prepared in the same chunks, the same statements.
    std::vector<clickhouse::Block> chunks;
    {
        auto market = std::make_shared<clickhouse::ColumnString>();
        auto c = std::make_shared<clickhouse::ColumnString>();
        auto date = std::make_shared<clickhouse::ColumnUInt64>();
        auto values = std::make_shared<clickhouse::ColumnFloat64>();
        auto value = std::make_shared<clickhouse::ColumnNullable>(values);
        auto flush = [&] {
            clickhouse::Block b;
            b.AppendColumn("market", market);
            b.AppendColumn("code", c);
            b.AppendColumn("date", date);
            b.AppendColumn("value", value);
            chunks.push_back(b);
            market = std::make_shared<clickhouse::ColumnString>();
            c = std::make_shared<clickhouse::ColumnString>();
            date = std::make_shared<clickhouse::ColumnUInt64>();
            values = std::make_shared<clickhouse::ColumnFloat64>();
            value = std::make_shared<clickhouse::ColumnNullable>(values);
        };
        for (size_t i = 0; i < results.size(); i++) {
            const DatetimeList dates = results[i].getDatetimeList();
            for (size_t j = 0; j < dates.size(); j++) {
                const double v = results[i][j];
                market->Append(stocks[i].market());
                c->Append(stocks[i].code());
                date->Append(uint64_t(dates[j].timestampUTC() / 1000000));
                values->Append(std::isfinite(v) ? v : 0.0);
                value->Append(!std::isfinite(v));
                if (date->Size() == 65536) {
                    flush();
                }
            }
            if ((i + 1) % width == 0 && date->Size() > 0) {
                flush();  // the store inserts each batch on its own
            }
        }
        if (date->Size() > 0) {
            flush();
        }
    }
    struct BareTimes {
        double inserts, copy, swap;
        double total() const { return inserts + copy + swap; }
    };
    const std::string tmp = bareTable + "_MA5_tmp", copy = bareTable + "_new";
    const std::string columns = "market, code, date, E1, E2, E3, MA5";
    const std::string source = "f.market, f.code, f.date, f.E1, f.E2, f.E3, fv.value AS MA5";
    auto bareSave = [&] {
        BareTimes times{};
        run("CREATE TEMPORARY TABLE " + tmp + " (market String, code String, date UInt64, value Nullable(Float64))");
        auto t0 = Clock::now();
        for (const auto& chunk : chunks) {
            bare.Insert(tmp, chunk);
        }
        times.inserts = since(t0);
        t0 = Clock::now();
        run("CREATE TABLE IF NOT EXISTS " + copy + " AS " + bareTable);
        run("ALTER TABLE " + copy + " ADD COLUMN MA5 Nullable(Float64)");
        for (const char* market : {"SH", "SZ"}) {
            run("INSERT INTO " + copy + " (" + columns + ") SELECT " + source + " FROM " + bareTable +
                " AS f LEFT JOIN " + tmp +
                " AS fv ON f.market=fv.market AND f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market='" +
                market + "'");
        }
        times.copy = since(t0);
        t0 = Clock::now();
        run("DROP TABLE " + tmp);
        run("RENAME TABLE " + bareTable + " TO " + bareTable + "_old, " + copy + " TO " + bareTable);
        run("DROP TABLE " + bareTable + "_old");
        times.swap = since(t0);
        return times;
    };
    // Once before the store's save and once after it, each from the same three columns: the
    // server's state drifts during the run, and neither side always runs on the warmer one.
    const BareTimes before = bareSave();
    auto sink = std::make_shared<StampSink>();
    auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(getZelmarLogger()->sinks().front());
    dist->add_sink(sink);
    auto t = Clock::now();
    driver.saveFactor(Factor("MA5", formula, KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    const auto end = Clock::now();
    dist->remove_sink(sink);
    if (sink->stamps.size() != 2 || !driver._columnExists("factor_day", "MA5")) {
        std::fprintf(stderr, "the save did not run through\n");
        return 1;
    }
    const double total = std::chrono::duration<double>(end - t).count();
    const double storeBatches = std::chrono::duration<double>(sink->stamps[1].second - sink->stamps[0].second).count();
    const double copyAndSwap = std::chrono::duration<double>(end - sink->stamps[1].second).count();
    const double storeDb = storeBatches - tAll + copyAndSwap;

    run("ALTER TABLE " + bareTable + " DROP COLUMN MA5");
    const BareTimes after = bareSave();
    run("DROP TABLE " + bareTable);
    const double bareDb = (before.total() + after.total()) / 2;

    std::printf(
        "(save) saveFactor MA(5)(CLOSE()), %zu stocks x %zu days, 3 earlier columns; %zu usable cores, load "
        "average %.2f\n",
        kStocks, kDays, bench::usableCores(), bench::loadAverage());
    std::printf("    store total                         %8.3f s\n", total);
    std::printf("    store batches (compute + inserts)   %8.3f s\n", storeBatches);
    std::printf("    store copy and swap                 %8.3f s\n", copyAndSwap);
    for (const BareTimes* b : {&before, &after}) {
        std::printf("    bare %s: inserts %.3f s, per-market copy %.3f s, swap %.3f s\n",
                    b == &before ? "before" : "after ", b->inserts, b->copy, b->swap);
    }
    std::printf("    database phases: store %.3f s, bare %.3f s (mean), ratio %.2f (target <= 1.2)\n", storeDb, bareDb,
                storeDb / bareDb);
    const size_t batchCount = (stocks.size() + width - 1) / width;
    // A batch gives each worker one stock and waits for the slowest: a batch of tasks lasts about
    // one stock's compute (of the one task over all stocks) after the hand-off, against a batch
    // as one task. Half the workers is a target only where that leaves it within reach.
    const double batchCompute = tOne / double(batchCount), stockCompute = wholeOne.wall / double(stocks.size());
    const double handOffTime = median(handOff), reach = batchCompute / (stockCompute + handOffTime);
    std::printf(
        "    compute in the store's %zu batches, median of %d in turns after %d warm-ups: a task per stock on %zu "
        "workers %.4f s (CPU %.4f s), each batch as one task %.4f s (CPU %.4f s), speed-up %.2f\n",
        batchCount, kComputeRounds, kComputeWarmUps, width, tAll, batchesAll.cpu, tOne, batchesOne.cpu, tOne / tAll);
    std::printf(
        "    (a batch gives each worker one stock, %.0f us of compute, and waits for the slowest after the "
        "hand-off of its %zu tasks to idle workers, %.0f us: within reach about %.2f; ",
        stockCompute * 1e6, width, handOffTime * 1e6, reach);
    if (reach >= double(width) / 2) {
        std::printf("target >= %.1f, half the workers)\n", double(width) / 2);
    } else {
        std::printf("no target, half the workers is out of reach; the save keeps its batches)\n");
    }
    std::printf(
        "    compute of all stocks in one call:  a task per worker %.4f s (CPU %.4f s), one task %.4f s (CPU %.4f s), "
        "speed-up %.2f\n",
        wholeAll.wall, wholeAll.cpu, wholeOne.wall, wholeOne.cpu, wholeOne.wall / wholeAll.wall);
    StockManager::instance().reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--used-child") {
        return usedChild(argv[2]);
    }
    std::vector<std::string> parts;
    std::string cli = "clickhouse-client";
    std::string baseline;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "keys" || a == "update" || a == "save" || a == "oneday" || a == "used") {
            parts.push_back(a);
        } else if (a == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else {
            cli = a;
        }
    }
    if (parts.empty()) {
        parts = {"keys", "update", "save", "oneday"};
    }
    auto ep = zel::testing::clickHouseEndpoint();
    const bench::Endpoint cliEp{ep.host, static_cast<uint16_t>(ep.port), cli};
    // The factor store names zel_data in some statements: the benchmark works there.
    const std::string db = "zel_data";
    ClickHouseConnect conn(serverParam("default"));
    conn.execute(clickhouse::Query("CREATE DATABASE IF NOT EXISTS " + db));
    Parameter p = driverParam(db);
    StockManager::instance().setKDataDriverParameter(p);
    int rc = 0;
    for (const auto& part : parts) {
        if (part == "keys") {
            rc |= benchKeys(conn, cliEp, db);
        } else if (part == "update") {
            rc |= benchUpdate(conn, ep, db);
        } else if (part == "save") {
            rc |= benchSave(conn, ep, db);
        } else if (part == "oneday") {
            rc |= benchUpdateOneDay(conn, db);
        } else if (part == "used") {
            rc |= benchUsed(baseline);
        }
        StockManager::instance().setKDataDriverParameter(p);
    }
    return rc;
}
