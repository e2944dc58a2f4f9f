/*
 * Declares the interface that base-information drivers implement: a name fixed at construction, a
 * parameter set stored by init(), and virtual queries for stocks, weights, finance history,
 * markets, stock types, holidays and bond yields. Callers hold drivers through BaseInfoDriverPtr,
 * so a driver is shared and freed with its last owner.
 */
#pragma once
// Base of every base-information driver. The virtual slots after the destructor keep this order.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelmar/BaseInfo.h"
#include "zelmar/Datetime.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"

namespace zel {

class BaseInfoDriver {
public:
    // Explicit, so a plain string never converts to a driver by accident.
    explicit BaseInfoDriver(const std::string& name);
    virtual ~BaseInfoDriver();

    const std::string& name() const noexcept {
        return m_name;
    }
    const Parameter& getParameter() const noexcept {
        return m_params;
    }
    /// Stores the parameters, then returns _init().
    bool init(const Parameter& params);

    // Public and virtual, so a derived driver can read m_params here: init() stores them before
    // calling it.
    virtual bool _init();
    virtual std::vector<StockInfo> getAllStockInfo();
    virtual StockInfo getStockInfo(std::string market, const std::string& code);
    virtual StockWeightList getStockWeightList(const std::string& market, const std::string& code, Datetime start,
                                               Datetime end);
    /// Keyed by market_code.
    virtual std::unordered_map<std::string, StockWeightList> getAllStockWeightList();
    virtual std::vector<HistoryFinanceInfo> getHistoryFinance(const std::string& market, const std::string& code,
                                                              Datetime start, Datetime end);
    virtual std::vector<std::pair<size_t, std::string>> getHistoryFinanceField();
    virtual Parameter getFinanceInfo(const std::string& market, const std::string& code);
    virtual MarketInfo getMarketInfo(const std::string& market);
    virtual std::vector<MarketInfo> getAllMarketInfo();
    virtual std::vector<StockTypeInfo> getAllStockTypeInfo();
    virtual StockTypeInfo getStockTypeInfo(uint32_t type);
    virtual std::unordered_set<Datetime> getAllHolidays();
    virtual std::vector<ZhBond10> getAllZhBond10();
    /// Keyed by market_code.
    virtual std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> getAllHistoryFinance(
        const std::atomic<bool>& stop);

protected:
    // Returned by name() as a reference, which stays valid while the driver lives.
    std::string m_name;
    // Read back through getParameter(); holds whatever the last init() stored.
    Parameter m_params;
};

using BaseInfoDriverPtr = std::shared_ptr<BaseInfoDriver>;

}  // namespace zel
