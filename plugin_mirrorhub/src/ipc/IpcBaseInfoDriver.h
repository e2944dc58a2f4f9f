#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelmar/driver/BaseInfoDriver.h"

namespace zel::ipc {

class IpcConnector;
class BaseInfoShmReader;

// Base-information driver of a client process. Weights and history finance
// come from the session's segment where it holds the table (a miss there is
// final); everything else from the server, and from the process's own driver
// when the server cannot answer. Read-only, no cache, no lock.
class IpcBaseInfoDriver : public BaseInfoDriver {
public:
    IpcBaseInfoDriver(const std::shared_ptr<IpcConnector>& connector, const std::shared_ptr<BaseInfoDriver>& local);
    ~IpcBaseInfoDriver() override;

    bool _init() override;
    std::vector<StockInfo> getAllStockInfo() override;
    StockInfo getStockInfo(std::string market, const std::string& code) override;
    StockWeightList getStockWeightList(const std::string& market, const std::string& code, Datetime start,
                                       Datetime end) override;
    std::unordered_map<std::string, StockWeightList> getAllStockWeightList() override;
    std::vector<HistoryFinanceInfo> getHistoryFinance(const std::string& market, const std::string& code,
                                                      Datetime start, Datetime end) override;
    std::vector<std::pair<size_t, std::string>> getHistoryFinanceField() override;
    Parameter getFinanceInfo(const std::string& market, const std::string& code) override;
    MarketInfo getMarketInfo(const std::string& market) override;
    std::vector<MarketInfo> getAllMarketInfo() override;
    std::vector<StockTypeInfo> getAllStockTypeInfo() override;
    StockTypeInfo getStockTypeInfo(uint32_t type) override;
    std::unordered_set<Datetime> getAllHolidays() override;
    std::vector<ZhBond10> getAllZhBond10() override;
    std::unordered_map<std::string, std::vector<HistoryFinanceInfo>> getAllHistoryFinance(
        const std::atomic<bool>& stop) override;

    std::shared_ptr<BaseInfoShmReader> _shmReader() const;
    bool _preferLocalDriver(const std::string& table, const std::shared_ptr<BaseInfoShmReader>& reader) const;

private:
    std::shared_ptr<IpcConnector> m_connector;
    std::shared_ptr<BaseInfoDriver> m_localDriver;
};

}  // namespace zel::ipc
