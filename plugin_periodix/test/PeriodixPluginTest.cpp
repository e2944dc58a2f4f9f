// libperiodix.so through the host's loader: the info text, the forwarded registry operations,
// the K-data cache behind getKDataImp and canLazyLoad.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestEnv.h"
#include "zelmar/Exception.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/plugin/PeriodixPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/test/IndicatorTestSupport.h"

using namespace zel;
using zel::testing::day;

namespace {

constexpr size_t kBigMemory = size_t(1) << 35;
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

class PeriodixPluginTest : public zel::testing::MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        m_stock = zel::testing::addDayStock("600000", {1, 2, 3, 4, 5, 6, 7});
        load(kBigMemory);
    }
    void TearDown() override {
        if (m_plugin) {
            m_plugin->releaseKExtra();
            m_plugin->clearKDataCache();
        }
        m_loader.reset();
    }

    /// The constructor reads the maximum memory once, so it is set before the load.
    void load(size_t maxMemory, size_t idleMemory = kBigMemory) {
        m_loader.reset();
        standin::setMemorySizeOverride(maxMemory, idleMemory);
        m_loader = std::make_unique<PluginLoader>(zel::testing::pluginDir());
        ASSERT_TRUE(m_loader->load("periodix"));
        m_plugin = m_loader->instance<PeriodixPluginInterface>();
        ASSERT_NE(m_plugin, nullptr);
        m_plugin->clearKDataCache();
    }

    std::shared_ptr<KDataImp> imp(int64_t start, const Stock& stock) {
        return m_plugin->getKDataImp(stock, KQuery(start, start + 1, KQuery::DAY));
    }
    std::shared_ptr<KDataImp> imp(int64_t start) { return imp(start, m_stock); }

    Stock m_stock;
    std::unique_ptr<PluginLoader> m_loader;
    PeriodixPluginInterface* m_plugin = nullptr;
};

TEST_F(PeriodixPluginTest, InfoText) {
    EXPECT_EQ(m_loader->plugin()->info(), R"({{"name":"periodix","version": 1.0,"description":"","author":"zelmar"}})");
}

TEST_F(PeriodixPluginTest, ForwardsTheRegistry) {
    m_plugin->registerKTypeExtra("k3", "day", 3, nullptr);
    m_plugin->registerKTypeExtra("wk", "day", 7 * 24 * 60, [](const Datetime& d) { return d.endOfWeek(); });
    EXPECT_THROW(m_plugin->registerKTypeExtra("K3", "DAY", 2, nullptr), zel::exception);
    EXPECT_TRUE(m_plugin->isExtraKType("K3"));
    EXPECT_EQ(m_plugin->getExtraKTypeList().size(), 2u);
    EXPECT_EQ(m_plugin->getKTypeExtraMinutes("k3"), 3 * KQuery::getKTypeInMin(KQuery::DAY));
    const KRecordList bars = m_plugin->getExtraKRecordList(m_stock, KQuery(int64_t(0), kAll, "K3"));
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[2], KRecord(day(7), 6, 8, 5, 7, 700, 70));
    EXPECT_EQ(m_plugin->getStockExtraCount(m_stock, "wk"), 1u);
    size_t start = 0;
    size_t end = 0;
    EXPECT_TRUE(m_plugin->getStockExtraIndexRange(m_stock, KQuery(day(4), Datetime(), "K3"), start, end));
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(end, 3u);
    m_plugin->releaseKExtra();
    EXPECT_FALSE(m_plugin->isExtraKType("K3"));
}

TEST_F(PeriodixPluginTest, WhenGetKDataImpCaches) {
    struct Case {
        const char* what;
        bool enable, preload, ipc, shared;
    };
    const Case cases[] = {
        {"cache on", true, false, false, true},
        {"cache off", false, false, false, false},
        {"preloaded K type", true, true, false, false},
        {"IPC client", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_plugin->clearKDataCache();
        m_plugin->enableKDataCache(c.enable);
        m_stock.setPreload(KQuery::DAY, c.preload);
        StockManager::instance().setIpcClientMode(c.ipc);
        const auto a = imp(2);
        const auto b = imp(2);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a == b, c.shared);
        // Either way the implementation holds the query's records.
        ASSERT_EQ(b->size(), 1u);
        EXPECT_EQ(b->data()[0].datetime, day(3));
    }
    // Switching off does not empty the cache: on again, the earlier entry is found.
    StockManager::instance().setIpcClientMode(false);
    m_stock.setPreload(KQuery::DAY, false);
    m_plugin->enableKDataCache(true);
    const auto cached = imp(4);
    m_plugin->enableKDataCache(false);
    EXPECT_NE(imp(4), cached);
    m_plugin->enableKDataCache(true);
    EXPECT_EQ(imp(4), cached);
}

TEST_F(PeriodixPluginTest, KeyIsQueryAndMarketCode) {
    Stock other = StockManager::instance().addStock(standin::makeStockInfo("SZ", "600000", "x"));
    other.setKRecordList(KQuery::DAY, m_stock.getKRecordList(KQuery()));
    const auto a = imp(1);
    EXPECT_EQ(imp(1), a);
    EXPECT_NE(imp(1, other), a);                                                   // another market code
    EXPECT_NE(m_plugin->getKDataImp(m_stock, KQuery(int64_t(1), int64_t(3))), a);  // another query hash
    EXPECT_NE(m_plugin->getKDataImp(m_stock, KQuery(day(2), day(3))), a);
    EXPECT_EQ(imp(1), a);
}

TEST_F(PeriodixPluginTest, EvictionWithOnePromotionPerInsert) {
    // The cache keeps its own reference: an entry is alive while the cache holds it.
    std::vector<std::weak_ptr<KDataImp>> held;
    for (int64_t i = 0; i < 136; ++i) {
        held.push_back(imp(i));
    }
    for (const auto& w : held) {
        ASSERT_FALSE(w.expired());  // 128 + 8 entries: nothing evicted yet
    }
    // Hits only mark entries 3 and 5; the next insert promotes 3, the marked entry nearest the
    // least recent end, and leaves 5 where it is.
    EXPECT_EQ(imp(3), held[3].lock());
    EXPECT_EQ(imp(5), held[5].lock());
    held.push_back(imp(136));  // 137 entries: down to 128
    for (int64_t i = 0; i < 137; ++i) {
        const bool evicted = i <= 9 && i != 3;
        EXPECT_EQ(held[i].expired(), evicted) << i;
    }
    // No marks are left: entries now leave from the least recent end, 10 first, once 8 more fill the slack.
    for (int64_t i = 137; i < 145; ++i) {
        imp(i);
    }
    EXPECT_FALSE(held[10].expired());
    imp(145);  // 137 again
    EXPECT_TRUE(held[10].expired());
    EXPECT_FALSE(held[3].expired());
}

TEST_F(PeriodixPluginTest, LowIdleMemoryEmptiesTheCacheOnAMiss) {
    struct Case {
        size_t idle;
        bool emptied;
    };
    for (const Case& c : {Case{524288000, false}, Case{524287999, true}, Case{0, true}}) {
        SCOPED_TRACE(c.idle);
        m_plugin->clearKDataCache();
        standin::setMemorySizeOverride(kBigMemory, kBigMemory);
        const std::weak_ptr<KDataImp> first = imp(0);
        const std::weak_ptr<KDataImp> second = imp(1);
        standin::setMemorySizeOverride(kBigMemory, c.idle);
        EXPECT_EQ(imp(1), second.lock());  // a hit never checks the memory
        EXPECT_FALSE(first.expired());
        const auto third = imp(2);  // a miss does
        EXPECT_EQ(first.expired(), c.emptied);
        EXPECT_EQ(second.expired(), c.emptied);
        EXPECT_EQ(imp(2), third);  // the new entry went in after the clear
    }
}

TEST_F(PeriodixPluginTest, ClearKeepsHandedOutObjectsUsable) {
    const auto a = imp(2);
    m_plugin->clearKDataCache();
    const auto b = imp(2);
    EXPECT_NE(a, b);
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(a->data()[0].datetime, day(3));
    EXPECT_EQ(imp(2), b);
}

TEST_F(PeriodixPluginTest, ConstructorThresholdOfMaximumMemory) {
    struct Case {
        size_t max;
        bool enabled;
    };
    for (const Case& c : {Case{17179869183u, false}, Case{17179869184u, true}}) {
        SCOPED_TRACE(c.max);
        load(c.max);
        EXPECT_EQ(imp(1) == imp(1), c.enabled);
    }
}

TEST_F(PeriodixPluginTest, ConcurrentMissesOfOneKey) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<std::shared_ptr<KDataImp>> got(kThreads);
    std::atomic<bool> stop{false};
    // Another host thread switches the cache while the readers run.
    std::thread switcher([&] {
        bool on = true;
        while (!stop) {
            m_plugin->enableKDataCache(on = !on);
        }
        m_plugin->enableKDataCache(true);
    });
    for (int round = 0; round < kRounds; ++round) {
        m_plugin->clearKDataCache();
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < kThreads) {
                }
                got[t] = imp(3);
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        for (const auto& g : got) {
            ASSERT_TRUE(g);
            ASSERT_EQ(g->size(), 1u);
            EXPECT_EQ(g->data()[0].datetime, day(4));
        }
    }
    stop = true;
    switcher.join();
    // After the race one object is cached and handed to every later caller.
    const auto cached = imp(3);
    EXPECT_EQ(imp(3), cached);
}

TEST_F(PeriodixPluginTest, CanLazyLoad) {
    // The stand-in rates an extra K type only once it is registered there too.
    KQuery::registerExtraKType("K3MIN", 180);
    KQuery::registerExtraKType("K2DAY", 2 * 86400);
    auto setLazy = [](auto value) {
        Parameter p;
        p.set("lazy_preload", value);
        StockManager::instance().setPreloadParameter(p);
    };
    EXPECT_FALSE(m_plugin->canLazyLoad(KQuery::MIN5));  // no such key
    setLazy(true);
    for (const char* ktype : {"DAY", "week", "YEAR", "K2DAY"}) {
        EXPECT_FALSE(m_plugin->canLazyLoad(ktype)) << ktype;
    }
    for (const char* ktype : {"MIN", "min5", "HOUR2", "K3MIN"}) {
        EXPECT_TRUE(m_plugin->canLazyLoad(ktype)) << ktype;
    }
    setLazy(false);
    EXPECT_FALSE(m_plugin->canLazyLoad(KQuery::MIN5));
    setLazy(1);  // not a bool
    EXPECT_FALSE(m_plugin->canLazyLoad(KQuery::MIN5));
    // A name the host cannot rate is the host's error.
    EXPECT_THROW(m_plugin->canLazyLoad("NOPE"), zel::exception);
}

}  // namespace
