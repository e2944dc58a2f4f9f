/*
 * Exercises ShmClient's connect loop, its driver factories and its forwarders against a
 * ScriptedServer. The server listens at the address derived from the runtime directory that SetUp
 * puts in the main parameter. The script reports not-ready for as many status polls as
 * m_notReadyPolls holds, and answers an empty shared-memory segment list, a fixed last-update time
 * and three bars. Timing checks bound the retry loop with wide margins.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ShmClient.h"
#include "plugin_mirrorhub/src/ipc/IpcForwarder.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using ipc::Cmd;
using ipc::RetCode;
using ipc::ShmClient;
using spdlog::level::err;
using spdlog::level::warn;
using standin::LogCapture;

const Datetime kLastUpdate(2024, 5, 6, 9, 31);

// A server at the address the runtime directory gives, answering the status,
// an empty segment list, the last-update-time question and K records.
class ShmClientTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        Parameter main;
        // Set before makeIpcServerPaths so the server address below and the client's derived
        // address come from the same directory.
        main.set<std::string>("shm_ipc_dir", m_dir.string());
        StockManager::instance().setMainParameter(main);
        std::string lock;
        ipc::makeIpcServerPaths(m_serverAddr, lock, "");
        m_server = makeServer();
    }
    void TearDown() override {
        // The server goes first so nothing answers during teardown. The realtime forwarder is
        // unregistered because connect installs it process-wide.
        m_server.reset();
        ipc::registerRealtimeForwarder(nullptr);
        standin::resetShmHooks();
        ClientFixture::TearDown();
    }

    std::unique_ptr<ScriptedServer> makeServer() {
        auto server = std::make_unique<ScriptedServer>(m_serverAddr);
        server->setScript([this](Cmd cmd, Bytes&&, RetCode& ret) {
            ipc::Encoder en;
            switch (cmd) {
                case Cmd::getStatus:
                    // fetch_sub returns the previous value. With the counter set to 2, the first
                    // two polls see 2 and 1 and get notReady, and the third sees 0 and is ready.
                    // Later polls see negatives and stay ready.
                    if (m_notReadyPolls.fetch_sub(1) > 0) {
                        ret = RetCode::notReady;
                        return statusBody(false, 1, 2);
                    }
                    return statusBody(true, 2, 2);
                case Cmd::getShmCacheInfo:
                    // Zero segments with empty names, so the client has nothing to map.
                    return shmInfoBody(0, "", 0, "");
                case Cmd::getLastUpdateTime:
                    ipc::encodeDatetimeFull(en, kLastUpdate);
                    break;
                case Cmd::getKRecordList:
                    ipc::encodeKRecordList(en, makeBars(3));
                    break;
                default:
                    break;
            }
            return en.release();
        });
        return server;
    }

    std::string m_serverAddr;
    std::atomic<int> m_notReadyPolls{0};
    std::unique_ptr<ScriptedServer> m_server;
};

TEST_F(ShmClientTest, NoServerRetriesTwentyTimesWithoutALimit) {
    ShmClient client;
    const auto t0 = Clock::now();
    // The first argument is not used as the address: connect fails, and serverAddr stays empty.
    EXPECT_FALSE(client.connect("ignored", 0));
    const double took = secondsSince(t0);
    EXPECT_GE(took, 9.5);  // 20 retries 500 ms apart
    EXPECT_LT(took, 14.0);
    EXPECT_EQ(client.serverAddr(), "");
}

TEST_F(ShmClientTest, NoServerWithALimitOrAnInterruption) {
    ShmClient client;
    auto t0 = Clock::now();
    // A limit of 2 ends the loop after about two seconds.
    EXPECT_FALSE(client.connect("", 2));
    EXPECT_GE(secondsSince(t0), 2.0);
    EXPECT_LT(secondsSince(t0), 3.5);

    LogCapture logs;
    // While interrupted, connect gives up within half a second and logs its warning once.
    standin::setInterrupted(true);
    t0 = Clock::now();
    EXPECT_FALSE(client.connect("", 0));
    EXPECT_LT(secondsSince(t0), 0.5);
    EXPECT_EQ(logs.count(warn, "Connect to zelmar shm server interrupted!"), 1u);
}

TEST_F(ShmClientTest, AServerThatIsReadyLateOrStartsLate) {
    ShmClient client;
    EXPECT_EQ(client.serverAddr(), "");
    m_notReadyPolls = 2;
    m_server->start();
    auto t0 = Clock::now();
    ASSERT_TRUE(client.connect("", 0));
    EXPECT_GE(secondsSince(t0), 2.0);  // two not-ready polls a second apart
    EXPECT_EQ(client.serverAddr(), m_serverAddr);
    // The shared-memory segment list is asked for once per successful connect.
    EXPECT_EQ(m_server->count(Cmd::getShmCacheInfo), 1u);                         // mapped once
    EXPECT_EQ(ipc::ipcForwardGetLastUpdateTime("SH600000", "DAY"), kLastUpdate);  // the forwarder installed

    // A server that only starts listening after the first dial: the retries find it.
    m_server.reset();
    m_server = makeServer();
    // The server starts 1.2 seconds after the first dial; a limit of 10 leaves room for the
    // retries to reach it.
    std::thread starter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        m_server->start();
    });
    ShmClient late;
    EXPECT_TRUE(late.connect("", 10));
    starter.join();
}

TEST_F(ShmClientTest, FactoriesNeedAConnector) {
    ShmClient client;
    LogCapture logs;
    EXPECT_EQ(client.createKDataDriver(nullptr), nullptr);
    EXPECT_EQ(client.createBaseInfoDriver(nullptr), nullptr);
    EXPECT_EQ(client.createBlockDriver(nullptr), nullptr);
    // Each factory call before connect logs its own error, hence three.
    EXPECT_EQ(logs.count(err, "Shm client is not connected!"), 3u);
    m_server->start();
    ASSERT_TRUE(client.connect("", 5));
    EXPECT_NE(client.createKDataDriver(nullptr), nullptr);
    EXPECT_NE(client.createBaseInfoDriver(nullptr), nullptr);
    EXPECT_NE(client.createBlockDriver(nullptr), nullptr);
}

TEST_F(ShmClientTest, AFailedConnectDropsTheConnectorButNotTheForwarders) {
    m_server->start();
    ShmClient client;
    ASSERT_TRUE(client.connect("", 5));
    m_server.reset();  // the server goes away
    // The failed reconnect clears the connector and the address, but leaves the forwarder from the
    // first connect in place.
    EXPECT_FALSE(client.connect("", 1));
    LogCapture logs;
    EXPECT_EQ(client.createKDataDriver(nullptr), nullptr);
    EXPECT_EQ(logs.count(err, "Shm client is not connected!"), 1u);
    EXPECT_EQ(client.serverAddr(), "");
    // The forwarders still go through the first connector, which redials by itself.
    m_server = makeServer();
    m_server->start();
    Datetime answer;
    // Polls up to 50 times until the forwarder's redial reaches the new server.
    for (int i = 0; i < 50 && answer != kLastUpdate; ++i) {
        answer = client.forwardGetLastUpdateTime("SH600000", "DAY");
    }
    EXPECT_EQ(answer, kLastUpdate);
}

TEST_F(ShmClientTest, DisconnectClearsTheForwarderAndDriversKeepWorking) {
    m_server->start();
    ShmClient client;
    ASSERT_TRUE(client.connect("", 5));
    auto kdata = client.createKDataDriver(nullptr);
    ASSERT_NE(kdata, nullptr);
    // After disconnect the forwarder answers Datetime::min() and a pull fails. The driver created
    // earlier still returns the three scripted bars.
    client.disconnect();
    EXPECT_EQ(client.serverAddr(), "");
    EXPECT_EQ(client.forwardGetLastUpdateTime("SH600000", "DAY"), Datetime::min());
    EXPECT_FALSE(client.forwardPullFromBufferServer("tcp://127.0.0.1:9", {}, "DAY"));
    EXPECT_EQ(kdata->getKRecordList("SH", "600000", KQuery(0)), makeBars(3));
    client.disconnect();  // nothing left to drop
}

}  // namespace
}  // namespace zel::clienttest
