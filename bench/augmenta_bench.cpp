// RANK's model built once next to its cache hits, and the rank cache's reads next to a
// locked map.
//
// The date grouping of 20 years of day bars onto their one-minute bars
// (about 1.2 million dates), next to a plain two-pointer merge of the same
// dates written here. Prints the best of several runs of each and the ratio
// (target: at most 1.5).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "plugin_augmenta/src/IndicatorAggImp.h"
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

template <typename F> double bestMillis(F &&run) {
  double best = std::numeric_limits<double>::max();
  for (int k = 0; k < kRuns; ++k) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, spent.count());
  }
  return best;
}

// What a hand-written grouping of minutes onto days would do: one walk over
// both lists.
std::vector<DateGroup> plainMerge(const std::vector<Datetime> &dates,
                                  const std::vector<Datetime> &days) {
  std::vector<DateGroup> groups(days.size());
  size_t p = 0;
  for (size_t i = 0; i < days.size(); ++i) {
    DateGroup &g = groups[i];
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
  for (Datetime d(2023, 1, 2); static_cast<int>(calendar.size()) < kDays;
       d = d + TimeDelta(1)) {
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
    Stock stock = StockManager::instance().addStock(
        standin::makeStockInfo("SH", std::to_string(600000 + s), "s"));
    stock.setKRecordList(KQuery::DAY, bars(10 + (s * 7919 % 300)));
    block.add(stock);
  }
  init_global_steal_thread_pool(std::thread::hardware_concurrency());

  auto rank = std::make_shared<IRank>();
  rank->setParam<Block>("block", block);
  const KQuery query(calendar.front(), calendar.back() + TimeDelta(1));
  const Indicator formula = MA(5)(CLOSE());
  const StockList stocks = block.getStockList();
  // The inputs are the caller's: computed before the clock starts.
  std::vector<Indicator> inputs;
  for (const Stock &stock : stocks) {
    inputs.push_back(formula(KData(stock, query)));
  }

  auto start = std::chrono::steady_clock::now();
  const Indicator first = Indicator(rank)(inputs[0]);
  const std::chrono::duration<double, std::milli> first_ms =
      std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  size_t nulls = first.size() == static_cast<size_t>(kDays) ? 0 : 1;
  for (size_t s = 1; s < stocks.size(); ++s) {
    nulls += std::isnan(Indicator(rank)(inputs[s]).back()) ? 1 : 0;
  }
  const std::chrono::duration<double, std::milli> later_ms =
      std::chrono::steady_clock::now() - start;
  const double per_later = later_ms.count() / (stocks.size() - 1);
  release_global_steal_thread_pool();

  std::printf("RANK of MA(CLOSE, 5), %d stocks x %d days\n", kStocks, kDays);
  std::printf("%-36s %9.2f ms\n", "first stock (model built)",
              first_ms.count());
  std::printf("%-36s %9.3f ms\n", "later stock (cache hit), mean", per_later);
  std::printf("ratio first / cached: %.1f (target >= 20)%s\n",
              first_ms.count() / per_later, nulls ? "  MISSING RANKS" : "");
  return nulls ? 1 : 0;
}

// tryGet of the rank cache from 8 reader threads next to a lookup in an
// unordered_map under a shared_mutex, over the same keys. Target: ratio <= 1.5.
void benchCacheReads() {
  constexpr int kReaders = 8;
  constexpr unsigned long kKeys = 32;
  constexpr int kLookups = 400000;
  zel::LruCache<unsigned long, std::shared_ptr<int>, std::shared_mutex> cache(
      32, 8);
  std::unordered_map<unsigned long, std::shared_ptr<int>> map;
  std::shared_mutex map_mutex;
  for (unsigned long k = 0; k < kKeys; ++k) {
    auto v = std::make_shared<int>(static_cast<int>(k));
    cache.insert(k * 0x9E3779B97F4A7C15ull, v);
    map.emplace(k * 0x9E3779B97F4A7C15ull, v);
  }
  auto run = [&](auto &&lookup) {
    return bestMillis([&] {
      std::vector<std::thread> threads;
      for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
          std::shared_ptr<int> out;
          long hits = 0;
          for (int i = 0; i < kLookups; ++i) {
            hits += lookup((static_cast<unsigned long>(i + r) % kKeys) *
                               0x9E3779B97F4A7C15ull,
                           out);
          }
          if (hits != kLookups) {
            std::printf("lookup missed\n");
          }
        });
      }
      for (auto &t : threads) {
        t.join();
      }
    });
  };
  const double cache_ms = run([&](unsigned long key, std::shared_ptr<int> &out) {
    return cache.tryGet(key, out) ? 1 : 0;
  });
  const double map_ms = run([&](unsigned long key, std::shared_ptr<int> &out) {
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

} // namespace

int main() {
  std::vector<Datetime> days, minutes;
  for (Datetime d(2004, 1, 1); d < Datetime(2024, 1, 1);
       d = d + zel::TimeDelta(1)) {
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
  const double group_ms = bestMillis([&] {
    grouped = zel::IndicatorAggImp::group(minutes, days, zel::KQuery::DAY, 1);
  });
  const double merge_ms =
      bestMillis([&] { merged = plainMerge(minutes, days); });

  size_t mismatches = grouped.size() == merged.size() ? 0 : 1;
  for (size_t i = 0; i < std::min(grouped.size(), merged.size()); ++i) {
    mismatches += grouped[i].count != merged[i].count ||
                  grouped[i].first != merged[i].first ||
                  grouped[i].last != merged[i].last;
  }
  std::printf("day bars %zu, minute dates %zu\n", days.size(), minutes.size());
  std::printf("%-36s %9.2f ms\n", "IndicatorAggImp::group (DAY, unit 1)",
              group_ms);
  std::printf("%-36s %9.2f ms\n", "plain two-pointer merge", merge_ms);
  std::printf("ratio group / merge: %.2f (target <= 1.5)%s\n",
              group_ms / merge_ms, mismatches ? "  GROUPS DIFFER" : "");
  benchCacheReads();
  const int rank_rc = benchRank();
  return mismatches || rank_rc ? 1 : 0;
}
