#include "plugin_periodix/src/KDataCache.h"

#include <xxhash.h>

#include "zelmar/Services.h"

namespace zel::extra {

LruCache<uint64_t, std::shared_ptr<KDataImp>, std::shared_mutex> KDataCache::ms_cache(128, 8);

namespace {

// 500 MiB: below this much idle memory a miss empties the cache before it inserts.
constexpr size_t kLowIdleMemory = 524288000;

/// XXH64 (seed 0) over the query's hash as 8 little-endian bytes, then the market code; 0 when
/// no hash state can be had.
uint64_t cacheKey(const Stock& stock, const KQuery& query) {
    XXH64_state_t* state = XXH64_createState();
    if (!state) {
        return 0;
    }
    const uint64_t hash = query.hash();
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(hash >> (8 * i));
    }
    const std::string& code = stock.market_code();
    XXH64_reset(state, 0);
    XXH64_update(state, bytes, sizeof(bytes));
    XXH64_update(state, code.data(), code.size());
    const uint64_t key = XXH64_digest(state);
    XXH64_freeState(state);
    return key;
}

}  // namespace

std::shared_ptr<KDataImp> KDataCache::get(const Stock& stock, const KQuery& query) {
    const uint64_t key = cacheKey(stock, query);
    std::shared_ptr<KDataImp> value;
    if (ms_cache.tryGet(key, value) && value) {
        return value;
    }
    if (getMemoryIdleSize() < kLowIdleMemory) {
        ms_cache.clear();
    }
    // Built outside the cache's lock. Two threads that miss one key both build; the later
    // insert replaces the earlier value and each keeps its own object.
    value = std::make_shared<KDataPrivatedBufferImp>(stock, query);
    ms_cache.insert(key, value);
    return value;
}

void KDataCache::clear() {
    ms_cache.clear();
}

}  // namespace zel::extra
