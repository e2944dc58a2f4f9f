// The factor store next to the bare clients doing the same database work, in one run:
//   keys   fillFactorTableIfEmpty of 1000 stocks x 2500 days (2.5 million key rows), rows/s
//          next to clickhouse-client inserting the same rows from a prepared Native file into
//          an identical table (target ratio >= 0.8).
// Run by hand against a server (ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT):
//   tabulon_factor_bench [keys] [clickhouse-client]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ClickHouseCli.h"
#include "common_clickhouse/ClickHouseConnect.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace zel::tabulon_test;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string code(size_t i) {
    return fmt::format("{:06}", 600000 + i);
}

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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> parts;
    std::string cli = "clickhouse-client";
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "keys") {
            parts.push_back(a);
        } else {
            cli = a;
        }
    }
    if (parts.empty()) {
        parts = {"keys"};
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
        }
        StockManager::instance().setKDataDriverParameter(p);
    }
    return rc;
}
