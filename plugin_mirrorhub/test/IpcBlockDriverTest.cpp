/*
 * Tests IpcBlockDriver, which loads the block list from a scripted server into a cache and answers
 * lookups from that cache. When there is no connector or the reply does not decode, load falls
 * back to a local driver or leaves the cache empty. save and remove go to the server and change
 * the cache only when the server confirms; otherwise they throw and leave the cache as it was. The
 * server's list holds a duplicate block and can be sent one byte short, and saves and removes can
 * be refused. The last test runs lookups on several threads while the cache is swapped and
 * changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcBlockDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using ipc::Cmd;
using ipc::IpcBlockDriver;
using ipc::IpcConnector;
using ipc::RetCode;
using spdlog::level::err;
using spdlog::level::warn;
using standin::LogCapture;

Block block(const std::string& category, const std::string& name, std::vector<std::string> codes) {
    Block b(category, name);
    for (const auto& code : codes) {
        b.add(code);
    }
    return b;
}

// Renders each block as "category:name:size", for example "A:a1:2", so order, duplicates and sizes
// compare as plain strings.
std::vector<std::string> names(const BlockList& list) {
    std::vector<std::string> out;
    for (const Block& b : list) {
        out.push_back(b.category() + ":" + b.name() + ":" + std::to_string(b.size()));
    }
    return out;
}

class FakeLocalBlocks : public BlockInfoDriver {
public:
    FakeLocalBlocks() : BlockInfoDriver("fake") {}
    // Counts loads and fills the list only on load; getBlockList returns an empty list before
    // that.
    void load() override {
        ++loads;
        m_blocks = {block("L", "local", {"SH600000"})};
    }
    BlockList getBlockList() override { return m_blocks; }

    std::atomic<int> loads{0};

private:
    BlockList m_blocks;
};

// The scripted server keeps a block list of its own and confirms or refuses
// saves and removes.
class IpcBlockDriverTest : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // Registers the stocks named by the blocks, so lookups such as getStock("SH600000") find
        // them.
        auto& sm = StockManager::instance();
        for (const char* code : {"600000", "600001", "600002"}) {
            sm.addStock(standin::makeStockInfo("SH", code, code));
        }
        // B:b1 appears twice with different stocks and B:b2 is empty, to test first-match lookup,
        // removal of duplicates and zero sizes.
        m_serverBlocks = {block("B", "b1", {"SH600000"}), block("A", "a1", {"SH600001", "SH600002"}),
                          block("B", "b2", {}), block("B", "b1", {"SH600002"})};
        m_local = std::make_shared<FakeLocalBlocks>();
        m_server.setAddr(m_addr);
        m_server.setScript([this](Cmd cmd, Bytes&&, RetCode& ret) {
            std::lock_guard lock(m_mutex);
            ipc::Encoder en;
            // Refusal only affects saves and removes; getBlockList is still answered.
            if (m_refuse && (cmd == Cmd::saveBlock || cmd == Cmd::removeBlock)) {
                ret = RetCode::error;
                return errorBody("store failed");
            }
            if (cmd == Cmd::getBlockList) {
                ipc::encodeBlockList(en, m_serverBlocks);
                Bytes out = en.release();
                if (m_cutList) {
                    out.resize(out.size() - 1);
                }
                return out;
            }
            // Any other command gets an empty body with ret left as it was, which the driver takes
            // as confirmation.
            return Bytes{};
        });
        m_server.start();
    }

    // No session segment is mapped and the counters are not reset.
    std::shared_ptr<IpcConnector> connect() { return std::make_shared<IpcConnector>(m_addr); }

    ScriptedServer m_server;
    std::mutex m_mutex;
    BlockList m_serverBlocks;
    bool m_refuse = false;
    bool m_cutList = false;
    std::shared_ptr<FakeLocalBlocks> m_local;
};

TEST_F(IpcBlockDriverTest, LookupsComeFromTheCache) {
    IpcBlockDriver driver(connect(), m_local);
    // Lookups never fetch on their own; before load the cache is empty.
    EXPECT_TRUE(driver.getBlockList().empty());  // nothing before load
    EXPECT_TRUE(driver.getAllCategory().empty());
    EXPECT_EQ(driver.getBlock("B", "b1"), Block());

    driver.load();
    EXPECT_EQ(names(driver.getBlockList()), (std::vector<std::string>{"B:b1:1", "A:a1:2", "B:b2:0", "B:b1:1"}));
    // Categories come out in the order first seen, each once.
    EXPECT_EQ(driver.getAllCategory(), (std::vector<std::string>{"B", "A"}));
    // The first B:b1 holds SH600000; the later duplicate holds SH600002.
    EXPECT_EQ(driver.getBlock("B", "b1").have(StockManager::instance().getStock("SH600000")), true);  // the first
    EXPECT_EQ(driver.getBlock("b", "b1"), Block());  // exact comparison
    EXPECT_EQ(names(driver.getBlockList("B")), (std::vector<std::string>{"B:b1:1", "B:b2:0", "B:b1:1"}));
    // An empty category returns every block.
    EXPECT_EQ(driver.getBlockList("").size(), 4u);
    EXPECT_TRUE(driver.getBlockList("C").empty());
    // Only load reached the server.
    EXPECT_EQ(m_server.total(), 1u);
    EXPECT_EQ(m_local->loads, 0);
}

TEST_F(IpcBlockDriverTest, LoadFallsBackToTheLocalDriver) {
    LogCapture logs;
    {
        // With neither a connector nor a local driver, load warns and leaves the list empty.
        IpcBlockDriver driver(nullptr, nullptr);
        driver.load();
        EXPECT_TRUE(driver.getBlockList().empty());
    }
    {
        IpcBlockDriver driver(nullptr, m_local);
        driver.load();
        EXPECT_EQ(names(driver.getBlockList()), std::vector<std::string>{"L:local:1"});
    }
    EXPECT_EQ(logs.count(warn, "Fallback to local driver: load blocks"), 2u);
    EXPECT_EQ(logs.count(err, ""), 0u);

    logs.clear();
    // A list one byte short fails to decode, logs an error, then falls back.
    m_cutList = true;
    IpcBlockDriver driver(connect(), m_local);
    driver.load();
    EXPECT_EQ(names(driver.getBlockList()), std::vector<std::string>{"L:local:1"});
    EXPECT_EQ(logs.count(err, "Failed decode block list from ipc server!"), 1u);
    EXPECT_EQ(logs.count(warn, "Fallback to local driver: load blocks"), 1u);
    // Once for the driver at 573 and once here.
    EXPECT_EQ(m_local->loads, 2);
}

TEST_F(IpcBlockDriverTest, InitWarnsWithoutAConnectedSession) {
    LogCapture logs;
    EXPECT_TRUE(IpcBlockDriver(nullptr, m_local)._init());
    // A connector to a running server gives no warning, so the count is 1; init sends no request
    // either way.
    EXPECT_TRUE(IpcBlockDriver(connect(), m_local)._init());
    EXPECT_EQ(logs.count(warn, "Ipc connection is unavailable, IpcBlockDriver will fallback to local!"), 1u);
    EXPECT_EQ(m_server.total(), 0u);
}

TEST_F(IpcBlockDriverTest, ConfirmedSavesAndRemovesChangeTheCache) {
    IpcBlockDriver driver(connect(), nullptr);
    driver.load();
    // A1 had two stocks and now has one, in its old place.
    driver.save(block("A", "a1", {"SH600000"}));  // a cached pair: replaced in place
    driver.save(block("C", "c1", {"SH600001"}));  // a new pair: appended
    EXPECT_EQ(names(driver.getBlockList()),
              (std::vector<std::string>{"B:b1:1", "A:a1:1", "B:b2:0", "B:b1:1", "C:c1:1"}));
    // The remove request is still sent for the pair that is not cached, as the removeBlock count
    // of 2 shows.
    driver.remove("B", "b1");    // listed twice: both go
    driver.remove("X", "none");  // not cached: nothing happens
    EXPECT_EQ(names(driver.getBlockList()), (std::vector<std::string>{"A:a1:1", "B:b2:0", "C:c1:1"}));
    EXPECT_EQ(m_server.count(Cmd::saveBlock), 2u);
    EXPECT_EQ(m_server.count(Cmd::removeBlock), 2u);
}

TEST_F(IpcBlockDriverTest, UnconfirmedSavesAndRemovesThrowAndLeaveTheCache) {
    for (bool withConnector : {true, false}) {
        SCOPED_TRACE(withConnector ? "refused by the server" : "no connector");
        IpcBlockDriver driver(withConnector ? connect() : nullptr, m_local);
        if (withConnector) {
            // Refusal starts only after load; without a connector nothing is loaded and the list
            // stays empty.
            driver.load();
            std::lock_guard lock(m_mutex);
            m_refuse = true;
        }
        const auto before = names(driver.getBlockList());
        try {
            driver.save(block("A", "a1", {}));
            ADD_FAILURE() << "save did not throw";
        } catch (const zel::exception& e) {
            // rfind from position 0 returning 0 checks that the message starts with this text.
            EXPECT_EQ(std::string(e.what()).rfind("EXCEPTION: Failed save block A:a1 via ipc server, the block was "
                                                  "not saved! [save] (plugin_mirrorhub/src/ipc/IpcBlockDriver:",
                                                  0),
                      0u)
                << e.what();
        }
        try {
            driver.remove("B", "b1");
            ADD_FAILURE() << "remove did not throw";
        } catch (const zel::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("EXCEPTION: Failed remove block B:b1 via ipc server, the block was "
                                                  "not removed! [remove] (plugin_mirrorhub/src/ipc/IpcBlockDriver:",
                                                  0),
                      0u)
                << e.what();
        }
        EXPECT_EQ(names(driver.getBlockList()), before);
        // Neither load nor a failed save or remove touched the local driver.
        EXPECT_EQ(m_local->loads, 0);  // never the local driver
    }
}

// Lookups on many threads while load swaps the cache and save changes it:
// every answer is a whole cache, old or new (the sanitizer build checks the
// locking).
TEST_F(IpcBlockDriverTest, LookupsDuringLoadAndSave) {
    IpcBlockDriver driver(connect(), nullptr);
    driver.load();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    // Six readers loop until stop; fewer than 4 blocks would mean a reader saw a partly built
    // cache.
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const size_t n = driver.getBlockList().size();
                if (n < 4) {
                    ++torn;
                }
                driver.getBlock("A", "a1");
                driver.getAllCategory();
                driver.getBlockList("B");
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        driver.load();
        // Each load resets the cache to the server's 4 blocks and the save then appends one C
        // block, so the final size is 5.
        driver.save(block("C", std::string("c").append(std::to_string(i % 3)), {"SH600000"}));
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(driver.getBlockList().size(), 5u);
}

}  // namespace
}  // namespace zel::clienttest
