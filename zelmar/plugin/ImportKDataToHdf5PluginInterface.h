/*
 * Declares the abstract import target for HDF5 files. setConfig takes a data directory, the
 * markets and K types to handle, and a base-info path. The other pure virtuals match the
 * ClickHouse interface signature for signature.
 */
#pragma once
// Plug-in that imports market data into HDF5 files.

#include <cstdint>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

// Derives only from PluginBase and shares no base with the ClickHouse interface. A caller that
// drives either target therefore needs a separate cast and a separate code path for each, even
// though their methods look alike.
class ImportKDataToHdf5PluginInterface : public PluginBase {
public:
    ~ImportKDataToHdf5PluginInterface() override;

    virtual bool setConfig(const std::string& datapath, const std::vector<std::string>& markets,
                           const std::vector<std::string>& ktypes, const std::string& baseinfo_path) = 0;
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
    virtual bool addMarket(const std::string& market, const std::string& name, const std::string& description,
                           const std::string& code, uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                           uint64_t closeTime2) = 0;
    // As in the ClickHouse interface, precision precedes tick, which is the reverse of the
    // StockTypeInfo constructor's order.
    virtual bool addStockType(uint32_t type, const std::string& description, uint32_t precision, double tick,
                              double tickValue, double minTradeNumber, double maxTradeNumber) = 0;
};

}  // namespace zel
