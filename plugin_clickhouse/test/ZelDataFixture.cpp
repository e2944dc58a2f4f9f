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

void ZelDataTest::SetUp() {
    // A test before this one may have pointed the parameters elsewhere.
    pointKDataDriverAtLocalServer();
}

}  // namespace zel::tabulon_test
