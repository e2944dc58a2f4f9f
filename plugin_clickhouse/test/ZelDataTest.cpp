// The shared zel_data fixture: a K-data driver built from the host's K-data
// parameters alone reads what a test wrote into zel_data, in stored units
// converted by the shared scales.
#include "testing/ZelDataFixture.h"

#include "plugin_clickhouse/src/ClickHouseKDataDriver.h"
#include "testing/TestSchema.h"
#include "zelmar/StockManager.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

using ZelData = ZelDataTest;

TEST_F(ZelData, KDataDriverFromTheHostParametersReadsIt) {
    insertBars(conn(), kZelData + ".day_k",
               {{"SH", "600000", 1577836800, 12345, 13000, 12000, 12500, 123456789, 5001}});
    ClickHouseKDataDriver driver;
    ASSERT_TRUE(driver.init(StockManager::instance().getKDataDriverParameter()));
    auto records = driver.getKRecordList("SH", "600000", KQuery(0));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], KRecord(Datetime(202001010000), 12.345, 13.0, 12.0, 12.5, 12345.6789, 5.001));
}

}  // namespace
