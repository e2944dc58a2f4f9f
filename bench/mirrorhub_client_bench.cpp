// The client drivers' sources side by side, in one run, medians of rounds:
// (1) getKRecordList of one stock of 240, 1000 and 5000 day bars from the segment, through the
//     round trip (command 14, no segment mapped) and from the local tabulon driver (only with
//     ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT); targets: segment >= 10x the round trip at 240
//     bars.
// (2) The segment path (the driver, a fresh list per call, as the host gets it) next to a bare
//     KDataShmReader::tryGetKRecordList into a fresh list and next to a bare copy of the same
//     bytes into a fresh std::vector, in interleaved rounds; targets: driver / bare copy <= 1.3 at
//     1000 and 5000 bars, and the cost per bar at 5000 within 1.3 of that at 1000 (linear).
// (3) tryGetKRecordView for both sizes; target: at most 2x between 240 and 5000.
// (4) getStockWeightList and getHistoryFinance of one stock from the segment next to commands 7
//     and 10, and getAllStockWeightList of 5000 stocks next to command 8; target: segment >= 10x
//     for one stock.
// The server is a reply server in this process answering from the same prepared data.

#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "testing/TestSchema.h"
#include "plugin_mirrorhub/src/ipc/BaseInfoShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "bench/TabulonBench.h"
#include "testing/TestEnv.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace zel::ipc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kShort = 240;
constexpr size_t kMiddle = 1000;
constexpr size_t kLong = 5000;
constexpr size_t kWeightStocks = 5000;
constexpr int kRounds = 15;

using zel::bench::median;

// Median over rounds of the mean time of one call, in microseconds.
template <typename F>
double perCallUs(size_t calls, F&& f) {
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        const auto t = Clock::now();
        for (size_t i = 0; i < calls; ++i) {
            f();
        }
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() /
                         static_cast<double>(calls));
    }
    return median(rounds);
}

KRecordList bars(size_t n) {
    KRecordList list;
    for (size_t i = 0; i < n; ++i) {
        const double p = 10.0 + 0.01 * static_cast<double>(i % 1000);
        list.emplace_back(Datetime(2000, 1, 1) + TimeDelta(static_cast<int64_t>(i)), p, p + 1, p - 1, p, 1e6, 1e4);
    }
    return list;
}

using zel::bench::code;

double threadCpuUs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Mean microseconds of this thread's CPU time per call over `calls` calls: on a machine shared
// with other work, time spent waiting for a core would say nothing about the code.
template <typename F>
double meanCpuUs(size_t calls, F&& f) {
    const double t = threadCpuUs();
    for (size_t i = 0; i < calls; ++i) {
        f();
    }
    return (threadCpuUs() - t) / static_cast<double>(calls);
}

}  // namespace

int main() {
    zel::getZelmarLogger()->set_level(spdlog::level::warn);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("mh_cbench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // used only when private
    initIpcRuntimeDir(dir.string());
    const std::string addr = fmt::format("ipc://{}/bench.ipc", dir.string());

    const KRecordList shortBars = bars(kShort), middleBars = bars(kMiddle), longBars = bars(kLong);
    KDataShmBuilder kbuilder(fmt::format("mhcb{}k", ::getpid()));
    const std::string kname = kbuilder.build(
        1, {{"DAY", {{"SH600000", shortBars, 0}, {"SH600001", longBars, 0}, {"SH600002", middleBars, 0}}}});

    BaseInfoShmBuildTable weights;
    weights.name = "WEIGHT";
    BaseInfoShmBuildTable finance;
    finance.name = "FINANCE";
    finance.width = 8;
    StockWeightEntries weightReply;
    for (size_t s = 0; s < kWeightStocks; ++s) {
        StockWeightList list;
        for (int y = 0; y < 10; ++y) {
            list.emplace_back(Datetime(2010 + y, 6, 1), 1, 0, 0, 0.1 * y, 0, 1e6, 8e5, 0);
        }
        weights.weight_entries.push_back({"SH" + code(s), list});
        weightReply.emplace_back("SH" + code(s), list);
    }
    std::vector<HistoryFinanceInfo> finances;
    for (int q = 0; q < 40; ++q) {
        finances.push_back(HistoryFinanceInfo{Datetime(2010 + q / 4, 1 + 3 * (q % 4), 20),
                                              Datetime(2010 + q / 4, 1 + 3 * (q % 4), 1),
                                              std::vector<float>(8, static_cast<float>(q))});
    }
    finance.finance_entries.push_back({"SH600000", finances});
    BaseInfoShmBuilder bbuilder(fmt::format("mhcb{}b", ::getpid()));
    const std::string bname = bbuilder.build(1, {weights, finance});

    IpcServer server(addr);
    server.setHandler([&](Cmd cmd, std::vector<uint8_t>&& body, RetCode&, Encoder& en) {
        Reader rd(body.data(), body.size());
        if (cmd == Cmd::getShmCacheInfo) {
            encodeShmCacheInfoReply(en, ShmCacheInfoReply{1, kname, 1, bname});
        } else if (cmd == Cmd::getKRecordList) {
            const KDataRequest req = decodeKDataRequest(rd);
            encodeKRecordList(en, req.market_code == "SH600000"   ? shortBars
                                  : req.market_code == "SH600002" ? middleBars
                                                                  : longBars);
        } else if (cmd == Cmd::getStockWeightList) {
            encodeStockWeightList(en, weightReply[0].second);
        } else if (cmd == Cmd::getHistoryFinance) {
            encodeHistoryFinanceList(en, finances);
        } else if (cmd == Cmd::getAllStockWeightList) {
            encodeAllStockWeightReply(en, weightReply);
        }
    });
    server.start(8);

    auto mapped = std::make_shared<IpcConnector>(addr);
    mapped->mapSessionShm();
    auto unmapped = std::make_shared<IpcConnector>(addr);  // no session: every question goes to the server
    IpcKDataDriver viaSegment(mapped, nullptr), viaServer(unmapped, nullptr);
    const KDataShmReader* reader = mapped->kdataReader();
    if (!reader) {
        std::fprintf(stderr, "segment not mapped\n");
        return 1;
    }

    std::shared_ptr<KDataDriverConnectPool> pool;
    if (std::getenv("ZEL_CLICKHOUSE_PORT")) {
        const auto ep = zel::testing::clickHouseEndpoint();
        ClickHouseConnect conn(tabulon_test::serverParam("default"));
        const std::string db = "zel_data_mhbench";
        tabulon_test::createKDataSchema(conn, db);
        tabulon_test::insertBars(conn, db + ".day_k", tabulon_test::dayBars("SH", "600000", kShort, 946684800));
        tabulon_test::insertBars(conn, db + ".day_k", tabulon_test::dayBars("SH", "600001", kLong, 946684800));
        tabulon_test::insertBars(conn, db + ".day_k", tabulon_test::dayBars("SH", "600002", kMiddle, 946684800));
        auto proto = std::make_shared<ClickHouseKDataDriver>();
        Parameter p;
        p.set<std::string>("host", ep.host);
        p.set<std::string>("port", std::to_string(ep.port));
        p.set<std::string>("db", db);
        proto->init(p);
        pool = std::make_shared<KDataDriverConnectPool>(proto);
    }
    // The local driver as the client driver reaches it when the segment lacks the K type: a
    // connection from the pool, then its driver. (A client driver without a connector would get
    // there too, but only after a failed request and a fallback warning per call.)
    auto viaLocal = [&](const std::string& c) {
        return pool->getConnect()->getDriver()->getKRecordList("SH", c, KQuery(0, Null<int64_t>(), KQuery::DAY));
    };

    const KQuery all(0, Null<int64_t>(), KQuery::DAY);
    constexpr int kPairedRounds = 41;
    std::printf(
        "getKRecordList of one stock (us per call; segment, bare reader and bare copy: this thread's CPU time, "
        "median of %d interleaved rounds; others: wall time, median of %d rounds), load average %.1f\n",
        kPairedRounds, kRounds, zel::bench::loadAverage());
    double views[2] = {0, 0};
    double perBar[3] = {0, 0, 0};
    for (size_t n : {kShort, kMiddle, kLong}) {
        const std::string c = n == kShort ? "600000" : n == kMiddle ? "600002" : "600001";
        const std::string key = "SH" + c;
        const size_t calls = n == kShort ? 20000 : n == kMiddle ? 5000 : 1000;
        const size_t roundCalls = calls / 20;
        const KRecord* run = nullptr;
        uint64_t runLength = 0;
        if (!reader->tryGetKRecordView(key, "DAY", 0, n, run, runLength) || runLength != n) {
            std::fprintf(stderr, "the segment has no %zu bars of %s\n", n, key.c_str());
            return 1;
        }
        // The three sides in interleaved rounds, the order turning each round; the ratio is
        // taken round by round, so a slow stretch of a shared machine hits both sides of it.
        std::vector<double> seg, bare, copy, ratio;
        auto driverCall = [&] { viaSegment.getKRecordList("SH", c, all); };
        auto bareCall = [&] {
            KRecordList list;  // a fresh list, as the driver returns one
            reader->tryGetKRecordList(key, all, list);
        };
        auto copyCall = [&] {
            KRecordList list(run, run + n);  // the same bytes, one allocation and one copy
            volatile double sink = list[n / 2].open;
            (void)sink;
        };
        meanCpuUs(calls / 10, driverCall);
        meanCpuUs(calls / 10, bareCall);
        meanCpuUs(calls / 10, copyCall);
        for (int r = 0; r < kPairedRounds; ++r) {
            double t[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                const int side = (k + r) % 3;
                t[side] = side == 0 ? meanCpuUs(roundCalls, driverCall)
                          : side == 1 ? meanCpuUs(roundCalls, bareCall)
                                      : meanCpuUs(roundCalls, copyCall);
            }
            seg.push_back(t[0]);
            bare.push_back(t[1]);
            copy.push_back(t[2]);
            ratio.push_back(t[0] / t[2]);
        }
        const double segUs = median(seg);
        const double trip = perCallUs(calls / 20, [&] { viaServer.getKRecordList("SH", c, all); });
        const zel::bench::Spread rs = zel::bench::spread(ratio);
        std::printf(
            "  %5zu bars: segment %8.3f  bare reader %8.3f  bare copy %8.3f  round trip %8.3f (trip/segment "
            "%.1f%s)\n",
            n, segUs, median(bare), median(copy), trip, trip / segUs, n == kShort ? ", target >= 10" : "");
        std::printf("             segment / bare copy min/median/max %s%s\n", zel::bench::str(rs).c_str(),
                    n == kShort ? "" : (rs.median <= 1.3 ? " (target <= 1.3: met)" : " (target <= 1.3: NOT met)"));
        if (pool) {
            if (const size_t got = viaLocal(c).size(); got != n) {
                std::fprintf(stderr, "the local driver has %zu bars of %s, not %zu\n", got, key.c_str(), n);
                return 1;
            }
            const double local = perCallUs(calls / 100 + 5, [&] { viaLocal(c); });
            std::printf("             local driver %8.3f (local/segment %.1f)\n", local, local / segUs);
        }
        perBar[n == kShort ? 0 : n == kMiddle ? 1 : 2] = segUs / static_cast<double>(n);
        if (n != kMiddle) {
            KRecordView view;
            views[n == kShort ? 0 : 1] = perCallUs(calls * 5, [&] {
                viaSegment.tryGetKRecordView("SH", c, KQuery::DAY, 0, n, view);
                view = KRecordView();
            });
        }
    }
    const double linear = perBar[2] / perBar[1];
    std::printf("  segment per bar: %zu bars %.2f ns, %zu bars %.2f ns, %zu bars %.2f ns; 5000 / 1000 %.2f (target <= "
                "1.3: %s)\n",
                kShort, perBar[0] * 1e3, kMiddle, perBar[1] * 1e3, kLong, perBar[2] * 1e3, linear,
                linear <= 1.3 ? "met" : "NOT met");
    std::printf("  view %.3f us at %zu bars, %.3f us at %zu; 5000 / 240: %.2f (target <= 2)\n", views[0], kShort,
                views[1], kLong, views[1] / views[0]);
    if (!pool) {
        std::printf("  (local driver: set ZEL_CLICKHOUSE_HOST and ZEL_CLICKHOUSE_PORT)\n");
    }

    IpcBaseInfoDriver baseSegment(mapped, nullptr), baseServer(unmapped, nullptr);
    std::printf("base information (us per call)\n");
    const double wSeg =
        perCallUs(20000, [&] { baseSegment.getStockWeightList("SH", "600000", Datetime::min(), Datetime()); });
    const double wSrv =
        perCallUs(1000, [&] { baseServer.getStockWeightList("SH", "600000", Datetime::min(), Datetime()); });
    std::printf("  getStockWeightList: segment %.3f  command 7 %.3f (ratio %.1f)\n", wSeg, wSrv, wSrv / wSeg);
    const double fSeg =
        perCallUs(20000, [&] { baseSegment.getHistoryFinance("SH", "600000", Datetime::min(), Datetime()); });
    const double fSrv =
        perCallUs(1000, [&] { baseServer.getHistoryFinance("SH", "600000", Datetime::min(), Datetime()); });
    std::printf("  getHistoryFinance:  segment %.3f  command 10 %.3f (ratio %.1f)\n", fSeg, fSrv, fSrv / fSeg);
    const double aSeg = perCallUs(5, [&] { baseSegment.getAllStockWeightList(); });
    const double aSrv = perCallUs(5, [&] { baseServer.getAllStockWeightList(); });
    std::printf("  getAllStockWeightList (%zu stocks): segment %.1f  command 8 %.1f (ratio %.1f)\n", kWeightStocks,
                aSeg, aSrv, aSrv / aSeg);

    server.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
