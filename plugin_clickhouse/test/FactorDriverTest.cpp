// The factor driver against the local server's zel_data: construction from the host's K-data
// parameters, the store's tables, the wide table of each K type and the column test, on the
// machine's pool and on a pool of one connection.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "plugin_clickhouse/test/ZelDataFixture.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/LogCapture.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

class FactorDriverTest : public ZelDataTest {
protected:
    uint64_t count(const std::string& sql) {
        uint64_t n = 0;
        conn().select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount())
                n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
        });
        return n;
    }
    std::string text(const std::string& sql) {
        std::string out;
        conn().select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount())
                out = std::string((*b[0]->As<clickhouse::ColumnString>())[0]);
        });
        return out;
    }
    uint64_t tableCount(const std::string& table) {
        return count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = '" + table + "'");
    }
    static void setPort(const std::string& port) {
        Parameter p = zelDataDriverParam();
        p.set<std::string>("port", port);
        StockManager::instance().setKDataDriverParameter(p);
    }
};

TEST_F(FactorDriverTest, PoolSizeLimitFollowsHardwareThreads) {
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {20, 20}, {64, 20}};
    for (auto [threads, limit] : cases) {
        EXPECT_EQ(ClickHouseFactorDriver::poolSizeLimit(threads), limit) << threads;
    }
}

TEST_F(FactorDriverTest, ConstructionCreatesTheStoreFromTheHostParameters) {
    for (const char* table : {"factor_meta", "factor_day", "factor_set"}) {
        conn().execute(clickhouse::Query(std::string("DROP TABLE IF EXISTS zel_data.") + table));
    }
    // The port as the host keeps it, with a leading plus sign.
    setPort("+" + zelDataDriverParam().get<std::string>("port"));
    standin::LogCapture log;
    { ClickHouseFactorDriver driver; }
    { ClickHouseFactorDriver again(1); }  // the script again: nothing to create, nothing fails
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    for (const char* table : {"factor_meta", "factor_day", "factor_set"}) {
        EXPECT_EQ(tableCount(table), 1u) << table;
    }
    EXPECT_EQ(text("SELECT engine_full FROM system.tables WHERE database = 'zel_data' AND name = 'factor_meta'"),
              "ReplacingMergeTree(update_at) PRIMARY KEY (name, ktype) ORDER BY (name, ktype) SETTINGS "
              "index_granularity = 8192");
    EXPECT_EQ(text("SELECT partition_key FROM system.tables WHERE database = 'zel_data' AND name = 'factor_day'"),
              "market");

    for (const char* bad : {"90a0", ""}) {
        setPort(bad);
        EXPECT_THROW(ClickHouseFactorDriver(), boost::bad_lexical_cast) << bad;
    }
    Parameter typed;
    typed.set<int>("port", 9000);  // the host keeps the port as a text
    StockManager::instance().setKDataDriverParameter(typed);
    EXPECT_THROW(ClickHouseFactorDriver(), std::runtime_error);

    // A script that fails (no such database) is logged; the driver is built anyway.
    Parameter missing = zelDataDriverParam();
    missing.set<std::string>("db", "zel_data_missing");
    StockManager::instance().setKDataDriverParameter(missing);
    log.clear();
    EXPECT_NO_THROW(ClickHouseFactorDriver(1));
    EXPECT_EQ(log.count(spdlog::level::err, "zel_data_missing"), 1u);
}

TEST_F(FactorDriverTest, SpecialIndicators) {
    EXPECT_TRUE(ClickHouseFactorDriver::isSpecialIndicator(Indicator()));
    EXPECT_TRUE(ClickHouseFactorDriver::isSpecialIndicator(PRICELIST(PriceList{1.0, 2.0})));
    EXPECT_FALSE(ClickHouseFactorDriver::isSpecialIndicator(MA(5)(CLOSE())));
}

TEST_F(FactorDriverTest, WideTablesAndColumnsOnEveryPoolSize) {
    for (size_t poolSize : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(poolSize);
        ClickHouseFactorDriver driver(poolSize);
        for (const auto& ktype : KQuery::getBaseKTypeList()) {
            std::string table = "factor_" + ktype;
            for (char& c : table)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ktype != KQuery::DAY) {
                conn().execute(clickhouse::Query("DROP TABLE IF EXISTS zel_data." + table));
            }
            EXPECT_EQ(driver._getFactorTableName(ktype), table);
            EXPECT_EQ(tableCount(table), 1u) << table;
            const int64_t seconds = KQuery::getKTypeInSeconds(ktype), day = KQuery::getKTypeInSeconds(KQuery::DAY);
            if (seconds != day) {
                EXPECT_EQ(text("SELECT partition_key FROM system.tables WHERE database = 'zel_data' AND name = '" +
                               table + "'"),
                          seconds > day ? "market" : "(market, toYear(date))")
                    << table;
            }
        }
        // DAY runs no statement: the table that the schema script makes is not made again here.
        conn().execute(clickhouse::Query("DROP TABLE zel_data.factor_day"));
        EXPECT_EQ(driver._getFactorTableName(KQuery::DAY), "factor_day");
        EXPECT_EQ(tableCount("factor_day"), 0u);
        ClickHouseFactorDriver{poolSize};  // the script puts it back
        try {
            driver._getFactorTableName("DAY2");
            ADD_FAILURE() << "no error for an invalid K type";
        } catch (const zel::exception& e) {
            EXPECT_NE(std::string(e.what()).find("ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! DAY2"),
                      std::string::npos)
                << e.what();
        }

        EXPECT_TRUE(driver._columnExists("factor_day", "market"));
        EXPECT_FALSE(driver._columnExists("factor_day", "MA5"));
        standin::LogCapture log;
        EXPECT_FALSE(driver._columnExists("factor_day", "it's"));  // quoted, not a broken statement
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
    }
}

TEST_F(FactorDriverTest, ColumnTestNeverThrows) {
    Parameter down = zelDataDriverParam();
    down.set<std::string>("port", "1");  // nobody listens there
    StockManager::instance().setKDataDriverParameter(down);
    standin::LogCapture log;
    ClickHouseFactorDriver driver(1);  // the failed script is logged
    EXPECT_FALSE(driver._columnExists("factor_day", "market"));
    EXPECT_EQ(log.count(spdlog::level::err, ""), 2u);
}

}  // namespace
