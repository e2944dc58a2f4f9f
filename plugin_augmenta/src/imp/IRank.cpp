/*
 * Ranks the context stock among the stocks of the "block" parameter by the input indicator, for
 * each trading date of the "market" parameter, and lays the ranks onto the context's bars.
 * _calculate widens the context query to the market's whole calendar, then builds an equal-weight
 * multi-factor model over the block with the input as its only factor. It reads each date's score
 * list through rankInList, in the form chosen by "mode". Models go into the process-wide
 * MFLRUCache under a key from hash, so ranking other stocks of the same block can reuse one.
 */
#include "plugin_augmenta/src/imp/IRank.h"

#include <xxhash.h>

#include <cmath>
#include <limits>
#include <vector>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "utilities/AsciiCase.h"
#include "utilities/thread/algorithm.h"
#include "zelmar/Block.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/factor/FactorSet.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

// Entries are held by shared_ptr, so a model evicted while a calculation still uses it stays alive
// until that calculation lets go of it.
LruCache<unsigned long, std::shared_ptr<MultiFactorBase>, std::shared_mutex> MFLRUCache::m_cache(32, 8);

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Hashes the object bytes of value, so T must be a type whose bytes fully stand for it, such as an
// integer.
template <typename T>
void feed(XXH64_state_t* state, const T& value) {
    XXH64_update(state, &value, sizeof(T));
}

// Feeds the shape of the tree and each node's origin id; the ids already stand for the
// nodes' kinds and parameters, since they are renewed at every parameter change.
void feedTree(XXH64_state_t* state, const IndicatorImp* node, uint8_t tag) {
    if (!node) {
        return;
    }
    // The tag records which slot the node sits in: 0 for the root and for parameters, 1 to 3 for
    // the children. The same nodes in swapped slots therefore give different keys; absent nodes
    // add nothing.
    feed(state, tag);
    feed(state, node->originId());
    for (const auto& param : node->m_ind_params) {
        feedTree(state, param.second.get(), 0);
    }
    feedTree(state, node->m_left.get(), 1);
    feedTree(state, node->m_right.get(), 2);
    feedTree(state, node->m_three.get(), 3);
}

double rankInList(const ScoreRecordList& list, const Stock& stock, int mode) {
    const size_t n = list.size();
    // Mode 0 is the 1-based position in the whole list, so a stock in second place ranks 2. It is
    // NaN when the stock is absent or its own score is NaN.
    if (mode == 0) {
        size_t pos = 0;
        while (pos < n && !(list[pos].stock == stock)) {
            ++pos;
        }
        return (pos == n || std::isnan(list[pos].value)) ? kNaN : static_cast<double>(pos + 1);
    }
    // One pass over the leading run of non-NaN scores (also past the stock's own entry),
    // looking for the stock within it: outside the run the other forms are NaN anyway.
    size_t valid = 0;
    size_t pos = n;
    for (; valid < n && !std::isnan(list[valid].value); ++valid) {
        if (pos == n && list[valid].stock == stock) {
            pos = valid;
        }
    }
    if (pos == n) {
        return kNaN;
    }
    // With c valid scores and the stock at 0-based p, c=4 and p=1 give: mode 1 → 3, mode 2 → 50,
    // mode 3 → 75, mode 4 → 0.5, mode 5 (the default branch) → 0.75. An empty list gives NaN in
    // every mode.
    const double c = static_cast<double>(valid);
    const double p = static_cast<double>(pos);
    switch (mode) {
        case 1:
            return c - p;
        case 2:
            return (p + 1.0) / c * 100.0;
        case 3:
            return (c - p) / c * 100.0;
        case 4:
            return (p + 1.0) / c;
        default:
            return (c - p) / c;
    }
}

// Tells whether the query's end is set, by date for DATE queries and by index otherwise.
bool queryEndIsFixed(const KQuery& query) {
    if (query.queryType() == KQuery::DATE) {
        return !query.endDatetime().isNull();
    }
    return query.end() != Null<int64_t>();
}

}  // namespace

IRank::IRank() : IndicatorImp("RANK") {
    setParam<Block>("block", Block());
    setParam<int>("mode", 0);
    setParam<std::string>("market", "SH");
    setParam<bool>("fill_null", true);
}

IRank::~IRank() = default;

// Refuses a market StockManager does not know, and any mode outside 0 to 5.
void IRank::_checkParam(const std::string& name) const {
    if (name == "market") {
        const std::string market = getParam<std::string>("market");
        const MarketInfo market_info = StockManager::instance().getMarketInfo(market);
        ZEL_CHECK(market_info != Null<MarketInfo>(), "Invalid market: {}", market);
    } else if (name == "mode") {
        const int mode = getParam<int>("mode");
        ZEL_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5);
    }
}

std::shared_ptr<IndicatorImp> IRank::_clone() {
    return std::make_shared<IRank>();
}

bool IRank::hash(const KQuery& query, const std::string& market, const Indicator& ind, uint64_t& key) const {
    // Returns false with the key untouched when no state can be made. The market is fed as given,
    // so the caller upper-cases it first; that way "sh" and "SH" share a key.
    XXH64_state_t* state = XXH64_createState();
    if (!state) {
        return false;
    }
    XXH64_reset(state, 0);
    feed(state, query.hash());
    feed(state, getParam<Block>("block").strongHash());
    feed(state, getParam<int>("mode"));
    XXH64_update(state, market.data(), market.size());
    const uint8_t fill_null = getParam<bool>("fill_null") ? 1 : 0;
    feed(state, fill_null);
    feedTree(state, ind.getImp().get(), 0);
    key = XXH64_digest(state);
    XXH64_freeState(state);
    return true;
}

void IRank::_calculate(const Indicator& input) {
    // A mode restored without passing _checkParam would leave every value 0.0, which reads
    // as a real rank.
    const int mode = getParam<int>("mode");
    ZEL_ASSERT(mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 4 || mode == 5);

    const size_t total = m_context.size();
    // An empty context gets an empty single-result buffer. The early exits below instead size the
    // buffer to the context and discard all of it.
    if (total == 0) {
        _readyBuffer(0, 1);
        m_discard = 0;
        return;
    }

    const Stock stock = m_context.getStock();
    const Block block = getParam<Block>("block");
    if (!block.have(stock)) {
        ZEL_WARN("block not have stock: {}, can not calculate rank for it", stock);
        _readyBuffer(total, 1);
        m_discard = total;
        return;
    }

    const std::string market = toAsciiUpper(getParam<std::string>("market"));
    const KQuery context_query = m_context.getQuery();
    StockManager& sm = StockManager::instance();
    const DatetimeList calendar = sm.getTradingCalendar(context_query, market);
    if (calendar.empty()) {
        ZEL_WARN("No trading calendar for market {}, can not calculate rank", market);
        _readyBuffer(total, 1);
        m_discard = total;
        return;
    }

    const KQuery::KType& ktype = context_query.kType();
    // Spans the market's whole calendar, with the end pushed one bar of the context's K type past
    // the last date. The model does not depend on the ranked stock, so every stock of the block
    // can share it.
    const KQuery rank_query(calendar.front(), calendar.back() + Seconds(KQuery::getKTypeInSeconds(ktype)), ktype,
                            context_query.recoverType());

    Indicator ind = input.getImp() ? input.clone() : Indicator(std::make_shared<IndicatorImp>());
    // The clone is bound to empty K data, so the tree carries no context of this stock and the
    // caller's input stays untouched.
    ind = ind(KData());

    // Without live bars an open-ended query cannot change under a cached model.
    const bool use_cache = queryEndIsFixed(context_query) || getGlobalSpotAgent().m_stopped;
    uint64_t key = 0;
    const bool have_key = use_cache && hash(rank_query, market, ind, key);

    std::shared_ptr<MultiFactorBase> model;
    if (!have_key || !MFLRUCache::m_cache.tryGet(key, model)) {
        Stock ref_stock = sm.getMarketStock(market);
        // When the market yields no stock, SH000001 serves as the reference stock.
        if (ref_stock.isNull()) {
            ref_stock = getStock("SH000001");
        }
        std::shared_ptr<MultiFactorBase> built =
            MF_EqualWeight(block.getStockList(), rank_query, ref_stock, 5, true, 0, false);
        built->setRefFactorSet(FactorSet(std::vector<Indicator>{ind}, rank_query.kType()));
        built->calculate();
        // Another calculation may have stored a model under this key meanwhile: use that one.
        if (!have_key || !MFLRUCache::m_cache.tryGet(key, model)) {
            model = built;
            if (have_key) {
                MFLRUCache::m_cache.insert(key, model);
            }
        }
    }

    const DatetimeList dates = model->getDatetimeList();
    std::vector<double> values(dates.size(), 0.0);
    const std::vector<ScoreRecordList>& scores = model->getAllScores();
    // Each index writes only its own slot of values and only reads scores, so the parallel loop
    // shares nothing writable. scores must run parallel to dates.
    global_parallel_for_index_void(0, dates.size(), [&](size_t i) { values[i] = rankInList(scores[i], stock, mode); });

    _readyBuffer(total, 1);
    size_t first = 0;
    while (first < values.size() && std::isnan(values[first])) {
        ++first;
    }
    // When every rank is NaN, the whole context is discarded and the buffer keeps what
    // _readyBuffer gave it.
    if (first >= values.size()) {
        m_discard = total;
        return;
    }

    // The leading NaN ranks become the series' discard. ALIGN then maps the model's dates onto the
    // context's, with "fill_null" passed through.
    Indicator series = PRICELIST(values, dates, static_cast<int>(first));
    Indicator aligned = ALIGN(m_context.getDatetimeList(), getParam<bool>("fill_null"))(series);
    auto& out = *m_pBuffer[0];
    for (size_t i = 0; i < total; ++i) {
        out[i] = aligned.get(i, 0);
    }
    // The discard is recounted on the aligned output, whose leading NaN run need not match first.
    size_t discard = 0;
    while (discard < total && std::isnan(out[discard])) {
        ++discard;
    }
    m_discard = discard;
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IRank)
