// Replies a real server would not send: truncated and corrupted byte streams from a small
// fake peer. Every one must end in an exception, never a crash, a hang or a huge allocation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <system_error>
#include <thread>

#include "clickhouse_native/client.h"

using namespace clickhouse;
using namespace std::string_literals;

namespace {

// Listens on a loopback port; each accepted connection reads what the client sends and
// answers with the given bytes, then closes.
class FakeServer {
public:
    FakeServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        EXPECT_EQ(::listen(m_fd, 8), 0);
    }
    ~FakeServer() { ::close(m_fd); }

    uint16_t port() const { return m_port; }

    // Serves one connection: hello after the client's Hello, reply after its next request.
    std::jthread serve(std::string hello, std::string reply) {
        return std::jthread([this, hello = std::move(hello), reply = std::move(reply)] {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            // A client still waiting for a damaged hello sends nothing more: give up soon.
            timeval tv{0, 200000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            if (::recv(c, buf, sizeof buf, 0) > 0) {
                ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
                if (!reply.empty() && ::recv(c, buf, sizeof buf, 0) > 0) {
                    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        });
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

const std::string kHello("\x00\x0a" "ClickHouse" "\x12\x10\x8c\xa9\x03\x07" "Etc/UTC" "\x02" "vm" "\x01", 29);

// A full reply to SELECT toUInt8(7) AS a, 'hi' AS s, CAST(NULL AS Nullable(UInt8)) AS n, [1,2] AS arr.
std::string goodReply() {
    std::string header("\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x04\x00", 12);
    std::string cols = "\x01" "a" "\x05" "UInt8"s + "\x01" "s" "\x06" "String"s +
                       "\x01" "n" "\x0f" "Nullable(UInt8)"s + "\x03" "arr" "\x0c" "Array(UInt8)"s;
    std::string data("\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x04\x01", 12);
    data += "\x01" "a" "\x05" "UInt8" "\x07"s;
    data += "\x01" "s" "\x06" "String" "\x02" "hi"s;
    data += "\x01" "n" "\x0f" "Nullable(UInt8)" "\x01\x00"s;
    data += "\x03" "arr" "\x0c" "Array(UInt8)" "\x02\x00\x00\x00\x00\x00\x00\x00\x01\x02"s;
    std::string tail("\x06\x01\x01\x38\x00\x00\x01" "\x03\x01\x01\x00" "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x00\x00" "\x05", 24);
    return header + cols + data + tail;
}

ClientOptions fakeOptions(uint16_t port) {
    return ClientOptions().SetHost("127.0.0.1").SetPort(port).SetConnectionRecvTimeout(std::chrono::milliseconds(2000));
}

// A listener whose backlog is full drops new connection requests, so connect() waits: the
// connect time-out must end it.
TEST(FakeServer, ConnectTimeoutEndsAStalledConnect) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(::listen(lfd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    try {
        Client c(ClientOptions().SetHost("127.0.0.1").SetPort(ntohs(a.sin_port))
                     .SetConnectionConnectTimeout(std::chrono::milliseconds(300))
                     .SetConnectionRecvTimeout(std::chrono::milliseconds(300)));
        ADD_FAILURE() << "connected to a full backlog";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::timed_out) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    for (int f : fillers) ::close(f);
    ::close(lfd);
}

// Send retries count connect attempts; the retry time-out is the pause between them.
TEST(FakeServer, SendRetriesConnectAgainAfterAPause) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Client(ClientOptions().SetHost("127.0.0.1").SetPort(1).SetSendRetries(2)
                            .SetRetryTimeout(std::chrono::seconds(1))),
                 std::system_error);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(FakeServer, GoodReplyDecodes) {
    FakeServer fs;
    std::jthread t = fs.serve(kHello, goodReply());
    Client c(fakeOptions(fs.port()));
    EXPECT_EQ(c.GetServerInfo().display_name, "vm");
    int data = 0;
    c.Select("SELECT ...", [&](const Block& b) {
        if (b.GetRowCount() == 1) {
            ++data;
            EXPECT_EQ(b[0]->As<ColumnUInt8>()->At(0), 7);
            EXPECT_EQ(b[1]->As<ColumnString>()->At(0), "hi");
            EXPECT_TRUE(b[2]->As<ColumnNullable>()->IsNull(0));
            EXPECT_EQ(b[3]->As<ColumnArray>()->GetSize(0), 2u);
        }
    });
    EXPECT_EQ(data, 1);
}

// Runs one select against a corrupt reply; only the library's own exceptions may come out.
void expectCleanFailure(const std::string& hello, const std::string& reply, const std::string& what) {
    FakeServer fs;
    std::jthread t = fs.serve(hello, reply);
    auto start = std::chrono::steady_clock::now();
    try {
        Client c(fakeOptions(fs.port()));
        c.Select("SELECT ...", [](const Block&) {});
        ADD_FAILURE() << what << ": no exception";
    } catch (const Error&) {
    } catch (const std::system_error&) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << what;
}

TEST(FakeServer, TruncatedRepliesFail) {
    std::string good = goodReply();
    for (size_t n = 0; n < good.size(); ++n) {
        expectCleanFailure(kHello, good.substr(0, n), "reply cut at " + std::to_string(n));
    }
    for (size_t n = 0; n < kHello.size(); ++n) {
        expectCleanFailure(kHello.substr(0, n), "", "hello cut at " + std::to_string(n));
    }
}

TEST(FakeServer, CorruptedRepliesFail) {
    std::string good = goodReply();
    // Lengths and counts that claim far more than arrives must not be allocated up front.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown packet", "\x63"s},
        {"huge string", "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x01\x01\x01" "a" "\x06" "String" "\xff\xff\xff\xff\x03"s},
        {"huge row count", "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x01\xff\xff\xff\xff\x0f\x01" "a" "\x06" "UInt64"s},
        {"huge array", "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x01\x01\x01" "a" "\x0c" "Array(UInt8)" "\x00\x00\x00\x00\x00\x01\x00\x00"s},
        {"descending offsets", "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x01\x02\x01" "a" "\x0c" "Array(UInt8)" "\x05\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"s},
        {"unknown block info", "\x01\x00\x07\x00"s},
        {"bad type", "\x01\x00\x01\x00\x02\xff\xff\xff\xff\x00\x01\x00\x01" "a" "\x05" "UInt("s},
        {"overlong varuint", "\x03\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
        {"endless nested exceptions", "\x02"s},
    };
    for (int i = 0; i < 80; ++i) {
        cases.back().second += "\x01\x00\x00\x00\x00\x00\x00\x01"s;
    }
    for (const auto& [what, reply] : cases) {
        expectCleanFailure(kHello, reply, what);
    }
    std::mt19937 rng(4);
    for (int i = 0; i < 400; ++i) {
        std::string h = kHello;
        std::string r = good;
        for (int k = 0; k < 3; ++k) {
            std::string& target = i % 4 == 0 ? h : r;  // some runs damage the handshake instead
            target[rng() % target.size()] = static_cast<char>(rng());
        }
        FakeServer fs;
        std::jthread t = fs.serve(h, r);
        try {
            Client c(fakeOptions(fs.port()));
            c.Select("SELECT ...", [](const Block&) {});
        } catch (const Error&) {
        } catch (const std::system_error&) {
        }
        }
}

}  // namespace
