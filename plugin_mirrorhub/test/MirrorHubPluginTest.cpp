#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/plugin/MirrorHubPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

// Through the real libmirrorhub.so: this program links neither the plug-in's objects nor a
// second copy of its runtime directory and forwarder connector.
namespace zel {
namespace {

using spdlog::level::err;
using standin::LogCapture;

class MirrorHubPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::path(::testing::TempDir()) / fmt::format("mh_plugin_{}_{}", ::getpid(), ms_counter++);
        std::filesystem::create_directories(m_dir);
        Parameter main;
        main.set<std::string>("shm_ipc_dir", m_dir.string());
        StockManager::instance().setMainParameter(main);
        ASSERT_TRUE(m_loader.load("mirrorhub"));
        m_plugin = dynamic_cast<MirrorHubPluginInterface*>(m_loader.plugin());
        ASSERT_NE(m_plugin, nullptr);
    }
    void TearDown() override {
        m_loader.unload();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    standin::ScopedMarketReset m_market;
    std::filesystem::path m_dir;
    PluginLoader m_loader{zel::testing::pluginDir()};
    MirrorHubPluginInterface* m_plugin = nullptr;
    static inline int ms_counter = 0;
};

TEST_F(MirrorHubPluginTest, InfoAndAFreshObject) {
    EXPECT_EQ(m_plugin->info(),
              R"({"name":"mirrorhub","version":1.0,"description":"zelmar shm server","author":"zelmar"})");
    EXPECT_FALSE(m_plugin->running());
    EXPECT_EQ(m_plugin->addr(), "");
    EXPECT_EQ(m_plugin->serverAddr(), "");
    m_plugin->stop();  // never started: nothing happens
    EXPECT_FALSE(m_plugin->running());
}

TEST_F(MirrorHubPluginTest, FactoriesBeforeConnect) {
    LogCapture logs;
    EXPECT_EQ(m_plugin->createKDataDriver(nullptr), nullptr);
    EXPECT_EQ(m_plugin->createBaseInfoDriver(nullptr), nullptr);
    EXPECT_EQ(m_plugin->createBlockDriver(nullptr), nullptr);
    EXPECT_EQ(logs.count(err, "Shm client is not connected!"), 3u);
}

TEST_F(MirrorHubPluginTest, AFailedConnectRegistersNothing) {
    EXPECT_FALSE(m_plugin->connect("", 1));  // no server, a limit
    standin::setInterrupted(true);
    EXPECT_FALSE(m_plugin->connect("", 0));  // interrupted
    standin::setInterrupted(false);
    EXPECT_EQ(standin::shmClientRegistrationCount(), 0u);
}

// A server in this process through the object, and a client through a second object of the
// same library: the registration after a good connect, and the withdrawal when the object goes.
TEST_F(MirrorHubPluginTest, ServerAndClientThroughTheLibrary) {
    ASSERT_TRUE(m_plugin->start("", false, false));
    EXPECT_TRUE(m_plugin->running());
    EXPECT_NE(m_plugin->addr(), "");

    PluginLoader clientLoader(zel::testing::pluginDir());
    ASSERT_TRUE(clientLoader.load("mirrorhub"));
    auto* client = dynamic_cast<MirrorHubPluginInterface*>(clientLoader.plugin());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->connect("", 10));
    EXPECT_EQ(client->serverAddr(), m_plugin->addr());
    EXPECT_EQ(standin::shmClientRegistrationCount(), 1u);
    const auto forwarders = standin::currentShmClientForwarders();
    ASSERT_TRUE(forwarders.getLastUpdateTime);
    EXPECT_EQ(forwarders.getLastUpdateTime("SH600000", "DAY"), Datetime::min());  // unknown stock
    EXPECT_NE(client->createKDataDriver(nullptr), nullptr);

    clientLoader.unload();
    const auto withdrawn = standin::currentShmClientForwarders();
    EXPECT_FALSE(withdrawn.realtimeUpdate);
    EXPECT_FALSE(withdrawn.getLastUpdateTime);
    EXPECT_FALSE(withdrawn.pullFromBufferServer);
    m_plugin->stop();
    EXPECT_FALSE(m_plugin->running());
}

}  // namespace
}  // namespace zel
