// The factor store next to the bare clients doing the same database work, in one run:
//   keys   fillFactorTableIfEmpty of 1000 stocks x 2500 days (2.5 million key rows), rows/s
//          next to clickhouse-client inserting the same rows from a prepared Native file into
//          an identical table (target ratio >= 0.8).
//   update updateAllFactorsValues after one new bar for 1000 stocks x 3 persisted factors, next to
//          the same 1000 per-stock inserts by the bare native client with prepared blocks
//          (target ratio <= 1.3); then a run without new bars; the table's active part count.
// Run by hand against a server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT):
//   save   saveFactor of a persisted MA(5)(CLOSE()) over 500 stocks x 1250 days into a wide table
//          that holds 3 factor columns: total and phases (compute, temporary inserts, per-market
//          copy, swap) next to the same statements and prepared rows on the bare native client
//          (target: database phases <= 1.2 times); the compute on all workers against one.
//   tabulon_factor_bench [keys] [update] [save] [clickhouse-client]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ClickHouseCli.h"
#include "bench/TabulonBench.h"
#include "common_clickhouse/ClickHouseConnect.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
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
    conn.execute(clickhouse::Query("CREATE TABLE IF NOT EXISTS " + db +
                                   ".day_k (market String, code String, date DateTime, open UInt32, high UInt32, low "
                                   "UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree ORDER BY "
                                   "(market, code, date)"));
    conn.execute(clickhouse::Query("TRUNCATE TABLE " + db + ".day_k"));
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + db + ".factor_day"));
    conn.execute(clickhouse::Query("TRUNCATE TABLE IF EXISTS " + db + ".factor_meta"));
    fillMarket(kStocks, kDays);
    ClickHouseFactorDriver driver;
    const StockList stocks = StockManager::instance().getStockList();
    std::vector<BarRow> bars;
    for (const Stock& s : stocks) {
        for (const KRecord& r : s.getKRecordList(KQuery(0, Null<int64_t>()))) {
            bars.push_back({"SH", s.code(), uint32_t(r.datetime.timestampUTC() / 1000000), uint32_t(r.open * 1000),
                            uint32_t(r.high * 1000), uint32_t(r.low * 1000), uint32_t(r.close * 1000),
                            uint64_t(r.amount), uint64_t(r.volume)});
        }
    }
    insertBars(conn, db + ".day_k", bars);
    driver.fillFactorTableIfEmpty(KQuery::DAY);
    const Indicator formulas[] = {CLOSE(), MA(5)(CLOSE()), MA(10)(CLOSE())};
    for (size_t f = 0; f < 3; f++) {
        driver.saveFactor(
            Factor(kFactors[f], formulas[f], KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    }

    // One new bar per stock.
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

    auto t = Clock::now();
    driver.updateAllFactorsValues(KQuery::DAY);
    const double tUpdate = since(t);
    t = Clock::now();
    driver.updateAllFactorsValues(KQuery::DAY);
    const double tNothing = since(t);

    // The bare client: the same 1000 one-row inserts of three Nullable(Float64) columns.
    const std::string bareTable = db + ".factor_day_bare";
    conn.execute(clickhouse::Query("DROP TABLE IF EXISTS " + bareTable));
    conn.execute(clickhouse::Query("CREATE TABLE " + bareTable + " AS " + db + ".factor_day"));
    std::vector<clickhouse::Block> blocks;
    for (const BarRow& b : next) {
        clickhouse::Block block;
        auto market = std::make_shared<clickhouse::ColumnString>();
        auto c = std::make_shared<clickhouse::ColumnString>();
        auto date = std::make_shared<clickhouse::ColumnUInt64>();
        market->Append(b.market);
        c->Append(b.code);
        date->Append(b.date);
        block.AppendColumn("market", market);
        block.AppendColumn("code", c);
        block.AppendColumn("date", date);
        for (const char* name : kFactors) {
            auto v = std::make_shared<clickhouse::ColumnFloat64>();
            v->Append(1.0);
            auto n = std::make_shared<clickhouse::ColumnNullable>(v);
            n->Append(false);
            block.AppendColumn(name, n);
        }
        blocks.push_back(block);
    }
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(db));
    t = Clock::now();
    for (const auto& block : blocks) {
        bare.Insert(bareTable, block);
    }
    const double tBare = since(t);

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
    std::printf("    bare native client, %zu prepared one-row inserts  %8.3f s\n", kStocks, tBare);
    std::printf("    driver (clean-up, selects, %zu tasks)            %8.3f s   ratio %.2f (target <= 1.3)\n", kStocks,
                tUpdate, tUpdate / tBare);
    std::printf("    driver, no new bar (inserts nothing)             %8.3f s\n", tNothing);
    std::printf("    active parts of factor_day afterwards: %llu\n", (unsigned long long)parts);
    conn.execute(clickhouse::Query("DROP TABLE " + bareTable));
    StockManager::instance().reset();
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

int benchSave(ClickHouseConnect& conn, const zel::testing::ClickHouseEndpoint& ep, const std::string& db) {
    constexpr size_t kStocks = 500, kDays = 1250;
    if (!global_steal_thread_pool) {
        init_global_steal_thread_pool(0);
    }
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

    // The compute alone, after a warm-up: all workers, then one; medians of 3.
    auto results = global_parallel_for_index(0, stocks.size(), compute);
    std::vector<double> all, one;
    for (int r = 0; r < 3; r++) {
        auto t0 = Clock::now();
        results = global_parallel_for_index(0, stocks.size(), compute);
        all.push_back(since(t0));
        t0 = Clock::now();
        for (size_t i = 0; i < stocks.size(); i++) {
            compute(i);
        }
        one.push_back(since(t0));
    }
    const double tAll = median(all), tOne = median(one);
    auto t = Clock::now();

    auto sink = std::make_shared<StampSink>();
    auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(getZelmarLogger()->sinks().front());
    dist->add_sink(sink);
    t = Clock::now();
    driver.saveFactor(Factor("MA5", formula, KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    const auto end = Clock::now();
    dist->remove_sink(sink);
    if (sink->stamps.size() != 2 || !driver._columnExists("factor_day", "MA5")) {
        std::fprintf(stderr, "the save did not run through\n");
        return 1;
    }
    const double total = std::chrono::duration<double>(end - t).count();
    const double batches = std::chrono::duration<double>(sink->stamps[1].second - sink->stamps[0].second).count();
    const double copyAndSwap = std::chrono::duration<double>(end - sink->stamps[1].second).count();
    const double storeDb = batches - tAll + copyAndSwap;

    // The bare client: the same rows prepared, the same statements.
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(db));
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
            if ((i + 1) % global_steal_thread_pool->worker_num() == 0 && date->Size() > 0) {
                flush();  // the store inserts each batch on its own
            }
        }
        if (date->Size() > 0) {
            flush();
        }
    }
    auto run = [&](const std::string& sql) { bare.Execute(clickhouse::Query(sql)); };
    const std::string tmp = "factor_day_MB_tmp";
    run("DROP TABLE IF EXISTS " + tmp);
    run("DROP TABLE IF EXISTS factor_day_new");
    run("DROP TABLE IF EXISTS factor_day_old");
    run("CREATE TEMPORARY TABLE " + tmp + " (market String, code String, date UInt64, value Nullable(Float64))");
    t = Clock::now();
    for (const auto& chunk : chunks) {
        bare.Insert(tmp, chunk);
    }
    const double bInserts = since(t);
    t = Clock::now();
    run("CREATE TABLE IF NOT EXISTS factor_day_new AS factor_day");
    run("ALTER TABLE factor_day_new ADD COLUMN MB Nullable(Float64)");
    run("INSERT INTO factor_day_new (market, code, date, E1, E2, E3, MA5, MB) SELECT f.market, f.code, f.date, f.E1, "
        "f.E2, f.E3, f.MA5, fv.value AS MB FROM factor_day AS f LEFT JOIN " +
        tmp + " AS fv ON f.market=fv.market AND f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market='SH'");
    run("INSERT INTO factor_day_new (market, code, date, E1, E2, E3, MA5, MB) SELECT f.market, f.code, f.date, f.E1, "
        "f.E2, f.E3, f.MA5, fv.value AS MB FROM factor_day AS f LEFT JOIN " +
        tmp + " AS fv ON f.market=fv.market AND f.code=fv.code AND toUInt64(f.date)=fv.date WHERE f.market='SZ'");
    const double bCopy = since(t);
    t = Clock::now();
    run("DROP TABLE " + tmp);
    run("RENAME TABLE factor_day TO factor_day_old, factor_day_new TO factor_day");
    run("DROP TABLE factor_day_old");
    const double bSwap = since(t);
    const double bare_db = bInserts + bCopy + bSwap;

    std::printf("(save) saveFactor MA(5)(CLOSE()), %zu stocks x %zu days, 3 earlier columns\n", kStocks, kDays);
    std::printf("    store total                         %8.3f s\n", total);
    std::printf("    store batches (compute + inserts)   %8.3f s   of which compute %.3f s (measured alone)\n", batches,
                tAll);
    std::printf("    store copy and swap                 %8.3f s\n", copyAndSwap);
    std::printf("    bare inserts %.3f s, per-market copy %.3f s, swap %.3f s\n", bInserts, bCopy, bSwap);
    std::printf("    database phases: store %.3f s, bare %.3f s, ratio %.2f (target <= 1.2)\n", storeDb, bare_db,
                storeDb / bare_db);
    std::printf("    compute: all %zu workers %.3f s, one worker %.3f s, speed-up %.2f (target >= %.1f)\n",
                global_steal_thread_pool->worker_num(), tAll, tOne, tOne / tAll,
                double(global_steal_thread_pool->worker_num()) / 2);
    StockManager::instance().reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    std::string cli = "clickhouse-client";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "keys" || a == "update" || a == "save") {
            parts.push_back(a);
        } else {
            cli = a;
        }
    }
    if (parts.empty()) {
        parts = {"keys", "update", "save"};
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
        }
        StockManager::instance().setKDataDriverParameter(p);
    }
    return rc;
}
