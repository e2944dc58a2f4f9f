#include "testing/ZelDataFixture.h"

#include "testing/TestSchema.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::tabulon_test {

std::unique_ptr<ClickHouseConnect> ZelDataTest::ms_conn;

Parameter zelDataDriverParam() {
    return driverParam(kZelData);
}

void pointKDataDriverAtLocalServer() {
    StockManager::instance().setKDataDriverParameter(zelDataDriverParam());
}

void pointKDataDriverAtPort(uint16_t port) {
    Parameter p = zelDataDriverParam();
    p.set<std::string>("port", std::to_string(port));
    StockManager::instance().setKDataDriverParameter(p);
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

KRecordList hostRecords(const std::vector<BarRow>& bars) {
    KRecordList records;
    for (const BarRow& b : bars) {
        // Stored prices are divided by 1000, so 10000 becomes 10.0. Seconds are scaled by 1000000
        // before fromTimestampUTC.
        records.emplace_back(Datetime::fromTimestampUTC(int64_t(b.date) * 1000000), b.open / 1000.0, b.high / 1000.0,
                             b.low / 1000.0, b.close / 1000.0, double(b.amount), double(b.volume));
    }
    return records;
}

Stock addStandInStock(const std::string& market, const std::string& code, const std::vector<BarRow>& bars) {
    Stock stock = StockManager::instance().addStock(standin::makeStockInfo(market, code, code));
    stock.setKRecordList(KQuery::DAY, hostRecords(bars));
    return stock;
}

uint64_t ZelDataTest::count(const std::string& sql) {
    uint64_t n = 0;
    ms_conn->select(sql, [&](const clickhouse::Block& b) {
        // Blocks without rows leave n unchanged. If several blocks have rows, the last one's first
        // value is the result.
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
