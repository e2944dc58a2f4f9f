// K-data segment reads: a copy of 1000 bars of one stock through the reader next
// to a plain memcpy of the same bytes from the same mapping, and lookups of
// random stocks among 5000.
#include <unistd.h>

#include <chrono>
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

std::string code(int i) {
    return fmt::format("SH{:06d}", i);
}

template <typename F>
double nsPerOp(long n, F&& f) {
    for (long i = 0; i < n / 10; ++i) f(i);
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
    getZelmarLogger()->set_level(spdlog::level::warn);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirrorhub_shm_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    initIpcRuntimeDir(dir.string());

    KDataShmBuildKType kt{"day", {}};
    for (int s = 0; s < kStocks; ++s) {
        KDataShmBuildEntry e{code(s), {}, 16};
        const size_t n = s == 0 ? kBars : 20;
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

    const KRecord* view = nullptr;
    uint64_t len = 0;
    reader.tryGetKRecordView(code(0), "DAY", 0, kBars, view, len);
    std::vector<KRecord> plain(kBars), list;
    list.reserve(kBars);
    const KQuery query(0, static_cast<int64_t>(kBars));
    volatile double sink = 0;
    const double copyNs = nsPerOp(20000, [&](long) {
        reader.tryGetKRecordList(code(0), query, list);
        sink = sink + list[kBars / 2].open;
    });
    const double memcpyNs = nsPerOp(20000, [&](long) {
        std::memcpy(static_cast<void*>(plain.data()), view, len * sizeof(KRecord));
        sink = sink + plain[kBars / 2].open;
    });
    std::printf("copy of %zu bars: reader %.0f ns, memcpy %.0f ns, ratio %.2f (target <= 1.3)\n", kBars, copyNs,
                memcpyNs, copyNs / memcpyNs);

    std::mt19937 rng(42);
    std::vector<std::string> keys;
    for (int i = 0; i < 1 << 16; ++i) keys.push_back(code(static_cast<int>(rng() % kStocks)));
    uint64_t n = 0;
    const double lookupNs = nsPerOp(2000000, [&](long i) {
        reader.tryGetCount(keys[static_cast<size_t>(i) & 0xFFFF], "DAY", n);
        sink = sink + static_cast<double>(n);
    });
    const double viewNs = nsPerOp(2000000, [&](long i) {
        reader.tryGetKRecordView(keys[static_cast<size_t>(i) & 0xFFFF], "DAY", 0, 20, view, len);
        sink = sink + static_cast<double>(len);
    });
    std::printf("lookups among %d stocks, one core: count %.2f M/s, view %.2f M/s (target >= 1 M/s)\n", kStocks,
                1e3 / lookupNs, 1e3 / viewNs);
    reader.close();
    builder.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
