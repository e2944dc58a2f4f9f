/*
 * StockManager is a singleton in-memory model of markets, stocks, trading calendars, blocks,
 * parameters and a driver handle, all guarded by one shared_mutex: readers take it shared and
 * return copies, setters take it exclusively. Stocks live in a vector with an upper-case
 * market-code index into it, so lookups ignore case and re-adding a code replaces its entry in
 * place. loadFromDrivers fills the model in order, base information, then blocks, then K data for
 * each stock, and fires one load event per given source only after all loading is done. reset
 * clears the model, the extra K types and the services.
 */
#include "zelmar/StockManager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "zelmar/Exception.h"
#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/src/IndexRange.h"
#include "zelmar/src/TextUtil.h"

namespace zel {

StockManager& StockManager::instance() {
    static StockManager manager;
    return manager;
}

Stock StockManager::getStock(const std::string& market_code) const {
    // Upper-cased before locking, matching the keys addStock stores.
    const std::string key = detail::upperCopy(market_code);
    std::shared_lock lock(m_mutex);
    auto it = m_stockIndex.find(key);
    // Returns a copy of the handle that shares the stored Data, so changes made through it are
    // seen by every holder of that stock.
    return it == m_stockIndex.end() ? Stock() : m_stocks[it->second];
}

StockList StockManager::getStockList(std::function<bool(const Stock&)> filter) const {
    std::shared_lock lock(m_mutex);
    if (!filter) {
        // An empty filter returns every stock in insertion order.
        return m_stocks;
    }
    StockList result;
    for (const auto& stock : m_stocks) {
        // The filter runs under the shared lock, so it must not call a method of this manager that
        // takes the lock exclusively.
        if (filter(stock)) {
            result.push_back(stock);
        }
    }
    return result;
}

MarketInfo StockManager::getMarketInfo(const std::string& market) const {
    const std::string key = detail::upperCopy(market);
    std::shared_lock lock(m_mutex);
    for (const auto& info : m_markets) {
        // Linear and case-insensitive; the first market whose name matches wins.
        if (detail::upperCopy(info.market()) == key) {
            return info;
        }
    }
    return MarketInfo();
}

std::vector<std::string> StockManager::getAllMarket() const {
    std::shared_lock lock(m_mutex);
    std::vector<std::string> result;
    result.reserve(m_markets.size());
    for (const auto& info : m_markets) {
        result.push_back(info.market());
    }
    return result;
}

Stock StockManager::getMarketStock(const std::string& market) const {
    const MarketInfo info = getMarketInfo(market);
    // An unknown market gives a default MarketInfo, which maps to a null Stock.
    if (info == MarketInfo()) {
        return Stock();
    }
    // Looks up the stock whose market code is the market name followed by the market's code.
    return getStock(info.market() + info.code());
}

DatetimeList StockManager::getTradingCalendar(const KQuery& query, const std::string& market) const {
    DatetimeList days;
    {
        std::shared_lock lock(m_mutex);
        auto it = m_calendars.find(detail::upperCopy(market));
        if (it == m_calendars.end()) {
            return {};
        }
        // Copied under the lock so the filtering below runs unlocked.
        days = it->second;
    }
    if (query.queryType() == KQuery::DATE) {
        // The start is moved back to the start of its day, so a start at 14:30 still includes that
        // day; the end stays exclusive as given, and a null end leaves the range open.
        const Datetime start = query.startDatetime().isNull() ? Datetime() : query.startDatetime().startOfDay();
        const Datetime end = query.endDatetime();
        DatetimeList result;
        for (const auto& d : days) {
            if (d >= start && (end.isNull() || d < end)) {
                result.push_back(d);
            }
        }
        return result;
    }
    if (query.queryType() != KQuery::INDEX) {
        // Any other query type gives an empty calendar.
        return {};
    }
    // The stocks' index rule, applied to the calendar list itself.
    size_t first = 0;
    size_t last = 0;
    if (!detail::indexRange(query.start(), query.end(), days.size(), first, last)) {
        return {};
    }
    return DatetimeList(days.begin() + static_cast<std::ptrdiff_t>(first),
                        days.begin() + static_cast<std::ptrdiff_t>(last));
}

std::vector<StockTypeInfo> StockManager::getStockTypeInfoList() const {
    std::shared_lock lock(m_mutex);
    return m_stockTypes;
}

std::vector<ZhBond10> StockManager::getZhBond10() const {
    std::shared_lock lock(m_mutex);
    return m_zhBond10;
}

std::vector<std::pair<size_t, std::string>> StockManager::getHistoryFinanceAllFields() const {
    std::shared_lock lock(m_mutex);
    return m_financeFields;
}

int StockManager::_findBlock(const std::string& category, const std::string& name) const {
    // Exact, case-sensitive match on category and name; it takes no lock, so every caller must
    // already hold m_mutex.
    for (size_t i = 0; i < m_blocks.size(); ++i) {
        if (m_blocks[i].category() == category && m_blocks[i].name() == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Block StockManager::getBlock(const std::string& category, const std::string& name) const {
    std::shared_lock lock(m_mutex);
    const int pos = _findBlock(category, name);
    return pos < 0 ? Block() : m_blocks[static_cast<size_t>(pos)];
}

BlockList StockManager::getBlockList(const std::string& category) const {
    std::shared_lock lock(m_mutex);
    // When the failure flag is set, ZEL_CHECK reports the failure with this message before any
    // block is read.
    ZEL_CHECK(!m_blockListFailure, "Failed to load block list {}!", category);
    // An empty category returns all blocks; otherwise the category must match exactly.
    if (category.empty()) {
        return m_blocks;
    }
    BlockList result;
    for (const auto& block : m_blocks) {
        if (block.category() == category) {
            result.push_back(block);
        }
    }
    return result;
}

BlockList StockManager::getBlockList() const {
    return getBlockList(std::string());
}

void StockManager::saveBlock(const Block& block) {
    std::unique_lock lock(m_mutex);
    ZEL_CHECK(!m_blockStoreFailure, "Failed to save block {}:{}!", block.category(), block.name());
    const int pos = _findBlock(block.category(), block.name());
    // A block with the same category and name is overwritten in place, so its position in the list
    // is kept.
    if (pos < 0) {
        m_blocks.push_back(block);
    } else {
        m_blocks[static_cast<size_t>(pos)] = block;
    }
}

void StockManager::removeBlock(const std::string& category, const std::string& name) {
    std::unique_lock lock(m_mutex);
    ZEL_CHECK(!m_blockStoreFailure, "Failed to remove block {}:{}!", category, name);
    const int pos = _findBlock(category, name);
    if (pos >= 0) {
        // Removing a block that is not present changes nothing.
        m_blocks.erase(m_blocks.begin() + pos);
    }
}

bool StockManager::isIpcClientMode() const {
    std::shared_lock lock(m_mutex);
    return m_ipcClientMode;
}

void StockManager::joinPreloadThread() {
    std::function<void()> hook;
    {
        std::unique_lock lock(m_mutex);
        // Swapping takes the hook out, so it runs at most once per setPreloadHook and later calls
        // find it empty.
        hook.swap(m_preloadHook);
    }
    // Outside the lock: the hook may fire load events whose handlers read the model.
    if (hook) {
        hook();
    }
}

void StockManager::releaseMirrorHubBaseInfoCache() {
    std::unique_lock lock(m_mutex);
    // Only counts calls, for releaseMirrorHubBaseInfoCacheCount.
    ++m_releaseBaseInfoCacheCount;
}

Parameter StockManager::getMainParameter() const {
    std::shared_lock lock(m_mutex);
    return m_mainParam;
}

Parameter StockManager::getPreloadParameter() const {
    std::shared_lock lock(m_mutex);
    return m_preloadParam;
}

Parameter StockManager::getKDataDriverParameter() const {
    std::shared_lock lock(m_mutex);
    return m_kdataParam;
}

std::shared_ptr<BaseInfoDriver> StockManager::getBaseInfoDriver() const {
    std::shared_lock lock(m_mutex);
    return m_baseInfoDriver;
}

void StockManager::reset() {
    {
        // Every field goes back to its initial value under one exclusive lock.
        std::unique_lock lock(m_mutex);
        m_markets.clear();
        m_stocks.clear();
        m_stockIndex.clear();
        m_calendars.clear();
        m_stockTypes.clear();
        m_zhBond10.clear();
        m_financeFields.clear();
        m_blocks.clear();
        m_blockStoreFailure = false;
        m_blockListFailure = false;
        m_mainParam = Parameter();
        m_preloadParam = Parameter();
        m_kdataParam = Parameter();
        m_baseInfoDriver.reset();
        m_ipcClientMode = false;
        m_preloadHook = nullptr;
        m_releaseBaseInfoCacheCount = 0;
    }
    // Called after the lock is released; resetServices also clears the load-event callbacks and
    // the shm hooks.
    KQuery::clearExtraKTypes();
    standin::resetServices();
}

void StockManager::addMarketInfo(const MarketInfo& info) {
    std::unique_lock lock(m_mutex);
    const std::string key = detail::upperCopy(info.market());
    // A market with the same upper-cased name is replaced in place, keeping its position;
    // otherwise the market is appended.
    for (auto& market : m_markets) {
        if (detail::upperCopy(market.market()) == key) {
            market = info;
            return;
        }
    }
    m_markets.push_back(info);
}

Stock StockManager::addStock(const StockInfo& info) {
    // Built before the lock is taken; replacing an existing code installs new Data, so handles
    // obtained earlier keep the old records.
    Stock stock(info);
    const std::string key = detail::upperCopy(stock.market_code());
    std::unique_lock lock(m_mutex);
    auto it = m_stockIndex.find(key);
    if (it == m_stockIndex.end()) {
        // The index takes the position the stock is about to occupy, so it must be recorded before
        // push_back grows the vector.
        m_stockIndex.emplace(key, m_stocks.size());
        m_stocks.push_back(stock);
    } else {
        m_stocks[it->second] = stock;
    }
    return stock;
}

void StockManager::setTradingCalendar(const std::string& market, DatetimeList days) {
    // Sorted before locking, so the INDEX and DATE selections in getTradingCalendar see the days
    // in order.
    std::sort(days.begin(), days.end());
    std::unique_lock lock(m_mutex);
    m_calendars[detail::upperCopy(market)] = std::move(days);
}

void StockManager::setStockTypeInfoList(std::vector<StockTypeInfo> list) {
    std::unique_lock lock(m_mutex);
    m_stockTypes = std::move(list);
}

void StockManager::setZhBond10(std::vector<ZhBond10> list) {
    // Kept sorted by date.
    std::sort(list.begin(), list.end(), [](const ZhBond10& a, const ZhBond10& b) { return a.date < b.date; });
    std::unique_lock lock(m_mutex);
    m_zhBond10 = std::move(list);
}

void StockManager::setHistoryFinanceAllFields(std::vector<std::pair<size_t, std::string>> fields) {
    std::unique_lock lock(m_mutex);
    m_financeFields = std::move(fields);
}

void StockManager::addBlock(const Block& block) {
    // The same replace-or-append as saveBlock but without the store-failure check, so loading
    // still succeeds when saving is set to fail.
    std::unique_lock lock(m_mutex);
    const int pos = _findBlock(block.category(), block.name());
    if (pos < 0) {
        m_blocks.push_back(block);
    } else {
        m_blocks[static_cast<size_t>(pos)] = block;
    }
}

void StockManager::setBlockStoreFailure(bool fail) {
    std::unique_lock lock(m_mutex);
    m_blockStoreFailure = fail;
}

void StockManager::setBlockListFailure(bool fail) {
    std::unique_lock lock(m_mutex);
    m_blockListFailure = fail;
}

void StockManager::setMainParameter(const Parameter& param) {
    std::unique_lock lock(m_mutex);
    m_mainParam = param;
}

void StockManager::setPreloadParameter(const Parameter& param) {
    std::unique_lock lock(m_mutex);
    m_preloadParam = param;
}

void StockManager::setKDataDriverParameter(const Parameter& param) {
    std::unique_lock lock(m_mutex);
    m_kdataParam = param;
}

void StockManager::setBaseInfoDriver(std::shared_ptr<BaseInfoDriver> driver) {
    std::unique_lock lock(m_mutex);
    m_baseInfoDriver = std::move(driver);
}

void StockManager::setIpcClientMode(bool ipc) {
    std::unique_lock lock(m_mutex);
    m_ipcClientMode = ipc;
}

void StockManager::setPreloadHook(std::function<void()> hook) {
    std::unique_lock lock(m_mutex);
    m_preloadHook = std::move(hook);
}

size_t StockManager::releaseMirrorHubBaseInfoCacheCount() const {
    std::shared_lock lock(m_mutex);
    return m_releaseBaseInfoCacheCount;
}

void StockManager::loadFromDrivers(const std::shared_ptr<BaseInfoDriver>& baseInfo,
                                   const std::shared_ptr<BlockInfoDriver>& blocks,
                                   const std::shared_ptr<KDataDriver>& kdata,
                                   const std::vector<KQuery::KType>& ktypes) {
    // The drivers are asked before the model is locked: a driver may itself read the model
    // (the IPC client drivers look stocks up).
    if (baseInfo) {
        for (const auto& market : baseInfo->getAllMarketInfo()) {
            addMarketInfo(market);
        }
        setStockTypeInfoList(baseInfo->getAllStockTypeInfo());
        setZhBond10(baseInfo->getAllZhBond10());
        setHistoryFinanceAllFields(baseInfo->getHistoryFinanceField());
        // Weights and finance come back keyed by market code; each stock's entry is moved into it
        // as the stock is added.
        auto weights = baseInfo->getAllStockWeightList();
        // The stop flag handed to the driver stays false throughout this call.
        std::atomic<bool> stop{false};
        auto finance = baseInfo->getAllHistoryFinance(stop);
        for (const auto& info : baseInfo->getAllStockInfo()) {
            Stock stock = addStock(info);
            // The lookup uses the market code as the stock stores it, not upper-cased, so the
            // driver's keys must use the same case.
            if (auto it = weights.find(stock.market_code()); it != weights.end()) {
                stock.setWeightList(std::move(it->second));
            }
            if (auto it = finance.find(stock.market_code()); it != finance.end()) {
                stock.setHistoryFinance(std::move(it->second));
            }
        }
        // Stored only after every stock has been added.
        setBaseInfoDriver(baseInfo);
    }
    if (blocks) {
        // Block drivers resolve members through the stock manager, so they load once the stocks exist.
        blocks->load();
        for (const auto& block : blocks->getBlockList()) {
            addBlock(block);
        }
    }
    if (kdata) {
        // Iterates a copy of the stock list, so each setter takes only that stock's lock, not the
        // manager's.
        for (Stock stock : getStockList()) {
            for (const auto& ktype : ktypes) {
                const std::string kt = detail::upperCopy(ktype);
                // Built once per K type from its upper-cased name, starting at index 0 with a Null
                // end.
                const KQuery all(0, Null<int64_t>(), kt);
                // Time-line and trans data go to their own lists and are not marked preloaded;
                // every other K type is stored as K records and marked preloaded.
                if (kt == KQuery::TIMELINE) {
                    stock.setTimeLineList(kdata->getTimeLineList(stock.market(), stock.code(), all));
                } else if (kt == KQuery::TRANS) {
                    stock.setTransList(kdata->getTransList(stock.market(), stock.code(), all));
                } else {
                    // Held in the stock's buffer, as the host's preload keeps them.
                    stock.setKRecordList(kt, kdata->getKRecordList(stock.market(), stock.code(), all));
                    stock.setPreload(kt, true);
                }
            }
        }
    }
    if (baseInfo) {
        // Events fire only after every given source has loaded, in base-information, blocks,
        // K-data order, and only for the sources that were passed in.
        standin::fireLoadEvent(LoadEvent::baseInfoLoaded);
    }
    if (blocks) {
        standin::fireLoadEvent(LoadEvent::blocksLoaded);
    }
    if (kdata) {
        standin::fireLoadEvent(LoadEvent::kdataLoaded);
    }
}

}  // namespace zel
