// Sum of 100 million doubles: a plain loop, global_parallel_for_index_void on
// the global pool with one worker per core this process may use, the same blocks
// cut into one contiguous slice per plain std::thread (the like-for-like baseline
// of the pool), and std::for_each(std::execution::par) when the build has a
// parallel back end. Prints the best of several runs, the speed-ups over the plain
// loop and the pool's time over the plain threads'.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#ifdef ZEL_BENCH_PARALLEL_STD
#include <execution>
#endif

#include "bench/TabulonBench.h"
#include "utilities/thread/algorithm.h"

namespace {

constexpr size_t kValues = 100'000'000;
constexpr size_t kBlock = size_t{1} << 16;  // values summed by one call of the loop body
constexpr int kRuns = 5;

// One loop for every contender, so that they differ only in how they spread
// the work (kept out of line so that each call site compiles the same code).
[[gnu::noinline]] double sumRange(const double* first, const double* last) {
    double sum = 0.0;
    for (; first != last; ++first) {
        sum += *first;
    }
    return sum;
}

double sumBlock(const std::vector<double>& values, size_t block) {
    const size_t first = block * kBlock;
    const size_t last = std::min(first + kBlock, values.size());
    return sumRange(values.data() + first, values.data() + last);
}

template <typename F>
double bestMillis(F&& run, double& result) {
    double best = std::numeric_limits<double>::max();
    for (int k = 0; k < kRuns; ++k) {
        const auto start = std::chrono::steady_clock::now();
        result = run();
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count());
    }
    return best;
}

void report(const char* name, double millis, double plain_millis, double sum, double plain_sum) {
    std::printf("%-34s %9.1f ms  %6.2fx  (sum %.6e, rel. diff %.1e)\n", name, millis, plain_millis / millis, sum,
                std::fabs(sum - plain_sum) / std::fabs(plain_sum));
}

}  // namespace

int main() {
    const size_t cores = std::max<size_t>(zel::bench::usableCores(), 1);
    zel::init_global_steal_thread_pool(cores);
    const size_t workers = zel::global_steal_thread_pool->worker_num();

    std::vector<double> values(kValues);
    for (size_t i = 0; i < kValues; ++i) {
        values[i] = static_cast<double>(i % 1000) * 0.001;
    }
    const size_t blocks = (kValues + kBlock - 1) / kBlock;
    std::vector<double> partial(blocks);

    std::printf("sum of %zu doubles, %zu pool workers (%zu usable cores), %zu blocks of %zu, best of %d runs, load "
                "average %.1f\n",
                kValues, workers, cores, blocks, kBlock, kRuns, zel::bench::loadAverage());

    double plain_sum = 0.0;
    const double plain = bestMillis(
        [&] { return sumRange(values.data(), values.data() + values.size()); },
        plain_sum);
    report("plain loop", plain, plain, plain_sum, plain_sum);

    double pool_sum = 0.0;
    const double pool = bestMillis(
        [&] {
            zel::global_parallel_for_index_void(0, blocks, [&](size_t b) { partial[b] = sumBlock(values, b); });
            return std::accumulate(partial.begin(), partial.end(), 0.0);
        },
        pool_sum);
    report("global_parallel_for_index_void", pool, plain, pool_sum, plain_sum);

    // The baseline: as many plain threads as the pool has workers, each summing one contiguous
    // slice of the blocks, started and joined per run as the pool's tasks are handed out per call.
    double threads_sum = 0.0;
    const double threads = bestMillis(
        [&] {
            std::vector<std::thread> slices;
            for (size_t w = 0; w < workers; ++w) {
                slices.emplace_back([&, w] {
                    for (size_t b = blocks * w / workers; b < blocks * (w + 1) / workers; ++b) {
                        partial[b] = sumBlock(values, b);
                    }
                });
            }
            for (auto& t : slices) {
                t.join();
            }
            return std::accumulate(partial.begin(), partial.end(), 0.0);
        },
        threads_sum);
    report("std::thread slices", threads, plain, threads_sum, plain_sum);
    std::printf("pool / std::thread slices: %.2f (no target: the pool should cost about what plain threads do)\n",
                pool / threads);

#ifdef ZEL_BENCH_PARALLEL_STD
    std::vector<size_t> ids(blocks);
    std::iota(ids.begin(), ids.end(), size_t{0});
    double par_sum = 0.0;
    const double par = bestMillis(
        [&] {
            std::for_each(std::execution::par, ids.begin(), ids.end(),
                          [&](size_t b) { partial[b] = sumBlock(values, b); });
            return std::accumulate(partial.begin(), partial.end(), 0.0);
        },
        par_sum);
    report("std::for_each(std::execution::par)", par, plain, par_sum, plain_sum);
#else
    std::printf("%-34s skipped: built without a parallel back end (libtbb)\n", "std::for_each(std::execution::par)");
#endif

    zel::release_global_steal_thread_pool();
    return 0;
}
