/*
 * Implements the object the host loads. Each extra-K-type operation passes straight to the
 * zel::extra registry functions. getKDataImp picks between the shared KDataCache and a new
 * private-buffer implementation, and canLazyLoad reads the host's preload parameters. The only
 * state is the atomic cache switch: it is set once from the machine's maximum memory and then
 * flipped by enableKDataCache, while clearKDataCache empties the cache whatever the switch says.
 */
#include "plugin_periodix/src/PeriodixPlugin.h"

#include <exception>

#include "plugin_periodix/src/KDataCache.h"
#include "plugin_periodix/src/KTypeExtra.h"
#include "utilities/Parameter.h"
#include "utilities/PluginEntry.h"
#include "zelmar/Log.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"

namespace zel {

// Shifting right by 34 leaves a non-zero value only from 2^34 bytes up: 17179869183 gives 0 and
// the cache starts off, while 17179869184 gives 1 and it starts on.
PeriodixPlugin::PeriodixPlugin() : m_enable_cache((getMemoryMaxSize() >> 34) != 0) {}

PeriodixPlugin::~PeriodixPlugin() = default;

std::string PeriodixPlugin::info() const {
    return R"({{"name":"periodix","version": 1.0,"description":"","author":"zelmar"}})";
}

void PeriodixPlugin::registerKTypeExtra(const std::string& ktype, const std::string& basetype, int n,
                                        const std::function<Datetime(const Datetime&)>& getPhaseEnd) {
    const extra::PhaseEndFunc phaseEnd = getPhaseEnd;
    extra::registerKTypeExtra(ktype, basetype, n, phaseEnd);
}

void PeriodixPlugin::releaseKExtra() {
    extra::releaseKExtra();
}

bool PeriodixPlugin::isExtraKType(const std::string& ktype) {
    return extra::isExtraKType(ktype);
}

std::vector<std::string> PeriodixPlugin::getExtraKTypeList() {
    return extra::getExtraKTypeList();
}

int PeriodixPlugin::getKTypeExtraMinutes(const std::string& ktype) {
    return extra::getKTypeExtraMinutes(ktype);
}

KRecordList PeriodixPlugin::getExtraKRecordList(const Stock& stock, const KQuery& query) {
    return extra::getExtraKRecordList(stock, query);
}

size_t PeriodixPlugin::getStockExtraCount(const Stock& stock, const std::string& ktype) {
    return extra::getStockExtraCount(stock, ktype);
}

bool PeriodixPlugin::getStockExtraIndexRange(const Stock& stock, const KQuery& query, size_t& start, size_t& end) {
    return extra::getStockExtraIndexRange(stock, query, start, end);
}

std::shared_ptr<KDataImp> PeriodixPlugin::getKDataImp(const Stock& stock, const KQuery& query) {
    // A preloaded K type already lives in the stock, and an IPC client reads the server's
    // memory: caching either would only hold a second copy.
    if (m_enable_cache && !stock.isPreload(query.kType()) && !StockManager::instance().isIpcClientMode()) {
        // Repeated calls for the same stock and query get back one shared object for as long as
        // the cache holds it.
        return extra::KDataCache::get(stock, query);
    }
    // Every call on this path builds a separate object, so two equal queries get two different
    // implementations holding the same records.
    return std::make_shared<KDataPrivatedBufferImp>(stock, query);
}

bool PeriodixPlugin::canLazyLoad(const std::string& ktype) {
    // DAY and every longer K type, WEEK, YEAR or a registered two-day type alike, never lazy-load.
    // This check sits outside the try, so an exception from rating an unknown K type reaches the
    // caller.
    if (KQuery::getKTypeInSeconds(ktype) >= KQuery::getKTypeInSeconds(KQuery::DAY)) {
        return false;
    }
    try {
        return StockManager::instance().getPreloadParameter().get<bool>("lazy_preload");
    } catch (const std::exception&) {
        // Missing or not a bool: the host's default is to preload.
        return false;
    }
}

void PeriodixPlugin::enableKDataCache(bool enable) {
    // Only the flag changes: entries stay in the cache and are found again once it is switched
    // back on.
    m_enable_cache = enable;
}

void PeriodixPlugin::clearKDataCache() {
    extra::KDataCache::clear();
}

}  // namespace zel

ZEL_PLUGIN_ENTRY(zel::PeriodixPlugin)
