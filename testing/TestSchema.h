#pragma once
// The one place that creates the tables the tabulon drivers read, for tests, benchmarks and
// the demo. The K-data tables are made by the importer's own schema script.

#include <cstdint>
#include <string>
#include <vector>

#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/Parameter.h"

namespace zel::tabulon_test {

/// Connection parameters of the local test server with the given default database.
Parameter serverParam(const std::string& db);

/// The parameters of a tabulon driver for the local test server and database db, as the host
/// hands them over: "port" as a text.
Parameter driverParam(const std::string& db);

/// A database name of its own for each test process (tests of one binary run in parallel
/// processes), starting with prefix.
std::string uniqueDatabase(const std::string& prefix);

/// Creates db (dropping an old one) with every K-data table of the importer's schema:
/// "day_k" ... "hour2_k", "timeline" and "transdata".
void createKDataSchema(ClickHouseConnect& conn, const std::string& db);

/// Creates db (dropping an old one) with the base-information and block tables.
void createBaseInfoSchema(ClickHouseConnect& conn, const std::string& db);

void dropDatabase(ClickHouseConnect& conn, const std::string& db);

/// One stored K-line row, in stored units (prices times 1000 and so on).
struct BarRow {
    std::string market;
    std::string code;
    uint32_t date;  ///< UTC seconds
    uint32_t open, high, low, close;
    uint64_t amount, volume;
};

struct TickRow {
    std::string market;
    std::string code;
    uint32_t date;
    uint32_t price;
    uint32_t vol;
    uint8_t buyorsell;  ///< transdata only
};

void insertBars(ClickHouseConnect& conn, const std::string& table, const std::vector<BarRow>& rows);
void insertTimeLine(ClickHouseConnect& conn, const std::string& table, const std::vector<TickRow>& rows);
void insertTrans(ClickHouseConnect& conn, const std::string& table, const std::vector<TickRow>& rows);

/// n day bars of one stock, one per day from 2020-01-01 UTC, with prices derived from the
/// index so every row differs.
std::vector<BarRow> dayBars(const std::string& market, const std::string& code, size_t n, uint32_t firstDay = 1577836800);

}  // namespace zel::tabulon_test
