// loadIndicatorValues of 3 stored factors for 500 stocks x 1250 days (bound to each stock's K
// data, not aligned) next to the same wide-table SELECT through the bare native client into
// plain vectors, median of 5 rounds each (target ratio <= 1.5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "clickhouse_native/client.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

using namespace zel;
using namespace zel::tabulon_test;
using namespace zel::bench;

namespace {

constexpr size_t kStocks = 500;
constexpr size_t kDays = 1250;
constexpr uint32_t kDay0 = 946684800;  // 2000-01-01
constexpr int kRounds = 5;
const char* kFactors[] = {"F1", "F2", "F3"};

Datetime day(size_t i) {
    return Datetime::fromTimestampUTC(int64_t(kDay0 + i * 86400) * 1000000);
}

}  // namespace

int main() {
    init_global_steal_thread_pool(0);
    auto ep = zel::testing::clickHouseEndpoint();
    ClickHouseConnect conn(serverParam("default"));
    createKDataSchema(conn, "zel_data");
    StockManager::instance().setKDataDriverParameter(driverParam("zel_data"));
    standin::addStandardMarkets();

    ClickHouseFactorDriver driver;  // the store's tables
    for (const char* f : kFactors) {
        conn.execute(
            clickhouse::Query(fmt::format("ALTER TABLE zel_data.factor_day ADD COLUMN {} Nullable(Float64)", f)));
    }
    StockList stocks;
    DatetimeList calendar;
    for (size_t d = 0; d < kDays; d++)
        calendar.push_back(day(d));
    StockManager::instance().setTradingCalendar("SH", calendar);
    for (size_t s = 0; s < kStocks; s++) {
        Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", code(s), code(s)));
        KRecordList bars;
        auto market = std::make_shared<clickhouse::ColumnString>();
        auto codes = std::make_shared<clickhouse::ColumnString>();
        auto dates = std::make_shared<clickhouse::ColumnDateTime>();
        std::vector<std::shared_ptr<clickhouse::ColumnFloat64>> values;
        std::vector<std::shared_ptr<clickhouse::ColumnNullable>> nullable;
        for (size_t k = 0; k < 3; k++) {
            values.push_back(std::make_shared<clickhouse::ColumnFloat64>());
            nullable.push_back(std::make_shared<clickhouse::ColumnNullable>(values.back()));
        }
        for (size_t d = 0; d < kDays; d++) {
            const double close = 10.0 + 0.01 * double((s * 7 + d) % 500);
            bars.emplace_back(day(d), close, close + 0.1, close - 0.1, close, 1000.0, 100.0);
            market->Append("SH");
            codes->Append(code(s));
            dates->Append(std::time_t(kDay0 + d * 86400));
            for (size_t k = 0; k < 3; k++) {
                values[k]->Append(close * double(k + 1));
                nullable[k]->Append(false);
            }
        }
        stock.setKRecordList(KQuery::DAY, bars);
        stocks.push_back(stock);
        clickhouse::Block b;
        b.AppendColumn("market", market);
        b.AppendColumn("code", codes);
        b.AppendColumn("date", dates);
        for (size_t k = 0; k < 3; k++)
            b.AppendColumn(kFactors[k], nullable[k]);
        conn.insert("zel_data.factor_day", b);
    }
    conn.execute(clickhouse::Query("OPTIMIZE TABLE zel_data.factor_day FINAL"));

    std::vector<Indicator> formulas;
    for (const char* f : kFactors) {
        Indicator ind = MA(5)(CLOSE());
        ind.setName(f);
        formulas.push_back(ind);
    }
    const KQuery query(0, Null<int64_t>(), KQuery::DAY);
    std::string stockList = "(";
    for (size_t s = 0; s < kStocks; s++)
        stockList += fmt::format("{}('SH','{}')", s ? "," : "", code(s));
    stockList += ")";
    const std::string sql = fmt::format(
        "SELECT CAST(market As String), code, toUInt64(date), F1, F2, F3 FROM zel_data.factor_day WHERE (market, "
        "code) IN {} AND date>={} AND date<={} ORDER BY market, code, date",
        stockList, kDay0, kDay0 + (kDays - 1) * 86400);
    clickhouse::Client bare(clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port));

    std::vector<double> tDriver, tBare;
    for (int r = 0; r < kRounds + 1; r++) {
        auto t = Clock::now();
        auto loaded = driver.loadIndicatorValues(formulas, stocks, query, false, false, false, {});
        const double a = since(t);
        if (loaded.size() != kStocks || loaded[kStocks - 1][2].size() != kDays ||
            loaded[7][1][3] != 2 * (10.0 + 0.01 * double((7 * 7 + 3) % 500))) {
            std::fprintf(stderr, "unexpected load\n");
            return 1;
        }
        t = Clock::now();
        std::vector<std::string> markets, codes;
        std::vector<uint64_t> dates;
        std::vector<double> f[3];
        bare.Select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount() == 0)
                return;
            auto m = b[0]->As<clickhouse::ColumnString>();
            auto c = b[1]->As<clickhouse::ColumnString>();
            auto d = b[2]->As<clickhouse::ColumnUInt64>();
            for (size_t i = 0; i < b.GetRowCount(); i++) {
                markets.emplace_back(m->At(i));
                codes.emplace_back(c->At(i));
                dates.push_back(d->At(i));
            }
            for (size_t k = 0; k < 3; k++) {
                auto n = b[3 + k]->As<clickhouse::ColumnNullable>();
                auto v = n->Nested()->As<clickhouse::ColumnFloat64>();
                for (size_t i = 0; i < b.GetRowCount(); i++)
                    f[k].push_back(n->IsNull(i) ? 0.0 : v->At(i));
            }
        });
        const double b = since(t);
        if (dates.size() != kStocks * kDays) {
            std::fprintf(stderr, "unexpected row count %zu\n", dates.size());
            return 1;
        }
        if (r == 0)
            continue;  // warm-up
        tDriver.push_back(a), tBare.push_back(b);
    }
    std::printf("loadIndicatorValues, 3 stored factors x %zu stocks x %zu days, median of %d, %u pool workers\n",
                kStocks, kDays, kRounds, unsigned(global_steal_thread_pool->m_worker_num));
    std::printf("    bare native client SELECT into vectors  %9.1f ms\n", median(tBare) * 1e3);
    std::printf("    loadIndicatorValues                    %9.1f ms   ratio %.2f (target <= 1.5)\n",
                median(tDriver) * 1e3, median(tDriver) / median(tBare));
    release_global_steal_thread_pool();
    return 0;
}
