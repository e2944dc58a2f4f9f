/*
 * Declares the abstract interface for derived K types. registerKTypeExtra names a new type built
 * from a base type with a count and a phase-end function, and releaseKExtra drops them. The
 * remaining methods list the types, report minutes, records, counts and index ranges, build KData
 * implementations and control a K data cache.
 */
#pragma once
// Plug-in that derives extra K types from base ones.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

class PeriodixPluginInterface : public PluginBase {
public:
    ~PeriodixPluginInterface() override;

    virtual void registerKTypeExtra(const std::string& ktype, const std::string& basetype, int n,
                                    const std::function<Datetime(const Datetime&)>& getPhaseEnd) = 0;
    virtual void releaseKExtra() = 0;
    virtual bool isExtraKType(const std::string& ktype) = 0;
    virtual std::vector<std::string> getExtraKTypeList() = 0;
    virtual int getKTypeExtraMinutes(const std::string& ktype) = 0;
    virtual KRecordList getExtraKRecordList(const Stock& stock, const KQuery& query) = 0;
    virtual size_t getStockExtraCount(const Stock& stock, const std::string& ktype) = 0;
    // Reports the range through the start and end references, alongside a bool result.
    virtual bool getStockExtraIndexRange(const Stock& stock, const KQuery& query, size_t& start, size_t& end) = 0;
    virtual std::shared_ptr<KDataImp> getKDataImp(const Stock& stock, const KQuery& query) = 0;
    virtual bool canLazyLoad(const std::string& ktype) = 0;
    virtual void enableKDataCache(bool enable) = 0;
    virtual void clearKDataCache() = 0;
};

}  // namespace zel
