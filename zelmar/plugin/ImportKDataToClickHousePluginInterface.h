/*
 * Declares the abstract import target for a ClickHouse database. setConfig takes the connection
 * details and the base-info database name. Market and stock-type rows, K records, time lines and
 * transactions are then added per market and code. updateIndex, remove and getLastDatetime work
 * per market, code and K type.
 */
#pragma once
// Plug-in that imports market data into a ClickHouse database.

#include <cstdint>
#include <string>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

class ImportKDataToClickHousePluginInterface : public PluginBase {
public:
    ~ImportKDataToClickHousePluginInterface() override;

    virtual bool setConfig(const std::string& host, int port, const std::string& usr, const std::string& pwd,
                           const std::string& baseinfo_db) = 0;
    virtual Datetime getLastDatetime(const std::string& market, const std::string& code,
                                     const KQuery::KType& ktype) = 0;
    virtual void addKRecordList(const std::string& market, const std::string& code, const KRecordList& records,
                                const KQuery::KType& ktype) = 0;
    virtual void addTimeLineList(const std::string& market, const std::string& code,
                                 const TimeLineList& records) = 0;
    virtual void addTransList(const std::string& market, const std::string& code, const TransList& records) = 0;
    virtual void updateIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype) = 0;
    virtual void remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                        Datetime datetime) = 0;
    // The four uint64_t values form two open-close pairs, while MarketInfo holds its same-named
    // times as TimeDelta.
    virtual bool addMarket(const std::string& market, const std::string& name, const std::string& description,
                           const std::string& code, uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                           uint64_t closeTime2) = 0;
    // Precision comes before tick here, but the StockTypeInfo constructor takes tick and tick
    // value first, so arguments must be reordered when passing one to the other.
    virtual bool addStockType(uint32_t type, const std::string& description, uint32_t precision, double tick,
                              double tickValue, double minTradeNumber, double maxTradeNumber) = 0;
};

}  // namespace zel
