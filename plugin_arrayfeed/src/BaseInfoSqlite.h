#pragma once
// The base-information rows the HDF5 importer writes into its SQLite database: the connection
// to the file, markets and stock types. The plug-in object (ImportKDataToHdf5Plugin) keeps the
// connection and checks the arguments.

#include <cstdint>
#include <memory>
#include <string>

#include "zelmar/db/SQLiteConnect.h"

namespace zel::arrayfeed {

/// The connection to the SQLite file at path; null, with an error log, when it cannot be opened.
std::shared_ptr<SQLiteConnect> openBaseInfo(const std::string& path);

/// Adds the market (upper case) with the next free marketid; true when added or already there.
/// Failures are logged and give false.
bool insertMarket(SQLiteConnect& conn, const std::string& market, const std::string& name,
                  const std::string& description, const std::string& code, uint64_t openTime1, uint64_t closeTime1,
                  uint64_t openTime2, uint64_t closeTime2);

/// Adds the stock type; true when added or already there. Failures are logged and give false.
bool insertStockType(SQLiteConnect& conn, uint32_t type, const std::string& description, uint32_t precision,
                     double tick, double tickValue, double minTradeNumber, double maxTradeNumber);

}  // namespace zel::arrayfeed
