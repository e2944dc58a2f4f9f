// (1) getKRecordList of one stock with 5000 day bars from a table of 1000 stocks: median time
//     next to the same SELECT through the bare native client (target ratio <= 1.1).
// (2) getAllKRecordList of 1000 stocks x 1250 day bars: rows/s next to clickhouse-client
//     --format Native reading the same rows (target ratio >= 0.8).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "clickhouse_native/client.h"
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "testing/TestEnv.h"

using namespace zel;
using namespace zel::tabulon_test;
using namespace zel::bench;

namespace {

constexpr size_t kStocks = 1000;
constexpr size_t kBars = 1250;
constexpr size_t kLongBars = 5000;
constexpr int kRounds = 15;
const char* kDb = "zel_data_bench";

}  // namespace

int main(int argc, char** argv) {
    const std::string cli = argc > 1 ? argv[1] : "clickhouse-client";
    auto ep = zel::testing::clickHouseEndpoint();
    ClickHouseConnect conn(serverParam("default"));
    createKDataSchema(conn, kDb);
    const std::string day = std::string(kDb) + ".day_k", week = std::string(kDb) + ".week_k";
    for (size_t s = 0; s < kStocks; s++) {
        insertBars(conn, day, dayBars("SH", code(s), kBars, 946684800));
        // week_k: the same 1000 stocks, one of them with 5000 bars.
        insertBars(conn, week, dayBars("SH", code(s), s == 500 ? kLongBars : kBars, 946684800));
    }
    conn.execute(clickhouse::Query(fmt::format("OPTIMIZE TABLE {} FINAL", day)));
    conn.execute(clickhouse::Query(fmt::format("OPTIMIZE TABLE {} FINAL", week)));

    ClickHouseKDataDriver driver;
    Parameter p;
    p.set<std::string>("host", ep.host);
    p.set<std::string>("port", std::to_string(ep.port));
    p.set<std::string>("db", kDb);
    driver.init(p);

    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(kDb));

    // (1) One stock, 5000 bars: a date query (one statement) and an index query (count, then rows).
    const std::string sql = fmt::format(
        "select toUInt32(date), open, high, low, close, amount, volume from week_k where market='SH' and "
        "code='{}' and date>=946684800 order by date",
        code(500));
    std::vector<double> tDate, tIndex, tBare;
    size_t n = 0;
    for (int r = 0; r < kRounds + 1; r++) {
        auto t = Clock::now();
        n = driver.getKRecordList("SH", code(500), KQuery(Datetime(20000101), Datetime(), KQuery::WEEK)).size();
        double a = since(t);
        t = Clock::now();
        size_t m = driver.getKRecordList("SH", code(500), KQuery(0, Null<int64_t>(), KQuery::WEEK)).size();
        double b = since(t);
        t = Clock::now();
        size_t rows = 0;
        bare.Select(sql, [&](const clickhouse::Block& blk) { rows += blk.GetRowCount(); });
        double c = since(t);
        if (n != kLongBars || m != kLongBars || rows != kLongBars) {
            std::fprintf(stderr, "unexpected row counts %zu %zu %zu\n", n, m, rows);
            return 1;
        }
        if (r == 0)
            continue;  // warm-up
        tDate.push_back(a), tIndex.push_back(b), tBare.push_back(c);
    }
    std::printf("(1) getKRecordList, 1 stock x %zu bars of %zu stocks, median of %d\n", kLongBars, kStocks, kRounds);
    std::printf("    bare native client SELECT    %8.3f ms\n", median(tBare) * 1e3);
    std::printf("    driver, date query           %8.3f ms   ratio %.2f (target <= 1.1)\n", median(tDate) * 1e3,
                median(tDate) / median(tBare));
    std::printf("    driver, index query (2 stmt) %8.3f ms   ratio %.2f\n", median(tIndex) * 1e3,
                median(tIndex) / median(tBare));

    // (2) Every stock at once.
    std::vector<double> tAll, tCli;
    const std::string allSql = fmt::format(
        "select toString(market), toString(code), toUInt32(date), open, high, low, close, amount, volume from "
        "{} where date>=946684800 order by (market, code, date) FORMAT Native",
        day);
    const std::string cmd =
        fmt::format("{} --host {} --port {} --query \"{}\" > /dev/null", cli, ep.host, ep.port, allSql);
    for (int r = 0; r < 4; r++) {
        std::atomic<bool> stop{false};
        auto t = Clock::now();
        auto all = driver.getAllKRecordList(KQuery::DAY, Datetime(20000101), stop);
        double a = since(t);
        size_t rows = 0;
        for (const auto& [k, v] : all)
            rows += v.size();
        if (rows != kStocks * kBars) {
            std::fprintf(stderr, "unexpected row count %zu\n", rows);
            return 1;
        }
        t = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "clickhouse-client failed\n");
            return 1;
        }
        double b = since(t);
        if (r == 0)
            continue;
        tAll.push_back(a), tCli.push_back(b);
    }
    const double rows = double(kStocks * kBars);
    std::printf("(2) getAllKRecordList, %zu stocks x %zu bars, median of 3\n", kStocks, kBars);
    std::printf("    clickhouse-client --format Native  %10.0f rows/s\n", rows / median(tCli));
    std::printf("    driver                             %10.0f rows/s   ratio %.2f (target >= 0.8)\n",
                rows / median(tAll), median(tCli) / median(tAll));
    dropDatabase(conn, kDb);
    return 0;
}
