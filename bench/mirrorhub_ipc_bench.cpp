// Round trips through the mirrorhub reply server, asked through the bare request
// client (reading the reply where it arrived) and through the drivers' connector
// (the reply's body in the caller's vector), next to a bare nng req/rep pair on the
// same ipc address: latency of one client and throughput of several, for a 64-byte
// request with a small reply and for a 64 KiB reply.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "zelmar/Log.h"

using namespace zel::ipc;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kRequestBytes = 64;
constexpr size_t kBigReply = 64 * 1024;
constexpr int kThreads = 8;
constexpr double kSeconds = 1.5;
#ifndef ZEL_BENCH_CONTEXTS
#define ZEL_BENCH_CONTEXTS 128
#endif

struct Figures {
    double latencyUs = 0;
    double perSecond = 0;
    double cpuUsPerRequest = 0;  // client and server threads together, user and kernel
};

// The process's CPU time: what a round trip costs apart from waiting for the CPUs
// that other load on the machine holds.
double processCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Each round measures every side once, one after the other, so that a ratio pairs
// figures taken under the same load; the order is reversed each round.
constexpr int kRounds = 10;

// Reply size is chosen by the first body byte: 0 small, 1 big.
const Bytes& replyFor(const uint8_t* body, size_t n) {
    static const Bytes big(kBigReply, 0x5A), small(16, 0x5A);
    return n > 0 && body[0] == 1 ? big : small;
}

// One exchange function per kind of client, measured the same way.
template <typename MakeClient>
Figures measure(MakeClient makeClient, bool big) {
    Figures f;
    {
        auto exchange = makeClient();
        for (int i = 0; i < 200; ++i) exchange(big);  // warm up
        const int n = 5000;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) exchange(big);
        f.latencyUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    }
    std::atomic<long> done{0};
    std::vector<std::thread> pool;
    const auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
    const auto t0 = Clock::now();
    const double cpu0 = processCpuUs();
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&] {
            auto exchange = makeClient();
            long local = 0;
            while (Clock::now() < until) {
                exchange(big);
                ++local;
            }
            done += local;
        });
    }
    for (auto& th : pool) th.join();
    f.perSecond = done.load() / std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuUsPerRequest = (processCpuUs() - cpu0) / static_cast<double>(done.load());
    return f;
}

enum Side { bare, client, connector, kSides };
constexpr const char* kSideNames[kSides] = {"bare nng", "client", "connector"};

Figures runOurs(const std::string& addr, bool big, Side side) {
    IpcServer server(addr);
    server.setHandler([](Cmd, Bytes&& body, RetCode&, Encoder& reply) {
        const Bytes& bytes = replyFor(body.data(), body.size());
        reply.putBytes(bytes.data(), bytes.size());
    });
    server.start(ZEL_BENCH_CONTEXTS);
    Bytes small(kRequestBytes - kFrameHeaderSize, 0);
    Bytes large = small;
    large[0] = 1;
    auto makeClient = [&] {
        auto client = std::make_shared<IpcClient>(addr);
        if (!client->dial()) std::abort();
        return [client, small = encodeRequest(Cmd::getKRecordList, small),
                large = encodeRequest(Cmd::getKRecordList, large), reply = Bytes()](bool b) mutable {
            if (!client->request(b ? large : small, reply)) std::abort();
            // The body read where it arrived, as the bare client reads its bytes.
            RetCode code;
            std::span<const uint8_t> out;
            if (!decodeResponse(reply, code, out)) std::abort();
        };
    };
    // As a driver asks: a connector of its own per thread, the body into a new vector.
    auto makeConnector = [&] {
        auto connector = std::make_shared<IpcConnector>(addr);
        if (!connector->connected()) std::abort();
        return [connector, small, large](bool b) {
            Bytes reply;
            if (!connector->request(Cmd::getKRecordList, b ? large : small, reply)) std::abort();
        };
    };
    Figures f = side == client ? measure(makeClient, big) : measure(makeConnector, big);
    server.stop();
    return f;
}

Figures runBare(const std::string& addr, bool big) {
    nng_socket rep;
    nng_rep0_open(&rep);
    if (nng_listen(rep, addr.c_str(), nullptr, 0) != 0) std::abort();
    const auto headerOf = [](size_t n) {
        Bytes frame = encodeResponse(RetCode::success, Bytes(n, 0x5A));
        frame.resize(kFrameHeaderSize);
        return frame;
    };
    const Bytes smallHeader = headerOf(replyFor(nullptr, 0).size());
    const Bytes bigHeader = headerOf(kBigReply);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&] {
            nng_ctx ctx;
            nng_ctx_open(&ctx, rep);
            nng_aio* aio;
            nng_aio_alloc(&aio, nullptr, nullptr);
            while (!stop.load()) {
                nng_ctx_recv(ctx, aio);
                nng_aio_wait(aio);
                if (nng_aio_result(aio) != 0) break;
                nng_msg* msg = nng_aio_get_msg(aio);
                const Bytes& reply = replyFor(static_cast<uint8_t*>(nng_msg_body(msg)) + kFrameHeaderSize,
                                             nng_msg_len(msg) - kFrameHeaderSize);
                // The same bytes as our server sends: a response frame header
                // and the body, copied into the message once.
                const Bytes& header = reply.size() == kBigReply ? bigHeader : smallHeader;
                nng_msg_clear(msg);
                nng_msg_reserve(msg, header.size() + reply.size());
                nng_msg_append(msg, header.data(), header.size());
                nng_msg_append(msg, reply.data(), reply.size());
                nng_aio_set_msg(aio, msg);
                nng_ctx_send(ctx, aio);
                nng_aio_wait(aio);
                if (nng_aio_result(aio) != 0) nng_msg_free(msg);
            }
            nng_aio_free(aio);
        });
    }
    auto make = [&] {
        auto sock = std::make_shared<nng_socket>();
        nng_req0_open(sock.get());
        if (nng_dial(*sock, addr.c_str(), nullptr, 0) != 0) std::abort();
        auto close = std::shared_ptr<void>(nullptr, [sock](void*) { nng_close(*sock); });
        Bytes small(kRequestBytes, 0), large(kRequestBytes, 0);
        large[kFrameHeaderSize] = 1;
        return [sock, close, small, large](bool b) {
            const Bytes& req = b ? large : small;
            if (nng_send(*sock, const_cast<uint8_t*>(req.data()), req.size(), 0) != 0) std::abort();
            char* buf = nullptr;
            size_t n = 0;
            if (nng_recv(*sock, &buf, &n, NNG_FLAG_ALLOC) != 0) std::abort();
            nng_free(buf, n);
        };
    };
    Figures f = measure(make, big);
    stop.store(true);
    nng_close(rep);
    for (auto& w : workers) w.join();
    return f;
}

// min / median / max of one ratio over the rounds.
struct Spread {
    double min, median, max;
};
Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// One figure of every side: the median of each over the rounds, then each of ours
// against bare nng round by round (`ratio` of ours and bare); a target of 0 is none.
template <typename Field, typename Ratio>
void printFigure(const char* title, const char* unit, const char* ratioText, double target,
                 const std::vector<std::array<Figures, kSides>>& rounds, Field field, Ratio ratio) {
    std::printf("  %-8s", title);
    for (int s = 0; s < kSides; ++s) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(field(r[s]));
        std::printf("  %s %9.1f %s", kSideNames[s], spreadOf(v).median, unit);
    }
    std::printf("   (medians)\n");
    for (int s = client; s < kSides; ++s) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(ratio(field(r[s]), field(r[bare])));
        const Spread spread = spreadOf(v);
        std::printf("  %-8s  %-9s %s  min %.2f  median %.2f  max %.2f", "", kSideNames[s], ratioText, spread.min,
                    spread.median, spread.max);
        if (target > 0) std::printf("  (target median <= %.1f)", target);
        std::printf("\n");
    }
}

}  // namespace

int main() {
    zel::getZelmarLogger()->set_level(spdlog::level::warn);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirrorhub_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    const std::string addr = fmt::format("ipc://{}/bench.ipc", dir.string());
    std::printf("mirrorhub ipc round trips: latency of one client, rate and cpu of %d client threads\n", kThreads);
    std::printf("%d rounds, each side once a round, the order reversed each round (the machine may be shared)\n",
                kRounds);
    for (bool big : {false, true}) {
        std::vector<std::array<Figures, kSides>> rounds(kRounds);
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kSides; ++i) {
                const Side side = static_cast<Side>(round % 2 ? kSides - 1 - i : i);
                rounds[round][side] = side == bare ? runBare(addr, big) : runOurs(addr, big, side);
            }
        }
        const double target = big ? 1.1 : 1.2;
        std::printf("%s\n", big ? "64 B request, 64 KiB reply" : "64 B request, small reply");
        const auto oursOverBare = [](double ours, double bareFigure) { return ours / bareFigure; };
        const auto bareOverOurs = [](double ours, double bareFigure) { return bareFigure / ours; };
        printFigure("latency", "us", "ours/bare", target, rounds, [](const Figures& f) { return f.latencyUs; },
                    oursOverBare);
        printFigure("rate", "/s", "bare/ours", target, rounds, [](const Figures& f) { return f.perSecond; },
                    bareOverOurs);
        printFigure("cpu", "us", "ours/bare", 0, rounds, [](const Figures& f) { return f.cpuUsPerRequest; },
                    oursOverBare);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
