#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/HelperProcess.h"
#include "testing/ProcessStatus.h"
#include "plugin_mirrorhub/test/ServerTestMarket.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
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
    explicit MirrorHubPluginTest(std::string pluginDir = zel::testing::pluginDir()) : m_loader(std::move(pluginDir)) {}

    void SetUp() override {
        m_dir = std::filesystem::path(::testing::TempDir()) / fmt::format("mh_plugin_{}_{}", ::getpid(), ms_counter++);
        std::filesystem::create_directories(m_dir);
        // An existing runtime directory is used only when it is private already.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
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
    PluginLoader m_loader;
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

// mirrorhub_plugin_helper: a server process of its own through the same library.
class PluginServer {
public:
    explicit PluginServer(const std::filesystem::path& dir)
        : m_process("mirrorhub_plugin_helper", {"--dir", dir.string()}), m_addr(m_process.readUntil("addr ")) {}
    const std::string& addr() const { return m_addr; }
    /// Sends the command and returns the helper's answer line.
    std::string ask(const std::string& command) {
        m_process.send(command);
        return m_process.readLine();
    }
    int wait() { return m_process.wait(); }

private:
    zel::testing::HelperProcess m_process;
    std::string m_addr;
};

std::vector<std::string> members(const Block& block) {
    std::vector<std::string> codes;
    for (const Stock& stock : block) {
        codes.push_back(stock.market_code());
    }
    return codes;
}

// The host of a client process loads its market through the plug-in's three drivers; a bar
// the server's host receives later reaches the client through the segment, even once the
// server is gone. The forwarders the connect registered carry a bar and a question to it.
TEST_F(MirrorHubPluginTest, AClientMarketFilledThroughTheThreeDrivers) {
    PluginServer server(m_dir);
    ASSERT_FALSE(server.addr().empty());
    ASSERT_TRUE(m_plugin->connect("", 10));
    EXPECT_EQ(m_plugin->serverAddr(), server.addr());
    auto kdata = m_plugin->createKDataDriver(nullptr);
    auto base = m_plugin->createBaseInfoDriver(nullptr);
    auto blocks = m_plugin->createBlockDriver(nullptr);
    ASSERT_TRUE(kdata && base && blocks);
    ASSERT_TRUE(kdata->init(Parameter()));
    ASSERT_TRUE(base->init(Parameter()));
    ASSERT_TRUE(blocks->init(Parameter()));
    StockManager& sm = StockManager::instance();
    sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY, KQuery::MIN5});

    ASSERT_EQ(sm.getStockList().size(), 3u);
    double price = 0;
    for (const char* code : servertest::kStockCodes) {
        SCOPED_TRACE(code);
        const Stock stock = sm.getStock(code);
        ASSERT_FALSE(stock.isNull());
        price += 10.0;
        EXPECT_EQ(stock.getKRecordList(KQuery(0)),
                  servertest::bars(Datetime(2024, 1, 2), TimeDelta(1), servertest::kDayBars, price));
        EXPECT_EQ(stock.getKRecordList(KQuery(0, Null<int64_t>(), KQuery::MIN5)),
                  servertest::bars(Datetime(2024, 1, 2, 9, 35), Minutes(5), servertest::kMin5Bars, price));
        ASSERT_EQ(stock.getWeight().size(), 1u);
        EXPECT_EQ(stock.getWeight().front().freeCount(), 800);
        EXPECT_EQ(stock.getHistoryFinance().size(), 2u);
    }
    EXPECT_EQ(members(sm.getBlock("industry", "banks")), (std::vector<std::string>{"SH600000", "SZ000001"}));
    EXPECT_EQ(members(sm.getBlock("concept", "ports")), std::vector<std::string>{"SH600004"});

    // Through the forwarders to the server's host, which mirrors the bar into the segment.
    const auto forwarders = standin::currentShmClientForwarders();
    ASSERT_TRUE(forwarders.realtimeUpdate && forwarders.getLastUpdateTime);
    KRecord forwarded = servertest::bar(Datetime(2024, 1, 2, 15, 0), 77);
    EXPECT_TRUE(forwarders.realtimeUpdate("SH600004", KQuery::MIN5, forwarded));
    EXPECT_EQ(forwarders.getLastUpdateTime("SH600004", KQuery::MIN5), forwarded.datetime);
    // A bar delivered in the server process.
    ASSERT_EQ(server.ask("update SH600000 DAY 202402010000 99.5"), "updated");
    EXPECT_EQ(server.ask("stop"), "stopped 0");

    // The server is gone: these answers can only come from the segment.
    const int64_t days = int64_t(servertest::kDayBars) + 1;
    EXPECT_EQ(kdata->getCount("SH", "600000", KQuery::DAY), size_t(days));
    const KRecordList day = kdata->getKRecordList("SH", "600000", KQuery(days - 1, days));
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day.front().datetime, Datetime(2024, 2, 1));
    EXPECT_EQ(day.front().close, 99.5);
    EXPECT_EQ(day.front().volume, 9950);
    const int64_t bars = int64_t(servertest::kMin5Bars) + 1;
    const KRecordList min5 = kdata->getKRecordList("SH", "600004", KQuery(bars - 1, bars, KQuery::MIN5));
    ASSERT_EQ(min5.size(), 1u);
    EXPECT_EQ(min5.front(), forwarded);
    EXPECT_EQ(sm.getStock("SH600000").getCount(KQuery::DAY), servertest::kDayBars);  // the loaded copy
}

// start and stop through the object in a server process; a second server process on the same
// runtime directory leaves at once, and the first goes on serving.
TEST_F(MirrorHubPluginTest, ASecondServerProcessExits) {
    PluginServer first(m_dir);
    ASSERT_FALSE(first.addr().empty());
    PluginServer second(m_dir);
    EXPECT_EQ(second.addr(), "");
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(m_plugin->connect("", 10));
    EXPECT_EQ(first.ask("stop"), "stopped 0");
}

// The plug-in built without unique symbols, which an unload unmaps.
class MirrorHubUnloadTest : public MirrorHubPluginTest {
protected:
    MirrorHubUnloadTest() : MirrorHubPluginTest(zel::testing::buildDir() + "/" ZEL_UNLOADABLE_PLUGIN_DIR) {}
};

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

// The plug-in unloaded while the close of its client still waits for a server that holds a
// reply back: the library stays mapped until the close is done, and whether the server then
// finishes the reply or goes away, the close ends (its thread with it) without running code of
// an unmapped library. Afterwards an unload unmaps it.
TEST_F(MirrorHubUnloadTest, AnUnloadWhileACloseWaitsForAStalledServer) {
    const std::string addr = fmt::format("ipc://{}/zelmar_shm_server.ipc", m_dir.string());
    const std::string library = m_loader.path();
    for (const char* end : {"finish", "quit"}) {
        SCOPED_TRACE(end);
        std::filesystem::remove(m_dir / "zelmar_shm_server.ipc");
        zel::testing::HelperProcess server("mirrorhub_ipc_helper", {"stallready", addr, "1"});
        ASSERT_EQ(server.readLine(), "ready");
        if (!m_loader.isLoaded()) {
            ASSERT_TRUE(m_loader.load("mirrorhub"));
            m_plugin = dynamic_cast<MirrorHubPluginInterface*>(m_loader.plugin());
        }
        ASSERT_TRUE(m_plugin->connect("", 10));
        {
            const auto forwarders = standin::currentShmClientForwarders();
            ASSERT_TRUE(forwarders.getLastUpdateTime);
            // Given up at its time-out, its reply still arriving.
            EXPECT_EQ(forwarders.getLastUpdateTime("SH600000", "DAY"), Datetime::min());
        }
        ASSERT_EQ(server.readLine(), "stalled");
        const long threads = zel::testing::statusNumber("Threads");
        m_loader.unload();  // the close leaves the socket to its own thread
        EXPECT_TRUE(mapped(library)) << "unmapped while its close still waits";
        // That thread hands the wait over to the one thread of the process's waiting closes and
        // ends. Unloads of another library, one after the other while it does so and for a while
        // after it ended, must still leave this one mapped: at no moment of the hand-over does
        // neither thread keep it.
        auto unloadAnother = [] {
            void* other = ::dlopen("libbz2.so.1.0", RTLD_NOW | RTLD_LOCAL);
            return other && ::dlclose(other) == 0;
        };
        ASSERT_TRUE(unloadAnother()) << "no other library to unload: " << ::dlerror();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             std::chrono::steady_clock::now() < until;) {
            unloadAnother();
            if (zel::testing::statusNumber("Threads") > threads + 1) {
                continue;
            }
            until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(mapped(library)) << "unmapped by another unload while its close still waits";
        server.send(end);
        if (std::string(end) == "finish") {
            EXPECT_EQ(server.readLine(), "finished");
        } else {
            server.wait();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (zel::testing::statusNumber("Threads") > threads && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LE(zel::testing::statusNumber("Threads"), threads) << "the close never ended";
    }
    // Nothing waits any more: the next unload takes the library away, so the unloads above would
    // have unmapped it but for the waiting closes.
    ASSERT_TRUE(m_loader.load("mirrorhub"));
    m_loader.unload();
    EXPECT_FALSE(mapped(library)) << "the library cannot be unmapped at all";
}

}  // namespace
}  // namespace zel
