#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "testing/HelperProcess.h"
#include "testing/ProcessStatus.h"
#include "testing/TestEnv.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using standin::LogCapture;

Bytes stringBody(const std::string& s) {
    Encoder enc;
    enc.putString(s);
    return enc.release();
}

std::string bodyString(const Bytes& body) {
    Reader r(body.data(), body.size());
    std::string s = r.getString();
    return r.ok() ? s : "<undecodable>";
}

// The text's bytes as a frame of their own, for the bare servers below that read a request's text.
Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The connections that the client code of this binary let in, counted as they start (the only
// sockets that watch a connection before it starts are the clients': the test binary's own
// nng_pipe_notify counts the start of each connection of those).
class ClientConnections {
public:
    static size_t count() {
        std::lock_guard lock(s_mutex);
        return s_count;
    }
    // True once more than n have been let in; false when that does not happen within the bound.
    static bool waitMoreThan(size_t n, std::chrono::milliseconds bound = std::chrono::minutes(1)) {
        std::unique_lock lock(s_mutex);
        return s_changed.wait_for(lock, bound, [&] { return s_count > n; });
    }
    static void started(nng_pipe, nng_pipe_ev, void*) {
        std::lock_guard lock(s_mutex);
        ++s_count;
        s_changed.notify_all();
    }

private:
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_changed;
    static inline size_t s_count = 0;
};

// Handlers of the request "hold" wait here until the test lets them go.
class Gate {
public:
    void enter() {
        std::unique_lock lock(m_mutex);
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_held;
    }
    // True once n handlers wait at once; false when that does not happen within the bound (a
    // minute), as with a server that can never run n at once.
    bool waitHeld(int n, std::chrono::milliseconds bound = std::chrono::minutes(1)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_held >= n; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_open = true;
};

Gate g_gate;

// Whether a step has come; wait() is true once it has, false when it has not in a minute.
class Step {
public:
    void reset() {
        std::lock_guard lock(m_mutex);
        m_come = false;
    }
    void come() {
        std::lock_guard lock(m_mutex);
        m_come = true;
        m_changed.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(1), [this] { return m_come; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_come = false;
};

// The next wait on nng of a thread, seen and, if asked, its wake held at a gate until the test
// opens it: the asking thread's send seen under way, or its wake from a send that a connection took
// held past that connection's loss and the next one's arrival, as a busy machine may hold it. The
// test binary's own definition of nng_aio_wait takes the calls of the client code compiled into it;
// every other wait goes straight through.
class WakeHold {
public:
    // On the thread whose next wait is watched.
    static void watchNextWaitOfThisThread(bool hold) {
        s_entered.reset();
        if (hold) {
            s_gate.close();
        }
        t_armed = hold ? Armed::hold : Armed::see;
    }
    // True once that wait has begun.
    static bool waitEntered() { return s_entered.wait(); }
    // True once that wait has returned and is held; false when that does not happen within the bound.
    static bool waitHeld(std::chrono::milliseconds bound = std::chrono::minutes(1)) {
        return s_gate.waitHeld(1, bound);
    }
    static void release() { s_gate.open(); }
    // nng_aio_wait.
    static void wait(nng_aio* aio, void (*realWait)(nng_aio*)) {
        const Armed armed = std::exchange(t_armed, Armed::none);
        if (armed != Armed::none) {
            s_entered.come();
        }
        realWait(aio);
        if (armed == Armed::hold) {
            s_gate.enter();
        }
    }

private:
    enum class Armed { none, see, hold };
    static inline thread_local Armed t_armed = Armed::none;
    static inline Step s_entered;
    static inline Gate s_gate;
};

// The client's drain of owed replies, on nng's own threads: the next receive that one of them begins
// (the drain going on to the next reply from its callback) seen, or held at a gate before it begins
// until the test opens it; and the drain's next callback held at its start, before it has looked at
// the reply it took. The test binary's own definitions of nng_recv_aio and nng_aio_result take the
// calls of the client code compiled into it.
class DrainHold {
public:
    static void holdNextReceiveOnAnNngThread() {
        s_gate.close();
        armReceive(true);
    }
    static void watchNextReceiveOnAnNngThread() { armReceive(false); }
    // True once that receive is held.
    static bool waitHeld() { return s_gate.waitHeld(1); }
    static void release() { s_gate.open(); }
    // True once it has begun (after release(), when it was held).
    static bool waitBegun() { return s_begun.wait(); }
    static void holdNextCallback() {
        s_callbackGate.close();
        s_callbackArmed.store(true);
    }
    static bool waitCallbackHeld() { return s_callbackGate.waitHeld(1); }
    static void releaseCallback() { s_callbackGate.open(); }
    // nng_recv_aio.
    static void receive(nng_socket socket, nng_aio* aio, void (*realReceive)(nng_socket, nng_aio*)) {
        if (!onNngThread() || !s_receiveArmed.exchange(false)) {
            realReceive(socket, aio);
            return;
        }
        if (s_holdReceive) {
            s_gate.enter();
        }
        realReceive(socket, aio);
        s_begun.come();
    }
    // nng_aio_result: the callback's first call.
    static void result() {
        if (s_callbackArmed.load() && onNngThread() && s_callbackArmed.exchange(false)) {
            s_callbackGate.enter();
        }
    }

private:
    static void armReceive(bool hold) {
        s_begun.reset();
        s_holdReceive = hold;
        s_receiveArmed.store(true);
    }
    static bool onNngThread() {
        std::array<char, 16> name{};
        ::pthread_getname_np(::pthread_self(), name.data(), name.size());
        return std::string(name.data()).rfind("nng:", 0) == 0;
    }
    static inline std::atomic<bool> s_receiveArmed{false};
    static inline bool s_holdReceive = false;  // set before s_receiveArmed
    static inline Step s_begun;
    static inline Gate s_gate;
    static inline std::atomic<bool> s_callbackArmed{false};
    static inline Gate s_callbackGate;
};

// The next send or receive that the client code begins on a thread, held at a gate just before it
// begins until the test opens it. The test binary's own definitions of nng_send_aio and nng_recv_aio
// take those calls.
class BeginHold {
public:
    enum class On { send, receive };
    static void holdNextOnThisThread(On on) {
        s_gate.close();
        t_armed = on;
    }
    // True once it is held.
    static bool waitHeld() { return s_gate.waitHeld(1); }
    static void release() { s_gate.open(); }
    static void before(On on) {
        if (t_armed == on) {
            t_armed.reset();
            s_gate.enter();
        }
    }

private:
    static inline thread_local std::optional<On> t_armed;
    static inline Gate s_gate;
};

// nng 1.5.2's expire thread takes an expiring operation off its list and drops its lock before it
// runs the operation's cancel, so a time-out that fires just as the operation completes lands on
// the next operation begun on the same aio. Armed on a thread, the next receive or send that the
// client code compiled into this binary begins on it meets such a late time-out as soon as it
// has begun. The test binary's own definitions of nng_recv_aio and nng_send_aio take those calls.
class LateTimeOut {
public:
    enum class On { receive, send };
    static void armOnThisThread(On on) {
        t_armed = on;
        t_struck = false;
    }
    // True once the armed operation has met it.
    static bool struck() { return t_struck; }
    static void after(On on, nng_aio* aio) {
        if (t_armed == on) {
            t_armed.reset();
            t_struck = true;
            nng_aio_abort(aio, NNG_ETIMEDOUT);
        }
    }

private:
    static inline thread_local std::optional<On> t_armed;
    static inline thread_local bool t_struck = false;
};

// "sleep:<ms>" sleeps, "hold" waits at the gate, "throw:std" and "throw:other" throw, anything
// else is echoed.
void testHandler(Cmd, Bytes&& body, RetCode&, Encoder& reply) {
    const std::string s = bodyString(body);
    if (s == "hold") {
        g_gate.enter();
    } else if (s.rfind("sleep:", 0) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(s.substr(6))));
    } else if (s == "throw:std") {
        throw std::runtime_error("oops");
    } else if (s == "throw:other") {
        throw 42;
    }
    reply.putString("echo:" + s);
}

class IpcTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::path(::testing::TempDir()) / fmt::format("ipc_tr_{}_{}", ::getpid(), ms_counter++);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_addr = fmt::format("ipc://{}/server.ipc", m_dir.string());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    void startServer(IpcServer& server, size_t contexts = 8) {
        server.setAddr(m_addr);
        server.setHandler(testHandler);
        server.start(contexts);
    }

    // Sends the text as a String body; true with the decoded reply on an answer.
    static bool ask(IpcClient& client, const std::string& text, RetCode& code, std::string& answer,
                    unsigned timeoutMs = 0) {
        Bytes reply;
        const Bytes frame = encodeRequest(Cmd::getStockInfo, stringBody(text));
        const bool ok = timeoutMs ? client.request(frame, reply, timeoutMs) : client.request(frame, reply);
        Bytes body;
        if (!ok || !decodeResponse(reply, code, body)) {
            return false;
        }
        answer = bodyString(body);
        return true;
    }

    fs::path m_dir;
    std::string m_addr;
    static inline int ms_counter = 0;
};

TEST_F(IpcTransportTest, ClientDialRules) {
    LogCapture logs;
    IpcClient client;
    Bytes reply;
    EXPECT_FALSE(client.request(encodeRequest(Cmd::getStatus, {}), reply));  // never dialled: silent
    EXPECT_FALSE(client.dial());                                             // no address
    client.setAddr(m_addr);
    EXPECT_FALSE(client.dial());  // nobody listens; the dial is synchronous
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(logs.count(spdlog::level::err, ""), 0u);

    IpcServer server;
    startServer(server);
    ASSERT_TRUE(client.dial());
    EXPECT_TRUE(client.connected());
    ASSERT_TRUE(client.dial());  // reopens
    RetCode code{};
    std::string answer;
    ASSERT_TRUE(ask(client, "hi", code, answer));
    EXPECT_EQ(code, RetCode::success);
    EXPECT_EQ(answer, "echo:hi");
    client.close();
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.request(encodeRequest(Cmd::getStatus, {}), reply));
}

TEST_F(IpcTransportTest, PerCallTimeoutHoldsForOneExchangeOnly) {
    IpcServer server;
    startServer(server);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    EXPECT_EQ(client.defaultTimeout(), 10000u);

    LogCapture logs;
    RetCode code{};
    std::string answer;
    // The handler waits at the gate until the request has failed: no answer can come in time.
    g_gate.close();
    auto t0 = Clock::now();
    EXPECT_FALSE(ask(client, "hold", code, answer, 1000));
    const double failedAfter = secondsSince(t0);
    g_gate.open();
    EXPECT_GE(failedAfter, 0.9);
    EXPECT_LT(failedAfter, 9.0);  // the default would be 10 s
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed recv ipc response! "), 1u);
    EXPECT_TRUE(client.connected());  // a failed exchange keeps the socket

    // The default time-out is back: a 1.5 s answer arrives.
    t0 = Clock::now();
    ASSERT_TRUE(ask(client, "sleep:1500", code, answer));
    EXPECT_GE(secondsSince(t0), 1.4);
    EXPECT_EQ(answer, "echo:sleep:1500");
}

TEST_F(IpcTransportTest, ServerStartAndStopRules) {
    {
        IpcServer server;
        server.setHandler(testHandler);
        try {
            server.start(1);
            FAIL() << "no address";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("You must set IpcServer's addr first!"), std::string::npos);
        }
        server.setHandler(nullptr);
        server.setAddr(m_addr);
        try {
            server.start(1);
            FAIL() << "no handler";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("You must set IpcServer's handler first!"), std::string::npos);
        }
        EXPECT_FALSE(server.running());
    }

    LogCapture logs;
    IpcServer server;
    startServer(server, 2);
    EXPECT_EQ(logs.count(spdlog::level::info, "Shm server started, listen: " + m_addr), 1u);
    server.start(2);  // running: nothing happens
    EXPECT_EQ(logs.count(spdlog::level::info, "Shm server started"), 1u);

    // The socket file is private to the user.
    struct stat st {};
    ASSERT_EQ(::stat((m_dir / "server.ipc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second server on the same address.
    IpcServer other;
    other.setAddr(m_addr);
    other.setHandler(testHandler);
    try {
        other.start(1);
        FAIL() << "address in use";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(fmt::format("Failed listen ipc server socket ({})! ", m_addr)),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(other.running());

    server.stop();
    server.stop();
    EXPECT_EQ(logs.count(spdlog::level::info, "Shm server stopped."), 1u);

    // Restart after stop; then zero contexts listen but never answer.
    server.start(1);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    RetCode code{};
    std::string answer;
    EXPECT_TRUE(ask(client, "again", code, answer));
    server.stop();

    server.start(0);
    EXPECT_TRUE(server.running());
    ASSERT_TRUE(client.dial());
    EXPECT_FALSE(ask(client, "nobody", code, answer, 300));
}

TEST_F(IpcTransportTest, ErrorRepliesKeepTheContextServing) {
    IpcServer server;
    startServer(server, 1);  // one context: every reply below comes from it
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());

    struct Case {
        std::string name;
        Bytes frame;
        Bytes expectedBody;
    };
    Bytes badMagic = encodeRequest(Cmd::getStatus, {});
    badMagic[0] = 'X';
    const std::vector<Case> cases = {
        {"wrong magic", badMagic, stringBody("Invalid request frame!")},
        {"short frame", Bytes{'Z', 'L', 'D'}, stringBody("Invalid request frame!")},
        {"std exception", encodeRequest(Cmd::getStockInfo, stringBody("throw:std")), Bytes{4, 0, 'o', 'o', 'p', 's'}},
        {"other exception", encodeRequest(Cmd::getStockInfo, stringBody("throw:other")), stringBody("Unknown error!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply, body;
        RetCode code{};
        ASSERT_TRUE(client.request(c.frame, reply, 10000));
        ASSERT_TRUE(decodeResponse(reply, code, body));
        EXPECT_EQ(code, RetCode::error);
        EXPECT_EQ(body, c.expectedBody);
        std::string answer;
        ASSERT_TRUE(ask(client, "next", code, answer, 10000));
        EXPECT_EQ(code, RetCode::success);
        EXPECT_EQ(answer, "echo:next");
    }

    // The handler's own result code travels unchanged. The client lets go of its socket before
    // the server comes back: its dialer would otherwise reconnect to the new server and drop
    // that connection again on dial(), which can leave the one context without requests.
    server.stop();
    client.close();
    server.setHandler([](Cmd cmd, Bytes&&, RetCode& code, Encoder& reply) {
        code = RetCode::notReady;
        reply.putU8(static_cast<uint8_t>(cmd));
    });
    server.start(1);
    ASSERT_TRUE(client.dial());
    Bytes reply, body;
    RetCode code{};
    ASSERT_TRUE(client.request(encodeRequest(Cmd::getShmCacheInfo, {}), reply));
    ASSERT_TRUE(decodeResponse(reply, code, body));
    EXPECT_EQ(code, RetCode::notReady);
    EXPECT_EQ(body, Bytes{23});
}

// Replies larger than the request travel byte for byte as the protocol frames them: the server
// builds the reply in the request's message, so a body of any size must come out whole. One
// context answers them all from its one reply buffer, which a small reply after a large one
// must not give more or other bytes than the small reply's own.
TEST_F(IpcTransportTest, LargeRepliesArriveExactlyAsFramed) {
    auto pattern = [](uint32_t n) {
        Bytes out(n);
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = static_cast<uint8_t>(i * 31 + 7 + n);
        }
        return out;
    };
    auto codeFor = [](uint32_t n) { return n % 2 ? RetCode::notReady : RetCode::success; };
    IpcServer server;
    server.setAddr(m_addr);
    server.setHandler([&](Cmd, Bytes&& body, RetCode& code, Encoder& reply) {
        Reader r(body.data(), body.size());
        const uint32_t n = r.getU32();
        code = codeFor(n);
        const Bytes bytes = pattern(n);
        reply.putBytes(bytes.data(), bytes.size());
    });
    server.start(1);
    IpcClient client;
    client.setAddr(m_addr);
    ASSERT_TRUE(client.dial());
    for (uint32_t n : {0u, 1u, 255u, 200000u, 256u, 65536u, 1u, 70123u, 0u, 280020u, 13460u, 700000u, 3u}) {
        SCOPED_TRACE(n);
        Encoder enc;
        enc.putU32(n);
        Bytes reply;
        ASSERT_TRUE(client.request(encodeRequest(Cmd::getStockInfo, enc.release()), reply, 5000));
        EXPECT_EQ(reply, encodeResponse(codeFor(n), pattern(n)));
    }
}

// As many requests run at once as there are contexts: four handlers run together, and while
// they wait a fifth request finds no context to serve it.
TEST_F(IpcTransportTest, ContextsBoundTheRequestsServedAtOnce) {
    g_gate.close();
    IpcServer server;
    startServer(server, 4);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            IpcClient client(m_addr);
            RetCode code{};
            std::string answer;
            if (client.dial() && ask(client, "hold", code, answer, 120000) && answer == "echo:hold") {
                ++answered;
            }
        });
    }
    const bool allHeld = g_gate.waitHeld(4);
    IpcClient fifth(m_addr);
    const bool dialled = fifth.dial();
    RetCode code{};
    std::string answer;
    // However long this waits, no answer can come while every context is held.
    const bool servedMeanwhile = dialled && ask(fifth, "fifth", code, answer, 500);
    g_gate.open();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(allHeld) << "four requests were never served at once";
    ASSERT_TRUE(dialled);
    EXPECT_FALSE(servedMeanwhile) << "a fifth request was served while four contexts were held";
    EXPECT_EQ(answered.load(), 4);
    EXPECT_TRUE(ask(fifth, "fifth", code, answer, 60000));
    EXPECT_EQ(answer, "echo:fifth");
}

TEST_F(IpcTransportTest, ManyThreadsOfASecondProcessGetTheirOwnAnswers) {
    IpcServer server;
    startServer(server, 128);
    const std::string cmd = fmt::format("'{}' clients '{}' 32 50", zel::testing::binPath(ZEL_IPC_HELPER), m_addr);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Connections that die before the transport's greeting is over must not cost later clients their
// answers (nng's listener stops handing over accepted connections after one such), and a client
// connected before them keeps being served.
TEST_F(IpcTransportTest, ConnectionsClosedDuringTheGreetingLeaveTheServerServing) {
    IpcServer server;
    startServer(server, 2);
    IpcClient early(m_addr);
    ASSERT_TRUE(early.dial());
    struct Case {
        const char* name;
        int count;
        const char* greet;
    };
    for (const Case& c : {Case{"one bare connection", 1, "bare"}, Case{"a burst of greetings", 140, "greet"}}) {
        SCOPED_TRACE(c.name);
        const std::string cmd = fmt::format("'{}' connectburst '{}' {} {} >/dev/null",
                                            zel::testing::binPath(ZEL_IPC_HELPER), m_addr, c.count, c.greet);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // A wedged listener is made afresh within about two seconds; one that stays wedged never
        // answers. The bound is for two busy cores.
        const auto t0 = Clock::now();
        const auto until = t0 + std::chrono::seconds(15);
        const auto msLeft = [&] {
            return static_cast<unsigned>(std::max<long long>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        };
        // A synchronous dial that meets the moment the listener is made afresh is refused, and
        // the caller dials again: that is the recovery, not a failure of it.
        IpcClient late(m_addr);
        bool dialled = late.dial();
        while (!dialled && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dialled = late.dial();
        }
        ASSERT_TRUE(dialled) << "no dial in " << secondsSince(t0) << " s";
        RetCode code{};
        std::string answer;
        EXPECT_TRUE(ask(late, "late", code, answer, msLeft())) << "no answer in " << secondsSince(t0) << " s";
        EXPECT_EQ(answer, "echo:late");
        EXPECT_TRUE(ask(early, "early", code, answer, msLeft())) << "no answer in " << secondsSince(t0) << " s";
        EXPECT_EQ(answer, "echo:early");
        struct stat st {};
        ASSERT_EQ(::stat((m_dir / "server.ipc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Starts the helper with the arguments (as another user when uid is set); its pid, or -1, and
// the read end of its standard output in out.
pid_t spawnHelper(const std::vector<std::string>& args, std::optional<uid_t> uid, int& out) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    const std::string helper = zel::testing::binPath(ZEL_IPC_HELPER);
    std::vector<const char*> argv{helper.c_str()};
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            std::_Exit(90);
        }
        ::execv(helper.c_str(), const_cast<char* const*>(argv.data()));
        std::_Exit(91);
    }
    ::close(fds[1]);
    out = fds[0];
    return pid;
}

// Runs the helper with the arguments (as another user when uid is set), collecting what it
// prints; its exit status, or -1 when it had to be killed at the deadline or did not exit.
int runHelper(const std::vector<std::string>& args, std::string& printed, std::optional<uid_t> uid = std::nullopt,
              double deadlineSeconds = 60) {
    int out = -1;
    const pid_t pid = spawnHelper(args, uid, out);
    if (pid < 0) {
        return -1;
    }
    const auto until = Clock::now() + std::chrono::duration<double>(deadlineSeconds);
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd pfd{out, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        printed.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The helper's single request (mode "request" or "rawrequest") as another user.
int requestAsUser(const std::string& addr, uid_t uid, std::string& out, const char* mode = "request") {
    return runHelper({mode, addr}, out, uid);
}

void stopHelper(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts the helper in a mode that prints "ready" once listening (as another user when uid is
// set); its pid, or -1 when it did not get ready. The caller kills it.
pid_t startListeningHelper(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt) {
    int out = -1;
    const pid_t pid = spawnHelper(args, uid, out);
    if (pid < 0) {
        return -1;
    }
    char ready[16] = {};
    const ssize_t n = ::read(out, ready, sizeof ready - 1);
    ::close(out);
    if (std::string(ready, n > 0 ? size_t(n) : 0) != "ready\n") {
        stopHelper(pid);
        return -1;
    }
    return pid;
}

// A reply still arriving when the client gives up on it must not hold up the client's close:
// nng_close can wait forever when it closes a pipe half way through receiving a message.
TEST_F(IpcTransportTest, AClientClosesPromptlyWhileALateReplyIsStillArriving) {
    // The server sends each reply of 8 MiB but its last byte, so every reply is still arriving
    // when its client gives up, however fast or slow the machine.
    const pid_t server = startListeningHelper({"stalledreply", m_addr, "8"});
    ASSERT_GT(server, 0);
    // Rounds of a 10 ms request, the client destroyed after each. A close that waits in nng
    // never ends: the deadline only stops the helper then.
    const int rounds = 5;
    std::string out;
    const auto t0 = Clock::now();
    const int rc = runHelper({"abandon", m_addr, "10", std::to_string(rounds)}, out, std::nullopt, 120);
    stopHelper(server);
    ASSERT_EQ(rc, 0) << "still closing after " << secondsSince(t0) << " s: " << out;
    int done = 0, answered = 0, slowestMs = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "rounds %d answered %d slowest close %d", &done, &answered, &slowestMs), 3)
        << out;
    EXPECT_EQ(done, rounds) << out;
    EXPECT_EQ(answered, 0) << out;
    // The client waits its two seconds for the close and leaves the rest of it behind; the
    // margin is for two busy cores, a close that waits for the reply takes for ever.
    EXPECT_LT(slowestMs, 3000) << out;
}

// Closing a client whose late reply of a few hundred MB is still arriving must leave nothing
// behind: not a thread that waits for nng for good, nor the part of the reply it had read.
TEST_F(IpcTransportTest, ClosesAfterTimedOutLargeRepliesLeaveNoThreadsOrRepliesBehind) {
    const size_t replyMiB = 300;
    struct Case {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> rounds;
    };
    const std::string mib = std::to_string(replyMiB);
    const Case cases[] = {
        // The time-outs fall before, into and after the first bytes of the reply on most machines.
        {"replies sent at once", {"bigreply", m_addr, mib}, {"8", "40", "120", "300", "700"}},
        // Each reply starts 10.5 s after its request and takes about two seconds to arrive: a close
        // must wait for an owed reply however late it comes, not land in the middle of it.
        {"replies sent late", {"latereply", m_addr, mib, "10500"}, {"8", "100", "400", "700", "1000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_dir / "server.ipc");  // left by the server of the case before
        const pid_t server = startListeningHelper(c.server);
        ASSERT_GT(server, 0);
        std::vector<std::string> args{"abandonleft", m_addr};
        args.insert(args.end(), c.rounds.begin(), c.rounds.end());
        std::string out;
        const int rc = runHelper(args, out, std::nullopt, 400);
        stopHelper(server);
        ASSERT_EQ(rc, 0) << out;
        int answered = 0;
        long threadsBefore = 0, threadsAfter = 0, rssBefore = 0, rssAfter = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "answered %d threads %ld %ld rss %ld %ld", &answered, &threadsBefore,
                              &threadsAfter, &rssBefore, &rssAfter),
                  5)
            << out;
        EXPECT_LT(answered, std::stoi(c.rounds[0])) << "every reply came within its time-out: nothing was tested";
        EXPECT_LE(threadsAfter, threadsBefore + 2) << out;
        EXPECT_LT(rssAfter - rssBefore, static_cast<long>(replyMiB) << 10) << out;
    }
}

// A bare rep0 listener that counts the requests it receives by their text (their bytes up to the
// first NUL) and echoes them, each context on a thread of its own. Those whose text starts with
// "hold" wait on their thread, unanswered, until release() is called: until then they are
// answered never, also once the test has dropped their connection. Those whose text starts with
// "drop" are never answered: their context goes on to the next request, as a server's does that
// has lost one (a handler stuck on a thread of its own, a reply it could not build). Those whose
// text starts with "late" are answered three seconds after they came in.
class CountingServer {
public:
    explicit CountingServer(const std::string& addr, size_t contexts = 4) {
        EXPECT_EQ(nng_rep0_open(&m_socket), 0);
        EXPECT_EQ(nng_listen(m_socket, addr.c_str(), nullptr, 0), 0);
        for (size_t i = 0; i < contexts; ++i) {
            m_threads.emplace_back([this] { serve(); });
        }
    }
    ~CountingServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (auto& thread : m_threads) {
            thread.join();
        }
        nng_close(m_socket);
    }
    int count(const std::string& text) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_seen.begin(), m_seen.end(), text));
    }
    // The requests seen whose text starts with the prefix, each as often as it came in.
    size_t countStartingWith(const std::string& prefix) {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_seen.begin(), m_seen.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    // True once n requests have come in; false when that does not happen in a minute.
    bool waitSeen(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_seen.size() >= n; });
    }
    // Drops the connection of the request given, once it has come in.
    void drop(const std::string& text) {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_pipes.count(text) != 0; }));
        nng_pipe_close(m_pipes[text]);
    }
    // The held requests are answered, and those that come from now on at once.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void serve() {
        nng_ctx ctx = NNG_CTX_INITIALIZER;
        nng_aio* aio = nullptr;
        EXPECT_EQ(nng_ctx_open(&ctx, m_socket), 0);
        EXPECT_EQ(nng_aio_alloc(&aio, nullptr, nullptr), 0);
        nng_aio_set_timeout(aio, 50);  // to see m_stop
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) {
                    break;
                }
            }
            nng_ctx_recv(ctx, aio);
            nng_aio_wait(aio);
            if (nng_aio_result(aio) != 0) {
                continue;
            }
            nng_msg* msg = nng_aio_get_msg(aio);
            const auto* body = static_cast<const char*>(nng_msg_body(msg));
            const std::string text(body, std::find(body, body + nng_msg_len(msg), '\0'));
            bool answer = text.rfind("drop", 0) != 0;
            {
                std::unique_lock lock(m_mutex);
                m_seen.push_back(text);
                m_pipes[text] = nng_msg_get_pipe(msg);
                m_changed.notify_all();
                if (text.rfind("hold", 0) == 0) {
                    m_changed.wait(lock, [this] { return m_released || m_stop; });
                    answer = !m_stop;
                } else if (text.rfind("late", 0) == 0) {
                    answer = !m_changed.wait_for(lock, std::chrono::seconds(3), [this] { return m_stop; });
                }
            }
            nng_aio_set_msg(aio, msg);
            if (answer) {
                // A client that reads a large reply slowly (a sanitizer on two busy cores) holds the
                // next one back for longer than the wait for a request.
                nng_aio_set_timeout(aio, 10000);
                nng_ctx_send(ctx, aio);
                nng_aio_wait(aio);
                nng_aio_set_timeout(aio, 50);
            }
            if (!answer || nng_aio_result(aio) != 0) {
                nng_msg_free(msg);
            }
        }
        nng_aio_free(aio);
        nng_ctx_close(ctx);
    }

    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_released = false;
    std::vector<std::string> m_seen;
    std::map<std::string, nng_pipe> m_pipes;
    std::vector<std::thread> m_threads;
};

// A request whose caller was told it failed is never carried out afterwards: not once the
// connection it went out on is lost and the client has connected again, not after a later
// request, not on a new connection. Before every later request the server has seen it once.
TEST_F(IpcTransportTest, ARequestGivenUpIsNeverDeliveredAgain) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    Bytes reply;
    EXPECT_FALSE(client.request(bytes("hold"), reply, 200));
    server.drop("hold");  // after the caller gave up
    ASSERT_TRUE(client.request(bytes("second"), reply, 60000));
    EXPECT_EQ(reply, bytes("second"));
    server.drop("second");  // a reconnect after a request that was answered
    ASSERT_TRUE(client.request(bytes("third"), reply, 60000));
    ASSERT_TRUE(client.dial());
    ASSERT_TRUE(client.request(bytes("fourth"), reply, 60000));
    for (const char* text : {"hold", "second", "third", "fourth"}) {
        EXPECT_EQ(server.count(text), 1) << text;
    }
}

// A request whose caller still waits when its connection drops goes out again on the next one
// and is answered there; the server sees it once on each connection. The same when that connection
// took the request and dropped, and the next one came in, before the asking thread woke from the
// send (which connection took it is not what is live when it wakes), or before its receive began
// (the lost connection found no receive to end).
TEST_F(IpcTransportTest, ARequestStillWaitedForGoesOutAgainOnTheNextConnection) {
    enum class Hold { none, wake, receive };
    const std::pair<Hold, const char*> cases[] = {
        {Hold::none, "the sender woke at once"},
        {Hold::wake, "the sender woke after the next connection came in"},
        {Hold::receive, "the receive began after the next connection came in"},
    };
    for (const auto& [hold, name] : cases) {
        SCOPED_TRACE(name);
        CountingServer server(m_addr);
        IpcClient client(m_addr);
        const size_t before = ClientConnections::count();
        ASSERT_TRUE(client.dial());
        ASSERT_TRUE(ClientConnections::waitMoreThan(before));
        bool answered = false;
        Bytes reply;
        std::thread asker([&, hold = hold] {
            if (hold == Hold::wake) {
                WakeHold::watchNextWaitOfThisThread(true);  // its send's
            } else if (hold == Hold::receive) {
                BeginHold::holdNextOnThisThread(BeginHold::On::receive);
            }
            answered = client.request(textBytes("hold-waited"), reply, 60000);
        });
        const bool seen = server.waitSeen(1);
        const bool held = hold == Hold::none || (hold == Hold::wake ? WakeHold::waitHeld() : BeginHold::waitHeld());
        server.drop("hold-waited");
        const bool reconnected = hold == Hold::none || ClientConnections::waitMoreThan(before + 1);
        WakeHold::release();
        BeginHold::release();
        const bool seenAgain = server.waitSeen(2);
        server.release();
        asker.join();
        ASSERT_TRUE(seen);
        ASSERT_TRUE(held);
        EXPECT_TRUE(reconnected);
        EXPECT_TRUE(seenAgain) << "not sent again on the next connection";
        EXPECT_TRUE(answered);
        EXPECT_EQ(reply, textBytes("hold-waited"));
        EXPECT_EQ(server.count("hold-waited"), 2);
    }
}

// A request that waits to go out behind given-up ones its connection is still writing to a server
// that no longer reads, when that connection drops: it goes out once on the next connection and is
// answered there, and the given-up ones go out no more.
TEST_F(IpcTransportTest, ARequestWaitingToGoOutWhenItsConnectionDropsGoesOutOnceOnTheNext) {
    CountingServer server(m_addr, 1);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    Bytes reply;
    EXPECT_FALSE(client.request(textBytes("hold-first"), reply, 200));  // the server's one context
    ASSERT_TRUE(server.waitSeen(1));
    // The first is read whole and waits for a context; the second fills what the socket holds.
    for (const char* text : {"big-read", "big-unread"}) {
        Bytes big(kMaxRequestFrameSize - 64, 0);
        std::copy(text, text + std::strlen(text), big.begin());
        EXPECT_FALSE(client.request(big, reply, 200)) << text;
    }
    bool answered = false;
    std::thread asker([&] {
        WakeHold::watchNextWaitOfThisThread(false);  // its send's
        answered = client.request(textBytes("behind"), reply, 60000);
    });
    const bool sending = WakeHold::waitEntered();
    server.drop("hold-first");
    server.release();
    const bool seen = server.waitSeen(2);
    asker.join();
    ASSERT_TRUE(sending);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, textBytes("behind"));
    EXPECT_EQ(server.count("behind"), 1);
    EXPECT_EQ(server.countStartingWith("big-unread"), 0u);
}

// A request whose caller gave up leaves the client connected, and the next request goes out at
// once on the same socket and is answered by its own reply while the server still works on the
// abandoned one; its late reply is dropped and answers no later request.
TEST_F(IpcTransportTest, TheRequestsAfterOneGivenUpAreAnsweredAtOnce) {
    g_gate.close();
    IpcServer server;
    startServer(server, 8);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    RetCode code{};
    std::string answer;
    EXPECT_FALSE(ask(client, "hold", code, answer, 200));
    ASSERT_TRUE(g_gate.waitHeld(1));
    // Each within a time-out far past a round trip.
    auto askTen = [&](const char* round) {
        double slowest = 0;
        for (int i = 0; i < 10; ++i) {
            const std::string text = fmt::format("{}{}", round, i);
            const auto t0 = Clock::now();
            EXPECT_TRUE(ask(client, text, code, answer, 5000)) << text;
            slowest = std::max(slowest, secondsSince(t0));
            EXPECT_EQ(answer, "echo:" + text);
        }
        std::printf("%s: the slowest of ten requests took %.1f ms\n", round, slowest * 1000);
    };
    askTen("unanswered");  // the abandoned request still held
    g_gate.open();  // its reply comes late
    askTen("late");
    server.stop();
}

// True once the client's live connection owes n replies; false when that does not happen in a minute.
bool waitOwed(const IpcClient& client, size_t n) {
    const auto until = Clock::now() + std::chrono::minutes(1);
    while (client.owedReplies() != n) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A request that begins just as the drain of the owed replies goes on to the next one is answered
// by its own reply: the drain never waits in line before the request's receive.
TEST_F(IpcTransportTest, ARequestBegunAsTheDrainGoesOnGetsItsOwnReply) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    Bytes reply;
    EXPECT_FALSE(client.request(textBytes("hold-owed"), reply, 200));
    EXPECT_FALSE(client.request(textBytes("drop-owed"), reply, 200));  // never answered
    ASSERT_TRUE(waitOwed(client, 2));
    DrainHold::holdNextReceiveOnAnNngThread();
    server.release();  // the first owed reply comes, and the drain goes on to the second
    ASSERT_TRUE(DrainHold::waitHeld());
    bool answered = false;
    std::thread asker([&] {
        WakeHold::watchNextWaitOfThisThread(true);  // its send's
        answered = client.request(textBytes("asked"), reply, 10000);
    });
    // The request goes out before the drain begins, unless it waits for the drain: then nothing
    // comes within the bound, which costs this test the bound and nothing else.
    const bool sentFirst = WakeHold::waitHeld(std::chrono::seconds(3));
    DrainHold::release();
    const bool drainBegun = DrainHold::waitBegun();
    const bool sent = sentFirst || WakeHold::waitHeld();
    WakeHold::release();
    asker.join();
    ASSERT_TRUE(drainBegun);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, textBytes("asked"));
    server.drop("drop-owed");  // its reply never comes: the close need not wait for it
}

// A time-out that nng runs late, on the next receive or send of the client's socket, fails no
// request before its own deadline: the request goes on waiting and is answered by its own reply.
// The receive meets it after a request answered at once and after one given up whose reply then
// comes while it waits; the send meets it while it waits to go out behind given-up requests that
// its connection is still writing to a server that no longer reads.
TEST_F(IpcTransportTest, ALateTimeOutOfAnotherOperationFailsNoRequest) {
    auto askQuick = [](IpcClient& client, CountingServer&) {
        Bytes reply;
        EXPECT_TRUE(client.request(textBytes("quick-before"), reply, 60000));
    };
    auto giveUpOne = [](IpcClient& client, CountingServer& server) {
        Bytes reply;
        EXPECT_FALSE(client.request(textBytes("hold-before"), reply, 100));
        ASSERT_TRUE(server.waitSeen(1));
        ASSERT_TRUE(waitOwed(client, 1));
    };
    auto jam = [](IpcClient& client, CountingServer& server) {
        Bytes reply;
        EXPECT_FALSE(client.request(textBytes("hold-first"), reply, 200));  // the server's one context
        ASSERT_TRUE(server.waitSeen(1));
        for (const char* text : {"big-read", "big-unread"}) {
            Bytes big(kMaxRequestFrameSize - 64, 0);
            std::copy(text, text + std::strlen(text), big.begin());
            EXPECT_FALSE(client.request(big, reply, 200)) << text;
        }
    };
    struct Case {
        const char* name;
        size_t contexts;
        std::function<void(IpcClient&, CountingServer&)> before;
        LateTimeOut::On on;
    };
    const Case cases[] = {
        {"a reply that arrived as the time-out of its receive fired", 4, askQuick, LateTimeOut::On::receive},
        {"an owed reply that arrived as a given-up request's time-out fired", 4, giveUpOne, LateTimeOut::On::receive},
        {"a send taken as its time-out fired", 1, jam, LateTimeOut::On::send},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingServer server(m_addr, c.contexts);
        IpcClient client(m_addr);
        ASSERT_TRUE(client.dial());
        c.before(client, server);
        bool struck = false, answered = false;
        Bytes reply;
        std::thread asker([&] {
            LateTimeOut::armOnThisThread(c.on);
            WakeHold::watchNextWaitOfThisThread(false);  // its send's
            answered = client.request(textBytes("asked"), reply, 60000);
            struck = LateTimeOut::struck();
        });
        const bool sending = WakeHold::waitEntered();
        server.release();  // the held requests are answered
        asker.join();
        ASSERT_TRUE(sending);
        EXPECT_TRUE(struck) << "nothing was tested";
        EXPECT_TRUE(answered);
        EXPECT_EQ(reply, textBytes("asked"));
        EXPECT_EQ(server.count("asked"), 1);
    }
}

// A request whose reply was written whole just before its connection dropped is answered by that
// reply and not sent again on the next connection, also when its sender wakes from the send only
// after that connection was lost and the next one let in: the reply waits in the socket's queue.
TEST_F(IpcTransportTest, ARequestAnsweredJustBeforeItsConnectionDropsIsNotSentAgain) {
    const pid_t server = startListeningHelper({"answerthendrop", m_addr});
    ASSERT_GT(server, 0);
    IpcClient client(m_addr);
    const size_t before = ClientConnections::count();
    ASSERT_TRUE(client.dial());
    ASSERT_TRUE(ClientConnections::waitMoreThan(before));
    bool answered = false;
    Bytes reply;
    std::thread asker([&] {
        WakeHold::watchNextWaitOfThisThread(true);  // its send's
        answered = client.request(textBytes("once"), reply, 60000);
    });
    const bool held = WakeHold::waitHeld();
    // The next connection comes in once the one that took the request, answered it and dropped is gone.
    const bool reconnected = ClientConnections::waitMoreThan(before + 1);
    WakeHold::release();
    asker.join();
    Bytes count;
    const bool counted = client.request(textBytes("count:once"), count, 60000);
    stopHelper(server);
    ASSERT_TRUE(held);
    EXPECT_TRUE(reconnected);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, textBytes("once"));
    ASSERT_TRUE(counted);
    EXPECT_EQ(count, textBytes("1")) << "the server carried the request out more than once";
}

// A close where no thread can be started closes the socket on the caller's thread: at once with
// nothing owed, once an owed reply came within the close's wait, and with one that never comes it
// returns after its wait, leaving the socket open. The client's destructor never ends the process.
TEST_F(IpcTransportTest, ACloseWhereNoThreadCanBeStartedClosesInline) {
    IpcServer server;
    startServer(server, 4);
    g_gate.close();
    const std::pair<const char*, const char*> cases[] = {
        {"nothing", "closed, 0 left to close\n"},
        {"late", "closed, 0 left to close\n"},
        {"never", "closed, 1 left to close\n"},
    };
    for (const auto& [owed, closed] : cases) {
        SCOPED_TRACE(owed);
        std::string out;
        const int rc = runHelper({"closewithoutthreads", m_addr, owed}, out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, closed);
    }
    g_gate.open();
    server.stop();
}

// A request whose send begins just as its connection drops goes out once, on the next connection:
// the lost connection finds the send under way, or none begun, never one about to begin.
TEST_F(IpcTransportTest, ASendBegunAsItsConnectionDropsGoesOutOnce) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    const size_t before = ClientConnections::count();
    ASSERT_TRUE(client.dial());
    ASSERT_TRUE(ClientConnections::waitMoreThan(before));
    Bytes first;
    ASSERT_TRUE(client.request(textBytes("first"), first, 60000));
    bool answered = false;
    Bytes reply;
    std::thread asker([&] {
        BeginHold::holdNextOnThisThread(BeginHold::On::send);
        answered = client.request(textBytes("late-asked"), reply, 60000);  // answered three seconds late
    });
    const bool held = BeginHold::waitHeld();
    server.drop("first");
    // The next connection comes in while the send is held, unless the lost one waits for the send to
    // begin: then not within the bound, which costs this test the bound and nothing else.
    ClientConnections::waitMoreThan(before + 1, std::chrono::seconds(3));
    BeginHold::release();
    asker.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply, textBytes("late-asked"));
    EXPECT_EQ(server.count("late-asked"), 1);
}

// A reply that a connection read before it went counts toward nothing, also when the drain looks at
// it only after the next connection owes a reply of its own: that one stays owed.
TEST_F(IpcTransportTest, AReplyOfAConnectionThatIsGoneCountsTowardNothing) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    const size_t before = ClientConnections::count();
    ASSERT_TRUE(client.dial());
    ASSERT_TRUE(ClientConnections::waitMoreThan(before));
    Bytes reply;
    EXPECT_FALSE(client.request(textBytes("hold-gone"), reply, 100));
    ASSERT_TRUE(server.waitSeen(1));
    ASSERT_TRUE(waitOwed(client, 1));
    DrainHold::holdNextCallback();
    server.release();  // its reply comes, and the drain takes it
    ASSERT_TRUE(DrainHold::waitCallbackHeld());
    server.drop("hold-gone");
    const bool reconnected = ClientConnections::waitMoreThan(before + 1);
    EXPECT_FALSE(client.request(textBytes("drop-live"), reply, 100));  // never answered
    const size_t owedOnTheNext = client.owedReplies();
    DrainHold::watchNextReceiveOnAnNngThread();
    DrainHold::releaseCallback();
    // The drain goes on for the reply the live connection still owes.
    const bool drainGoesOn = DrainHold::waitBegun();
    ASSERT_TRUE(reconnected);
    EXPECT_EQ(owedOnTheNext, 1u);
    EXPECT_TRUE(drainGoesOn);
    EXPECT_EQ(client.owedReplies(), 1u);
}

// True once this process runs at most n threads; false when that does not happen in a minute.
bool waitThreadsAtMost(long n) {
    const auto until = Clock::now() + std::chrono::minutes(1);
    while (zel::testing::statusNumber("Threads") > n) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A server that reads every request, never answers one kind of them and answers the others at
// once: however many of that kind the client has given up, each of the others is answered by its
// own reply, and none of those given up reaches the server twice, also after a reconnect.
TEST_F(IpcTransportTest, AKindTheServerNeverAnswersCostsTheOtherRequestsNothing) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    constexpr int kGivenUp = 300;
    constexpr int kQuickEach = 3;
    int answered = 0;
    Bytes reply;
    for (int i = 0; i < kGivenUp; ++i) {
        EXPECT_FALSE(client.request(textBytes(fmt::format("drop{}", i)), reply, 20));
        for (int q = 0; q < kQuickEach; ++q) {
            const std::string text = fmt::format("quick{}-{}", i, q);
            answered += client.request(textBytes(text), reply, 60000) && reply == textBytes(text) ? 1 : 0;
        }
    }
    EXPECT_EQ(answered, kGivenUp * kQuickEach);
    // Owed: each given up that went out, no more (a close waits for them all).
    const size_t owed = client.owedReplies();
    std::printf("%d quick requests answered beside %zu owed replies\n", answered, owed);
    ASSERT_TRUE(server.waitSeen(owed + size_t(answered)));
    EXPECT_EQ(server.countStartingWith("drop"), owed);
    server.drop("quick0-0");
    // Nothing is owed while no connection is up; the next request then goes out on the next
    // connection, which owes nothing either.
    ASSERT_TRUE(waitOwed(client, 0));
    ASSERT_TRUE(client.request(textBytes("after"), reply, 60000));
    EXPECT_EQ(reply, textBytes("after"));
    EXPECT_EQ(client.owedReplies(), 0u) << "the owed replies outlived their connection";
    for (int i = 0; i < kGivenUp; ++i) {
        EXPECT_LE(server.count(fmt::format("drop{}", i)), 1) << i;
    }
}

// Replies that come seconds late, beside requests that another thread of the same client asks and
// the server answers at once: each of those is answered, however many late replies are owed
// meanwhile, and once the late replies have come nothing is owed any more.
TEST_F(IpcTransportTest, LateRepliesCostTheRequestsOfAnotherThreadNothing) {
    CountingServer server(m_addr, 64);  // a context for each late request under way, and more
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    constexpr int kLate = 60;
    std::atomic<bool> lateDone{false};
    std::atomic<size_t> mostOwed{0};
    std::thread late([&] {
        Bytes reply;
        for (int i = 0; i < kLate; ++i) {
            // Answered three seconds after it came in, long after its caller gave up.
            EXPECT_FALSE(client.request(textBytes(fmt::format("late{}", i)), reply, 100));
            mostOwed = std::max(mostOwed.load(), client.owedReplies());
            // Each thread leaves the other its turns at the client's lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lateDone = true;
    });
    int asked = 0, answered = 0;
    Bytes reply;
    while (!lateDone || asked < 10) {
        const std::string text = fmt::format("quick{}", asked++);
        answered += client.request(textBytes(text), reply, 60000) && reply == textBytes(text) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    late.join();
    EXPECT_EQ(answered, asked);
    std::printf("%d quick requests answered; at most %zu late replies were owed at once\n", answered, mostOwed.load());
    EXPECT_GT(mostOwed.load(), 16u) << "too few late replies were owed at once: nothing was tested";
    ASSERT_TRUE(waitOwed(client, 0)) << "the late replies were never taken in";
    for (int i = 0; i < 10; ++i) {
        const std::string text = fmt::format("after{}", i);
        EXPECT_TRUE(client.request(textBytes(text), reply, 60000)) << text;
        EXPECT_EQ(reply, textBytes(text));
    }
    for (int i = 0; i < kLate; ++i) {
        EXPECT_LE(server.count(fmt::format("late{}", i)), 1) << i;
    }
}

// What a client keeps for requests given up at a server that reads them and never answers is
// bounded in bytes, however many there are, and none of them is refused for it: each goes out
// (unless its own send timed out) and reaches the server once.
TEST_F(IpcTransportTest, WhatGivenUpRequestsKeepIsBoundedInBytes) {
    CountingServer server(m_addr);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    auto frame = [](const std::string& text) {
        Bytes bytes(size_t(64) << 10, 0x5a);
        std::copy(text.begin(), text.end(), bytes.begin());
        bytes[text.size()] = 0;
        return bytes;
    };
    Bytes reply;
    ASSERT_TRUE(client.request(frame("warm"), reply, 60000));
    reply = Bytes();
    const size_t heapBefore = zel::testing::heapInUseBytes();
    const long rssBefore = zel::testing::statusNumber("VmRSS");
    constexpr size_t kGivenUp = 1000;
    LogCapture logs;
    for (size_t i = 0; i < kGivenUp; ++i) {
        EXPECT_FALSE(client.request(frame(fmt::format("drop{}", i)), reply, 20));
    }
    const size_t owed = client.owedReplies();
    ASSERT_TRUE(server.waitSeen(owed + 1)) << owed << " went out";
    const size_t sendsTimedOut = logs.count(spdlog::level::err, "Failed send ipc request! Timed out");
    const long heapGrowthKiB = static_cast<long>(zel::testing::heapInUseBytes() - heapBefore) >> 10;
    std::printf("%zu requests of 64 KiB given up, %zu owed: the heap grew by %ld KiB, the process by %ld KiB\n",
                kGivenUp, owed, heapGrowthKiB, zel::testing::statusNumber("VmRSS") - rssBefore);
    EXPECT_EQ(owed + sendsTimedOut, kGivenUp) << "requests refused unsent";
    EXPECT_GE(owed, kGivenUp / 2) << "too few went out: nothing was tested";
    EXPECT_EQ(server.countStartingWith("drop"), owed);
    // Kept with their bytes they would be 64 MiB.
    EXPECT_LT(heapGrowthKiB, 8 << 10);

    server.drop("warm");
    // Answered on the next connection, which owes nothing (see above).
    ASSERT_TRUE(waitOwed(client, 0));
    ASSERT_TRUE(client.request(frame("after"), reply, 60000));
    EXPECT_EQ(reply, frame("after"));
    EXPECT_EQ(client.owedReplies(), 0u) << "the owed replies outlived their connection";
    EXPECT_EQ(server.countStartingWith("drop"), owed) << "a request given up went out again";
}

// close() from another thread ends a request that waits for its reply, and keeps its own
// promise of about two seconds instead of waiting for the request's time-out first.
TEST_F(IpcTransportTest, ACloseFromAnotherThreadEndsAWaitingRequest) {
    g_gate.close();
    IpcServer server;
    startServer(server, 2);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    LogCapture logs;
    std::atomic<bool> answered{true};
    Clock::time_point ended;
    std::thread asker([&] {
        RetCode code{};
        std::string answer;
        answered = ask(client, "hold", code, answer, 120000);
        ended = Clock::now();
    });
    const bool held = g_gate.waitHeld(1);
    const auto t0 = Clock::now();
    client.close();
    const double closeSeconds = secondsSince(t0);
    asker.join();
    g_gate.open();
    ASSERT_TRUE(held);
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed recv ipc response! Object closed"), 1u);
    // The request would wait two minutes; the margin is for two busy cores.
    EXPECT_LT(std::chrono::duration<double>(ended - t0).count(), 10.0);
    EXPECT_LT(closeSeconds, 10.0);
}

// What a process keeps for a server that never finishes a reply is bounded: once the most
// closes wait for it in the background, a dial to it fails with an error instead, while a dial to
// another server works; when the stalled server is gone they end, and dials work again.
TEST_F(IpcTransportTest, ClosesWaitingForAStalledServerAreBounded) {
    pid_t server = startListeningHelper({"stalledreply", m_addr, "1"});
    ASSERT_GT(server, 0);
    LogCapture logs;
    const Bytes frame = encodeRequest(Cmd::getStockInfo, stringBody("large"));
    size_t dialled = 0;
    while (dialled <= IpcClient::kMaxBackgroundCloses) {
        IpcClient client(m_addr);
        if (!client.dial()) {
            break;
        }
        ++dialled;
        Bytes reply;
        EXPECT_FALSE(client.request(frame, reply, 10));
    }
    EXPECT_EQ(dialled, IpcClient::kMaxBackgroundCloses);
    EXPECT_EQ(logs.count(spdlog::level::err,
                         fmt::format("Failed dial ipc server {}! {} closed sockets of this process still wait for a "
                                     "reply this server holds back, the most kept for one server.",
                                     m_addr, IpcClient::kMaxBackgroundCloses)),
              1u);
    {
        // Another server is none the worse for it.
        IpcServer other;
        other.setAddr(fmt::format("ipc://{}/other.ipc", m_dir.string()));
        other.setHandler(testHandler);
        other.start(2);
        IpcClient client(other.addr());
        RetCode code{};
        std::string answer;
        // No ASSERT before the stalled server is stopped below.
        EXPECT_TRUE(client.dial() && ask(client, "other", code, answer, 60000));
        EXPECT_EQ(answer, "echo:other");
    }
    stopHelper(server);
    fs::remove(m_dir / "server.ipc");
    server = startListeningHelper({"stalledreply", m_addr, "1"});
    ASSERT_GT(server, 0);
    bool again = false;
    for (const auto until = Clock::now() + std::chrono::minutes(1); !again && Clock::now() < until;) {
        IpcClient client(m_addr);
        again = client.dial();
        if (!again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stopHelper(server);
    EXPECT_TRUE(again) << "the closes never ended";
}

// Clients that were open to a server before it stalled, each closed once it holds back its reply:
// their closes wait in the background on one thread between them, not on one each, and that
// thread ends once the server is gone.
TEST_F(IpcTransportTest, ClosesOfClientsOpenBeforeAServerStalledShareOneThread) {
    const pid_t server = startListeningHelper({"stalledreply", m_addr, "1"});
    ASSERT_GT(server, 0);
    constexpr int kClients = 40;
    std::vector<std::unique_ptr<IpcClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<IpcClient>(m_addr));
        EXPECT_TRUE(clients.back()->dial()) << i;
    }
    const long threadsBefore = zel::testing::statusNumber("Threads");
    const Bytes frame = encodeRequest(Cmd::getStockInfo, stringBody("large"));
    std::vector<std::thread> closing;
    for (auto& client : clients) {
        closing.emplace_back([&client, &frame] {
            Bytes reply;
            EXPECT_FALSE(client->request(frame, reply, 10));
            client->close();
        });
    }
    for (auto& thread : closing) {
        thread.join();
    }
    // The closes' own threads hand their waits over as soon as the closes stop waiting for them.
    const bool oneLeft = waitThreadsAtMost(threadsBefore + 1);
    const long waiting = zel::testing::statusNumber("Threads") - threadsBefore;
    stopHelper(server);
    EXPECT_TRUE(oneLeft) << waiting << " threads wait for the stalled server";
    EXPECT_TRUE(waitThreadsAtMost(threadsBefore)) << "the waiting closes never ended";
}

// Rounds of a request for a large reply given up, each followed by a reconnect, against a server
// whose replies come seconds late: right after the rounds, the connections left behind wait for
// their replies on one thread between them, and once they are done none of the replies is kept.
TEST_F(IpcTransportTest, ReconnectsAfterGivenUpLargeRepliesWaitOnOneThread) {
    const size_t replyMiB = 300;
    const pid_t server = startListeningHelper({"latereply", m_addr, std::to_string(replyMiB), "10500"});
    ASSERT_GT(server, 0);
    zel::testing::HelperProcess client(ZEL_IPC_HELPER, {"reconnectleft", m_addr, "6", "1000"});
    const std::string figures = client.readUntil("answered ");
    stopHelper(server);
    const std::string settled = client.readUntil("settled ");
    int answered = 0;
    long threadsBefore = 0, threadsAfter = 0, rssBefore = 0, rssAfter = 0, threadsSettled = -1;
    long heapBefore = 0, heapSettled = 0;
    ASSERT_EQ(std::sscanf(figures.c_str(), "%d threads %ld %ld rss %ld %ld", &answered, &threadsBefore,
                          &threadsAfter, &rssBefore, &rssAfter),
              5)
        << figures;
    ASSERT_EQ(std::sscanf(settled.c_str(), "%ld heap %ld %ld", &threadsSettled, &heapBefore, &heapSettled), 3)
        << settled;
    // The resident size counts a sanitizer's shadow and quarantine too: printed, not bounded.
    std::printf("right after the rounds: threads %ld -> %ld, RSS %ld -> %ld MiB\n", threadsBefore, threadsAfter,
                rssBefore >> 10, rssAfter >> 10);
    EXPECT_EQ(answered, 0) << "a reply came within its time-out: nothing was tested";
    // The one waiting thread, and a close's own thread that may not have ended yet.
    EXPECT_LE(threadsAfter, threadsBefore + 2);
    EXPECT_LE(threadsSettled, threadsBefore) << "the waiting closes never ended";
    EXPECT_LT(heapSettled - heapBefore, static_cast<long>(replyMiB) << 10) << "a reply is still held";
}

// Closes that end within their own time count toward no bound: many threads of one process
// dialling, asking and closing at once against a server that answers are never refused a dial.
TEST_F(IpcTransportTest, ManyThreadsDiallingAndClosingAtOnceAreNeverRefused) {
    IpcServer server;
    startServer(server, 128);
    LogCapture logs;
    constexpr int kThreads = 32;
    constexpr int kRounds = 100;
    std::atomic<int> refused{0}, unanswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                IpcClient client(m_addr);
                if (!client.dial()) {
                    ++refused;
                    continue;
                }
                RetCode code{};
                std::string answer;
                const std::string text = fmt::format("t{}-{}", t, i);
                if (!ask(client, text, code, answer, 60000) || answer != "echo:" + text) {
                    ++unanswered;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(logs.count(spdlog::level::err, "Failed dial ipc server"), 0u);
}

TEST_F(IpcTransportTest, RequestsOfAnotherUserAreRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the user id of a child needs root";
    }
    const uid_t nobody = 65534;
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    IpcServer server;
    startServer(server, 2);

    // The same user is served.
    std::string out;
    ASSERT_EQ(requestAsUser(m_addr, 0, out), 0) << out;
    EXPECT_EQ(out, "code 0 echo:hello\n");

    // Mode 0600 keeps the other user from connecting at all.
    out.clear();
    EXPECT_EQ(requestAsUser(m_addr, nobody, out), 3) << out;

    // With the socket opened up, a client that checks nothing still has its request refused
    // by the server...
    ASSERT_EQ(::chmod((m_dir / "server.ipc").c_str(), 0666), 0);
    LogCapture logs;
    out.clear();
    ASSERT_EQ(requestAsUser(m_addr, nobody, out, "rawrequest"), 0) << out;
    EXPECT_EQ(out, "code -1 Ipc request refused: peer uid 65534 is not the server's uid 0!\n");
    EXPECT_EQ(logs.count(spdlog::level::warn, "Refused ipc request from peer uid 65534!"), 1u);
    // ...and our own client refuses the other user's server.
    out.clear();
    EXPECT_EQ(requestAsUser(m_addr, nobody, out), 3) << out;
}

// Another local user got to the fall-back runtime directory first and listens on the
// server's socket name: the client must not talk to that server, whatever it answers.
TEST_F(IpcTransportTest, TheClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the user id of a child needs root";
    }
    const uid_t nobody = 65534;
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // A shared sticky temporary directory, where the squatter made our per-user directory its own.
    const fs::path tmp = m_dir / "tmp";
    fs::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    const fs::path taken = tmp / fmt::format("zelmar-ipc-{}", ::geteuid());
    fs::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(taken.c_str(), 0755), 0);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::string addr, lockPath;
    makeIpcServerPaths(addr, lockPath, "");
    oldTmp ? ::setenv("TMPDIR", savedTmp.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_EQ(addr, fmt::format("ipc://{}/zelmar_shm_server.ipc", tmp.string()));

    const pid_t squatter = startListeningHelper({"squat", addr}, nobody);
    ASSERT_GT(squatter, 0);

    IpcClient client(addr);
    LogCapture logs;
    const bool dialled = client.dial();
    RetCode code{};
    std::string answer;
    const bool answered = ask(client, "hello", code, answer, 2000);
    stopHelper(squatter);
    EXPECT_FALSE(dialled);
    EXPECT_FALSE(answered) << "accepted the answer '" << answer << "'";
    EXPECT_EQ(logs.count(spdlog::level::warn, "Refused ipc server: peer uid 65534 is not this process's uid 0!"), 1u);
}

// A peer that pipelines requests for large replies and never reads keeps every context waiting
// to send to it, unless a reply it does not take costs it its connection.
TEST_F(IpcTransportTest, APeerThatNeverReadsLeavesTheOtherClientsServed) {
    std::mutex mutex;
    std::condition_variable taken;
    int bigRequests = 0;
    IpcServer server;
    server.setAddr(m_addr);
    server.setHandler([&](Cmd cmd, Bytes&& body, RetCode& code, Encoder& reply) {
        if (bodyString(body) != "big") {
            testHandler(cmd, std::move(body), code, reply);
            return;
        }
        {
            std::lock_guard lock(mutex);
            ++bigRequests;
        }
        taken.notify_all();
        const Bytes big(size_t(1) << 20, 7);
        reply.putBytes(big.data(), big.size());
    });
    server.start(128);
    LogCapture logs;
    zel::testing::HelperProcess peer(ZEL_IPC_HELPER, {"pipeline", m_addr, "130", "big"});
    ASSERT_EQ(peer.readLine(), "sent 130");
    {
        // Every context has taken one of the peer's requests: the server is jammed. On a machine too
        // busy to hand all of them out within the reply's time-out, the first reply left untaken has
        // already cost the peer its connection, and with it the requests not handed out yet.
        const char* closed = "Closed an ipc connection that took no reply within 2000 ms!";
        std::unique_lock lock(mutex);
        for (int i = 0; i < 2400 && bigRequests < 128 && logs.count(spdlog::level::warn, closed) == 0; ++i) {
            taken.wait_for(lock, std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(bigRequests >= 128 || logs.count(spdlog::level::warn, closed) > 0)
            << bigRequests << " of the peer's requests taken";
    }
    std::array<bool, 2> answered{};
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answered.size(); ++i) {
        clients.emplace_back([&, i] {
            IpcClient client(m_addr);
            RetCode code{};
            std::string answer;
            answered[i] = client.dial() && ask(client, "fresh", code, answer, 5000) && answer == "echo:fresh";
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_TRUE(answered[0]);
    EXPECT_TRUE(answered[1]);
    EXPECT_GE(logs.count(spdlog::level::warn, "Closed an ipc connection that took no reply within 2000 ms!"), 1u);
}

// A request larger than the server reads costs its sender the connection and is never handled;
// our own client does not send one. The largest real requests fit with room to spare.
TEST_F(IpcTransportTest, RequestsLargerThanTheServerReads) {
    std::atomic<int> handled{0};
    IpcServer server;
    server.setAddr(m_addr);
    server.setHandler([&](Cmd, Bytes&& body, RetCode&, Encoder& reply) {
        ++handled;
        reply.putU64(body.size());
    });
    server.start(2);
    IpcClient client(m_addr);
    ASSERT_TRUE(client.dial());
    auto bodySizeAnswered = [&](const Bytes& frame) -> int64_t {
        Bytes reply, body;
        RetCode code{};
        if (!client.request(frame, reply) || !decodeResponse(reply, code, body)) {
            return -1;
        }
        Reader r(body.data(), body.size());
        return static_cast<int64_t>(r.getU64());
    };

    // A pull naming 30 000 stocks of the longest market codes.
    std::vector<std::string> codes(30000, std::string(15, 'S'));
    Encoder pull;
    encodePullFromBufferServerRequest(pull, "tcp://127.0.0.1:9201", "DAY", codes);
    const Bytes pullFrame = encodeRequest(Cmd::pullFromBufferServer, pull.bytes());
    EXPECT_LT(pullFrame.size() * 4, kMaxRequestFrameSize);
    EXPECT_EQ(bodySizeAnswered(pullFrame), static_cast<int64_t>(pull.bytes().size()));
    // The largest frame the server reads.
    const size_t largestBody = kMaxRequestFrameSize - kFrameHeaderSize;
    EXPECT_EQ(bodySizeAnswered(encodeRequest(Cmd::saveBlock, Bytes(largestBody))), static_cast<int64_t>(largestBody));
    const int handledBefore = handled.load();

    // One byte more: our client refuses it at once, unsent.
    {
        LogCapture logs;
        const auto t0 = Clock::now();
        EXPECT_EQ(bodySizeAnswered(encodeRequest(Cmd::saveBlock, Bytes(largestBody + 1))), -1);
        EXPECT_LT(secondsSince(t0), 5.0) << "the client waited for an answer";
        EXPECT_EQ(logs.count(spdlog::level::err,
                             fmt::format("Failed send ipc request! The request of {} bytes is larger than the server "
                                         "reads ({} bytes).",
                                         kMaxRequestFrameSize + 1, kMaxRequestFrameSize)),
                  1u);
    }
    // A client that checks nothing gets no answer; the frame's size counts, and far above it too.
    for (size_t body : {largestBody + 1, size_t(64) << 20}) {
        SCOPED_TRACE(body);
        std::string out;
        EXPECT_EQ(runHelper({"rawrequest", m_addr, std::to_string(body)}, out), 4) << out;
    }
    EXPECT_EQ(handled.load(), handledBefore);
    EXPECT_EQ(bodySizeAnswered(encodeRequest(Cmd::getStatus, {})), 0);
}

}  // namespace
}  // namespace zel::ipc

extern "C" int nng_pipe_notify(nng_socket socket, nng_pipe_ev event, nng_pipe_cb callback, void* arg) {
    using Notify = int (*)(nng_socket, nng_pipe_ev, nng_pipe_cb, void*);
    static const auto real = reinterpret_cast<Notify>(::dlsym(RTLD_NEXT, "nng_pipe_notify"));
    const int rv = real(socket, event, callback, arg);
    if (rv == 0 && event == NNG_PIPE_EV_ADD_PRE) {
        return real(socket, NNG_PIPE_EV_ADD_POST, &zel::ipc::ClientConnections::started, nullptr);
    }
    return rv;
}

extern "C" void nng_recv_aio(nng_socket socket, nng_aio* aio) {
    using Receive = void (*)(nng_socket, nng_aio*);
    static const auto real = reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "nng_recv_aio"));
    zel::ipc::BeginHold::before(zel::ipc::BeginHold::On::receive);
    zel::ipc::DrainHold::receive(socket, aio, real);
    zel::ipc::LateTimeOut::after(zel::ipc::LateTimeOut::On::receive, aio);
}

extern "C" void nng_send_aio(nng_socket socket, nng_aio* aio) {
    using Send = void (*)(nng_socket, nng_aio*);
    static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "nng_send_aio"));
    zel::ipc::BeginHold::before(zel::ipc::BeginHold::On::send);
    real(socket, aio);
    zel::ipc::LateTimeOut::after(zel::ipc::LateTimeOut::On::send, aio);
}

extern "C" void nng_aio_wait(nng_aio* aio) {
    using Wait = void (*)(nng_aio*);
    static const auto real = reinterpret_cast<Wait>(::dlsym(RTLD_NEXT, "nng_aio_wait"));
    zel::ipc::WakeHold::wait(aio, real);
}

extern "C" int nng_aio_result(nng_aio* aio) {
    using Result = int (*)(nng_aio*);
    static const auto real = reinterpret_cast<Result>(::dlsym(RTLD_NEXT, "nng_aio_result"));
    zel::ipc::DrainHold::result();
    return real(aio);
}
