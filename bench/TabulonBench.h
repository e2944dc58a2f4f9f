#pragma once
// Timing and stock-code helpers of the benchmarks.

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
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

/// The process's CPU time, every thread, user and kernel: what a side costs apart from the wait
/// for cores that other load on the machine holds.
inline double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// The minor page faults of this process so far: memory touched for the first time.
inline long minorFaults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

/// A side's median wall time and CPU time (s) and page faults per call.
struct TurnFigures {
    double wall = 0;
    double cpu = 0;
    double faults = 0;
};

/// Two sides called in turns: each warmUps times first, untimed, then rounds rounds of one call
/// each, the order swapped every round, so that both meet the same load and neither runs on
/// memory or caches the other has not had. A side returns what it computed; that is destroyed
/// after its call's figures are taken.
template <typename A, typename B>
std::pair<TurnFigures, TurnFigures> inTurns(int warmUps, int rounds, A&& a, B&& b) {
    for (int r = 0; r < warmUps; r++) {
        (void)a();
        (void)b();
    }
    std::vector<double> wall[2], cpu[2], faults[2];
    auto timed = [&](auto& side, int k) {
        const long f = minorFaults();
        const double c = processCpuSeconds();
        const auto t = Clock::now();
        [[maybe_unused]] const auto result = side();
        wall[k].push_back(since(t));
        cpu[k].push_back(processCpuSeconds() - c);
        faults[k].push_back(double(minorFaults() - f));
    };
    for (int r = 0; r < rounds; r++) {
        if (r % 2 == 0) {
            timed(a, 0);
            timed(b, 1);
        } else {
            timed(b, 1);
            timed(a, 0);
        }
    }
    return {{median(wall[0]), median(cpu[0]), median(faults[0])}, {median(wall[1]), median(cpu[1]), median(faults[1])}};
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
