// The client drivers with tabulon's drivers as their local ones, on the local ClickHouse,
// against a server process whose host loaded its market from the same tables through
// libtabulon.so: segment, server and local driver agree, and the local driver answers what
// neither the segment nor a server that is gone can.
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_clickhouse/src/ClickHouseBaseInfoDriver.h"
#include "plugin_clickhouse/src/ClickHouseBlockDriver.h"
#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "testing/TestSchema.h"
#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcBlockDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "testing/HelperProcess.h"
#include "zelmar/Exception.h"
#include "zelmar/driver/DriverConnectPool.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::clienttest {
namespace {

using spdlog::level::warn;
using standin::LogCapture;
using namespace tabulon_test;

constexpr uint32_t kDay0 = 1577836800;  // 2020-01-01 UTC

class IpcClientClickHouseTest : public ClientFixture {
protected:
    static void SetUpTestSuite() {
        ms_kdataDb = uniqueDatabase("zel_mh_kdata");
        ms_baseDb = uniqueDatabase("zel_mh_base");
        ms_conn = std::make_unique<ClickHouseConnect>(serverParam("default"));
        createKDataSchema(*ms_conn, ms_kdataDb);
        insertBars(*ms_conn, ms_kdataDb + ".day_k", dayBars("SH", "600000", 240));
        insertBars(*ms_conn, ms_kdataDb + ".day_k", dayBars("SZ", "000001", 90));
        // Not preloaded by the server, so only the server's own driver and the local one hold them.
        insertBars(*ms_conn, ms_kdataDb + ".min5_k", dayBars("SH", "600000", 12));
        std::vector<TickRow> ticks;
        for (uint32_t i = 0; i < 20; i++) {
            ticks.push_back({"SH", "600000", kDay0 + i * 60, 10500 + i, 300 + i, uint8_t(i % 3)});
        }
        insertTimeLine(*ms_conn, ms_kdataDb + ".timeline", ticks);
        insertTrans(*ms_conn, ms_kdataDb + ".transdata", ticks);

        createBaseInfoSchema(*ms_conn, ms_baseDb);
        const std::string d = "INSERT INTO " + ms_baseDb + ".";
        for (const std::string rows : {
                 "stock VALUES ('SH','600000','Bank',1,1,19991110,0), ('SZ','000001','Ping',1,1,19910403,0)",
                 "stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share')",
                 "market VALUES ('SH','Shanghai','SSE','000001',19901219,930,1130,1300,1500)",
                 "stkweight VALUES ('SH','600000',20200601,10000,0,5000,0,0,123,45,0), "
                 "('SZ','000001',20200701,0,20000,0,1500,10000,1,2,3)",
                 "block VALUES ('industry','banks','SH600000'), ('industry','banks','SZ000001'), "
                 "('concept','ports','SZ000001')",
             }) {
            ms_conn->execute(clickhouse::Query(d + rows));
        }
    }
    static void TearDownTestSuite() {
        dropDatabase(*ms_conn, ms_kdataDb);
        dropDatabase(*ms_conn, ms_baseDb);
        ms_conn.reset();
    }

    void SetUp() override {
        ClientFixture::SetUp();
        // The client host's own market: stocks known to the price scaling and the blocks.
        for (const char* code : {"600000", "000001"}) {
            StockManager::instance().addStock(standin::makeStockInfo(code[0] == '6' ? "SH" : "SZ", code, code));
        }
    }

    std::unique_ptr<zel::testing::HelperProcess> startServer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--dir", m_dir.string(), "--tabulon", ms_kdataDb, ms_baseDb};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<zel::testing::HelperProcess>("mirrorhub_plugin_helper", args);
        m_serverAddr = server->readUntil("addr ");
        return server;
    }
    std::shared_ptr<ipc::IpcConnector> connector(bool mapped) {
        auto c = std::make_shared<ipc::IpcConnector>(m_serverAddr);
        EXPECT_TRUE(c->waitReady(10, {}));
        if (mapped) {
            c->mapSessionShm();
            EXPECT_NE(c->kdataReader(), nullptr);
            EXPECT_NE(c->baseInfoReader(), nullptr);
        }
        return c;
    }
    static std::shared_ptr<KDataDriverConnectPool> localPool(size_t maxConnect = 0) {
        auto proto = std::make_shared<ClickHouseKDataDriver>();
        EXPECT_TRUE(proto->init(driverParam(ms_kdataDb)));
        return std::make_shared<KDataDriverConnectPool>(proto, maxConnect);
    }
    template <typename Driver>
    static std::shared_ptr<Driver> localBase() {
        auto d = std::make_shared<Driver>();
        EXPECT_TRUE(d->init(driverParam(ms_baseDb)));
        return d;
    }

    std::string m_serverAddr;
    static inline std::string ms_kdataDb, ms_baseDb;
    static inline std::unique_ptr<ClickHouseConnect> ms_conn;
};

// For the same stock and query, the segment, the server (segment left unmapped) and the local
// driver give the same records, counts and ranges.
TEST_F(IpcClientClickHouseTest, SegmentServerAndLocalDriverAgree) {
    auto server = startServer();
    ASSERT_FALSE(m_serverAddr.empty());
    auto pool = localPool();
    ipc::IpcKDataDriver viaSegment(connector(true), nullptr), viaServer(connector(false), nullptr);
    auto local = pool->getConnect()->getDriver();
    LogCapture logs;
    for (const char* code : {"600000", "000001"}) {
        const std::string market = code[0] == '6' ? "SH" : "SZ";
        for (const KQuery& q : {KQuery(0), KQuery(10, 50), KQuery(Datetime(2020, 2, 1), Datetime(2020, 3, 1)),
                                KQuery(Datetime(2020, 1, 20))}) {
            SCOPED_TRACE(market + code + " " + toString(q));
            const KRecordList expected = local->getKRecordList(market, code, q);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(viaSegment.getKRecordList(market, code, q), expected);
            EXPECT_EQ(viaServer.getKRecordList(market, code, q), expected);
        }
        EXPECT_EQ(viaSegment.getCount(market, code, KQuery::DAY), local->getCount(market, code, KQuery::DAY));
        EXPECT_EQ(viaServer.getCount(market, code, KQuery::DAY), local->getCount(market, code, KQuery::DAY));
        size_t s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        const KQuery dates(Datetime(2020, 1, 5), Datetime(2020, 1, 15));
        EXPECT_TRUE(viaSegment.getIndexRangeByDate(market, code, dates, s1, e1));
        EXPECT_TRUE(local->getIndexRangeByDate(market, code, dates, s2, e2));
        EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2));
    }
    EXPECT_EQ(logs.count(warn, ""), 0u);
}

// Time lines and transactions come from the local driver first, and so does a K type the
// segment does not hold. Once the server is gone the segment goes on answering what it holds,
// and a driver without a segment takes the local driver after the fallback warning. A pool of
// one connection serves every call, each giving its connection back.
TEST_F(IpcClientClickHouseTest, LocalFirstAndTheFallbackOnceTheServerIsGone) {
    auto server = startServer();
    ASSERT_FALSE(m_serverAddr.empty());
    auto pool = localPool(1);
    auto local = localPool()->getConnect()->getDriver();
    ipc::IpcKDataDriver driver(connector(true), pool), unmapped(connector(false), pool);
    const KQuery all(0, Null<int64_t>(), KQuery::TIMELINE);
    const TimeLineList timeLine = local->getTimeLineList("SH", "600000", all);
    ASSERT_EQ(timeLine.size(), 20u);
    EXPECT_EQ(driver.getTimeLineList("SH", "600000", all), timeLine);
    EXPECT_EQ(driver.getTransList("SH", "600000", KQuery(0, Null<int64_t>(), KQuery::TRANS)),
              local->getTransList("SH", "600000", KQuery(0, Null<int64_t>(), KQuery::TRANS)));
    const KQuery min5(0, Null<int64_t>(), KQuery::MIN5);
    const KRecordList expected = local->getKRecordList("SH", "600000", min5);
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(driver.getKRecordList("SH", "600000", min5), expected);

    server->send("quit");
    server->wait();
    LogCapture logs;
    const KRecordList days = local->getKRecordList("SH", "600000", KQuery(0));
    EXPECT_EQ(driver.getKRecordList("SH", "600000", KQuery(0)), days);
    EXPECT_EQ(driver.getCount("SZ", "000001", KQuery::DAY), 90u);
    EXPECT_EQ(driver.getKRecordList("SH", "600000", min5), expected);
    EXPECT_EQ(logs.count(warn, ""), 0u);  // nothing asked the server
    EXPECT_EQ(unmapped.getKRecordList("SH", "600000", KQuery(0)), days);
    EXPECT_EQ(logs.count(warn, "Fallback to local driver: getKRecordList"), 1u);
}

// The stock lists in market and code order: the server's host lists its stocks in its own
// order, the local driver in the order the database delivers them.
std::vector<StockInfo> byKey(std::vector<StockInfo> list) {
    std::sort(list.begin(), list.end(), [](const StockInfo& a, const StockInfo& b) {
        return std::tie(a.market, a.code) < std::tie(b.market, b.code);
    });
    return list;
}

std::vector<StockInfo> withoutEndDate(std::vector<StockInfo> list) {
    for (StockInfo& s : list) {
        s.endDate = 0;
    }
    return byKey(std::move(list));
}

// Base information from the segment, from the server and, once the server is gone, from
// tabulon's driver; weights from the segment stay final.
TEST_F(IpcClientClickHouseTest, BaseInformationFromEachSource) {
    auto server = startServer();
    ASSERT_FALSE(m_serverAddr.empty());
    auto local = localBase<ClickHouseBaseInfoDriver>();
    ipc::IpcBaseInfoDriver driver(connector(true), local);
    ipc::IpcBaseInfoDriver unmapped(connector(false), nullptr);
    LogCapture logs;
    const StockWeightList weights = local->getStockWeightList("SH", "600000", Datetime::min(), Datetime());
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(driver.getStockWeightList("SH", "600000", Datetime::min(), Datetime()), weights);
    EXPECT_EQ(unmapped.getStockWeightList("SH", "600000", Datetime::min(), Datetime()), weights);
    EXPECT_EQ(driver.getAllStockWeightList(), local->getAllStockWeightList());
    // The server's host gives a stock without an end date 99999999 for it.
    EXPECT_EQ(withoutEndDate(driver.getAllStockInfo()), withoutEndDate(local->getAllStockInfo()));
    EXPECT_EQ(withoutEndDate({driver.getStockInfo("SZ", "000001")}),
              withoutEndDate({local->getStockInfo("SZ", "000001")}));
    EXPECT_EQ(driver.getMarketInfo("SH"), local->getMarketInfo("SH"));
    EXPECT_EQ(driver.getAllStockTypeInfo(), local->getAllStockTypeInfo());
    EXPECT_EQ(logs.count(warn, ""), 0u);

    server->send("quit");
    server->wait();
    EXPECT_EQ(byKey(driver.getAllStockInfo()), byKey(local->getAllStockInfo()));
    EXPECT_EQ(logs.count(warn, "Fallback to local driver: getAllStockInfo"), 1u);
    EXPECT_EQ(driver.getStockWeightList("SZ", "000001", Datetime::min(), Datetime()),
              local->getStockWeightList("SZ", "000001", Datetime::min(), Datetime()));
    EXPECT_TRUE(driver.getStockWeightList("SH", "600001", Datetime::min(), Datetime()).empty());  // final miss
    EXPECT_EQ(logs.count(warn, ""), 1u);
}

std::vector<std::string> names(const BlockList& blocks) {
    std::vector<std::string> out;
    for (const Block& b : blocks) {
        out.push_back(b.category() + "/" + b.name() + ":" + std::to_string(b.size()));
    }
    return out;
}

// Blocks saved and removed through a server that confirms, then one whose host refuses: the
// exception and a cache left as it was. With the server gone, load takes tabulon's driver.
TEST_F(IpcClientClickHouseTest, BlocksThroughTheServerAndTheLocalFallback) {
    auto localBlocks = localBase<ClickHouseBlockDriver>();
    {
        auto server = startServer();
        ASSERT_FALSE(m_serverAddr.empty());
        ipc::IpcBlockDriver driver(connector(true), localBlocks);
        driver.load();
        // The loaded list keeps the server's order, which its host's block driver leaves open;
        // the changes below keep their places in it.
        std::vector<std::string> loaded = names(driver.getBlockList());
        std::vector<std::string> expected = loaded;
        std::sort(loaded.begin(), loaded.end());
        ASSERT_EQ(loaded, (std::vector<std::string>{"concept/ports:1", "industry/banks:2"}));
        Block ports("concept", "ports");
        ports.add("SH600000");
        ports.add("SZ000001");
        driver.save(ports);  // replaced in place
        std::replace(expected.begin(), expected.end(), std::string("concept/ports:1"), std::string("concept/ports:2"));
        Block fresh("theme", "fresh");
        fresh.add("SZ000001");
        driver.save(fresh);  // appended last
        expected.push_back("theme/fresh:1");
        EXPECT_EQ(names(driver.getBlockList()), expected);
        driver.remove("industry", "banks");
        expected.erase(std::find(expected.begin(), expected.end(), "industry/banks:2"));
        EXPECT_EQ(names(driver.getBlockList()), expected);
        // The server's own market agrees: a fresh driver loads what the confirmed changes left.
        ipc::IpcBlockDriver second(connector(false), nullptr);
        second.load();
        EXPECT_EQ(names(second.getBlockList()), names(driver.getBlockList()));
    }
    {
        auto server = startServer({"--block-store-failure"});
        ASSERT_FALSE(m_serverAddr.empty());
        ipc::IpcBlockDriver driver(connector(true), localBlocks);
        driver.load();
        const auto before = names(driver.getBlockList());
        Block fresh("theme", "fresh");
        fresh.add("SZ000001");
        EXPECT_THROW(
            {
                try {
                    driver.save(fresh);
                } catch (const zel::exception& e) {
                    EXPECT_NE(std::string(e.what()).find(
                                  "Failed save block theme:fresh via ipc server, the block was not saved!"),
                              std::string::npos);
                    throw;
                }
            },
            zel::exception);
        EXPECT_THROW(driver.remove("industry", "banks"), zel::exception);
        EXPECT_EQ(names(driver.getBlockList()), before);

        server->send("quit");
        server->wait();
        LogCapture logs;
        driver.load();
        EXPECT_EQ(logs.count(warn, "Fallback to local driver: load blocks"), 1u);
        localBlocks->load();
        EXPECT_EQ(names(driver.getBlockList()), names(localBlocks->getBlockList()));
    }
}

}  // namespace
}  // namespace zel::clienttest
