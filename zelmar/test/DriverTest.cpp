/*
 * Exercises the data drivers and the connection pool with fake drivers that record creations,
 * destructions, initialisations and clone attempts in a shared DriverCounters. CountingKDataDriver
 * serves two fixed day records for SH codes and one time-line record. FakeBaseInfoDriver and
 * FakeBlockDriver supply markets, stocks, weights, stock types and one block to
 * StockManager::loadFromDrivers, which must report base info, blocks and K data in that order. The
 * pool tests check reuse from the idle queue, the idle limit, waking a caller blocked at the
 * connection limit whether the released connection is kept or deleted, and the cases of empty
 * returns, failed clones and a pool destroyed before its connection.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/DriverConnectPool.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace std::chrono_literals;

namespace {

// Counts live drivers and initialisations, so the pool's creations and deletions show.
struct DriverCounters {
    // Raised in the constructor and lowered in the destructor of CountingKDataDriver, so it equals
    // the number of counting drivers alive: the prototype plus every clone not yet deleted.
    std::atomic<int> live{0};
    // Raised on every _init call, whether or not it succeeds.
    std::atomic<int> inits{0};
    // Raised on every _clone attempt, including those that return nullptr.
    std::atomic<int> clones{0};
};

class CountingKDataDriver : public KDataDriver {
public:
    // With cloneNothing true, _clone returns nullptr; this is how the pool's clone-failure path is
    // reached.
    explicit CountingKDataDriver(std::shared_ptr<DriverCounters> counters, bool cloneNothing = false)
        : KDataDriver("counting"), m_counters(std::move(counters)), m_cloneNothing(cloneNothing) {
        ++m_counters->live;
    }
    ~CountingKDataDriver() override {
        --m_counters->live;
    }
    // The attempt is counted before the flag check, so failed clones count too; a successful clone
    // shares the counters but is built with the default flag, so it clones normally.
    std::shared_ptr<KDataDriver> _clone() override {
        ++m_counters->clones;
        if (m_cloneNothing) {
            return nullptr;
        }
        return std::make_shared<CountingKDataDriver>(m_counters);
    }
    // Succeeds only when the parameters hold "host", which hostParam supplies.
    bool _init() override {
        ++m_counters->inits;
        return m_params.have("host");
    }
    // Only SH day queries return data, and the query's range is not applied; any other market or K
    // type gives an empty list.
    KRecordList getKRecordList(const std::string& market, const std::string& code, const KQuery& query) override {
        if (market != "SH" || query.kType() != KQuery::DAY) {
            return {};
        }
        // Example: SH600000 gets closes 10 and 11, any other SH code 20 and 21.
        const double base = code == "600000" ? 10 : 20;
        return {KRecord(Datetime(20240102), base, base, base, base, 1, 1),
                KRecord(Datetime(20240103), base + 1, base + 1, base + 1, base + 1, 1, 1)};
    }
    // One record whatever the market, code or query.
    TimeLineList getTimeLineList(const std::string&, const std::string&, const KQuery&) override {
        return {TimeLineRecord(Datetime(202401020931), 1, 1)};
    }

private:
    // Shared, so clones made in _clone report to the same counters and the counts outlive every
    // driver.
    std::shared_ptr<DriverCounters> m_counters;
    bool m_cloneNothing;
};

class FakeBaseInfoDriver : public BaseInfoDriver {
public:
    FakeBaseInfoDriver() : BaseInfoDriver("fake") {}
    // Two stocks, so StockManager can resolve both codes the block and the weights refer to.
    std::vector<StockInfo> getAllStockInfo() override {
        return {standin::makeStockInfo("SH", "600000", "a"), standin::makeStockInfo("SH", "600001", "b")};
    }
    std::vector<MarketInfo> getAllMarketInfo() override {
        return {MarketInfo("SH", "sh", "", "000001", Datetime(20240103), TimeDelta(0, 9, 30), TimeDelta(0, 11, 30),
                           TimeDelta(0, 13), TimeDelta(0, 15))};
    }
    std::unordered_map<std::string, StockWeightList> getAllStockWeightList() override {
        // The key joins market and code; only SH600001 gets a weight, so SH600000 has none.
        return {{"SH600001", {StockWeight(Datetime(20230101), 1, 0, 0, 0, 0, 0, 0, 0)}}};
    }
    std::vector<StockTypeInfo> getAllStockTypeInfo() override {
        return {StockTypeInfo(1, "A", 0.01, 0.01, 2, 100, 1000000)};
    }
};

// Like the real block drivers: the cache stays empty until load, and load resolves members by code through the
// stock manager, so it must come after the stocks exist.
class FakeBlockDriver : public BlockInfoDriver {
public:
    FakeBlockDriver() : BlockInfoDriver("fake") {}
    // Counts calls and replaces the cache with a single industry block holding SH600001.
    void load() override {
        ++loads;
        Block block("industry", "banks");
        block.add("SH600001");
        m_cache = {block};
    }
    BlockList getBlockList() override {
        return m_cache;
    }
    int loads = 0;

private:
    BlockList m_cache;
};

// Overrides only _clone, so every other call reaches the KDataDriver defaults.
class MinimalKDataDriver : public KDataDriver {
public:
    MinimalKDataDriver() : KDataDriver("minimal") {}
    std::shared_ptr<KDataDriver> _clone() override {
        return std::make_shared<MinimalKDataDriver>();
    }
};

// Builds the one parameter CountingKDataDriver::_init requires.
Parameter hostParam() {
    Parameter p;
    p.set<std::string>("host", "127.0.0.1");
    return p;
}

}  // namespace

// The minimal driver shows the base defaults: init with empty parameters succeeds, the lookups
// report false, zero or empty, and the base info and block drivers return default-constructed
// values.
TEST(DriverTest, DefaultsAreHarmlessAndCloneInitialisesWithTheParameters) {
    MinimalKDataDriver d;
    EXPECT_EQ(d.name(), "minimal");
    EXPECT_TRUE(d.init(Parameter()));
    size_t start = 5;
    size_t end = 5;
    EXPECT_FALSE(d.getIndexRangeByDate("SH", "600000", KQuery(), start, end));
    EXPECT_EQ(d.getCount("SH", "600000", KQuery::DAY), 0u);
    KRecordView view;
    EXPECT_FALSE(d.tryGetKRecordView("SH", "600000", KQuery::DAY, 0, 1, view));
    EXPECT_FALSE(d.isColumnFirst());
    // Left false, so the call is not asked to stop.
    std::atomic<bool> stop{false};
    EXPECT_TRUE(d.getAllKRecordList(KQuery::DAY, Datetime::min(), stop).empty());
    EXPECT_EQ(BaseInfoDriver("b").getStockInfo("SH", "600000"), StockInfo());
    EXPECT_TRUE(BlockInfoDriver("k").getBlock("a", "b") == Block());

    // Second part: a clone copies the prototype's parameters and is initialised with them.
    auto counters = std::make_shared<DriverCounters>();
    CountingKDataDriver proto(counters);
    EXPECT_TRUE(proto.init(hostParam()));
    auto clone = proto.clone();
    ASSERT_NE(clone, nullptr);
    // One init from proto.init and one for the clone.
    EXPECT_EQ(counters->inits.load(), 2);  // the clone was initialised too
    EXPECT_EQ(clone->getParameter().get<std::string>("host"), "127.0.0.1");
}

TEST(DriverTest, StockManagerFillsFromDrivers) {
    standin::ScopedMarketReset reset;
    auto counters = std::make_shared<DriverCounters>();
    auto kdata = std::make_shared<CountingKDataDriver>(counters);
    auto base = std::make_shared<FakeBaseInfoDriver>();
    auto blocks = std::make_shared<FakeBlockDriver>();
    std::vector<LoadEvent> events;
    // Records each load event so their order can be compared below.
    registerLoadEventCallback([&](LoadEvent e) { events.push_back(e); });

    auto& sm = StockManager::instance();
    // Of the two preload entries, only the day entry shows as preloaded in the checks below.
    sm.loadFromDrivers(base, blocks, kdata, {"day", KQuery::TIMELINE});

    EXPECT_EQ(sm.getAllMarket(), (std::vector<std::string>{"SH"}));
    EXPECT_EQ(sm.getStockTypeInfoList().size(), 1u);
    EXPECT_EQ(sm.getBaseInfoDriver(), base);
    Stock a = getStock("SH600000");
    Stock b = getStock("SH600001");
    ASSERT_FALSE(a.isNull());
    // The two records CountingKDataDriver returns for a day query.
    EXPECT_EQ(a.getCount(KQuery::DAY), 2u);
    EXPECT_TRUE(a.isPreload(KQuery::DAY));
    EXPECT_FALSE(a.isPreload(KQuery::TIMELINE));
    // KQuery(1) starts at index 1, so the front record is B's second one, with close 20 + 1 = 21.
    EXPECT_EQ(b.getKRecordList(KQuery(1)).front().close, 21);
    EXPECT_EQ(a.getTimeLineList(KQuery()).size(), 1u);
    EXPECT_EQ(b.getWeight().size(), 1u);
    EXPECT_TRUE(a.getWeight().empty());
    Block banks = sm.getBlock("industry", "banks");
    // The block was loaded after the stocks existed, so its one code resolves to stock b.
    EXPECT_EQ(banks.getStockList(), StockList{b});
    EXPECT_EQ(blocks->loads, 1);
    EXPECT_EQ(events, (std::vector<LoadEvent>{LoadEvent::baseInfoLoaded, LoadEvent::blocksLoaded,
                                              LoadEvent::kdataLoaded}));
}

// The pool is built with a connection limit of 0 and an idle limit of 2; three connections can be
// taken at once, so 0 imposes no limit here.
TEST(DriverConnectPoolTest, ReusesReturnedConnectionsAndKeepsAtMostMaxIdle) {
    auto counters = std::make_shared<DriverCounters>();
    auto proto = std::make_shared<CountingKDataDriver>(counters);
    proto->init(hostParam());
    {
        DriverConnectPool<KDataDriverConnect> pool(proto, 0, 2);
        auto c1 = pool.getConnect();
        auto c2 = pool.getConnect();
        auto c3 = pool.getConnect();
        ASSERT_TRUE(c1 && c2 && c3);
        // Counts connections handed out as well as idle ones.
        EXPECT_EQ(pool.count(), 3u);
        EXPECT_NE(c1->getDriver(), proto);  // a clone, initialised
        EXPECT_EQ(c1->getDriver()->getParameter().get<std::string>("host"), "127.0.0.1");
        KDataDriverConnect* first = c1.get();

        // Releasing a handle gives its connection back to the pool: the first two fill the idle
        // queue of two and the third is deleted, so the count goes from 3 to 2.
        c1.reset();
        c2.reset();
        c3.reset();  // the idle queue is full: deleted
        EXPECT_EQ(pool.idleCount(), 2u);
        EXPECT_EQ(pool.count(), 2u);
        EXPECT_EQ(counters->live.load(), 3);  // the prototype and two idle clones

        // The idle queue is used first in, first out: c1 was released first, and no new clone is
        // made, so clones stays at 3.
        auto again = pool.getConnect();  // taken from the front
        EXPECT_EQ(again.get(), first);
        EXPECT_EQ(counters->clones.load(), 3);
    }
    // Only the prototype is left, held by proto.
    EXPECT_EQ(counters->live.load(), 1);  // the pool deleted its idle connections
}

// With a limit of one connection and one idle slot, the second getConnect blocks until held is
// released, and then receives that same connection.
TEST(DriverConnectPoolTest, WaiterAtTheLimitReceivesTheReleasedConnection) {
    auto counters = std::make_shared<DriverCounters>();
    DriverConnectPool<KDataDriverConnect> pool(std::make_shared<CountingKDataDriver>(counters), 1, 1);
    auto held = pool.getConnect();
    KDataDriverConnect* raw = held.get();
    auto waiter = std::async(std::launch::async, [&] { return pool.getConnect(); });
    // A timeout here shows the waiter is still blocked while held is out.
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get().get(), raw);
}

// A connection deleted because the idle queue is full must wake a caller blocked at the limit
// (with maxIdle 0 every return is a deletion).
TEST(DriverConnectPoolTest, DeletedConnectionWakesTheWaiter) {
    // With an idle limit of 0 the released connection is deleted, so the waiter gets a newly
    // cloned one: count 1, and live 2 for the prototype and that clone.
    auto counters = std::make_shared<DriverCounters>();
    DriverConnectPool<KDataDriverConnect> pool(std::make_shared<CountingKDataDriver>(counters), 1, 0);
    auto held = pool.getConnect();
    auto waiter = std::async(std::launch::async, [&] { return pool.getConnect(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "lost wake-up";
    auto next = waiter.get();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(pool.count(), 1u);
    EXPECT_EQ(counters->live.load(), 2);  // prototype and the new connection
}

// Three edge cases: returning nullptr, a connection outliving its pool, and a prototype whose
// clones fail.
TEST(DriverConnectPoolTest, EmptyReturnsCloneFailuresAndPoolGoneFirst) {
    auto counters = std::make_shared<DriverCounters>();
    {
        standin::LogCapture capture;
        DriverConnectPool<KDataDriverConnect> pool(std::make_shared<CountingKDataDriver>(counters), 1, 1);
        auto held = pool.getConnect();
        // An empty return is logged as a warning yet still frees the slot taken by held, so the
        // count drops from 1 to 0.
        pool.returnDriver(nullptr);
        EXPECT_EQ(capture.count(spdlog::level::warn, "Trying to return an empty pointer!"), 1u);
        EXPECT_EQ(pool.count(), 0u);
        pool.returnDriver(nullptr);
        EXPECT_EQ(pool.count(), 0u);  // never below 0

        // The connection outlives its pool: deleted on release.
        auto* pool2 = new DriverConnectPool<KDataDriverConnect>(std::make_shared<CountingKDataDriver>(counters));
        // live covers the prototypes and this connection; deleting the pool removes only its
        // prototype, and releasing the orphan then deletes it instead of returning it.
        auto orphan = pool2->getConnect();
        const int live = counters->live.load();
        delete pool2;
        EXPECT_EQ(counters->live.load(), live - 1);  // only the prototype went
        orphan.reset();
        EXPECT_EQ(counters->live.load(), live - 2);
    }

    // Each getConnect gets nullptr and gives its slot back; the second call returns nullptr too
    // instead of blocking at the limit of 1.
    DriverConnectPool<KDataDriverConnect> failing(std::make_shared<CountingKDataDriver>(counters, true), 1, 1);
    EXPECT_EQ(failing.getConnect(), nullptr);
    EXPECT_EQ(failing.count(), 0u);  // the slot was given back
    EXPECT_EQ(failing.getConnect(), nullptr);
}
