// K-data segment reads: a copy of 1000 bars of one stock through the reader next
// to a plain memcpy of the same bytes from the same mapping, once in cache (the
// same stock every time) and once out of cache (a different stock every time,
// over a working set of more than 64 MiB), and lookups of random stocks among 5000.
// The two sides of a ratio run in alternating rounds; the median round is printed,
// with the load average, as the machine may be shared.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "zelmar/Log.h"

using namespace zel;
using namespace zel::ipc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStocks = 5000;
constexpr size_t kBars = 1000;
// Stocks with kBars bars: 1200 x 56,000 bytes = 67 MB, beyond any cache here.
constexpr int kFullStocks = 1200;
constexpr int kRounds = 7;

std::string code(int i) {
    return fmt::format("SH{:06d}", i);
}

template <typename F>
double nsPerOp(long n, F&& f) {
    for (long i = 0; i < n / 10; ++i)
        f(i);
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i)
        f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

double loadAverage() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median over alternating rounds of each side's ns per call.
template <typename A, typename B>
std::pair<double, double> paired(long n, A&& a, B&& b) {
    std::vector<double> as, bs;
    for (int r = 0; r < kRounds; ++r) {
        as.push_back(nsPerOp(n, a));
        bs.push_back(nsPerOp(n, b));
    }
    return {median(as), median(bs)};
}

}  // namespace

int main() {
    getZelmarLogger()->set_level(spdlog::level::warn);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirrorhub_shm_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // used only when private
    initIpcRuntimeDir(dir.string());

    KDataShmBuildKType kt{"day", {}};
    for (int s = 0; s < kStocks; ++s) {
        KDataShmBuildEntry e{code(s), {}, 16};
        const size_t n = s < kFullStocks ? kBars : 20;
        for (size_t i = 0; i < n; ++i) {
            e.records.emplace_back(Datetime(2000, 1, 1) + TimeDelta(static_cast<int64_t>(i)), 1.0 + i, 2.0, 0.5, 1.5,
                                   1000.0, 10.0);
        }
        kt.entries.push_back(std::move(e));
    }
    KDataShmBuilder builder("zelmar_bench");
    const std::string name = builder.build(1, {kt});
    KDataShmReader reader;
    if (name.empty() || !reader.open(name)) {
        std::fprintf(stderr, "cannot build or open the segment\n");
        return 1;
    }

    std::vector<const KRecord*> views(kFullStocks);
    uint64_t len = 0;
    for (int s = 0; s < kFullStocks; ++s) {
        if (!reader.tryGetKRecordView(code(s), "DAY", 0, kBars, views[s], len) || len != kBars) {
            std::fprintf(stderr, "stock %d has no %zu bars\n", s, kBars);
            return 1;
        }
    }
    std::vector<std::string> fullCodes;
    for (int s = 0; s < kFullStocks; ++s)
        fullCodes.push_back(code(s));
    std::vector<KRecord> plain(kBars), list;
    list.reserve(kBars);
    const KQuery query(0, static_cast<int64_t>(kBars));
    volatile double sink = 0;
    const size_t bytes = kBars * sizeof(KRecord);
    // In cache: the same stock every call. Out of cache: stocks walked with a
    // stride, so that neither side gets the hardware prefetcher's help across calls.
    auto stock = [](long i) { return static_cast<size_t>((i * 7919) % kFullStocks); };
    for (bool warm : {true, false}) {
        const double la = loadAverage();
        const auto [copyNs, memcpyNs] = paired(
            warm ? 20000 : 5000,
            [&](long i) {
                reader.tryGetKRecordList(fullCodes[warm ? 0 : stock(i)], query, list);
                sink = sink + list[kBars / 2].open;
            },
            [&](long i) {
                std::memcpy(static_cast<void*>(plain.data()), views[warm ? 0 : stock(i)], bytes);
                sink = sink + plain[kBars / 2].open;
            });
        std::printf("copy of %zu bars %s: reader %.0f ns, memcpy %.0f ns, ratio %.2f (target <= %s), load %.1f\n",
                    kBars, warm ? "in cache" : "out of cache (67 MB)", copyNs, memcpyNs, copyNs / memcpyNs,
                    warm ? "1.3" : "1.5", la);
    }

    const KRecord* view = nullptr;
    std::mt19937 rng(42);
    std::vector<std::string> keys;
    for (int i = 0; i < 1 << 16; ++i)
        keys.push_back(code(static_cast<int>(rng() % kStocks)));
    uint64_t n = 0;
    const double lookupNs = nsPerOp(2000000, [&](long i) {
        reader.tryGetCount(keys[static_cast<size_t>(i) & 0xFFFF], "DAY", n);
        sink = sink + static_cast<double>(n);
    });
    const double viewNs = nsPerOp(2000000, [&](long i) {
        reader.tryGetKRecordView(keys[static_cast<size_t>(i) & 0xFFFF], "DAY", 0, 20, view, len);
        sink = sink + static_cast<double>(len);
    });
    std::printf("lookups among %d stocks, one core: count %.2f M/s, view %.2f M/s (target >= 1 M/s), load %.1f\n",
                kStocks, 1e3 / lookupNs, 1e3 / viewNs, loadAverage());
    reader.close();
    builder.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
