#pragma once
// The host's base-information driver over a ClickHouse base-information database (default
// "zel_base"). Every query borrows a pooled connection, so queries may run on many threads.

#include <memory>

#include "common_clickhouse/ClickHouseConnect.h"
#include "utilities/ResourcePool.h"
#include "zelmar/driver/BaseInfoDriver.h"

namespace zel {

class ClickHouseBaseInfoDriver : public BaseInfoDriver {
public:
    ClickHouseBaseInfoDriver();
    ~ClickHouseBaseInfoDriver() override;

    /// Reads "host", "usr", "pwd", "db" ("zel_base") and "port" (text), setting missing ones to
    /// their defaults, and builds the pool; no connection is opened yet. "recv_timeout" and
    /// "send_timeout" reach the connections when given. A second call throws.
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

    /// An hhmm number as hours and minutes; throws for hours above 23 or minutes above 59.
    static TimeDelta _transTimeDelta(uint64_t time);

private:
    /// Runs one SELECT on a pooled connection; onRestart drops what a failed first attempt
    /// delivered. Throws when the driver is not initialised.
    void runSelect(const std::string& sql, const ClickHouseConnect::SelectCallback& callback,
                 const ClickHouseConnect::RestartCallback& onRestart);

    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
};

}  // namespace zel
