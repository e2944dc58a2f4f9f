// The date grouping of 20 years of day bars onto their one-minute bars
// (about 1.2 million dates), next to a plain two-pointer merge of the same
// dates written here. Prints the best of several runs of each and the ratio
// (target: at most 1.5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "zelmar/KQuery.h"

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
  return mismatches ? 1 : 0;
}
