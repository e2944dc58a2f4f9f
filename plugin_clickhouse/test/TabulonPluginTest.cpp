// libtabulon.so through the host's loader: the info text, the three drivers it hands out,
// and every base-information and block operation against the local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/lexical_cast.hpp>

#include "testing/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

// Exercises the tabulon data-driver plugin end to end against a live ClickHouse server. A
// suite-wide setup creates a generated database, fills its base-information and block tables with
// rows chosen to hit edge cases, and drops it at the end. Each test's SetUp registers markets and
// four stocks with the StockManager singleton, points the K-data parameters at that database, and
// loads the plugin; the interface pointer it yields then hands out drivers. The baseInfo and
// blocks helpers return drivers already initialized on that database. floatBytes builds the raw
// bytes stored in the history-finance values column, with optional trailing bytes that do not make
// a whole float.
std::string floatBytes(std::initializer_list<float> values, size_t extra = 0) {
    // The length is four bytes per float plus extra, so two floats with extra 2 give 10 bytes; the
    // extra tail keeps its fill byte after the copy.
    std::string s(values.size() * 4 + extra, '\x7f');
    // The copy takes the floats in host byte order from the initializer list's backing array; an
    // empty list skips it, so {} with extra 3 is three fill bytes.
    if (values.size() > 0) {
        std::memcpy(s.data(), values.begin(), values.size() * 4);
    }
    return s;
}

class TabulonPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The connection opens on the default database because the generated one only exists once
        // createBaseInfoSchema has run.
        ms_db = uniqueDatabase("zel_base_tab");
        ms_conn = std::make_unique<ClickHouseConnect>(serverParam("default"));
        createBaseInfoSchema(*ms_conn, ms_db);
        auto run = [](const std::string& sql) { ms_conn->execute(clickhouse::Query(sql)); };
        const std::string d = ms_db + ".";
        // The third stock has type 7, which has no stocktypeinfo row, so it is expected to be
        // missing from getAllStockInfo and to come back as a bare StockInfo.
        run("INSERT INTO " + d + "stock VALUES ('SH','600000','Bank',1,1,19991110,0), ('SZ','000001','Ping',1,1,"
            "19910403,0), ('SH','900001','NoType',7,1,0,0)");
        // Type 3 is inserted twice, and getAllStockTypeInfo is expected to count all four rows,
        // duplicate included.
        run("INSERT INTO " + d + "stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share'), (2,3,0.001,0.001,1,"
            "100,'Fund'), (3,1,1,1,1,1,'Dup'), (3,1,1,1,1,1,'Dup')");
        // Market ZZ has open time 2400, the row that getMarketInfo is expected to reject with an
        // invalid-time error.
        run("INSERT INTO " + d + "market VALUES ('SH','Shanghai','SSE','000001',19901219,930,1130,1300,1500), "
            "('ZZ','Bad','x','1',19901219,2400,1130,1300,1500)");
        // 20200101 appears twice, but the holiday set is expected to hold only two dates.
        run("INSERT INTO " + d + "holiday VALUES (20200101), (20200101), (20200127)");
        // The 19690101 row is expected to stay out of every weight query below.
        run("INSERT INTO " + d + "stkweight VALUES ('SH','600000',20200601,10000,0,5000,0,0,123,45,0), "
            "('SH','600000',19690101,0,0,0,0,0,1,1,0), ('SZ','000001',20200701,0,20000,0,1500,10000,1,2,3)");
        run("INSERT INTO " + d + "historyfinancefield VALUES (1,'eps'), (2,'roe')");
        run("INSERT INTO " + d + "zh_bond10 VALUES (20200102, 27500), (20200103, 27600)");
        {
            // historyfinance is filled through a column block rather than SQL text because its
            // values column holds raw float bytes.
            auto market = std::make_shared<clickhouse::ColumnString>(), code = std::make_shared<clickhouse::ColumnString>();
            auto fd = std::make_shared<clickhouse::ColumnInt32>(), rd = std::make_shared<clickhouse::ColumnInt32>();
            auto values = std::make_shared<clickhouse::ColumnString>();
            auto add = [&](const char* m, const char* c, int32_t f, int32_t r, const std::string& v) {
                market->Append(m), code->Append(c), fd->Append(f), rd->Append(r), values->Append(v);
            };
            add("SH", "600000", 20200420, 20200331, floatBytes({1.5f, -2.25f}, 2));  // 10 bytes: two floats
            add("SH", "600000", 20190420, 20190331, floatBytes({}, 3));              // 3 bytes: none
            add("SH6", "00000", 20180420, 20180331, floatBytes({7.0f}));            // same key as SH600000
            clickhouse::Block b;
            b.AppendColumn("market", market), b.AppendColumn("code", code), b.AppendColumn("file_date", fd);
            b.AppendColumn("report_date", rd), b.AppendColumn("values", values);
            ms_conn->insert(d + "historyfinance", b);
        }
        // Two finance rows for SH600000 with 33 numeric columns each. The first holds 0..32 and
        // the second holds 0.5..32.5 with a later date, which getFinanceInfo is expected to pick.
        std::string fin = "INSERT INTO " + d + "stkfinance VALUES ('SH','600000',20200101,19991110";
        std::string fin2 = "INSERT INTO " + d + "stkfinance VALUES ('SH','600000',20200301,19991110";
        for (int k = 0; k < 33; k++) {
            fin += fmt::format(",{}", k);
            fin2 += fmt::format(",{}.5", k);
        }
        run(fin + ")");
        run(fin2 + ")");
        // SZ000001 sits in two blocks. blockindex gives banks an index stock and adds an index row
        // for orphan, which has no members.
        run("INSERT INTO " + d + "block VALUES ('industry','banks','SH600000'), ('industry','banks','SZ000001'), "
            "('concept','solo','SZ000001')");
        run("INSERT INTO " + d + "blockindex VALUES ('industry','banks','SH000001'), ('concept','orphan','SH600000')");
    }
    static void TearDownTestSuite() {
        // The connection is still needed here to drop the database, so it is reset only
        // afterwards.
        dropDatabase(*ms_conn, ms_db);
        ms_conn.reset();
    }

    void SetUp() override {
        // Every getBaseInfoDriver builds a factor driver from these parameters, which creates
        // its tables there: this test's own database, so it needs no zel_data lock.
        StockManager::instance().setKDataDriverParameter(driverParam(ms_db));
        standin::addStandardMarkets();
        // SH600001 has no stock row in the database, but it is registered so the block tests can
        // use it as a member.
        for (const char* c : {"SH600000", "SZ000001", "SH000001", "SH600001"}) {
            std::string mc(c);
            StockManager::instance().addStock(standin::makeStockInfo(mc.substr(0, 2), mc.substr(2), mc));
        }
        // ASSERT in SetUp ends the test before any use of a null plugin.
        ASSERT_TRUE(m_loader.load("tabulon"));
        m_plugin = m_loader.instance<DataDriverPluginInterface>();
        ASSERT_NE(m_plugin, nullptr);
    }

    std::shared_ptr<BaseInfoDriver> baseInfo() {
        auto d = m_plugin->getBaseInfoDriver();
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void; a failed init still returns the driver.
        EXPECT_TRUE(d->init(driverParam(ms_db)));
        return d;
    }
    std::shared_ptr<BlockInfoDriver> blocks() {
        auto d = m_plugin->getBlockInfoDriver();
        EXPECT_TRUE(d->init(driverParam(ms_db)));
        return d;
    }

    static std::string ms_db;
    static std::unique_ptr<ClickHouseConnect> ms_conn;
    standin::ScopedMarketReset m_reset;
    PluginLoader m_loader{zel::testing::pluginDir()};
    DataDriverPluginInterface* m_plugin = nullptr;
};

std::string TabulonPluginTest::ms_db;
std::unique_ptr<ClickHouseConnect> TabulonPluginTest::ms_conn;

TEST_F(TabulonPluginTest, LoadsAndHandsOutDrivers) {
    const std::string info = R"({{"name":"tabulon","version": 1.0,"description":"","author":"zelmar"}})";
    EXPECT_EQ(m_plugin->info(), info);
    EXPECT_EQ(m_plugin->info(), info);
    // Each call is expected to build a new K-data driver, so the two pointers differ.
    auto k1 = m_plugin->getKDataDriver(), k2 = m_plugin->getKDataDriver();
    ASSERT_TRUE(k1 && k2);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(k1->name(), "clickhouse");
    EXPECT_EQ(k1->getCount("SH", "600000", KQuery::DAY), 0u);  // no connection yet
    EXPECT_TRUE(k1->canParallelLoad());
    EXPECT_EQ(m_plugin->getBlockInfoDriver()->name(), "clickhouse");
    // Lowercase select passes, while capital SELECT and a leading digit are rejected and a leading
    // underscore is allowed.
    EXPECT_TRUE(m_plugin->isValidFactorName("select"));
    EXPECT_FALSE(m_plugin->isValidFactorName("SELECT"));
    EXPECT_FALSE(m_plugin->isValidFactorName("1abc"));
    EXPECT_TRUE(m_plugin->isValidFactorName("_ma5"));
    // Both drivers are released before unload, since their code lives in the library being
    // unloaded.
    k1.reset();
    k2.reset();
    m_loader.unload();
    EXPECT_FALSE(m_loader.isLoaded());
}

TEST_F(TabulonPluginTest, FactorOperationsBeforeAndAfterBaseInfoDriver) {
    // Fresh library: no factor driver until a base-information driver is requested.
    standin::LogCapture log;
    EXPECT_TRUE(m_plugin->getAllFactors().empty());
    EXPECT_FALSE(m_plugin->hasFactor("MA", KQuery::DAY));
    m_plugin->saveFactorSet(FactorSet());
    // Each of the four factor calls above is expected to log the error once, which gives the count
    // of 4.
    EXPECT_TRUE(m_plugin->getValues(Factor(), {}, KQuery(), false, false, false, {}).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "no factor driver yet"), 4u);
    // Requesting a base-information driver builds the factor driver; a second request must leave
    // factor calls working without errors.
    auto driver = m_plugin->getBaseInfoDriver();
    auto again = m_plugin->getBaseInfoDriver();
    log.clear();
    EXPECT_TRUE(m_plugin->getAllFactorSets().empty());
    m_plugin->removeFactor("MA", KQuery::DAY);
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "The factor store is not built"), 0u);
}

TEST_F(TabulonPluginTest, BaseInfoInitAndKeys) {
    auto bare = m_plugin->getBaseInfoDriver();
    standin::LogCapture log;
    EXPECT_TRUE(bare->getAllStockInfo().empty());  // before _init: logged, no pool touched
    EXPECT_TRUE(bare->getHistoryFinance("SH", "600000", Datetime(20000101), Datetime()).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "not initialized"), 2u);

    auto d = baseInfo();
    // Calling _init again on an initialized driver is expected to throw.
    EXPECT_THROW(d->_init(), zel::exception);
    for (const char* key : {"host", "usr", "pwd", "db", "port"}) {
        EXPECT_TRUE(d->getParameter().have(key)) << key;
    }
    Parameter p = driverParam(ms_db);
    // A non-numeric port, and below it an empty one, make the string-to-number cast throw
    // bad_lexical_cast.
    p.set<std::string>("port", "12a");
    EXPECT_THROW(m_plugin->getBaseInfoDriver()->init(p), boost::bad_lexical_cast);
    p.set<std::string>("port", "");
    EXPECT_THROW(m_plugin->getBlockInfoDriver()->init(p), boost::bad_lexical_cast);
    Parameter q = driverParam(ms_db);
    // A port stored as an int instead of a string is expected to raise runtime_error.
    q.m_params["port"] = boost::any(9000);
    EXPECT_THROW(m_plugin->getBaseInfoDriver()->init(q), std::runtime_error);

    // A code with a quote, a five-letter market, an empty code and an empty market are all
    // expected to be rejected with zel::exception.
    EXPECT_THROW(d->getStockInfo("SH", "60'0000"), zel::exception);
    EXPECT_THROW(d->getStockWeightList("SHANG", "1", Datetime(), Datetime()), zel::exception);
    EXPECT_THROW(d->getFinanceInfo("SH", ""), zel::exception);
    EXPECT_THROW(d->getMarketInfo("SHANG"), zel::exception);
    EXPECT_THROW(d->getMarketInfo(""), zel::exception);
}

TEST_F(TabulonPluginTest, StocksTypesMarketsHolidays) {
    auto d = baseInfo();
    auto all = d->getAllStockInfo();
    ASSERT_EQ(all.size(), 2u);  // the stock without a type row is left out
    StockInfo sh = d->getStockInfo("SH", "600000");
    EXPECT_EQ(sh.name, "Bank");
    EXPECT_EQ(sh.type, 1u);
    EXPECT_EQ(sh.startDate, 19991110u);
    // precision and maxTradeNumber come from the stocktypeinfo row for type 1.
    EXPECT_EQ(sh.precision, 2u);
    EXPECT_DOUBLE_EQ(sh.maxTradeNumber, 1000000);
    StockInfo none = d->getStockInfo("SH", "900001");
    StockInfo expected;
    expected.market = "SH";
    expected.code = "900001";
    // With no type row, only market and code are expected to be filled.
    EXPECT_EQ(none, expected);

    EXPECT_EQ(d->getAllStockTypeInfo().size(), 4u);
    // The row (2,3,0.001,0.001,1,100,'Fund') maps to type 2, Fund, ticks 0.001, precision 3,
    // minimum 1 and maximum 100 in this constructor order.
    EXPECT_EQ(d->getStockTypeInfo(2), StockTypeInfo(2, "Fund", 0.001, 0.001, 3, 1, 100));
    // An unknown type gives a default StockTypeInfo.
    EXPECT_EQ(d->getStockTypeInfo(9), StockTypeInfo());

    MarketInfo m = d->getMarketInfo("SH");
    EXPECT_EQ(m.market(), "SH");
    EXPECT_EQ(m.code(), "000001");
    EXPECT_EQ(m.lastDate(), Datetime(19901219));
    // Times are stored as HHMM: 930 becomes 9:30 and 1500 becomes 15:00.
    EXPECT_EQ(m.openTime1(), TimeDelta(0, 9, 30));
    EXPECT_EQ(m.closeTime2(), TimeDelta(0, 15, 0));
    standin::LogCapture log;
    EXPECT_EQ(d->getMarketInfo("ZZ").market(), "");
    EXPECT_EQ(log.count(spdlog::level::err, "Invalid time: 2400!"), 1u);
    EXPECT_LE(d->getAllMarketInfo().size(), 1u);  // stops at the bad row, whatever the order

    auto holidays = d->getAllHolidays();
    EXPECT_EQ(holidays.size(), 2u);
    EXPECT_TRUE(holidays.count(Datetime(20200127)));
}

TEST_F(TabulonPluginTest, WeightsFinanceBonds) {
    auto d = baseInfo();
    auto w = d->getStockWeightList("SH", "600000", Datetime(), Datetime());
    ASSERT_EQ(w.size(), 1u);  // the 1969 row is below the lower bound
    // The expected values show the scaling: 10000 in the first field becomes 1.0, and 5000 in the
    // third becomes 5.0.
    EXPECT_EQ(w[0], StockWeight(Datetime(20200601), 1.0, 0, 5.0, 0, 0, 123, 45, 0));
    // Equal bounds return nothing, so the end date is exclusive.
    EXPECT_TRUE(d->getStockWeightList("SH", "600000", Datetime(20200601), Datetime(20200601)).empty());
    // Even with a 1960 start, the 19690101 row stays out and one row is expected.
    EXPECT_EQ(d->getStockWeightList("SH", "600000", Datetime(19600101), Datetime(20200602)).size(), 1u);
    auto allW = d->getAllStockWeightList();
    EXPECT_EQ(allW.size(), 2u);
    // Here 20000 becomes 2.0, 1500 becomes 1.5 and 10000 becomes 1.0.
    EXPECT_EQ(allW.at("SZ000001")[0], StockWeight(Datetime(20200701), 0, 2.0, 0, 1.5, 1.0, 1, 2, 3));

    // The fields come in the server's order, which a table without ORDER BY leaves open.
    auto fields = d->getHistoryFinanceField();
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(fields, (std::vector<std::pair<size_t, std::string>>{{1, "eps"}, {2, "roe"}}));

    // From 20190101 with no end, both the 2019 and 2020 rows come back, oldest first.
    auto hf = d->getHistoryFinance("SH", "600000", Datetime(20190101), Datetime());
    ASSERT_EQ(hf.size(), 2u);
    EXPECT_TRUE(hf[0].values.empty());  // 3 bytes
    // Ten bytes hold two whole floats, and the two trailing bytes are dropped.
    EXPECT_EQ(hf[1].values, (std::vector<float>{1.5f, -2.25f}));  // 10 bytes
    EXPECT_EQ(hf[1].fileDate, Datetime(20200420));
    // A null start, or equal start and end, gives no rows.
    EXPECT_TRUE(d->getHistoryFinance("SH", "600000", Datetime(), Datetime()).empty());
    EXPECT_TRUE(d->getHistoryFinance("SH", "600000", Datetime(20200101), Datetime(20200101)).empty());
    std::atomic<bool> stop{false};
    auto allHf = d->getAllHistoryFinance(stop);
    ASSERT_EQ(allHf.size(), 1u);  // SH6 + 00000 runs into the same key
    EXPECT_EQ(allHf.at("SH600000").size(), 3u);
    // With the stop flag set before the call, the bulk load is expected to return nothing.
    stop = true;
    EXPECT_TRUE(d->getAllHistoryFinance(stop).empty());

    Parameter fin = d->getFinanceInfo("SH", "600000");
    // The 20200301 row is chosen over the 20200101 one.
    EXPECT_EQ(fin.get<int>("updated_date"), 20200301);
    EXPECT_EQ(fin.get<int>("ipo_date"), 19991110);
    // province is the first numeric column, 0.5 from k = 0. baoliu2 is the last, 32.5 from k = 32.
    EXPECT_DOUBLE_EQ(fin.get<double>("province"), 0.5);
    EXPECT_DOUBLE_EQ(fin.get<double>("baoliu2"), 32.5);
    EXPECT_EQ(fin.get<std::string>("market"), "SH");
    // The 37 entries are market, code, updated_date, ipo_date and the 33 numeric columns.
    EXPECT_EQ(fin.size(), 37u);
    Parameter empty = d->getFinanceInfo("SZ", "000001");
    // SZ000001 has no finance row, so only two entries come back.
    EXPECT_EQ(empty.size(), 2u);

    auto bonds = d->getAllZhBond10();
    ASSERT_EQ(bonds.size(), 2u);
    // The stored 27500 becomes 2.75, which is a division by 10000.
    EXPECT_EQ(bonds[0], ZhBond10(Datetime(20200102), 2.75));
}

TEST_F(TabulonPluginTest, Blocks) {
    auto d = m_plugin->getBlockInfoDriver();
    EXPECT_TRUE(d->getAllCategory().empty());  // before load
    ASSERT_TRUE(d->init(driverParam(ms_db)));
    // _init after init throws here too.
    EXPECT_THROW(d->_init(), zel::exception);
    // load reads both block tables into the driver, and the lookups below are answered from that.
    d->load();
    Block banks = d->getBlock("industry", "banks");
    EXPECT_EQ(banks.size(), 2u);
    EXPECT_EQ(banks.getIndexStock().market_code(), "SH000001");
    EXPECT_TRUE(d->getBlock("concept", "solo").getIndexStock().isNull());
    EXPECT_FALSE(d->getBlock("concept", "orphan").hasData());  // index row without members
    EXPECT_TRUE(d->getBlockList("nothing").empty());
    // The count covers banks and solo; orphan has no members and is not counted.
    EXPECT_EQ(d->getBlockList().size(), 2u);
    EXPECT_EQ(d->getBlockList("industry").size(), 1u);

    // Save a new block with an index stock, and one with quotes in its names.
    Block mine("my'cat", "back\\slash", "SH600000");
    mine.add("SH600001");
    mine.add("SZ000001");
    d->save(mine);
    // Category and name with a quote and a backslash must come back unchanged.
    EXPECT_EQ(d->getBlock("my'cat", "back\\slash"), mine);
    Block replaced("industry", "banks");
    replaced.add("SH600001");
    // Saving a block with no index stock over banks replaces the members and drops SH000001 as its
    // index.
    d->save(replaced);  // over an existing block
    EXPECT_EQ(d->getBlock("industry", "banks").size(), 1u);

    // A new driver loads from the server, which shows the saves reached the tables and not only
    // the first driver's cache.
    auto fresh = blocks();
    fresh->load();
    EXPECT_EQ(fresh->getBlock("my'cat", "back\\slash"), mine);
    EXPECT_EQ(fresh->getBlock("my'cat", "back\\slash").getIndexStock().market_code(), "SH600000");
    EXPECT_EQ(fresh->getBlock("industry", "banks"), replaced);
    EXPECT_TRUE(fresh->getBlock("industry", "banks").getIndexStock().isNull());

    // After remove, the category must be gone from this driver and from a fresh load.
    d->remove("my'cat", "back\\slash");
    auto cats = d->getAllCategory();
    EXPECT_EQ(std::count(cats.begin(), cats.end(), "my'cat"), 0);
    auto third = blocks();
    third->load();
    EXPECT_FALSE(third->getBlock("my'cat", "back\\slash").hasData());
}

TEST_F(TabulonPluginTest, FailedSaveLeavesTheCacheAlone) {
    const std::string db = ms_db + "_broken";
    ms_conn->execute(clickhouse::Query("DROP DATABASE IF EXISTS " + db));
    ms_conn->execute(clickhouse::Query("CREATE DATABASE " + db));
    // A block table without the member column: the insert of the members fails.
    ms_conn->execute(clickhouse::Query("CREATE TABLE " + db +
                                       ".block (category String, name String) ENGINE = MergeTree ORDER BY category"));
    ms_conn->execute(clickhouse::Query(
        "CREATE TABLE " + db + ".blockindex (category String, name String, index_code String) ENGINE = MergeTree "
        "ORDER BY category"));
    auto d = m_plugin->getBlockInfoDriver();
    ASSERT_TRUE(d->init(driverParam(db)));
    Block b("c", "n");
    b.add("SH600000");
    EXPECT_THROW(d->save(b), std::exception);
    // After the failure, neither the block nor its category is expected in the driver's cache.
    EXPECT_FALSE(d->getBlock("c", "n").hasData());
    EXPECT_TRUE(d->getAllCategory().empty());
    // This database is dropped here because TearDownTestSuite only drops ms_db.
    ms_conn->execute(clickhouse::Query("DROP DATABASE " + db));
}

}  // namespace
