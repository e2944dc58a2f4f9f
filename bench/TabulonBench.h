#pragma once
// Timing and stock-code helpers of the benchmarks.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zel::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

/// The one-minute load average, or -1 when the system does not tell.
inline double loadAverage() {
    double l[1];
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

/// The cores this process may run on (a run pinned with taskset gets fewer than the machine has).
inline size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? size_t(CPU_COUNT(&set)) : 0;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/// Smallest, median and largest of a set of samples.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) {
        return {};
    }
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

/// "min/median/max" with the given number of decimals.
inline std::string str(const Spread& s, int decimals = 2) {
    char out[96];
    std::snprintf(out, sizeof out, "%.*f/%.*f/%.*f", decimals, s.min, decimals, s.median, decimals, s.max);
    return out;
}

/// The code of the i-th benchmark stock: 600000, 600001, ...
inline std::string code(size_t i) {
    return fmt::format("{:06}", 600000 + i);
}

}  // namespace zel::bench
