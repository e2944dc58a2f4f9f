#pragma once
// Servers that play scripted answers to a client session, and segments built
// with the real builders.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/test/ShmTestSupport.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::clienttest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A reply server whose answers the test sets per command. Counts the requests
// of each command, so a test can tell that a call sent nothing.
class ScriptedServer {
public:
    using Script = std::function<Bytes(ipc::Cmd, Bytes&&, ipc::RetCode&)>;

    explicit ScriptedServer(const std::string& addr = std::string()) {
        m_server.setAddr(addr);
        m_server.setHandler([this](ipc::Cmd cmd, Bytes&& body, ipc::RetCode& ret, ipc::Encoder& reply) {
            const auto code = static_cast<size_t>(cmd);
            if (code < m_counts.size()) {
                m_counts[code].fetch_add(1);
            }
            Script script;
            {
                std::lock_guard lock(m_mutex);
                script = m_script;
            }
            if (!script) {
                ret = ipc::RetCode::error;
                ipc::encodeErrorReply(reply, "no script");
                return;
            }
            const Bytes bytes = script(cmd, std::move(body), ret);
            reply.putBytes(bytes.data(), bytes.size());
        });
    }

    void setAddr(const std::string& addr) { m_server.setAddr(addr); }
    void setScript(Script script) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(script);
    }
    void start() { m_server.start(8); }
    void stop() { m_server.stop(); }
    size_t count(ipc::Cmd cmd) const { return m_counts[static_cast<size_t>(cmd)].load(); }
    size_t total() const {
        size_t n = 0;
        for (const auto& c : m_counts) {
            n += c.load();
        }
        return n;
    }
    void resetCounts() {
        for (auto& c : m_counts) {
            c.store(0);
        }
    }

private:
    ipc::IpcServer m_server;
    std::mutex m_mutex;
    Script m_script;
    std::array<std::atomic<size_t>, ipc::kCmdCount> m_counts{};
};

// A bare rep0 socket that answers every request with the same raw bytes: the
// one way to send a reply that is not a frame.
class RawReplyServer {
public:
    RawReplyServer(const std::string& addr, Bytes reply) : m_reply(std::move(reply)) {
        EXPECT_EQ(nng_rep0_open(&m_socket), 0);
        nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, 50);
        EXPECT_EQ(nng_listen(m_socket, addr.c_str(), nullptr, 0), 0);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                nng_msg* msg = nullptr;
                if (nng_recvmsg(m_socket, &msg, 0) != 0) {
                    continue;
                }
                nng_msg_clear(msg);
                nng_msg_append(msg, m_reply.data(), m_reply.size());
                if (nng_sendmsg(m_socket, msg, 0) != 0) {
                    nng_msg_free(msg);
                }
            }
        });
    }
    ~RawReplyServer() {
        m_stop.store(true);
        m_thread.join();
        nng_close(m_socket);
    }

private:
    Bytes m_reply;
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

inline Bytes statusBody(bool ready, uint64_t current, uint64_t total) {
    ipc::Encoder en;
    ipc::encodeStatusReply(en, ipc::StatusReply{ready, current, total});
    return en.release();
}

inline Bytes shmInfoBody(uint64_t kdataEpoch, const std::string& kdataName, uint64_t baseEpoch,
                         const std::string& baseName) {
    ipc::Encoder en;
    ipc::encodeShmCacheInfoReply(en, ipc::ShmCacheInfoReply{kdataEpoch, kdataName, baseEpoch, baseName});
    return en.release();
}

inline Bytes errorBody(const std::string& message) {
    ipc::Encoder en;
    ipc::encodeErrorReply(en, message);
    return en.release();
}

// Day bars of one stock: one a day from 2020-01-02, prices from the index so
// every bar differs; closes with few bits (0.01 steps) to show scaling faults.
inline KRecordList makeBars(size_t n, double base = 10.0) {
    KRecordList list;
    for (size_t i = 0; i < n; ++i) {
        const double p = base + 0.01 * static_cast<double>(i);
        list.emplace_back(Datetime(2020, 1, 2) + TimeDelta(static_cast<int64_t>(i)), p, p + 0.5, p - 0.5, p + 0.01,
                          1000.0 * static_cast<double>(i + 1), 10.0 * static_cast<double>(i + 1));
    }
    return list;
}

// A private runtime directory, a socket in it, segment prefixes of its own and
// a reset market for every test.
class ClientFixture : public shmtest::ShmFixture {
protected:
    void SetUp() override {
        shmtest::ShmFixture::SetUp();
        m_addr = fmt::format("ipc://{}/client_test.ipc", m_dir.string());
    }
    void TearDown() override { shmtest::ShmFixture::TearDown(); }

    // A K-data segment holding one entry per (ktype, market_code, bars); the
    // builder stays with the fixture so the segment lives until the test ends.
    std::string buildKData(uint64_t epoch, const std::vector<ipc::KDataShmBuildKType>& ktypes) {
        m_kdataBuilders.push_back(std::make_unique<ipc::KDataShmBuilder>(m_prefix + "k"));
        const std::string name = m_kdataBuilders.back()->build(epoch, ktypes);
        m_cleanup.push_back(name);
        return name;
    }
    std::string buildBaseInfo(uint64_t epoch, const std::vector<ipc::BaseInfoShmBuildTable>& tables) {
        m_baseBuilders.push_back(std::make_unique<ipc::BaseInfoShmBuilder>(m_prefix + "b"));
        const std::string name = m_baseBuilders.back()->build(epoch, tables);
        m_cleanup.push_back(name);
        return name;
    }

    standin::ScopedMarketReset m_market;
    std::string m_addr;
    std::vector<std::unique_ptr<ipc::KDataShmBuilder>> m_kdataBuilders;
    std::vector<std::unique_ptr<ipc::BaseInfoShmBuilder>> m_baseBuilders;
};

}  // namespace zel::clienttest
