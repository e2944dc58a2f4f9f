#pragma once
// The process-wide market model: markets, stocks, blocks, calendars and parameter blocks.
// Queries may run on many threads at once; fill operations (tests' setup) take the model
// exclusively.

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelmar/BaseInfo.h"
#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"
#include "zelmar/Stock.h"

namespace zel {

class BaseInfoDriver;
class BlockInfoDriver;
class KDataDriver;

class StockManager {
public:
    static StockManager& instance();

    StockManager(const StockManager&) = delete;
    StockManager& operator=(const StockManager&) = delete;

    /// The key is upper-cased; null when unknown.
    Stock getStock(const std::string& market_code) const;
    /// All stocks the filter accepts (all for an empty filter), in insertion order.
    StockList getStockList(std::function<bool(const Stock&)> filter = nullptr) const;
    /// MarketInfo() when unknown.
    MarketInfo getMarketInfo(const std::string& market) const;
    std::vector<std::string> getAllMarket() const;
    /// The stock of the market's index code; null when none.
    Stock getMarketStock(const std::string& market) const;
    /// The market's trading days within the query, ascending. A date query takes the days d with
    /// startOfDay(start) <= d < end (null end open); an index query selects from the calendar
    /// list itself.
    DatetimeList getTradingCalendar(const KQuery& query, const std::string& market = "SH") const;
    std::vector<StockTypeInfo> getStockTypeInfoList() const;
    std::vector<ZhBond10> getZhBond10() const;
    std::vector<std::pair<size_t, std::string>> getHistoryFinanceAllFields() const;

    /// Block() when unknown.
    Block getBlock(const std::string& category, const std::string& name) const;
    /// "" means every category; insertion order.
    BlockList getBlockList(const std::string& category) const;
    BlockList getBlockList() const;
    /// Replaces the block of the same category and name, or appends it.
    void saveBlock(const Block& block);
    void removeBlock(const std::string& category, const std::string& name);

    bool isIpcClientMode() const;
    /// Runs the preload hook, if any, on the caller's thread, then clears it.
    void joinPreloadThread();
    void releaseMirrorHubBaseInfoCache();

    Parameter getMainParameter() const;
    Parameter getPreloadParameter() const;
    Parameter getKDataDriverParameter() const;
    /// May be null.
    std::shared_ptr<BaseInfoDriver> getBaseInfoDriver() const;

    // Filling and observing the model [stand-in only].
    /// Back to the fresh, empty state; also clears the extra K types and the services' hooks
    /// and counters.
    void reset();
    void addMarketInfo(const MarketInfo& info);
    /// Adds (or replaces) the stock and returns it for the caller to fill.
    Stock addStock(const StockInfo& info);
    void setTradingCalendar(const std::string& market, DatetimeList days);
    void setStockTypeInfoList(std::vector<StockTypeInfo> list);
    void setZhBond10(std::vector<ZhBond10> list);
    void setHistoryFinanceAllFields(std::vector<std::pair<size_t, std::string>> fields);
    void addBlock(const Block& block);
    /// While on, saveBlock and removeBlock throw and change nothing.
    void setBlockStoreFailure(bool fail);
    /// While on, both getBlockList overloads throw.
    void setBlockListFailure(bool fail);
    void setMainParameter(const Parameter& param);
    void setPreloadParameter(const Parameter& param);
    void setKDataDriverParameter(const Parameter& param);
    void setBaseInfoDriver(std::shared_ptr<BaseInfoDriver> driver);
    void setIpcClientMode(bool ipc);
    void setPreloadHook(std::function<void()> hook);
    size_t releaseMirrorHubBaseInfoCacheCount() const;

    // [stand-in only]
    /// Fills the model from initialised drivers as the host loads at start: markets, stock
    /// types, stocks with their weights and history finance, ZhBond10 and the finance fields
    /// from the base-information driver (kept as getBaseInfoDriver()); the blocks from the block
    /// driver (loaded once the stocks exist); each stock's records of the K types from the K-data
    /// driver, marked preloaded (TIMELINE and TRANS fill the time lines and transactions). Either
    /// driver pointer may be null. Fires the load events baseInfoLoaded, blocksLoaded and
    /// kdataLoaded afterwards, outside the model's lock.
    void loadFromDrivers(const std::shared_ptr<BaseInfoDriver>& baseInfo,
                         const std::shared_ptr<BlockInfoDriver>& blocks,
                         const std::shared_ptr<KDataDriver>& kdata,
                         const std::vector<KQuery::KType>& ktypes = {KQuery::DAY});

private:
    StockManager() = default;

    int _findBlock(const std::string& category, const std::string& name) const;

    mutable std::shared_mutex m_mutex;
    std::vector<MarketInfo> m_markets;
    std::vector<Stock> m_stocks;
    std::unordered_map<std::string, size_t> m_stockIndex;  // upper-cased market_code -> m_stocks
    std::unordered_map<std::string, DatetimeList> m_calendars;
    std::vector<StockTypeInfo> m_stockTypes;
    std::vector<ZhBond10> m_zhBond10;
    std::vector<std::pair<size_t, std::string>> m_financeFields;
    BlockList m_blocks;
    bool m_blockStoreFailure = false;
    bool m_blockListFailure = false;
    Parameter m_mainParam;
    Parameter m_preloadParam;
    Parameter m_kdataParam;
    std::shared_ptr<BaseInfoDriver> m_baseInfoDriver;
    bool m_ipcClientMode = false;
    std::function<void()> m_preloadHook;
    size_t m_releaseBaseInfoCacheCount = 0;
};

}  // namespace zel
