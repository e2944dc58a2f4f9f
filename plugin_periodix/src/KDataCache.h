#pragma once
// The process-wide cache of K-data implementations: callers that ask for the same stock and
// query while the entry lives share one object. Bounded by entry count; emptied whenever a miss
// finds the machine low on idle memory.

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "utilities/LruCache.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"

namespace zel::extra {

class KDataCache {
public:
    /// The cached implementation of (stock, query), built and inserted on a miss.
    static std::shared_ptr<KDataImp> get(const Stock& stock, const KQuery& query);
    /// Implementations handed out earlier stay alive with their holders.
    static void clear();

    static LruCache<uint64_t, std::shared_ptr<KDataImp>, std::shared_mutex> ms_cache;
};

}  // namespace zel::extra
