#pragma once
// The shared K-data database "zel_data". The factor store's and the collectors'
// statements name it, so their tests cannot use a database of their own: every
// test that touches it is declared with RESOURCE_LOCK zel_data, and this
// fixture (re)creates it from the one schema definition (TestSchema) and points
// the host's K-data driver parameters at the local server.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common_clickhouse/ClickHouseConnect.h"
#include "testing/TestSchema.h"
#include "zelmar/Stock.h"
#include "zelmar/Parameter.h"

namespace zel::tabulon_test {

inline const std::string kZelData = "zel_data";

/// The K-data driver parameters of the local server's zel_data, as the host
/// holds them: "host", "port" (a text, as drivers read it) and "db".
Parameter zelDataDriverParam();

/// Sets the host stock manager's K-data driver parameters to
/// zelDataDriverParam(), so that every driver built from them (the factor
/// store's included) reaches the local server rather than waiting out a refused
/// connect to the default port.
void pointKDataDriverAtLocalServer();

/// The same with another port on the local host (a relay's in front of the server): the drivers
/// built afterwards connect there. The next test's SetUp points them back.
void pointKDataDriverAtPort(uint16_t port);

/// Drops and creates zel_data with every K-data table, then points the K-data
/// driver parameters at it.
void resetZelData(ClickHouseConnect& conn);

/// The host's DAY records of stored bars.
KRecordList hostRecords(const std::vector<BarRow>& bars);

/// A stock of the stand-in market whose DAY records are the bars, as a K-data table holds them
/// after insertBars.
Stock addStandInStock(const std::string& market, const std::string& code, const std::vector<BarRow>& bars);

/// A test suite over a fresh zel_data: created once per suite; conn() reaches
/// the server with "default" as its database, so statements name zel_data
/// themselves.
class ZelDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static ClickHouseConnect& conn() { return *ms_conn; }
    /// The UInt64 in row 0, column 0 of a select's result; 0 without rows.
    static uint64_t count(const std::string& sql);

private:
    static std::unique_ptr<ClickHouseConnect> ms_conn;
};

}  // namespace zel::tabulon_test
