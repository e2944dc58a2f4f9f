// (1) loadIndicatorValues of 3 stored factors for 500 stocks x 1250 days (bound to each stock's K
// data, not aligned) next to the same wide-table SELECT through the bare native client into
// plain vectors, median of 5 rounds each (target ratio <= 1.5).
// (2) The factor manager's getValues of one stored factor for the same stocks next to
//     loadIndicatorValues of its formula alone (target ratio <= 1.2).
// (3) getValues of a computed factor for 1000 stocks x 1250 days, one range per worker of a pool
//     of one worker per usable core, next to the same computation as a single task of that pool;
//     both warmed, then in turns, median of 31 calls each, with each side's CPU time and page
//     faults a call (target speed-up >= half the workers).
// (4) With a baseline plug-in folder (a build of an earlier libtabulon.so, e.g. commit cf18186's):
//     200 one-stock getValues of a stored factor through this tree's libtabulon.so against the
//     baseline's, each loaded by the host's loader in a process of its own, three pairs of runs
//     with the order swapped in every pair, median (target ratio <= 1.05); then the same loads,
//     one after another for as long as a save of another factor of the K type runs in the process
//     (its copy and its swap included): median, 90th percentile and largest load, and the median
//     of the loads started in each tenth of the save, against the loads alone (target: median
//     ratio <= 2), for both plug-ins.
//   tabulon_factor_values_bench [BASELINE_PLUGIN_DIR]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "clickhouse_native/client.h"
#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/src/factor/FactorManager.h"
#include "testing/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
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
constexpr int kComputeWarmUps = 3;
constexpr int kComputeRounds = 31;
const char* kFactors[] = {"F1", "F2", "F3"};

Datetime day(size_t i) {
    return Datetime::fromTimestampUTC(int64_t(kDay0 + i * 86400) * 1000000);
}

/// The host's stocks and SH calendar; with conn, their stored values F1..F3 inserted too.
StockList addStocks(ClickHouseConnect* conn) {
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
        if (conn) {
            conn->insert("zel_data.factor_day", b);
        }
    }
    return stocks;
}

constexpr int kLoads = 200;
constexpr size_t kTenths = 10;

/// What a child prints: its loads' median, 90th percentile and largest time in ms, their count,
/// and during a save the median of the loads started in each tenth of the save (0: none).
struct LoadFigures {
    double median = 0;
    double p90 = 0;
    double max = 0;
    size_t count = 0;
    double tenths[kTenths] = {};
    double saveSeconds = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

/// One child process: kLoads one-stock getValues of F1 through the libtabulon.so of pluginDir
/// alone, or one after another until a save of F_NEW ends; prints its LoadFigures.
int loadChild(const std::string& pluginDir, bool duringSave) {
    init_global_steal_thread_pool(0);
    StockManager::instance().setKDataDriverParameter(driverParam("zel_data"));
    standin::addStandardMarkets();
    const StockList stocks = addStocks(nullptr);
    PluginLoader loader(pluginDir);
    if (!loader.load("tabulon")) {
        std::fprintf(stderr, "no libtabulon.so in %s\n", pluginDir.c_str());
        return 1;
    }
    auto* plugin = loader.instance<DataDriverPluginInterface>();
    std::shared_ptr<BaseInfoDriver> base = plugin->getBaseInfoDriver();
    Indicator formula = MA(5)(CLOSE());
    formula.setName(kFactors[0]);
    const Factor stored(kFactors[0], formula, KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER);
    const KQuery query(0, Null<int64_t>(), KQuery::DAY);
    auto load = [&](size_t i) {
        const auto t = Clock::now();
        auto values = plugin->getValues(stored, {stocks[i % kStocks]}, query, false, false, false, {});
        const double took = since(t);
        if (values.size() != 1 || values[0].size() != kDays) {
            std::fprintf(stderr, "unexpected load\n");
            std::exit(1);
        }
        return took;
    };
    load(0);  // warm-up
    std::vector<double> times;
    LoadFigures figures;
    if (duringSave) {
        std::atomic<bool> saving{true};
        const auto saveStart = Clock::now();
        std::vector<double> starts;  // seconds into the save
        std::thread save([&] {
            plugin->saveFactor(
                Factor("F_NEW", MA(10)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER),
                false);
            saving = false;
        });
        for (size_t i = 0; saving; i++) {
            starts.push_back(since(saveStart));
            times.push_back(load(i));
        }
        save.join();
        const double saveTime = since(saveStart);
        figures.saveSeconds = saveTime;
        std::vector<double> tenth[kTenths];
        for (size_t i = 0; i < times.size(); i++) {
            tenth[std::min(kTenths - 1, size_t(starts[i] / saveTime * kTenths))].push_back(times[i]);
        }
        for (size_t k = 0; k < kTenths; k++) {
            figures.tenths[k] = tenth[k].empty() ? 0 : median(tenth[k]) * 1e3;
        }
    } else {
        for (size_t i = 0; i < kLoads; i++) {
            times.push_back(load(i));
        }
    }
    figures.median = median(times) * 1e3;
    figures.p90 = percentile(times, 0.9) * 1e3;
    figures.max = *std::max_element(times.begin(), times.end()) * 1e3;
    figures.count = times.size();
    std::printf("%.4f %.4f %.4f %zu", figures.median, figures.p90, figures.max, figures.count);
    for (double t : figures.tenths) {
        std::printf(" %.4f", t);
    }
    std::printf(" %.3f\n", figures.saveSeconds);
    base.reset();
    loader.unload();
    release_global_steal_thread_pool();
    return 0;
}

/// Runs loadChild in a new process of this program.
LoadFigures runChild(ClickHouseConnect& conn, const std::string& pluginDir, bool duringSave) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cmd = fmt::format("'{}' --child '{}' {}", self, pluginDir, duringSave ? "save" : "alone");
    FILE* out = popen(cmd.c_str(), "r");
    LoadFigures f;
    bool read = out && std::fscanf(out, "%lf %lf %lf %zu", &f.median, &f.p90, &f.max, &f.count) == 4;
    for (size_t k = 0; read && k < kTenths; k++) {
        read = std::fscanf(out, "%lf", &f.tenths[k]) == 1;
    }
    read = read && std::fscanf(out, "%lf", &f.saveSeconds) == 1;
    if (!read) {
        std::fprintf(stderr, "child failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    pclose(out);
    // The next run saves F_NEW afresh.
    conn.execute(clickhouse::Query("ALTER TABLE zel_data.factor_day DROP COLUMN IF EXISTS F_NEW"));
    conn.execute(clickhouse::Query("ALTER TABLE zel_data.factor_meta DELETE WHERE name = 'F_NEW'"));
    return f;
}

void printDuringSave(const char* side, const LoadFigures& f, double alone) {
    std::printf(
        "    %-9s median %7.2f  p90 %7.2f  max %8.2f ms over %5zu loads in a save of %.2f s, median ratio to "
        "alone %.2f\n",
        side, f.median, f.p90, f.max, f.count, f.saveSeconds, f.median / alone);
    std::printf("              median per tenth of the save (ms, - for none):");
    for (double t : f.tenths) {
        if (t > 0) {
            std::printf(" %.2f", t);
        } else {
            std::printf(" -");
        }
    }
    std::printf("\n");
}

void compareLoads(ClickHouseConnect& conn, const std::string& baseline) {
    const std::string current = zel::testing::pluginDir();
    std::vector<double> now, base;
    for (int r = 0; r < 3; r++) {
        // The order swaps in every pair: neither side always runs on a warmer server.
        const bool nowFirst = r % 2 == 0;
        const double first = runChild(conn, nowFirst ? current : baseline, false).median;
        const double second = runChild(conn, nowFirst ? baseline : current, false).median;
        now.push_back(nowFirst ? first : second);
        base.push_back(nowFirst ? second : first);
    }
    std::printf(
        "(4) one-stock getValues of a stored factor, %zu days, median of %d loads, 3 pairs of runs in "
        "alternating order\n",
        kDays, kLoads);
    std::printf("    baseline %-40s %8.2f ms\n", baseline.c_str(), median(base));
    std::printf("    this tree                                         %8.2f ms   ratio %.2f (target <= 1.05)\n",
                median(now), median(now) / median(base));
    std::printf("    loads one after another while a save of the K type runs (%zu stocks), target median ratio <= 2:\n",
                kStocks);
    // The first save after the loads alone takes several times longer on either plug-in (the
    // server's background work on the table): an untimed one goes first.
    runChild(conn, current, true);
    const LoadFigures nowSave = runChild(conn, current, true);
    const LoadFigures baseSave = runChild(conn, baseline, true);
    printDuringSave("this tree", nowSave, median(now));
    printDuringSave("baseline", baseSave, median(base));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") {
        return loadChild(argv[2], std::string(argv[3]) == "save");
    }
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
    const StockList stocks = addStocks(&conn);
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

    // (2) Through the manager, whose driver slot holds a driver of its own.
    FactorManager::ms_factor_driver = std::make_unique<ClickHouseFactorDriver>();
    const Factor stored(kFactors[0], formulas[0], KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER);
    std::vector<double> tManager, tLoad;
    for (int r = 0; r < kRounds + 1; r++) {
        auto t = Clock::now();
        auto values = FactorManager::getValues(stored, stocks, query, false, false, false, {});
        const double a = since(t);
        t = Clock::now();
        auto loaded = driver.loadIndicatorValues({stored.formula()}, stocks, query, false, false, false, {});
        const double b = since(t);
        if (values.size() != kStocks || loaded.size() != kStocks || values[9].size() != kDays) {
            std::fprintf(stderr, "unexpected values\n");
            return 1;
        }
        if (r == 0)
            continue;
        tManager.push_back(a), tLoad.push_back(b);
    }
    std::printf("(2) getValues of a stored factor, %zu stocks x %zu days, median of %d\n", kStocks, kDays, kRounds);
    std::printf("    loadIndicatorValues alone   %9.1f ms\n", median(tLoad) * 1e3);
    std::printf("    getValues                   %9.1f ms   ratio %.2f (target <= 1.2)\n", median(tManager) * 1e3,
                median(tManager) / median(tLoad));

    // (3) A computed factor over 1000 stocks: 500 more stocks in the host's model only.
    StockList many = stocks;
    for (size_t s = kStocks; s < 2 * kStocks; s++) {
        Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", code(s), code(s)));
        stock.setKRecordList(KQuery::DAY, stocks[s % kStocks].getKRecordList(query));
        many.push_back(stock);
    }
    const Factor computed("EMA_LIKE", MA(20)(MA(5)(CLOSE())), KQuery::DAY, "", "", false, Datetime(), Block(),
                          KQuery::NO_RECOVER);
    // Both sides run on one pool of a worker per usable core: getValues splits the stocks into
    // one range per worker, and the same computation of every stock runs as a single task of
    // that pool. A pool of more workers than cores would only take turns on them, and a pool of
    // its own, or the calling thread, for the single range would not measure the same workers.
    release_global_steal_thread_pool();
    init_global_steal_thread_pool(std::max<size_t>(usableCores(), 1));
    const size_t workers = global_steal_thread_pool->m_worker_num;
    auto allRanges = [&] { return FactorManager::getValues(computed, many, query, false, false, false, {}); };
    auto oneRange = [&] {
        return global_steal_thread_pool
            ->submit([&] {
                std::vector<Indicator> values;
                values.reserve(many.size());
                for (const Stock& stock : many) {
                    values.push_back(computed.formula()(stock.getKData(query)));
                }
                return values;
            })
            .get();
    };
    {
        // The two compute the same values, bit for bit (NaN for NaN).
        const std::vector<Indicator> all = allRanges(), one = oneRange();
        bool same = all.size() == many.size() && one.size() == many.size();
        for (size_t i = 0; same && i < many.size(); i++) {
            const PriceList a = all[i].getResultAsPriceList(0), b = one[i].getResultAsPriceList(0);
            same =
                a.size() == kDays && b.size() == kDays && std::memcmp(a.data(), b.data(), kDays * sizeof(double)) == 0;
        }
        if (!same) {
            std::fprintf(stderr, "unexpected values\n");
            return 1;
        }
    }
    const auto [tAll, tOne] = inTurns(kComputeWarmUps, kComputeRounds, allRanges, oneRange);
    const std::string split =
        workers == 1 ? "1 range on 1 worker" : fmt::format("{} ranges on {} workers", workers, workers);
    std::printf(
        "(3) getValues of a computed factor, %zu stocks x %zu days, median of %d calls in turns after %d warm-ups; "
        "load average %.2f\n",
        many.size(), kDays, kComputeRounds, kComputeWarmUps, loadAverage());
    std::printf("    %-27s %9.1f ms   CPU %6.1f ms (%.2f cores), %.0f page faults a call\n", "one range on one worker",
                tOne.wall * 1e3, tOne.cpu * 1e3, tOne.cpu / tOne.wall, tOne.faults);
    std::printf(
        "    %-27s %9.1f ms   CPU %6.1f ms (%.2f cores), %.0f page faults a call   speed-up %.2f "
        "(target >= %.1f, half the workers)\n",
        split.c_str(), tAll.wall * 1e3, tAll.cpu * 1e3, tAll.cpu / tAll.wall, tAll.faults, tOne.wall / tAll.wall,
        double(workers) / 2);
    std::printf(
        "    (a speed-up short of its target with the same CPU time a call on both sides: the ranges had fewer cores "
        "than workers, other load held the rest)\n");
    FactorManager::ms_factor_driver.reset();
    release_global_steal_thread_pool();
    if (argc > 1) {
        compareLoads(conn, argv[1]);
    }
    return 0;
}
