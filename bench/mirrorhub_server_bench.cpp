// Round trips from a client in another process (this program started again as
// the client) to the server's real handler on its reply server, next to a bare
// nng reply socket answering a prepared frame of the same bytes: command 14 for one
// stock of 240 and of 5000 day bars, and command 0. The two sides run in alternating
// rounds; the ratio is taken round by round and given as min/median/max, with the
// targets: command 14 at most 1.3 times bare nng with 240 bars and 2 times with 5000.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "testing/HelperProcess.h"
#include "testing/HexBytes.h"
#include "bench/TabulonBench.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace zel::ipc;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kRounds = 7;
constexpr int kRequests = 1000;

// The client process: for each line "run <addr> <request frame hex> <n>" prints
// "us <microseconds per round trip>" after n round trips (and a tenth as warm-up).
int runClient() {
    char line[1 << 16];
    while (std::fgets(line, sizeof line, stdin)) {
        char addr[512], frame[60000];
        int n = 0;
        if (std::sscanf(line, "run %511s %59999s %d", addr, frame, &n) != 3) {
            return 0;
        }
        IpcClient client(addr);
        const Bytes request = shmtest::fromHex(frame);
        Bytes reply;
        bool ok = client.dial();
        for (int i = 0; ok && i < n / 10; ++i) {
            ok = client.request(request, reply);
        }
        const auto t0 = Clock::now();
        for (int i = 0; ok && i < n; ++i) {
            ok = client.request(request, reply);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
        std::printf("us %.3f\n", ok ? us : -1.0);
        std::fflush(stdout);
    }
    return 0;
}

// A bare reply socket answering every request with the same prepared frame.
class BareServer {
public:
    BareServer(const std::string& addr, Bytes frame) : m_frame(std::move(frame)) {
        nng_rep0_open(&m_sock);
        if (nng_listen(m_sock, addr.c_str(), nullptr, 0) != 0) {
            std::abort();
        }
        m_thread = std::thread([this] {
            for (;;) {
                nng_msg* msg = nullptr;
                if (nng_recvmsg(m_sock, &msg, 0) != 0) {
                    return;
                }
                nng_msg_clear(msg);
                nng_msg_append(msg, m_frame.data(), m_frame.size());
                if (nng_sendmsg(m_sock, msg, 0) != 0) {
                    nng_msg_free(msg);
                }
            }
        });
    }
    ~BareServer() {
        nng_close(m_sock);
        m_thread.join();
    }

private:
    Bytes m_frame;
    nng_socket m_sock{};
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    getZelmarLogger()->set_level(spdlog::level::warn);
    if (argc == 2 && std::string(argv[1]) == "--client") {
        return runClient();
    }
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirrorhub_server_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    StockManager& sm = StockManager::instance();
    standin::addStandardMarkets();
    for (size_t bars : {size_t(240), size_t(5000)}) {
        Stock stk = sm.addStock(standin::makeStockInfo("SH", fmt::format("{:06d}", bars), "bench"));
        KRecordList list;
        for (size_t i = 0; i < bars; ++i) {
            const double v = 10 + static_cast<double>(i % 37);
            list.emplace_back(Datetime(2000, 1, 3) + TimeDelta(static_cast<int64_t>(i)), v, v + 1, v - 1, v, v * 100,
                              v * 10);
        }
        stk.setKRecordList(KQuery::DAY, std::move(list));
    }

    MirrorHub hub;
    zel::testing::HelperProcess client("bench_mirrorhub_server", {"--client"});
    auto roundTrip = [&](const std::string& addr, const Bytes& request) {
        client.send(fmt::format("run {} {} {}", addr, shmtest::toHex(request), kRequests));
        return std::stod(client.readUntil("us "));
    };
    struct Case {
        std::string name;
        Cmd cmd;
        Bytes body;
    };
    auto kdata = [](const std::string& code) {
        Encoder en;
        encodeKDataRequest(en, {code, KQuery(0)});
        return en.release();
    };
    const std::vector<Case> cases = {{"command 14, 240 day bars", Cmd::getKRecordList, kdata("SH000240")},
                                     {"command 14, 5000 day bars", Cmd::getKRecordList, kdata("SH005000")},
                                     {"command 0", Cmd::getStatus, {}}};
    std::printf("round trips from a client process, %d per round, %d alternating rounds, load average %.1f\n",
                kRequests, kRounds, zel::bench::loadAverage());
    int n = 0;
    for (const auto& c : cases) {
        const Bytes request = encodeRequest(c.cmd, c.body);
        RetCode ret = RetCode::success;
        Encoder reply;
        hub._handle(c.cmd, Bytes(c.body), ret, reply);
        const Bytes frame = encodeResponse(ret, reply.bytes());
        // The handler alone as the server calls it, into a reply buffer kept from call to call.
        const auto t0 = Clock::now();
        for (int i = 0; i < 50; ++i) {
            reply.clear();
            hub._handle(c.cmd, Bytes(c.body), ret, reply);
        }
        const double inProcess = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 50;
        std::vector<double> ours, bare, ratio;
        for (int r = 0; r < kRounds; ++r) {
            const std::string addr = fmt::format("ipc://{}/s{}.ipc", dir.string(), n++);
            double b = 0, o = 0;
            auto runBare = [&] {
                BareServer server(addr + "b", frame);
                b = roundTrip(addr + "b", request);
            };
            auto runOurs = [&] {
                IpcServer server;
                server.setAddr(addr);
                server.setHandler(std::bind_front(&MirrorHub::_handle, &hub));
                server.start(128);
                o = roundTrip(addr, request);
                server.stop();
            };
            if (r % 2) {
                runOurs();
                runBare();
            } else {
                runBare();
                runOurs();
            }
            ours.push_back(o);
            bare.push_back(b);
            ratio.push_back(o / b);
        }
        const double goal = c.cmd != Cmd::getKRecordList ? 0 : c.name.find("240") != std::string::npos ? 1.3 : 2.0;
        const zel::bench::Spread rs = zel::bench::spread(ratio);
        std::printf(
            "%-27s reply %7zu B  handler %8.2f us  bare nng %8.2f us (medians)  ratio min/median/max %s%s  (the "
            "handler call alone %.2f us)\n",
            c.name.c_str(), frame.size(), zel::bench::median(ours), zel::bench::median(bare),
            zel::bench::str(rs).c_str(),
            goal == 0 ? ""
                      : fmt::format(" (target <= {:.1f}: {})", goal, rs.median <= goal ? "met" : "NOT met").c_str(),
            inProcess);
    }
    double l[1] = {0};
    std::printf("load average %.2f\n", ::getloadavg(l, 1) == 1 ? l[0] : -1.0);
    client.send("quit");
    std::filesystem::remove_all(dir);
    return 0;
}
