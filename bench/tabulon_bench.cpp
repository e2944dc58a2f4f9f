// (1) getKRecordList of one stock with 5000 day bars from a table of 1000 stocks: median time
//     next to the same SELECT through the bare native client (target ratio <= 1.1).
// (2) getAllKRecordList of 1000 stocks x 1250 day bars: rows/s next to clickhouse-client
//     --format Native reading the same rows (target ratio >= 0.8), in this process and as whole
//     processes (this program run again as `--load-all` for the driver: start, connect, load),
//     both in alternating pairs.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "clickhouse_native/client.h"
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "testing/TestSchema.h"
#include "testing/TestEnv.h"

using namespace zel;
using namespace zel::tabulon_test;
using namespace zel::bench;

namespace {

// Day_k holds 1000 x 1250 = 1,250,000 rows, the count every full load is checked against; kRounds
// timed rounds follow one discarded warm-up in part (1).
constexpr size_t kStocks = 1000;
constexpr size_t kBars = 1250;
constexpr size_t kLongBars = 5000;
constexpr int kRounds = 15;
const char* kDb = "zel_data_bench";

// Connection settings for the driver, with the port passed as a string; both this process and the
// --load-all child build them the same way.
Parameter driverParam(const zel::testing::ClickHouseEndpoint& ep) {
    Parameter p;
    p.set<std::string>("host", ep.host);
    p.set<std::string>("port", std::to_string(ep.port));
    p.set<std::string>("db", kDb);
    return p;
}

// The child of the whole-process view: one load of every stock's day bars; prints the rows.
int loadAll() {
    // Runs in its own process, so the parent's timing of it includes start-up, connection and the
    // full load; the exit status tells the parent whether all 1,250,000 rows arrived.
    ClickHouseKDataDriver driver;
    driver.init(driverParam(zel::testing::clickHouseEndpoint()));
    std::atomic<bool> stop{false};
    size_t rows = 0;
    // The stop flag is never raised here, so the load always runs to the end.
    for (const auto& [k, v] : driver.getAllKRecordList(KQuery::DAY, Datetime(20000101), stop)) {
        rows += v.size();
    }
    std::printf("%zu\n", rows);
    return rows == kStocks * kBars ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before any set-up, so the child never recreates or refills the schema the parent is
    // timing against.
    if (argc == 2 && std::string(argv[1]) == "--load-all") {
        return loadAll();
    }
    // Any other first argument names the client binary used for the comparison.
    const std::string cli = argc > 1 ? argv[1] : "clickhouse-client";
    auto ep = zel::testing::clickHouseEndpoint();
    ClickHouseConnect conn(serverParam("default"));
    createKDataSchema(conn, kDb);
    const std::string day = std::string(kDb) + ".day_k", week = std::string(kDb) + ".week_k";
    for (size_t s = 0; s < kStocks; s++) {
        // The start timestamp here is the same one the SQL filters below use with date>=, so the
        // driver and the bare queries select exactly the inserted bars.
        insertBars(conn, day, dayBars("SH", code(s), kBars, 946684800));
        // week_k: the same 1000 stocks, one of them with 5000 bars.
        insertBars(conn, week, dayBars("SH", code(s), s == 500 ? kLongBars : kBars, 946684800));
    }
    // Merging every part before any timing means each round and each side reads the same merged
    // table.
    conn.execute(clickhouse::Query(fmt::format("OPTIMIZE TABLE {} FINAL", day)));
    conn.execute(clickhouse::Query(fmt::format("OPTIMIZE TABLE {} FINAL", week)));

    ClickHouseKDataDriver driver;
    driver.init(driverParam(ep));

    // The default database is set, so the bare SQL can name week_k without a prefix.
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetDefaultDatabase(kDb));

    // (1) One stock, 5000 bars: a date query (one statement) and an index query (count, then rows).
    const std::string sql = fmt::format(
        "select toUInt32(date), open, high, low, close, amount, volume from week_k where market='SH' and "
        "code='{}' and date>=946684800 order by date",
        code(500));
    std::vector<double> tDate, tIndex, tBare;
    size_t n = 0;
    // Round 0 runs and checks all three reads but is not recorded, leaving kRounds samples for
    // each median.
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
        // The counts are checked in every round, the warm-up included; any mismatch aborts the
        // run, since a ratio over differing row counts would mean nothing.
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
    // The ratio is driver time over bare time, so lower is better: 1.1 allows the driver 10 % more
    // time.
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
    // Four rounds with the first discarded give the three samples the heading reports.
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
        // The client's whole process is timed here, start-up included, while the driver above is
        // timed in-process.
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
    // Rows/s driver over rows/s client reduces to tCli / tAll: for example, 2.0 s for the client
    // and 2.5 s for the driver gives 0.8, just on target.
    std::printf("    driver                             %10.0f rows/s   ratio %.2f (target >= 0.8)\n",
                rows / median(tAll), median(tCli) / median(tAll));

    // (2) as whole processes: each side started, connected and loaded from scratch.
    char self[4096];
    // Readlink does not write a terminating null, so the returned length bounds the string; one
    // byte is kept in reserve.
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        std::fprintf(stderr, "cannot find this program's path\n");
        return 1;
    }
    const std::string child = std::string(self, static_cast<size_t>(len)) + " --load-all > /dev/null";
    std::vector<double> pOurs, pCli, pRatio;
    // Six rounds with the first discarded give five pairs.
    for (int r = 0; r < 6; r++) {
        double a = 0, b = 0;
        for (int k = 0; k < 2; ++k) {
            // The side that goes first alternates: ours first when r is even, the client first
            // when r is odd, so neither side always runs second on a warmer server.
            const bool oursNow = (k + r) % 2 == 0;
            const auto t = Clock::now();
            if (std::system((oursNow ? child : cmd).c_str()) != 0) {
                std::fprintf(stderr, "%s failed\n", oursNow ? "the load-all child" : "clickhouse-client");
                return 1;
            }
            (oursNow ? a : b) = since(t);
        }
        if (r == 0)
            continue;
        // As above, this is client time over child time, the throughput ratio of the driver to the
        // client.
        pOurs.push_back(a), pCli.push_back(b), pRatio.push_back(b / a);
    }
    const Spread pr = spread(pRatio);
    std::printf("    as whole processes, %zu alternating pairs:\n", pRatio.size());
    std::printf("    clickhouse-client --format Native  %10.0f rows/s\n", rows / median(pCli));
    std::printf("    driver (--load-all child)          %10.0f rows/s   ratio min/median/max %s (target >= 0.8: %s)\n",
                rows / median(pOurs), str(pr).c_str(), pr.median >= 0.8 ? "met" : "NOT met");
    std::printf("load average %.1f\n", loadAverage());
    dropDatabase(conn, kDb);
    return 0;
}
