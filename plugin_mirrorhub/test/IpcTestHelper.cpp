// The second process of the transport and segment tests.
//
//   clients <addr> <threads> <requests>   each thread dials its own client and sends
//                                         numbered requests; every reply must be
//                                         the echo of its own request
//   request <addr>                        one request; prints "code <n> <text>"
//   shmread <segment> <ktype> <codes> <seconds> <threads> [merge]
//                                         copies the codes' records under the
//                                         sequence counter until time runs out and
//                                         checks every copied record's checksum
//                                         (merge: the pattern that survives the
//                                         mirror's same-bar merge)
//   kdump <segment> <ktype> <codes...>    each code's records in the segment, one
//                                         line per record (recordLine of
//                                         ShmTestPattern.h) after "<code> <count>"
//                                         or "<code> miss"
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

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"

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

int runShmRead(const std::string& name, const std::string& ktype, int codes, double seconds, int threads, bool merge) {
    KDataShmReader reader;
    if (!reader.open(name)) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
        return 1;
    }
    std::atomic<long> copies{0}, misses{0}, torn{0}, regress{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<size_t> lastCount(codes, 0);
            std::vector<KRecord> list;
            const KQuery all(0, Null<int64_t>(), ktype);
            for (long n = t; std::chrono::steady_clock::now() < until; ++n) {
                const int c = static_cast<int>(n % codes);
                if (!reader.tryGetKRecordList(shmtest::code(c), all, list)) {
                    ++misses;
                    continue;
                }
                ++copies;
                if (list.size() < lastCount[c]) {
                    ++regress;
                }
                lastCount[c] = list.size();
                for (size_t i = 0; i < list.size(); ++i) {
                    if (!(merge ? shmtest::mergeIntact(list[i], c, i) : shmtest::intact(list[i], c, i))) {
                        ++torn;
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    std::printf("copies %ld misses %ld torn %ld regress %ld\n", copies.load(), misses.load(), torn.load(),
                regress.load());
    return torn.load() == 0 && regress.load() == 0 && copies.load() > 0 ? 0 : 1;
}

int runKDump(const std::string& name, const std::string& ktype, const std::vector<std::string>& codes) {
    KDataShmReader reader;
    if (!reader.open(name)) {
        std::fprintf(stderr, "cannot open %s\n", name.c_str());
        return 1;
    }
    std::vector<KRecord> list;
    for (const auto& code : codes) {
        if (!reader.tryGetKRecordList(code, KQuery(0, Null<int64_t>(), ktype), list)) {
            std::printf("%s miss\n", code.c_str());
            continue;
        }
        std::printf("%s %zu\n", code.c_str(), list.size());
        for (const auto& r : list) {
            std::printf("%s\n", shmtest::recordLine(r).c_str());
        }
    }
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
    if ((args.size() == 6 || (args.size() == 7 && args[6] == "merge")) && args[0] == "shmread") {
        return runShmRead(args[1], args[2], std::stoi(args[3]), std::stod(args[4]), std::stoi(args[5]),
                          args.size() == 7);
    }
    if (args.size() >= 3 && args[0] == "kdump") {
        return runKDump(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    }
    std::fprintf(stderr, "usage: see the head of IpcTestHelper.cpp\n");
    return 64;
}
