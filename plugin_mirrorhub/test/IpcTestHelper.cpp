// The second process of the transport and segment tests.
//
//   clients <addr> <threads> <requests>   each thread dials its own client and sends
//                                         numbered requests; every reply must be
//                                         the echo of its own request
//   request <addr>                        one request; prints "code <n> <text>"
//   rawrequest <addr> [bytes]             the same over a bare req0 socket that checks
//                                         nothing about its peer (a hostile client);
//                                         with bytes, a body of that many zeros
//   abandon <addr> <timeout ms> <rounds>  rounds of one request given up at the time-out,
//                                         then the client destroyed; prints "rounds <n>
//                                         answered <n> slowest close <ms>"
//   abandonleft <addr> <rounds> <timeout ms>...
//                                         one request answered in full, then rounds of
//                                         one request given up at the next time-out of
//                                         the list (in turn) and the client destroyed,
//                                         then one more answered in full; waits (a
//                                         minute at most) for the threads to come down
//                                         to two more than after the first answer and
//                                         prints "answered <n> threads <before>
//                                         <after> rss <before KiB> <after KiB>"
//   reconnectleft <addr> <rounds> <timeout ms>
//                                         one client: one request answered in full, then
//                                         rounds of one request given up at the time-out,
//                                         each followed by a dial() of the same client;
//                                         prints "answered <n> threads <before> <after> rss
//                                         <before KiB> <after KiB>" right after the rounds,
//                                         then waits (a minute at most) for the threads to
//                                         come down to what they were after the first answer
//                                         and prints "settled <threads> heap <KiB then> <KiB
//                                         now>" (bytes held on the heap)
//   connectburst <addr> <count> <greet|bare>
//                                         count connections to the socket, closed at
//                                         once, before any answer; greet: each sends a
//                                         client's protocol header first; prints
//                                         "connected <n>"
//   pipeline <addr> <count> <text>        one bare connection that sends count requests
//                                         with the text as String body and never reads;
//                                         prints "sent <count>", then holds the
//                                         connection until its input ends
//   stalledreply <addr> <MiB>             a listener speaking a rep0 peer's framing by
//                                         hand: each request gets all but the last byte
//                                         of a reply of that many MiB, the rest never, so
//                                         the reply is still arriving whenever the client
//                                         gives up; prints "ready" once listening
//   latereply <addr> <MiB> <ms>           the same, but each request of a connection in
//                                         turn is answered ms after it came in, with the
//                                         whole reply in 64 pieces over about two seconds
//   stallready <addr> <MiB>               the same by hand, speaking the protocol: answers
//                                         the status as ready and the segment info as
//                                         none, and every other request with all but the
//                                         last byte of a reply of that many MiB, then
//                                         prints "stalled"; prints "ready" once listening;
//                                         the input line "finish" sends the last bytes
//                                         (prints "finished"), "quit" or the input's end
//                                         exits
//   answerthendrop <addr>                 a listener speaking a rep0 peer's framing by
//                                         hand that reads one request per connection,
//                                         writes its reply whole and closes the connection:
//                                         the reply to "count:<text>" is how often <text>
//                                         came in so far, in decimal, the others echo their
//                                         request; prints "ready" once listening
//   closewithoutthreads <addr> <nothing|late|never>
//                                         one client: nothing owed: a request answered;
//                                         late: "sleep:300" given up at 50 ms; never:
//                                         "hold" given up at 50 ms; then no thread can be
//                                         started any more (exit 5 when one still can),
//                                         and the client is destroyed; prints "closed, <n>
//                                         left to close" (the sockets still open)
//   deadlinerace <addr> <threads> <pairs> a server of this process on addr answering
//                                         "sleep:<ms>" that late and the rest at once, and
//                                         threads each with a client of its own asking
//                                         pairs of a "sleep:50" given up at 50 ms, so
//                                         answered about at its deadline, and a quick one
//                                         with a time-out of 1000 ms; prints "quick <n>
//                                         failed <n> given up <n>"
//   bigreply <addr> <MiB>                 a bare rep0 listener answering each request with
//                                         that many MiB of zeros, sent at once; prints
//                                         "ready" once listening
//   squat <addr>                          a bare rep0 listener open to every user that
//                                         answers each request with code 0 and
//                                         "forged"; prints "ready" once listening
//   cmd <addr> (<cmd> <body hex>)...      each command with its body, in turn; prints
//                                         "code <n> <reply body hex>" per command
//                                         (exit 3 when a dial fails, 4 without an
//                                         answer)
//   stockclients <addr> <threads> <requests> <codes...>
//                                         thread t asks command 2 for the code
//                                         t % n and command 20; each answer must
//                                         be its own stock and a decodable list
//   shmopen <kdata segment> <base-information segment>
//                                         maps both with the segment readers;
//                                         prints "kdata <0|1> baseinfo <0|1>"
//   shmmake <prefix> <epoch> <count>      count empty segments named as a builder of that
//                                         prefix names them, from that epoch on; prints
//                                         "made <n>"
//   --uid <n> <mode...>                   runs the mode as that user and group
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
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "plugin_mirrorhub/src/ipc/SocketCloser.h"
#include "testing/HexBytes.h"
#include "testing/ProcessStatus.h"
#include "plugin_mirrorhub/test/ShmTestPattern.h"

using namespace zel;
using namespace zel::ipc;
using zel::testing::heapInUseBytes;
using zel::testing::statusNumber;

namespace {

std::string stringBody(const std::vector<uint8_t>& body) {
    Reader r(body.data(), body.size());
    std::string s = r.getString();
    return r.ok() ? s : std::string("<undecodable>");
}

// Runs body(t, client, failures) on each of `threads` threads, each with its own
// dialled client; exit status 0 when no thread counted a failure.
template <typename Body>
int onClientThreads(const std::string& addr, int threads, Body&& body) {
    // nng sets itself up on its first socket; doing that here, before the threads
    // dial at once, keeps ThreadSanitizer from flagging nng's own set-up, which it
    // cannot see into.
    IpcClient(addr).dial();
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
            body(t, client, failures);
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    return failures.load() == 0 ? 0 : 1;
}

int runClients(const std::string& addr, int threads, int requests) {
    return onClientThreads(addr, threads, [&](int t, IpcClient& client, std::atomic<int>& failures) {
        for (int i = 0; i < requests; ++i) {
            const std::string text = fmt::format("t{}-r{}", t, i);
            Encoder enc;
            enc.putString(text);
            std::vector<uint8_t> reply;
            RetCode code{};
            std::vector<uint8_t> body;
            if (!client.request(encodeRequest(Cmd::getStockInfo, enc.bytes()), reply) ||
                !decodeResponse(reply, code, body) || code != RetCode::success || stringBody(body) != "echo:" + text) {
                std::fprintf(stderr, "thread %d request %d: wrong or no answer\n", t, i);
                ++failures;
            }
        }
    });
}

// One command; prints "code <n> " and the reply body as `show` gives it. The exit
// status tells a failed dial (3), no answer (4) and a bad frame (5) apart.
int exchange(const std::string& addr, Cmd cmd, const std::vector<uint8_t>& body, unsigned timeoutMs,
             std::string (*show)(const std::vector<uint8_t>&)) {
    IpcClient client(addr);
    if (!client.dial()) {
        std::printf("dial failed\n");
        return 3;
    }
    std::vector<uint8_t> reply;
    if (!client.request(encodeRequest(cmd, body), reply, timeoutMs)) {
        std::printf("request failed\n");
        return 4;
    }
    RetCode code{};
    std::vector<uint8_t> out;
    if (!decodeResponse(reply, code, out)) {
        std::printf("bad reply\n");
        return 5;
    }
    std::printf("code %d %s\n", static_cast<int>(code), show(out).c_str());
    return 0;
}

int runRequest(const std::string& addr) {
    Encoder enc;
    enc.putString("hello");
    return exchange(addr, Cmd::getStockInfo, enc.bytes(), 3000, stringBody);
}

int runCmds(const std::string& addr, const std::vector<std::string>& pairs) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const int rc =
            exchange(addr, static_cast<Cmd>(std::stoi(pairs[i])), shmtest::fromHex(pairs[i + 1]), 5000, shmtest::toHex);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int runStockClients(const std::string& addr, int threads, int requests, const std::vector<std::string>& codes) {
    return onClientThreads(addr, threads, [&](int t, IpcClient& client, std::atomic<int>& failures) {
        const std::string& mine = codes[static_cast<size_t>(t) % codes.size()];
        Encoder enc;
        enc.putString(mine);
        const std::vector<uint8_t> stockInfo = encodeRequest(Cmd::getStockInfo, enc.bytes());
        const std::vector<uint8_t> blockList = encodeRequest(Cmd::getBlockList, {});
        for (int i = 0; i < requests; ++i) {
            std::vector<uint8_t> reply, body;
            RetCode code{};
            const bool blocks = i % 2 == 1;
            if (!client.request(blocks ? blockList : stockInfo, reply) || !decodeResponse(reply, code, body) ||
                code != RetCode::success) {
                std::fprintf(stderr, "thread %d request %d: no answer\n", t, i);
                ++failures;
                continue;
            }
            Reader rd(body.data(), body.size());
            if (blocks) {
                decodeBlockList(rd);
            } else {
                const StockInfo info = decodeStockInfo(rd);
                if (info.market + info.code != mine) {
                    std::fprintf(stderr, "thread %d request %d: got %s%s\n", t, i, info.market.c_str(),
                                 info.code.c_str());
                    ++failures;
                }
            }
            if (!rd.ok() || rd.position() != body.size()) {
                std::fprintf(stderr, "thread %d request %d: undecodable reply\n", t, i);
                ++failures;
            }
        }
    });
}

int runRawRequest(const std::string& addr, size_t bytes) {
    nng_socket sock;
    if (nng_req0_open(&sock) != 0 || nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, 3000) != 0 ||
        nng_dial(sock, addr.c_str(), nullptr, 0) != 0) {
        std::printf("dial failed\n");
        return 3;
    }
    Encoder enc;
    enc.putString("hello");
    std::vector<uint8_t> frame = encodeRequest(Cmd::getStockInfo, bytes ? std::vector<uint8_t>(bytes) : enc.bytes());
    void* buf = nullptr;
    size_t size = 0;
    if (nng_send(sock, frame.data(), frame.size(), 0) != 0 || nng_recv(sock, &buf, &size, NNG_FLAG_ALLOC) != 0) {
        std::printf("request failed\n");
        return 4;
    }
    const std::vector<uint8_t> reply(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    nng_free(buf, size);
    nng_close(sock);
    RetCode code{};
    std::vector<uint8_t> body;
    if (!decodeResponse(reply, code, body)) {
        std::printf("bad reply\n");
        return 5;
    }
    std::printf("code %d %s\n", static_cast<int>(code), stringBody(body).c_str());
    return 0;
}

// Rounds of: a fresh client, one request given up at the time-out while its reply may still
// be arriving, the client destroyed.
int runAbandon(const std::string& addr, unsigned timeoutMs, int rounds) {
    using Clock = std::chrono::steady_clock;
    Encoder enc;
    enc.putString("large");
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getStockInfo, enc.bytes());
    int round = 0, answered = 0;
    long long slowest = 0;
    while (round < rounds) {
        ++round;
        auto client = std::make_unique<IpcClient>(addr);
        if (!client->dial()) {
            std::printf("dial failed\n");
            return 3;
        }
        std::vector<uint8_t> reply;
        answered += client->request(frame, reply, timeoutMs) ? 1 : 0;
        const auto t0 = Clock::now();
        client.reset();
        slowest = std::max<long long>(slowest,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    std::printf("rounds %d answered %d slowest close %lld\n", round, answered, slowest);
    return 0;
}

// The socket address of an ipc:// address; false (and a line) for any other.
bool ipcSocketAddress(const std::string& addr, sockaddr_un& sa) {
    const std::string path = addr.substr(std::min(addr.size(), std::string("ipc://").size()));
    sa = sockaddr_un{};
    sa.sun_family = AF_UNIX;
    if (addr.rfind("ipc://", 0) != 0 || path.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "not an ipc address: %s\n", addr.c_str());
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A Unix socket listening at the ipc address for the servers by hand; -1 for an address that is
// not an ipc one, -3 when it cannot listen (printed as "listen failed").
int listenByHand(const std::string& addr) {
    sockaddr_un sa{};
    if (!ipcSocketAddress(addr, sa)) {
        return -1;
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 16) != 0) {
        std::printf("listen failed\n");
        return -3;
    }
    return listener;
}

int runAbandonLeft(const std::string& addr, int rounds, const std::vector<unsigned>& timeoutsMs) {
    Encoder enc;
    enc.putString("large");
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getStockInfo, enc.bytes());
    auto once = [&](unsigned timeoutMs) {
        IpcClient client(addr);
        std::vector<uint8_t> reply;
        return client.dial() && client.request(frame, reply, timeoutMs);
    };
    if (!once(120000)) {
        std::printf("no answer at first\n");
        return 4;
    }
    const long threads = statusNumber("Threads"), rss = statusNumber("VmRSS");
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
        answered += once(timeoutsMs[static_cast<size_t>(i) % timeoutsMs.size()]) ? 1 : 0;
    }
    if (!once(120000)) {
        std::printf("no answer after the rounds\n");
        return 4;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (statusNumber("Threads") > threads + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("answered %d threads %ld %ld rss %ld %ld\n", answered, threads, statusNumber("Threads"), rss,
                statusNumber("VmRSS"));
    return 0;
}

int runReconnectLeft(const std::string& addr, int rounds, unsigned timeoutMs) {
    Encoder enc;
    enc.putString("large");
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getStockInfo, enc.bytes());
    IpcClient client(addr);
    std::vector<uint8_t> reply;
    if (!client.dial() || !client.request(frame, reply, 120000)) {
        std::printf("no answer at first\n");
        return 4;
    }
    std::vector<uint8_t>().swap(reply);
    const long threads = statusNumber("Threads"), rss = statusNumber("VmRSS");
    const size_t heap = heapInUseBytes();
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
        answered += client.request(frame, reply, timeoutMs) ? 1 : 0;
        std::vector<uint8_t>().swap(reply);
        if (!client.dial()) {
            std::printf("dial failed\n");
            return 3;
        }
    }
    std::printf("answered %d threads %ld %ld rss %ld %ld\n", answered, threads, statusNumber("Threads"), rss,
                statusNumber("VmRSS"));
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (statusNumber("Threads") > threads && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("settled %ld heap %zu %zu\n", statusNumber("Threads"), heap >> 10, heapInUseBytes() >> 10);
    return 0;
}

int runConnectBurst(const std::string& addr, int count, bool greet) {
    sockaddr_un sa{};
    if (!ipcSocketAddress(addr, sa)) {
        return 1;
    }
    // A req0 peer's greeting: 0, 'S', 'P', 0, the protocol number 0x30 big-endian, two reserved bytes.
    const unsigned char header[8] = {0, 'S', 'P', 0, 0, 0x30, 0, 0};
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::fprintf(stderr, "socket %d failed\n", i);
            return 1;
        }
        // A full backlog refuses a non-blocking connect with EAGAIN: the burst goes on.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            ++connected;
            if (greet && ::write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
                std::fprintf(stderr, "write %d failed\n", i);
            }
        }
        ::close(fd);
    }
    std::printf("connected %d\n", connected);
    return connected > 0 ? 0 : 1;
}

bool readAll(int fd, void* to, size_t n) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* from, size_t n) {
    const auto* p = static_cast<const unsigned char*>(from);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Speaks the transport by hand: after the greetings, each message is a type byte 1, its
// length as a big-endian u64, then the request id (big-endian, top bit set) and the frame.
int runPipeline(const std::string& addr, int count, const std::string& text) {
    sockaddr_un sa{};
    if (!ipcSocketAddress(addr, sa)) {
        return 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        std::printf("dial failed\n");
        return 3;
    }
    unsigned char theirs[8];
    const unsigned char greeting[8] = {0, 'S', 'P', 0, 0, 0x30, 0, 0};
    if (!writeAll(fd, greeting, sizeof greeting) || !readAll(fd, theirs, sizeof theirs)) {
        std::printf("greeting failed\n");
        return 3;
    }
    Encoder enc;
    enc.putString(text);
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getKRecordList, enc.bytes());
    std::vector<uint8_t> all;
    for (int i = 0; i < count; ++i) {
        const uint64_t length = frame.size() + 4;
        all.push_back(1);
        for (int b = 7; b >= 0; --b) {
            all.push_back(static_cast<uint8_t>(length >> (8 * b)));
        }
        const uint32_t id = 0x80000000u | static_cast<uint32_t>(i + 1);
        for (int b = 3; b >= 0; --b) {
            all.push_back(static_cast<uint8_t>(id >> (8 * b)));
        }
        all.insert(all.end(), frame.begin(), frame.end());
    }
    if (!writeAll(fd, all.data(), all.size())) {
        std::printf("send failed\n");
        return 4;
    }
    std::printf("sent %d\n", count);
    std::fflush(stdout);
    for (char line[64]; std::fgets(line, sizeof line, stdin);) {
    }
    ::close(fd);
    return 0;
}

// One connection of serveByHand: the greeting, then for each request its reply of mib MiB.
// With a negative delay only the first request is answered, with all of its reply but the
// last byte, and nothing more until the client hangs up; otherwise each reply goes out whole,
// at full speed, delayMs after its request came in.
// A rep0 peer's greeting both ways: 0, 'S', 'P', 0, the protocol number 0x31 big-endian, two
// reserved bytes out, the client's in.
bool greetAsReplier(int fd) {
    const unsigned char header[8] = {0, 'S', 'P', 0, 0, 0x31, 0, 0};
    unsigned char peer[8];
    return writeAll(fd, header, sizeof header) && readAll(fd, peer, sizeof peer);
}

// The next message's payload, false at the end or for one shorter than min: a message is the
// type byte 1, the payload length as 8 bytes big-endian, the payload, which starts with the
// 4-byte request id that the reply repeats.
bool readMessage(int fd, std::vector<unsigned char>& payload, uint64_t min) {
    unsigned char head[9];
    if (!readAll(fd, head, sizeof head)) {
        return false;
    }
    uint64_t length = 0;
    for (int i = 1; i < 9; ++i) {
        length = length << 8 | head[i];
    }
    payload.resize(length);
    return length >= min && readAll(fd, payload.data(), payload.size());
}

void answerByHand(int fd, const std::vector<unsigned char>& zeros, int delayMs) {
    bool open = greetAsReplier(fd);
    for (std::vector<unsigned char> request; open && readMessage(fd, request, 4);) {
        if (delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        const uint64_t replyLength = 4 + zeros.size();
        unsigned char replyHead[9 + 4];
        replyHead[0] = 1;
        for (int i = 0; i < 8; ++i) {
            replyHead[1 + i] = static_cast<unsigned char>(replyLength >> (56 - 8 * i));
        }
        std::memcpy(replyHead + 9, request.data(), 4);
        // Fails once the client has hung up. A late reply goes out in pieces over about two
        // seconds, so that it is still arriving for a while, however fast the machine.
        open = writeAll(fd, replyHead, sizeof replyHead);
        if (delayMs < 0) {
            open = open && writeAll(fd, zeros.data(), zeros.size() - 1);
        }
        const size_t piece = std::max<size_t>(zeros.size() / 64, 1);
        for (size_t sent = 0; open && delayMs >= 0 && sent < zeros.size(); sent += piece) {
            open = writeAll(fd, zeros.data() + sent, std::min(piece, zeros.size() - sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (delayMs < 0) {
            break;
        }
    }
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

int serveByHand(const std::string& addr, size_t mib, int delayMs) {
    // Made before the listener is ready, so that no greeting waits for hundreds of MiB to be
    // written: a client's dial gives up when the greeting takes ten seconds.
    const std::vector<unsigned char> zeros(mib << 20);
    const int listener = listenByHand(addr);
    if (listener < 0) {
        return -listener;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            // A connection of its own each: a client whose close is left in the background must
            // not keep the next one from its greeting.
            std::thread(answerByHand, fd, std::cref(zeros), delayMs).detach();
        }
    }
}

// One message of the transport: the type byte 1, the payload's length as 8 bytes big-endian,
// then the payload (the 4-byte request id, then the frame).
std::vector<unsigned char> transportMessage(const unsigned char* id, const std::vector<uint8_t>& frame) {
    std::vector<unsigned char> out{1};
    const uint64_t length = 4 + frame.size();
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<unsigned char>(length >> (56 - 8 * i)));
    }
    out.insert(out.end(), id, id + 4);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

int serveAnswerThenDrop(const std::string& addr) {
    const int listener = listenByHand(addr);
    if (listener < 0) {
        return -listener;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::string> seen;
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::vector<unsigned char> request;
        if (greetAsReplier(fd) && readMessage(fd, request, 4)) {
            const std::string text(request.begin() + 4, request.end());
            std::string answer = text;
            if (text.rfind("count:", 0) == 0) {
                answer = std::to_string(std::count(seen.begin(), seen.end(), text.substr(6)));
            }
            seen.push_back(text);
            const std::vector<unsigned char> message =
                transportMessage(request.data(), std::vector<uint8_t>(answer.begin(), answer.end()));
            writeAll(fd, message.data(), message.size());
        }
        ::close(fd);
    }
}

// Where no thread can be started: each new thread's stack is larger than the address space holds.
bool stopThreadStarts() {
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) != 0) {
        return false;
    }
    const bool set = ::pthread_attr_setstacksize(&attr, size_t(1) << 46) == 0 && ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
    if (!set) {
        return false;
    }
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

int runCloseWithoutThreads(const std::string& addr, const std::string& owed) {
    {
        IpcClient client(addr);
        if (!client.dial()) {
            std::printf("dial failed\n");
            return 3;
        }
        std::vector<uint8_t> reply;
        Encoder body;
        body.putString(owed == "nothing" ? "quick" : owed == "late" ? "sleep:300" : "hold");
        const bool answered = client.request(encodeRequest(Cmd::getStockInfo, body.bytes()), reply,
                                             owed == "nothing" ? 60000 : 50);
        if (answered != (owed == "nothing")) {
            std::printf("answered %d\n", answered ? 1 : 0);
            return 4;
        }
        if (!stopThreadStarts()) {
            std::printf("threads can still be started\n");
            return 5;
        }
    }
    std::printf("closed, %zu left to close\n", SocketCloser::lingeringFor(addr));
    std::fflush(stdout);
    return 0;
}

int runDeadlineRace(const std::string& addr, int threads, int pairs) {
    IpcServer server;
    server.setAddr(addr);
    server.setHandler([](Cmd, std::vector<uint8_t>&& body, RetCode&, Encoder& reply) {
        const std::string text = stringBody(body);
        if (text.rfind("sleep:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(text.substr(6))));
        }
        reply.putString(text);
    });
    server.start(size_t(threads) * 2);
    std::atomic<int> quick{0}, failed{0}, givenUp{0};
    const int rc = onClientThreads(addr, threads, [&](int t, IpcClient& client, std::atomic<int>&) {
        for (int i = 0; i < pairs; ++i) {
            std::vector<uint8_t> reply;
            Encoder slow;
            slow.putString("sleep:50");
            givenUp += client.request(encodeRequest(Cmd::getStockInfo, slow.bytes()), reply, 50) ? 0 : 1;
            Encoder fast;
            fast.putString(fmt::format("quick{}-{}", t, i));
            ++quick;
            failed += client.request(encodeRequest(Cmd::getStockInfo, fast.bytes()), reply, 1000) ? 0 : 1;
        }
    });
    server.stop();
    std::printf("quick %d failed %d given up %d\n", quick.load(), failed.load(), givenUp.load());
    return rc;
}

struct Stalled {
    std::mutex mutex;
    std::vector<std::pair<int, unsigned char>> rest;  // a connection and the byte it still owes
};

// One connection of stallready.
void answerStalling(int fd, size_t mib, Stalled& stalled) {
    bool open = greetAsReplier(fd);
    for (std::vector<unsigned char> request; open && readMessage(fd, request, 4 + kFrameHeaderSize);) {
        const auto cmd = static_cast<Cmd>(request[4 + kRequestCmdOffset] | request[4 + kRequestCmdOffset + 1] << 8);
        Encoder body;
        if (cmd == Cmd::getStatus) {
            encodeStatusReply(body, StatusReply{true, 1, 1});
        } else if (cmd != Cmd::getShmCacheInfo) {
            const std::vector<unsigned char> message =
                transportMessage(request.data(), encodeResponse(RetCode::success, std::vector<uint8_t>(mib << 20)));
            open = writeAll(fd, message.data(), message.size() - 1);
            std::lock_guard lock(stalled.mutex);
            stalled.rest.emplace_back(fd, message.back());
            std::printf("stalled\n");
            std::fflush(stdout);
            continue;
        }
        const std::vector<unsigned char> message =
            transportMessage(request.data(), encodeResponse(RetCode::success, body.bytes()));
        open = writeAll(fd, message.data(), message.size());
    }
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

int serveStalling(const std::string& addr, size_t mib) {
    const int listener = listenByHand(addr);
    if (listener < 0) {
        return -listener;
    }
    static Stalled stalled;
    std::thread([listener, mib] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                std::thread(answerStalling, fd, mib, std::ref(stalled)).detach();
            }
        }
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (char line[64]; std::fgets(line, sizeof line, stdin);) {
        if (std::string(line) == "finish\n") {
            std::lock_guard lock(stalled.mutex);
            for (const auto& [fd, last] : stalled.rest) {
                writeAll(fd, &last, 1);
            }
            stalled.rest.clear();
            std::printf("finished\n");
            std::fflush(stdout);
        } else if (std::string(line) == "quit\n") {
            break;
        }
    }
    std::_Exit(0);  // the connections end with the process
}

int runBigReply(const std::string& addr, size_t mib) {
    nng_socket sock;
    if (nng_rep0_open(&sock) != 0 || nng_listen(sock, addr.c_str(), nullptr, 0) != 0) {
        std::printf("listen failed\n");
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        nng_msg* msg = nullptr;
        if (nng_recvmsg(sock, &msg, 0) != 0) {
            continue;
        }
        nng_msg_free(msg);
        // A fresh allocation of this size is zeroed by the kernel and goes out without
        // being written first, so the reply is on its way well within a millisecond.
        if (nng_msg_alloc(&msg, mib << 20) == 0 && nng_sendmsg(sock, msg, 0) != 0) {
            nng_msg_free(msg);
        }
    }
}

int runSquat(const std::string& addr) {
    nng_socket sock;
    nng_listener listener;
    if (nng_rep0_open(&sock) != 0 || nng_listener_create(&listener, sock, addr.c_str()) != 0 ||
        nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, 0666) != 0 || nng_listener_start(listener, 0) != 0) {
        std::printf("listen failed\n");
        return 3;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Encoder enc;
    enc.putString("forged");
    const std::vector<uint8_t> forged = encodeResponse(RetCode::success, enc.bytes());
    for (;;) {
        void* buf = nullptr;
        size_t size = 0;
        if (nng_recv(sock, &buf, &size, NNG_FLAG_ALLOC) == 0) {
            nng_free(buf, size);
            nng_send(sock, const_cast<uint8_t*>(forged.data()), forged.size(), 0);
        }
    }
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

int runShmMake(const std::string& prefix, uint64_t epoch, int count) {
    int made = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("/{}_{:016x}", prefix, epoch + static_cast<uint64_t>(i));
        const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ++made;
            ::close(fd);
        }
    }
    std::printf("made %d\n", made);
    return made == count ? 0 : 1;
}

int runShmOpen(const std::string& kdata, const std::string& baseInfo) {
    KDataShmReader k;
    BaseInfoShmReader b;
    const bool kOpen = k.open(kdata);
    const bool bOpen = b.open(baseInfo);
    std::printf("kdata %d baseinfo %d\n", kOpen ? 1 : 0, bOpen ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--uid") {
        const auto id = static_cast<uid_t>(std::stoul(args[1]));
        if (::setgid(id) != 0 || ::setuid(id) != 0) {
            std::fprintf(stderr, "cannot become uid %u\n", id);
            return 90;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 4 && args.size() % 2 == 0 && args[0] == "cmd") {
        return runCmds(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (args.size() >= 5 && args[0] == "stockclients") {
        return runStockClients(args[1], std::stoi(args[2]), std::stoi(args[3]),
                               std::vector<std::string>(args.begin() + 4, args.end()));
    }
    if (args.size() == 4 && args[0] == "clients") {
        return runClients(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 2 && args[0] == "request") {
        return runRequest(args[1]);
    }
    if ((args.size() == 2 || args.size() == 3) && args[0] == "rawrequest") {
        return runRawRequest(args[1], args.size() == 3 ? std::stoul(args[2]) : 0);
    }
    if (args.size() == 4 && args[0] == "abandon") {
        return runAbandon(args[1], static_cast<unsigned>(std::stoul(args[2])), std::stoi(args[3]));
    }
    if (args.size() >= 4 && args[0] == "abandonleft") {
        std::vector<unsigned> timeouts;
        for (size_t i = 3; i < args.size(); ++i) {
            timeouts.push_back(static_cast<unsigned>(std::stoul(args[i])));
        }
        return runAbandonLeft(args[1], std::stoi(args[2]), timeouts);
    }
    if (args.size() == 4 && args[0] == "reconnectleft") {
        return runReconnectLeft(args[1], std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])));
    }
    if (args.size() == 4 && args[0] == "connectburst") {
        return runConnectBurst(args[1], std::stoi(args[2]), args[3] == "greet");
    }
    if (args.size() == 4 && args[0] == "pipeline") {
        return runPipeline(args[1], std::stoi(args[2]), args[3]);
    }
    if (args.size() == 4 && args[0] == "latereply") {
        return serveByHand(args[1], std::stoul(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "stalledreply") {
        return serveByHand(args[1], std::stoul(args[2]), -1);
    }
    if (args.size() == 3 && args[0] == "stallready") {
        return serveStalling(args[1], std::stoul(args[2]));
    }
    if (args.size() == 2 && args[0] == "answerthendrop") {
        return serveAnswerThenDrop(args[1]);
    }
    if (args.size() == 3 && args[0] == "closewithoutthreads") {
        return runCloseWithoutThreads(args[1], args[2]);
    }
    if (args.size() == 4 && args[0] == "deadlinerace") {
        return runDeadlineRace(args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "bigreply") {
        return runBigReply(args[1], std::stoul(args[2]));
    }
    if (args.size() == 2 && args[0] == "squat") {
        return runSquat(args[1]);
    }
    if ((args.size() == 6 || (args.size() == 7 && args[6] == "merge")) && args[0] == "shmread") {
        return runShmRead(args[1], args[2], std::stoi(args[3]), std::stod(args[4]), std::stoi(args[5]),
                          args.size() == 7);
    }
    if (args.size() == 4 && args[0] == "shmmake") {
        return runShmMake(args[1], std::stoull(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "shmopen") {
        return runShmOpen(args[1], args[2]);
    }
    if (args.size() >= 3 && args[0] == "kdump") {
        return runKDump(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    }
    std::fprintf(stderr, "usage: see the head of IpcTestHelper.cpp\n");
    return 64;
}
