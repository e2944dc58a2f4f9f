// RANK's model built once next to its cache hits, and the rank cache's reads next to a
// locked map.
//
// The date grouping of 20 years of day bars onto their one-minute bars
// (about 1.2 million dates), next to a plain two-pointer merge of the same
// dates written here. Prints the best of several runs of each and the ratio
// (target: at most 1.5).
//
// AGG_MEAN and AGG_MEDIAN of minute closes over 6000 day bars x 240 minute bars: the whole
// indicator on a pool of one worker next to a plain loop over the stock's minute records
// (target: at most 2 times the loop), and the per-group step alone on one worker and on all
// cores (target for AGG_MEDIAN: a speed-up of at least half the worker count, up to 8).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/TabulonBench.h"
#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "plugin_augmenta/src/imp/IAggMean.h"
#include "plugin_augmenta/src/imp/IAggMedian.h"
#include "plugin_augmenta/src/imp/IGroupSum.h"
#include "plugin_augmenta/src/imp/IRank.h"
#include "utilities/LruCache.h"
#include "zelmar/KQuery.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace {

using zel::DateGroup;
using zel::Datetime;

constexpr int kRuns = 7;
// A per-group step takes a few milliseconds, and on a shared machine one run in several has a
// worker descheduled: its best takes more runs.
constexpr int kStepRuns = 40;

// The best of `runs` calls of run(); before() runs ahead of each call, off the clock.
template <typename F, typename B = void (*)()>
double bestMillis(
    F&& run, B&& before = [] {}, int runs = kRuns) {
    double best = std::numeric_limits<double>::max();
    for (int k = 0; k < runs; ++k) {
        before();
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count());
    }
    return best;
}

// The best of kStepRuns calls of a per-group step.
template <typename F>
double bestStepMillis(F&& step) {
    return bestMillis(
        std::forward<F>(step), [] {}, kStepRuns);
}

// What a hand-written grouping of minutes onto days would do: one walk over
// both lists.
std::vector<DateGroup> plainMerge(const std::vector<Datetime>& dates, const std::vector<Datetime>& days) {
    std::vector<DateGroup> groups(days.size());
    size_t p = 0;
    for (size_t i = 0; i < days.size(); ++i) {
        DateGroup& g = groups[i];
        g.start = g.end = days[i];
        while (p < dates.size() && dates[p].startOfDay() < days[i]) {
            ++p;
        }
        while (p < dates.size() && dates[p].startOfDay() == days[i]) {
            if (g.count++ == 0) {
                g.first = p;
            }
            g.last = p++;
        }
    }
    return groups;
}

// RANK of MA(CLOSE, 5) over a block of 300 stocks with 250 day bars: the first stock builds
// the model, every later one finds it in the rank cache. Target: a cached call at least 20
// times faster than the first.
int benchRank() {
    using namespace zel;
    standin::addStandardMarkets();
    const int kStocks = 300;
    const int kDays = 250;
    DatetimeList calendar;
    for (Datetime d(2023, 1, 2); static_cast<int>(calendar.size()) < kDays; d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            calendar.push_back(d);
        }
    }
    StockManager::instance().setTradingCalendar("SH", calendar);
    auto bars = [&](double base) {
        KRecordList records;
        for (int i = 0; i < kDays; ++i) {
            const double c = base + (i * 37 % 101) / 10.0;
            records.emplace_back(calendar[i], c, c + 1, c - 1, c, c * 100, 100);
        }
        return records;
    };
    StockManager::instance()
        .addStock(standin::makeStockInfo("SH", "000001", "index"))
        .setKRecordList(KQuery::DAY, bars(3000));
    Block block("bench", "rank");
    for (int s = 0; s < kStocks; ++s) {
        Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", std::to_string(600000 + s), "s"));
        stock.setKRecordList(KQuery::DAY, bars(10 + (s * 7919 % 300)));
        block.add(stock);
    }
    init_global_steal_thread_pool(zel::bench::usableCores());

    auto rank = std::make_shared<IRank>();
    rank->setParam<Block>("block", block);
    const KQuery query(calendar.front(), calendar.back() + TimeDelta(1));
    const Indicator formula = MA(5)(CLOSE());
    const StockList stocks = block.getStockList();
    // The inputs are the caller's: computed before the clock starts.
    std::vector<Indicator> inputs;
    for (const Stock& stock : stocks) {
        inputs.push_back(formula(KData(stock, query)));
    }

    auto start = std::chrono::steady_clock::now();
    const Indicator first = Indicator(rank)(inputs[0]);
    const std::chrono::duration<double, std::milli> first_ms = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    size_t nulls = first.size() == static_cast<size_t>(kDays) ? 0 : 1;
    for (size_t s = 1; s < stocks.size(); ++s) {
        nulls += std::isnan(Indicator(rank)(inputs[s]).back()) ? 1 : 0;
    }
    const std::chrono::duration<double, std::milli> later_ms = std::chrono::steady_clock::now() - start;
    const double per_later = later_ms.count() / (stocks.size() - 1);
    release_global_steal_thread_pool();

    std::printf("RANK of MA(CLOSE, 5), %d stocks x %d days\n", kStocks, kDays);
    std::printf("%-36s %9.2f ms\n", "first stock (model built)", first_ms.count());
    std::printf("%-36s %9.3f ms\n", "later stock (cache hit), mean", per_later);
    std::printf("ratio first / cached: %.1f (target >= 20)%s\n", first_ms.count() / per_later,
                nulls ? "  MISSING RANKS" : "");
    return nulls ? 1 : 0;
}

// tryGet of the rank cache from 8 reader threads next to a lookup in an
// unordered_map under a shared_mutex, over the same keys. Target: ratio <= 1.5.
void benchCacheReads() {
    constexpr int kReaders = 8;
    constexpr unsigned long kKeys = 32;
    constexpr int kLookups = 400000;
    zel::LruCache<unsigned long, std::shared_ptr<int>, std::shared_mutex> cache(32, 8);
    std::unordered_map<unsigned long, std::shared_ptr<int>> map;
    std::shared_mutex map_mutex;
    for (unsigned long k = 0; k < kKeys; ++k) {
        auto v = std::make_shared<int>(static_cast<int>(k));
        cache.insert(k * 0x9E3779B97F4A7C15ull, v);
        map.emplace(k * 0x9E3779B97F4A7C15ull, v);
    }
    auto run = [&](auto&& lookup) {
        return bestMillis([&] {
            std::vector<std::thread> threads;
            for (int r = 0; r < kReaders; ++r) {
                threads.emplace_back([&, r] {
                    std::shared_ptr<int> out;
                    long hits = 0;
                    for (int i = 0; i < kLookups; ++i) {
                        hits += lookup((static_cast<unsigned long>(i + r) % kKeys) * 0x9E3779B97F4A7C15ull, out);
                    }
                    if (hits != kLookups) {
                        std::printf("lookup missed\n");
                    }
                });
            }
            for (auto& t : threads) {
                t.join();
            }
        });
    };
    const double cache_ms =
        run([&](unsigned long key, std::shared_ptr<int>& out) { return cache.tryGet(key, out) ? 1 : 0; });
    const double map_ms = run([&](unsigned long key, std::shared_ptr<int>& out) {
        std::shared_lock<std::shared_mutex> lock(map_mutex);
        auto it = map.find(key);
        if (it == map.end()) {
            return 0;
        }
        out = it->second;
        return 1;
    });
    std::printf("%d readers x %d lookups\n", kReaders, kLookups);
    std::printf("%-36s %9.2f ms\n", "LruCache::tryGet", cache_ms);
    std::printf("%-36s %9.2f ms\n", "shared_mutex + unordered_map", map_ms);
    std::printf("ratio cache / map: %.2f (target <= 1.5)\n", cache_ms / map_ms);
}

std::vector<Datetime> weekdays(Datetime from, size_t n) {
    std::vector<Datetime> out;
    for (Datetime d = from; out.size() < n; d = d + zel::TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            out.push_back(d);
        }
    }
    return out;
}

// The per-day mean or median of the minute closes, day boundaries by a two-pointer walk.
std::vector<double> plainLoop(const zel::KRecordList& minutes, const std::vector<Datetime>& days, bool median) {
    std::vector<double> out(days.size(), std::nan(""));
    std::vector<double> buf;
    size_t p = 0;
    for (size_t i = 0; i < days.size(); ++i) {
        while (p < minutes.size() && minutes[p].datetime.startOfDay() < days[i]) {
            ++p;
        }
        buf.clear();
        double sum = 0.0;
        for (; p < minutes.size() && minutes[p].datetime.startOfDay() == days[i]; ++p) {
            if (!std::isnan(minutes[p].close)) {
                sum += minutes[p].close;
                buf.push_back(minutes[p].close);
            }
        }
        if (buf.empty()) {
            continue;
        }
        if (median) {
            std::sort(buf.begin(), buf.end());
            const size_t h = (buf.size() - 1) / 2;
            out[i] = buf.size() % 2 ? buf[h] : (buf[h] + buf[h + 1]) * 0.5;
        } else {
            out[i] = sum / static_cast<double>(buf.size());
        }
    }
    return out;
}

struct WholeTimes {
    double fresh = 0;         // a new indicator per run
    double recalculated = 0;  // one indicator on alternating contexts
};

// The whole indicator, two ways. A new indicator per run takes fresh buffers, and how much
// of that memory the allocator hands back to the system between runs decides the figure: on
// a virtual machine a page's first touch can cost 20 us, against well under 1 us on bare
// metal. One indicator calculated again on a new context (two stocks with the same bars, in
// turn) keeps its buffers: the steady cost of the calculation, the figure for the target.
// `result` receives the values, read off the clock.
template <typename Make>
WholeTimes timeWhole(Make make, const zel::KData& a, const zel::KData& b, std::vector<double>& result) {
    WholeTimes t;
    zel::Indicator held;
    t.fresh = bestMillis(
        [&] {
            zel::Indicator ind = make();
            ind.getImp()->setContext(a);
            held = ind;
        },
        [&] { held = zel::Indicator(); });
    result = held.getResultAsPriceList(0);
    int turn = 0;
    t.recalculated = bestMillis([&] { held.getImp()->setContext(++turn % 2 ? b : a); });
    return t;
}

double maxDiff(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

template <typename Agg>
void benchAggKind(const char* name, const zel::Stock& stock, const zel::Stock& twin, const zel::KRecordList& minutes,
                  const std::vector<Datetime>& days, bool median) {
    const zel::KData k = stock.getKData(zel::KQuery(0));
    const zel::KData k_twin = twin.getKData(zel::KQuery(0));
    std::vector<double> plain, whole;
    const double plain_ms = bestMillis([&] { plain = plainLoop(minutes, days, median); });
    auto make = [] { return zel::Indicator(std::make_shared<Agg>(zel::CLOSE())); };
    zel::init_global_steal_thread_pool(1);
    const WholeTimes whole1 = timeWhole(make, k, k_twin, whole);
    // The step alone, over a reference and groups prepared once.
    auto agg = std::make_shared<Agg>(zel::CLOSE());
    agg->setContext(k);
    const zel::Indicator ref = agg->m_ref_ind;
    const auto groups =
        zel::IndicatorAggImp::group(ref.getDatetimeList(), k.getDatetimeList(), k.getQuery().kType(), 1);
    auto step = [&] { agg->sub_calculate(ref, groups, 0, 0); };
    const double step1_ms = bestStepMillis(step);
    zel::release_global_steal_thread_pool();
    zel::init_global_steal_thread_pool(zel::bench::usableCores());
    const size_t workers = zel::global_steal_thread_pool->worker_num();
    const double stepn_ms = bestStepMillis(step);
    std::vector<double> unused;
    const WholeTimes whole_all = timeWhole(make, k, k_twin, unused);
    zel::release_global_steal_thread_pool();
    std::printf("%s (max |diff| to the loop %.1e; load average %.1f)\n", name, maxDiff(whole, plain),
                zel::bench::loadAverage());
    std::printf("  plain loop over the records        %9.1f ms\n", plain_ms);
    std::printf("  whole indicator, 1 worker          %9.1f ms  ratio %.2f (target <= 2)\n", whole1.recalculated,
                whole1.recalculated / plain_ms);
    std::printf("    a new indicator each run         %9.1f ms  ratio %.2f\n", whole1.fresh, whole1.fresh / plain_ms);
    std::printf("  whole indicator, %2zu workers        %9.1f ms  speed-up %.2f\n", workers, whole_all.recalculated,
                whole1.recalculated / whole_all.recalculated);
    std::printf("  per-group step, 1 worker           %9.1f ms\n", step1_ms);
    const std::string target =
        median ? " (target >= " + std::to_string(std::max<size_t>(std::min<size_t>(workers, 8) / 2, 1)) + ")" : "";
    std::printf("  per-group step, %2zu workers         %9.1f ms  speed-up %.2f%s\n", workers, stepn_ms,
                step1_ms / stepn_ms, target.c_str());
}

// GROUP_SUM of the minute volumes with "ktype" DAY next to a plain running sum per day over the
// stock's minute records. Targets: the whole indicator on one worker at most 2 times the loop;
// the per-group step a speed-up of at least 2 on 4 or more workers.
void benchGroupSum(const zel::Stock& stock, const zel::Stock& twin, const zel::KRecordList& minutes) {
    const zel::KQuery all_minutes(0, zel::Null<int64_t>(), zel::KQuery::MIN);
    const zel::KData k = stock.getKData(all_minutes);
    const zel::KData k_twin = twin.getKData(all_minutes);
    std::vector<double> plain, whole;
    const double plain_ms = bestMillis([&] {
        plain.assign(minutes.size(), 0.0);
        double s = 0.0;
        for (size_t i = 0; i < minutes.size(); ++i) {
            if (i == 0 || minutes[i].datetime.startOfDay() != minutes[i - 1].datetime.startOfDay()) {
                s = 0.0;
            }
            s += minutes[i].volume;
            plain[i] = s;
        }
    });
    auto make = [] { return zel::Indicator(std::make_shared<zel::IGroupSum>(zel::VOL())); };
    zel::init_global_steal_thread_pool(1);
    const WholeTimes whole1 = timeWhole(make, k, k_twin, whole);
    auto sum = std::make_shared<zel::IGroupSum>(zel::VOL());
    sum->setContext(k);
    const zel::Indicator ref = sum->m_ref_ind;
    const auto groups = zel::IndicatorGroupImp::group(k.getDatetimeList(),
                                                      k.getKData(zel::KQuery::DAY).getDatetimeList(), zel::KQuery::DAY);
    auto step = [&] { sum->sub_calculate(ref, groups, 0, 0); };
    const double step1_ms = bestStepMillis(step);
    zel::release_global_steal_thread_pool();
    zel::init_global_steal_thread_pool(zel::bench::usableCores());
    const size_t workers = zel::global_steal_thread_pool->worker_num();
    const double stepn_ms = bestStepMillis(step);
    std::vector<double> unused;
    const WholeTimes whole_all = timeWhole(make, k, k_twin, unused);
    zel::release_global_steal_thread_pool();
    std::printf("GROUP_SUM of minute volumes, ktype DAY, %zu groups (max |diff| to the loop %.1e; load average %.1f)\n",
                groups.size(), maxDiff(whole, plain), zel::bench::loadAverage());
    std::printf("  plain running sum per day          %9.1f ms\n", plain_ms);
    std::printf("  whole indicator, 1 worker          %9.1f ms  ratio %.2f (target <= 2)\n", whole1.recalculated,
                whole1.recalculated / plain_ms);
    std::printf("    a new indicator each run         %9.1f ms  ratio %.2f\n", whole1.fresh, whole1.fresh / plain_ms);
    std::printf("  whole indicator, %2zu workers        %9.1f ms\n", workers, whole_all.recalculated);
    std::printf("  per-group step, 1 worker           %9.1f ms\n", step1_ms);
    std::printf("  per-group step, %2zu workers         %9.1f ms  speed-up %.2f (target >= 2)\n", workers, stepn_ms,
                step1_ms / stepn_ms);
}

void benchAggregates() {
    zel::standin::ScopedMarketReset reset;
    zel::standin::addStandardMarkets();
    const std::vector<Datetime> days = weekdays(Datetime(2000, 1, 3), 6000);
    zel::KRecordList minute_records, day_records;
    minute_records.reserve(days.size() * 240);
    for (const Datetime& d : days) {
        for (int m : {0, 1}) {
            const int from = m == 0 ? 9 * 60 + 31 : 13 * 60 + 1;
            for (int t = from; t < from + 120; ++t) {
                const double c = 10.0 + static_cast<double>((minute_records.size() * 7919) % 1000) / 100;
                minute_records.emplace_back(d + zel::Minutes(t), c, c + 0.1, c - 0.1, c, c * 100, 100.0);
            }
        }
        day_records.emplace_back(d, 10, 11, 9, 10, 1000, 100);
    }
    zel::Stock stock = zel::StockManager::instance().addStock(zel::standin::makeStockInfo("SH", "600000", "bench"));
    stock.setKRecordList(zel::KQuery::MIN, minute_records);
    stock.setKRecordList(zel::KQuery::DAY, day_records);
    zel::Stock twin = zel::StockManager::instance().addStock(zel::standin::makeStockInfo("SH", "600001", "twin"));
    twin.setKRecordList(zel::KQuery::MIN, minute_records);
    twin.setKRecordList(zel::KQuery::DAY, day_records);
    std::printf("\n%zu day bars x 240 minute bars\n", days.size());
    benchAggKind<zel::IAggMean>("AGG_MEAN", stock, twin, minute_records, days, false);
    benchAggKind<zel::IAggMedian>("AGG_MEDIAN", stock, twin, minute_records, days, true);
    benchGroupSum(stock, twin, minute_records);
}

}  // namespace

int main() {
    std::vector<Datetime> days, minutes;
    for (Datetime d(2004, 1, 1); d < Datetime(2024, 1, 1); d = d + zel::TimeDelta(1)) {
        if (d.dayOfWeek() > 5) {
            continue;
        }
        days.push_back(d);
        for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) {
            minutes.push_back(d + zel::Minutes(m));
        }
        for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) {
            minutes.push_back(d + zel::Minutes(m));
        }
    }

    std::vector<DateGroup> grouped, merged;
    const double group_ms =
        bestMillis([&] { grouped = zel::IndicatorAggImp::group(minutes, days, zel::KQuery::DAY, 1); });
    const double merge_ms = bestMillis([&] { merged = plainMerge(minutes, days); });

    size_t mismatches = grouped.size() == merged.size() ? 0 : 1;
    for (size_t i = 0; i < std::min(grouped.size(), merged.size()); ++i) {
        mismatches += grouped[i].count != merged[i].count || grouped[i].first != merged[i].first ||
                      grouped[i].last != merged[i].last;
    }
    std::printf("day bars %zu, minute dates %zu\n", days.size(), minutes.size());
    std::printf("%-36s %9.2f ms\n", "IndicatorAggImp::group (DAY, unit 1)", group_ms);
    std::printf("%-36s %9.2f ms\n", "plain two-pointer merge", merge_ms);
    std::printf("ratio group / merge: %.2f (target <= 1.5)%s\n", group_ms / merge_ms,
                mismatches ? "  GROUPS DIFFER" : "");
    benchAggregates();
    benchCacheReads();
    const int rank_rc = benchRank();
    return mismatches || rank_rc ? 1 : 0;
}
