/*
 * A gtest suite fixture for the zel_data tables. SetUpTestSuite opens one connection to the local
 * server's default database, recreates the zel_data K-data schema and points the StockManager's
 * K-data driver parameters at that server. SetUp points them there again before each test.
 */
#include "plugin_clickhouse/test/ZelDataFixture.h"

#include "plugin_clickhouse/test/TestSchema.h"
#include "zelmar/StockManager.h"

namespace zel::tabulon_test {

std::unique_ptr<ClickHouseConnect> ZelDataTest::ms_conn;

Parameter zelDataDriverParam() {
    return driverParam(kZelData);
}

void pointKDataDriverAtLocalServer() {
    StockManager::instance().setKDataDriverParameter(zelDataDriverParam());
}

void resetZelData(ClickHouseConnect& conn) {
    createKDataSchema(conn, kZelData);
    pointKDataDriverAtLocalServer();
}

void ZelDataTest::SetUpTestSuite() {
    ms_conn = std::make_unique<ClickHouseConnect>(serverParam("default"));
    resetZelData(*ms_conn);
}

void ZelDataTest::TearDownTestSuite() {
    ms_conn.reset();
}

uint64_t ZelDataTest::count(const std::string& sql) {
    uint64_t n = 0;
    ms_conn->select(sql, [&](const clickhouse::Block& b) {
        // n keeps the first cell of the last block that carried a row, and stays 0 when no block
        // did.
        if (b.GetRowCount())
            n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

void ZelDataTest::SetUp() {
    // A test before this one may have pointed the parameters elsewhere.
    pointKDataDriverAtLocalServer();
}

}  // namespace zel::tabulon_test
