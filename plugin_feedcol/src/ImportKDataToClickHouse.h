#pragma once
// The feedcol plug-in object: appends a stock's bars, time lines and transactions to the
// K-data database zel_data, derives the longer periods from days and 5-minute bars, deletes
// from a date on, and registers markets and stock types in the base-information database.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common_clickhouse/ClickHouseConnect.h"
#include "utilities/ResourcePool.h"
#include "zelmar/plugin/ImportKDataToClickHousePluginInterface.h"

namespace zel {

class ImportKDataToClickHouse : public ImportKDataToClickHousePluginInterface {
public:
    ImportKDataToClickHouse();
    ~ImportKDataToClickHouse() override;

    ImportKDataToClickHouse(const ImportKDataToClickHouse&) = delete;
    ImportKDataToClickHouse& operator=(const ImportKDataToClickHouse&) = delete;

    std::string info() const override;

    /// Opens a new pool, creates zel_data and its tables when they are missing and records
    /// which tables still hold market and code as FixedString. A server that cannot be reached
    /// is logged; the call returns true whatever happens after the pool exists.
    bool setConfig(const std::string& host, int port, const std::string& usr, const std::string& pwd,
                   const std::string& baseinfo_db) override;

    /// The last stored date-time of the stock in the K type's table: 1970-01-01 00:00 when the
    /// stock has no row there, null when it could not be read.
    Datetime getLastDatetime(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    /// Append the records later than the last stored date-time.
    void addKRecordList(const std::string& market, const std::string& code, const KRecordList& records,
                        const KQuery::KType& ktype) override;
    void addTimeLineList(const std::string& market, const std::string& code, const TimeLineList& records) override;
    void addTransList(const std::string& market, const std::string& code, const TransList& records) override;
    /// Derives the periods that are not stored yet: WEEK ... YEAR from DAY, MIN15 ... HOUR2
    /// from MIN5.
    void updateIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    /// Deletes the stock's rows from datetime on; for DAY and MIN5 also the derived rows, which
    /// are then derived again from what is left.
    void remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                Datetime datetime) override;
    bool addMarket(const std::string& market, const std::string& name, const std::string& description,
                   const std::string& code, uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                   uint64_t closeTime2) override;
    bool addStockType(uint32_t type, const std::string& description, uint32_t precision, double tick, double tickValue,
                      double minTradeNumber, double maxTradeNumber) override;

    /// "zel_data.timeline", "zel_data.transdata" or the lower-cased "zel_data.{ktype}_k";
    /// throws zel::exception for a K type whose name is not an identifier.
    std::string getTableName(const KQuery::KType& ktype);

    /// Whether the table (with or without "zel_data.") still has the legacy FixedString key
    /// columns; a table the last setConfig did not see counts as not fixed.
    bool isFixedStringTable(const std::string& table) const;

private:
    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
    std::string m_baseinfo_db;
    std::unordered_map<std::string, bool> m_fixed_string_tables;
};

}  // namespace zel
