// The server's K-data publish and real-time mirror:
//  (1) a whole publish of 2000 stocks x 1250 day bars from the host's market next
//      to the segment build alone on the same prepared input;
//  (2) real-time updates per second through Stock::realtimeUpdate with the server
//      as mirror sink, without a sink, and the bare sequence-counter stores into
//      the segment, on one thread and on four threads with distinct entries;
//  (3) the latency from Stock::realtimeUpdate in the server to a reader in another
//      process seeing the new bar (this program started again as the reader).
// Each ratio's sides run in alternating rounds and the best round counts, since
// other load on a shared machine only ever makes a round slower.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "testing/HelperProcess.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace zel::ipc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStocks = 2000;
constexpr size_t kBars = 1250;
constexpr int kRounds = 3;
constexpr int kLatencySamples = 200;  // below MIN's reserve of 241 appends

// Formats "SH" plus a six-digit zero-padded index, so code(42) gives "SH000042". fillMarket passes
// substr(2), "000042", as the bare code and the full string as the third argument; every other
// lookup uses the full string.
std::string code(int i) {
    return fmt::format("SH{:06d}", i);
}

// Every price and size comes from v, so a bar's contents are predictable. The latency run later
// overwrites amount with a send timestamp.
KRecord bar(const Datetime& d, double v) {
    KRecord r;
    r.datetime = d;
    r.open = v;
    r.high = v + 1;
    r.low = v - 1;
    r.close = v;
    r.amount = v * 100;
    r.volume = v * 10;
    return r;
}

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The latency figure subtracts this value taken in two processes, which relies on the steady clock
// sharing one epoch across the machine.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void fillMarket() {
    StockManager& sm = StockManager::instance();
    standin::addStandardMarkets();
    for (int i = 0; i < kStocks; ++i) {
        Stock stk = sm.addStock(standin::makeStockInfo("SH", code(i).substr(2), code(i)));
        KRecordList day;
        day.reserve(kBars);
        for (size_t b = 0; b < kBars; ++b) {
            // Close cycles through 10..59 via b % 50, so every stock has the same 1250 bars.
            day.push_back(bar(Datetime(2019, 1, 1) + TimeDelta(static_cast<int64_t>(b)), 10 + b % 50));
        }
        stk.setKRecordList(KQuery::DAY, std::move(day));
        stk.setPreload(KQuery::DAY, true);
        // Only stocks 0 to 3 get a one-bar MIN list. These are the four update threads' stocks,
        // and stock 0 is the latency target, whose MIN bars are appended later.
        if (i < 4) {
            stk.setKRecordList(KQuery::MIN, {bar(Datetime(2024, 1, 2, 9, 31), 10)});
            stk.setPreload(KQuery::MIN, true);
        }
    }
    // The preload caps of 100000 stay above the 1250 day bars, so no stock's buffer is cut short.
    Parameter preload;
    preload.set<bool>("day", true);
    preload.set<int64_t>("day_max", 100000);
    preload.set<bool>("min", true);
    preload.set<int64_t>("min_max", 100000);
    sm.setPreloadParameter(preload);
}

// The builder's input, as the publish prepares it.
std::vector<KDataShmBuildKType> preparedInput() {
    KDataShmBuildKType kt{"DAY", {}};
    for (const Stock& stk : StockManager::instance().getStockList()) {
        kt.entries.push_back({stk.market_code(), stk.getKRecordListFromBuffer(KQuery::DAY), 2});
    }
    // Sorting by market code makes the input order independent of the order getStockList returns.
    std::sort(kt.entries.begin(), kt.entries.end(),
              [](const auto& a, const auto& b) { return a.market_code < b.market_code; });
    return {std::move(kt)};
}

// Same-bar updates per second on `threads` threads, thread t on stock t.
template <typename Update>
double updatesPerSecond(int threads, Update&& update) {
    // The count per thread is fixed, so the rate is threads * kPerThread over the wall time,
    // thread start included. For example, 4 threads finishing 1.6M calls in 0.5 s give 3.2M/s.
    constexpr long kPerThread = 400000;
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop variable keeps changing while threads start.
        pool.emplace_back([&, t] {
            for (long n = 0; n < kPerThread; ++n) {
                update(t, n);
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    return threads * kPerThread / seconds(t0);
}

// The reader process: waits for each new bar of SH000000 MIN and records how long
// after its sending (the bar's amount, in steady-clock ns) it became visible.
int runReader(const std::string& segment, int samples) {
    KDataShmReader reader;
    if (!reader.open(segment)) {
        std::fprintf(stderr, "reader: cannot open %s\n", segment.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    uint64_t seen = 0;
    // The baseline count is taken after "ready", so only bars appended after this call register as
    // new.
    if (!reader.tryGetCount(code(0), "MIN", seen)) {
        return 1;
    }
    std::vector<double> latencies;
    const KRecord* records = nullptr;
    uint64_t n = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Busy-polls with no sleep to keep latency low. The 60-second deadline ends the loop if fewer
    // than `samples` bars ever arrive.
    while (static_cast<int>(latencies.size()) < samples && Clock::now() < deadline) {
        uint64_t count = 0;
        if (!reader.tryGetCount(code(0), "MIN", count) || count == seen) {
            continue;
        }
        const int64_t t = nowNs();
        // Only the newest record, [count-1, count), is read. If two bars landed between polls,
        // just the last is timed and seen jumps past both.
        if (reader.tryGetKRecordView(code(0), "MIN", count - 1, count, records, n) && n == 1) {
            // amount carries the writer's nowNs. The nanosecond difference divided by 1000 gives
            // microseconds.
            latencies.push_back(static_cast<double>(t - static_cast<int64_t>(records[0].amount)) / 1000.0);
        }
        seen = count;
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        return 1;
    }
    // The median index is size/2 and the 99th percentile index is size*99/100, clamped to the last
    // element; with 200 samples these are 100 and 198.
    std::printf("latency %zu %.2f %.2f\n", latencies.size(), latencies[latencies.size() / 2],
                latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    getZelmarLogger()->set_level(spdlog::level::warn);
    if (argc == 4 && std::string(argv[1]) == "--reader") {
        return runReader(argv[2], std::atoi(argv[3]));
    }
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirrorhub_publish_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // used only when private
    // Points the IPC runtime at the fresh private directory before any segment is created.
    initIpcRuntimeDir(dir.string());
    fillMarket();

    // (1) publish next to build alone.
    {
        MirrorHub hub;
        // The builder gets its own segment name, so its builds never replace the hub's published
        // segment.
        KDataShmBuilder builder(fmt::format("zelbench{}", ::getpid()));
        const auto input = preparedInput();
        // The huge start value lets the first round's time always win std::min.
        double bestPublish = 1e300, bestBuild = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            auto t0 = Clock::now();
            if (!hub._publishKDataShm()) {
                std::fprintf(stderr, "publish failed\n");
                return 1;
            }
            bestPublish = std::min(bestPublish, seconds(t0));
            t0 = Clock::now();
            // Each round passes a new version, r + 1; an empty result signals failure.
            if (builder.build(static_cast<uint64_t>(r + 1), input).empty()) {
                std::fprintf(stderr, "build failed\n");
                return 1;
            }
            bestBuild = std::min(bestBuild, seconds(t0));
        }
        std::printf(
            "publish %d stocks x %zu day bars (+4 MIN entries): %.1f ms, build alone %.1f ms, ratio %.2f "
            "(target <= 1.5)\n",
            kStocks, kBars, bestPublish * 1e3, bestBuild * 1e3, bestPublish / bestBuild);
    }

    // (2) and (3) on a live segment, the server registered as mirror sink.
    MirrorHub hub;
    if (!hub._publishKDataShm()) {
        return 1;
    }
    std::vector<Stock> stocks;
    std::vector<KRecord> lastBars;
    std::vector<ShmStockEntry*> entries;
    std::vector<KRecord*> runs;
    // This separate segment exists only for the bare stores; no Stock or sink writes to it.
    KDataShmBuilder bare(fmt::format("zelbare{}", ::getpid()));
    if (bare.build(1, preparedInput()).empty()) {
        return 1;
    }
    for (int t = 0; t < 4; ++t) {
        stocks.push_back(getStock(code(t)));
        // The updates rewrite the close of each stock's existing last DAY bar, so the bar count
        // never grows while the rates are measured.
        lastBars.push_back(stocks.back().getKRecordList(KQuery(0)).back());
        ShmStockEntry* e = nullptr;
        KRecord* rec = nullptr;
        // The entry and record pointers come from the bare segment and are used directly by
        // bareStores.
        bare.getMirrorTarget(code(t), "DAY", e, rec);
        entries.push_back(e);
        runs.push_back(rec);
    }
    auto viaStock = [&](int t, long n) {
        KRecord r = lastBars[t];
        r.close = static_cast<double>(n);
        stocks[t].realtimeUpdate(r, KQuery::DAY);
    };
    // Writes record count-1 between beginWrite and endWrite, timing the sequence-counter stores
    // with no Stock or sink work.
    auto bareStores = [&](int t, long n) {
        KRecord r = lastBars[t];
        r.close = static_cast<double>(n);
        const uint64_t count = shmseq::loadCount(entries[t]);
        const uint32_t c = shmseq::beginWrite(entries[t]);
        shmseq::storeRecord(runs[t] + count - 1, r);
        shmseq::endWrite(entries[t], c);
    };
    std::printf("same-bar updates per second (best of %d rounds):\n", kRounds);
    for (int threads : {1, 4}) {
        double withSink = 0, noSink = 0, stores = 0;
        for (int r = 0; r < kRounds; ++r) {
            // Within each round the sink and no-sink runs alternate, and max keeps the best round
            // of each.
            registerShmMirrorSink(&hub);
            withSink = std::max(withSink, updatesPerSecond(threads, viaStock));
            registerShmMirrorSink(nullptr);
            noSink = std::max(noSink, updatesPerSecond(threads, viaStock));
            stores = std::max(stores, updatesPerSecond(threads, bareStores));
        }
        std::printf(
            "  %d thread%s: with the server as sink %.2f M/s, no sink %.2f M/s, bare stores %.2f M/s; "
            "time ratio sink/no sink %.2f%s\n",
            threads, threads == 1 ? " " : "s", withSink / 1e6, noSink / 1e6, stores / 1e6, noSink / withSink,
            threads == 1 ? " (target <= 3)" : "");
    }

    // (3) latency to a reader in another process.
    registerShmMirrorSink(&hub);
    zel::testing::HelperProcess reader("bench_mirrorhub_publish",
                                       {"--reader", hub.kdataShmName(), std::to_string(kLatencySamples)});
    // The reader prints "ready" only after opening the segment, so no bar is sent before it can
    // watch.
    if (reader.readLine() != "ready") {
        std::fprintf(stderr, "reader did not start\n");
        return 1;
    }
    Stock minStock = getStock(code(0));
    // Each sample's datetime is one minute past the previous one, so every update appends a bar
    // and the reader sees the count grow.
    Datetime d = minStock.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::MIN)).back().datetime;
    for (int i = 0; i < kLatencySamples; ++i) {
        d = d + Minutes(1);
        KRecord r = bar(d, 10);
        // The send time travels inside the bar's amount, which is where runReader reads it back.
        r.amount = static_cast<double>(nowNs());
        minStock.realtimeUpdate(r, KQuery::MIN);
        // The 2 ms gap lets the reader see each bar on its own instead of several per poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // readUntil returns the text after the prefix, so the prefix is put back for sscanf.
    const std::string result = "latency " + reader.readUntil("latency ");
    reader.wait();
    registerShmMirrorSink(nullptr);
    size_t n = 0;
    double median = 0, p99 = 0;
    if (std::sscanf(result.c_str(), "latency %zu %lf %lf", &n, &median, &p99) == 3) {
        std::printf(
            "Stock::realtimeUpdate to a reader in another process seeing the new bar (%zu bars): median "
            "%.2f us, 99th percentile %.2f us\n",
            n, median, p99);
    } else {
        std::printf("latency: the reader failed (%s)\n", result.c_str());
    }
    // The one-minute load average, or -1 when getloadavg fails.
    std::printf("load average %.2f\n", [] {
        double l[1] = {0};
        return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }());
    std::filesystem::remove_all(dir);
    return 0;
}
