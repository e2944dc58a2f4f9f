// The second process of the transport and segment tests.
//
//   clients <addr> <threads> <requests>   each thread dials its own client and sends
//                                         numbered requests; every reply must be
//                                         the echo of its own request
//   request <addr>                        one request; prints "code <n> <text>"
//
// Exit 0 when everything checked out; the failure is printed otherwise.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/Encoder.h"
#include "ipc/IpcClient.h"
#include "ipc/IpcProtocol.h"
#include "ipc/Reader.h"

using namespace zel;
using namespace zel::ipc;

namespace {

std::string stringBody(const std::vector<uint8_t>& body) {
    Reader r(body.data(), body.size());
    std::string s = r.getString();
    return r.ok() ? s : std::string("<undecodable>");
}

int runClients(const std::string& addr, int threads, int requests) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            IpcClient client(addr);
            if (!client.dial()) {
                std::fprintf(stderr, "thread %d: dial failed\n", t);
                ++failures;
                return;
            }
            for (int i = 0; i < requests; ++i) {
                const std::string text = fmt::format("t{}-r{}", t, i);
                Encoder enc;
                enc.putString(text);
                std::vector<uint8_t> reply;
                RetCode code{};
                std::vector<uint8_t> body;
                if (!client.request(encodeRequest(Cmd::getStockInfo, enc.bytes()), reply) ||
                    !decodeResponse(reply, code, body) || code != RetCode::success ||
                    stringBody(body) != "echo:" + text) {
                    std::fprintf(stderr, "thread %d request %d: wrong or no answer\n", t, i);
                    ++failures;
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    return failures.load() == 0 ? 0 : 1;
}

int runRequest(const std::string& addr) {
    IpcClient client(addr);
    if (!client.dial()) {
        std::printf("dial failed\n");
        return 3;
    }
    Encoder enc;
    enc.putString("hello");
    std::vector<uint8_t> reply;
    if (!client.request(encodeRequest(Cmd::getStockInfo, enc.bytes()), reply, 3000)) {
        std::printf("request failed\n");
        return 4;
    }
    RetCode code{};
    std::vector<uint8_t> body;
    if (!decodeResponse(reply, code, body)) {
        std::printf("bad reply\n");
        return 5;
    }
    std::printf("code %d %s\n", static_cast<int>(code), stringBody(body).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "clients") {
        return runClients(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 2 && args[0] == "request") {
        return runRequest(args[1]);
    }
    std::fprintf(stderr, "usage: see the head of IpcTestHelper.cpp\n");
    return 64;
}
