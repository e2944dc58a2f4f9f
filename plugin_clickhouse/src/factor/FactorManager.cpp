/*
 * Stores factor definitions and values through one process-wide ClickHouseFactorDriver, and reads
 * factor values back for lists of stocks. Every public method first fetches the installed driver
 * and returns empty-handed when there is none. Values come from one of three sources: formulas
 * that need no saved values are computed from each stock's K data, saved formulas are loaded by
 * the driver, and saved standalone-context formulas are loaded for one stock and then re-applied
 * to each requested stock's K data. The set variant runs its driver loads on the global steal
 * thread pool beside the compute pass and joins them before reading results.
 */
#include "plugin_clickhouse/src/factor/FactorManager.h"

#include <cstdint>
#include <exception>
#include <future>
#include <unordered_map>

#include "utilities/thread/algorithm.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/indicator/imp/IContext.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel {

// Owns the single driver shared by all FactorManager calls; it is null until a driver is
// installed, and each method below checks it through driverFor.
std::unique_ptr<ClickHouseFactorDriver> FactorManager::ms_factor_driver;

namespace {

// Warnings logged through htr when a standalone-context formula's stock and the factor's block
// disagree.
const char* kOnlyFirstStock =
    "The factor formula is standalone context, only use the first stock, otherwise, the formula will be ignored.";
const char* kNotFirstStock =
    "The factor formula is standalone context, but the stock is not the first stock in block, Will use the stock in "
    "formula!";
const char* kEmptyBlock = "The factor formula is standalone context, but the block is empty.";

// Every operation needs the driver that getBaseInfoDriver installs. The slot is read without a
// lock: the host must not replace the driver while factor work runs.
ClickHouseFactorDriver* driverFor(const char* operation) {
    ClickHouseFactorDriver* driver = FactorManager::ms_factor_driver.get();
    if (!driver) {
        ZEL_ERROR("{}: no factor driver yet, get a base-information driver first!", operation);
    }
    return driver;
}

// The caller's dates when non-empty; otherwise the trading calendar of the query's range on the
// "SH" market.
DatetimeList alignDates(const KQuery& query, const DatetimeList& dates) {
    return dates.empty() ? StockManager::instance().getTradingCalendar(query, "SH") : dates;
}

// One null value per date on those dates, given to stocks without K data so their aligned result
// still has the calendar's length.
Indicator nullSeries(const DatetimeList& dates) {
    return PRICELIST(PriceList(dates.size(), Null<double>()), dates, 0);
}

/// What the caller asks for per stock: the indicator on the stock's K data, aligned when asked.
struct ValueRule {
    bool align;
    bool fill_null;
    bool to_value;
    // Held by reference, so the list must outlive every call of the rule; each caller keeps it in
    // its own frame.
    const DatetimeList& dates;

    Indicator operator()(const Indicator& ind, const KData& kd) const {
        Indicator value = align ? ALIGN(dates, fill_null)(ind)(kd) : ind(kd);
        // With align and three dates, a stock's result has length three on those dates; to_value
        // then keeps only result 0.
        return to_value ? value.getResult(0) : value;
    }
};

using Lists = std::vector<std::vector<Indicator>>;

/// Waits until every load is done: queued pool tasks are run meanwhile, and a stopped pool has
/// destroyed the ones it never ran, which makes their futures ready.
void waitForLoads(std::vector<std::future<Lists>>& loads) {
    if (loads.empty()) {
        return;
    }
    // Without a pool there are no queued tasks to help run, so the loop below only blocks.
    if (GlobalStealThreadPool* tg = global_steal_thread_pool) {
        wait_for_all_non_blocking(tg, loads);
    }
    for (auto& load : loads) {
        load.wait();
    }
}

}  // namespace

void FactorManager::saveFactor(const Factor& factor, bool update_all_values) {
    ClickHouseFactorDriver* driver = driverFor("saveFactor");
    if (!driver) {
        return;
    }
    // The copy and the standalone-context check come before the stored factor may be removed:
    // a refused save must leave the stored definition and its values in place.
    Factor copy(factor);
    // Only formulas whose implementation is an IContext are narrowed here; any other formula keeps
    // the block as given.
    if (auto* context = dynamic_cast<IContext*>(copy.formula().getImp().get())) {
        Indicator wrapped = context->getContextIndicator();
        const Stock stock = wrapped.getContext().getStock();
        const StockList stks = copy.block().getStockList();
        if (!stock.isNull()) {
            if (!stks.empty()) {
                if (stks.size() > 1) {
                    ZEL_WARN("{}", htr(kOnlyFirstStock));
                }
                if (stock != stks[0]) {
                    ZEL_WARN("{}", htr(kNotFirstStock));
                }
            }
            // A stock bound in the formula wins over the block: block {A, B} with formula stock B
            // logs both warnings and saves block {B}.
            copy.block(Block(StockList{stock}));
        } else {
            // With no bound stock the block must be non-empty; its first stock is bound through an
            // empty day query, and the formula then takes the factor's name.
            ZEL_CHECK(!stks.empty(), "{}", htr(kEmptyBlock));
            if (stks.size() > 1) {
                ZEL_WARN("{}", htr(kOnlyFirstStock));
            }
            // An empty range that only carries the stock.
            wrapped.setContext(stks[0].getKData(KQuery(0, 0, KQuery::DAY, KQuery::NO_RECOVER)));
            copy.formula().getImp()->setName(copy.name());
        }
    }

    // A stored factor of the same name and K type is removed only when its block differs; an equal
    // block keeps the stored entry.
    if (driver->hasFactor(factor.name(), factor.ktype())) {
        const Factor stored = driver->getFactor(factor.name(), factor.ktype());
        if (!(stored.block() == factor.block())) {
            driver->removeFactor(factor.name(), factor.ktype());
        }
    }
    driver->fillFactorTableIfEmpty(copy.ktype());
    // All stored values of the K type are refreshed only when asked and when the factor keeps
    // values that are not a special indicator's.
    if (update_all_values && copy.needSaveValue() && !ClickHouseFactorDriver::isSpecialIndicator(copy.formula())) {
        driver->updateAllFactorsValues(copy.ktype());
    }
    driver->saveFactor(copy);
}

// Writes caller-supplied values of one stock for a special-indicator factor; each failed check
// logs and returns without writing.
void FactorManager::saveSpecialFactorValues(const Factor& factor, const Stock& stock, const DatetimeList& dates,
                                            const PriceList& values, bool replace) {
    ClickHouseFactorDriver* driver = driverFor("saveSpecialFactorValues");
    if (!driver) {
        return;
    }
    if (!factor.needSaveValue()) {
        ZEL_INFO("The factor needSaveValue is false, ignore to save the factor value.");
        return;
    }
    if (!ClickHouseFactorDriver::isValidName(factor.name())) {
        ZEL_ERROR("Invalid factor name: {}", factor.name());
        return;
    }
    if (stock.isNull()) {
        ZEL_ERROR("Stock is null.");
        return;
    }
    // Dates and values pair by position, so 5 dates with 4 values are refused; matching empty
    // lists then return silently.
    if (dates.size() != values.size()) {
        ZEL_ERROR("Invalid factor value size. dates.size() = {}, values.size() = {}", dates.size(), values.size());
        return;
    }
    if (dates.empty()) {
        return;
    }
    if (!ClickHouseFactorDriver::isSpecialIndicator(factor.formula())) {
        ZEL_ERROR("This factor does not support saving factor values in this way. Please use saveFactor");
        return;
    }
    // replace is passed on to the driver unchanged.
    driver->savePriceList(factor, stock.market(), stock.code(), dates, values, replace);
}

void FactorManager::saveFactorSet(const FactorSet& set) {
    ClickHouseFactorDriver* driver = driverFor("saveFactorSet");
    if (!driver) {
        return;
    }
    // One refresh covers the whole K type, so it runs at most once however many members keep saved
    // values.
    for (size_t i = 0; i < set.size(); i++) {
        if (set[i].needSaveValue()) {
            driver->updateAllFactorsValues(set.ktype());
            break;
        }
    }
    for (size_t i = 0; i < set.size(); i++) {
        driver->saveFactor(set[i]);
    }
    // The set is saved only after each of its factors.
    driver->saveFactorSet(set);
}

std::vector<Indicator> FactorManager::getValues(const Factor& factor, const StockList& stocks, const KQuery& query,
                                                bool align, bool fill_null, bool to_value, const DatetimeList& dates) {
    ClickHouseFactorDriver* driver = driverFor("getValues");
    // An empty stock list returns an empty result before any formula work.
    if (!driver || stocks.empty()) {
        return {};
    }
    const Indicator& formula = factor.formula();
    // Formulas without saved values are evaluated on each stock's K data in parallel, in stock
    // order.
    if (!factor.needSaveValue()) {
        if (!align) {
            const ValueRule rule{false, fill_null, to_value, dates};
            return global_parallel_for_index(0, stocks.size(),
                                             [&](size_t i) { return rule(formula, stocks[i].getKData(query)); });
        }
        const DatetimeList d = alignDates(query, dates);
        // An empty calendar leaves nothing to align on, so no stock gets a result.
        if (d.empty()) {
            return {};
        }
        const Indicator null = nullSeries(d);
        const ValueRule rule{true, fill_null, to_value, d};
        return global_parallel_for_index(0, stocks.size(), [&](size_t i) {
            const KData kd = stocks[i].getKData(query);
            // Stocks with empty K data share the null series instead of running the formula.
            return kd.empty() ? null : rule(formula, kd);
        });
    }

    if (!is_standalone_context(formula)) {
        // One driver load covers all stocks and answers one single-item list per stock, unwrapped
        // here in stock order.
        auto inds = driver->loadIndicatorValues({formula}, stocks, query, align, fill_null, to_value, dates);
        ZEL_ASSERT(inds.size() == stocks.size());
        std::vector<Indicator> result;
        result.reserve(stocks.size());
        for (auto& list : inds) {
            ZEL_ASSERT(list.size() == 1);
            result.push_back(std::move(list[0]));
        }
        return result;
    }

    // A standalone formula is loaded once, for the block's first stock; three requested stocks
    // then reuse that load and get three results.
    const StockList stks = factor.block().getStockList();
    if (stks.empty()) {
        ZEL_ERROR("Factor {} block is empty!", factor.name());
        return {};
    }
    auto inds = driver->loadIndicatorValues({formula}, {stks[0]}, query, align, fill_null, to_value, dates);
    ZEL_ASSERT(inds.size() == 1 && inds[0].size() == 1);
    const Indicator loaded = inds[0][0];
    const DatetimeList d = align ? alignDates(query, dates) : DatetimeList();
    const ValueRule rule{align, fill_null, to_value, d};
    return global_parallel_for_index(0, stocks.size(),
                                     [&](size_t i) { return rule(loaded, stocks[i].getKData(query)); });
}

// Same as the single-factor getValues, but answers a grid of stocks by set positions and spreads
// loading and computing across the pool.
std::vector<std::vector<Indicator>> FactorManager::getValues(const FactorSet& set, const StockList& stocks,
                                                             const KQuery& query, bool align, bool fill_null,
                                                             bool to_value, const DatetimeList& dates) {
    ClickHouseFactorDriver* driver = driverFor("getValues");
    if (!driver) {
        return {};
    }
    // Each factor's position in the set -> its formula's position in its class.
    std::vector<Indicator> computed, stored, standalone;
    std::unordered_map<int64_t, int64_t> computed_map, stored_map, standalone_map;
    // Set [A computed, B stored, C computed] gives computed_map {0→0, 2→1} and stored_map {1→0}.
    for (size_t j = 0; j < set.size(); j++) {
        const Factor& f = set[j];
        if (f.needSaveValue() && is_standalone_context(f.formula())) {
            standalone_map[int64_t(j)] = int64_t(standalone.size());
            standalone.push_back(f.formula());
        } else if (f.needSaveValue()) {
            stored_map[int64_t(j)] = int64_t(stored.size());
            stored.push_back(f.formula());
        } else {
            computed_map[int64_t(j)] = int64_t(computed.size());
            computed.push_back(f.formula());
        }
    }
    // Rows follow stocks and columns follow set order; 2 stocks and 3 factors make a 2x3 grid of
    // empty indicators for the passes below to fill.
    std::vector<std::vector<Indicator>> result(stocks.size(), std::vector<Indicator>(set.size()));

    // The loads run beside the compute pass and refer to this frame: whatever happens, the
    // call returns only once they are done.
    std::vector<std::future<Lists>> loads;
    // -1 marks a class with no load submitted; otherwise the value is the class's index into
    // loads.
    int stored_load = -1, standalone_load = -1;
    // Unlike the single-factor path, standalone formulas here are loaded for the first requested
    // stock, not the block's.
    const StockList first = stocks.empty() ? StockList() : StockList{stocks[0]};
    std::exception_ptr failure;
    try {
        if (!stored.empty()) {
            GlobalStealThreadPool* tg = global_steal_thread_pool;
            ZEL_ASSERT(tg);
            loads.push_back(tg->submit(
                [&] { return driver->loadIndicatorValues(stored, stocks, query, align, fill_null, to_value, dates); }));
            stored_load = int(loads.size()) - 1;
        }
        // With no stocks the grid has no rows, so there is nothing to fill and the standalone load
        // is skipped.
        if (!standalone.empty() && !stocks.empty()) {
            GlobalStealThreadPool* tg = global_steal_thread_pool;
            ZEL_ASSERT(tg);
            loads.push_back(tg->submit([&] {
                return driver->loadIndicatorValues(standalone, first, query, align, fill_null, to_value, dates);
            }));
            standalone_load = int(loads.size()) - 1;
        }
        if (!computed.empty()) {
            const DatetimeList d = align ? alignDates(query, dates) : DatetimeList();
            const Indicator null = align ? nullSeries(d) : Indicator();
            const ValueRule rule{align, fill_null, to_value, d};
            // Each stock fetches its K data once and fills every computed slot of its row; when
            // not aligning, null is never used.
            global_parallel_for_index_void(0, stocks.size(), [&](size_t i) {
                const KData kd = stocks[i].getKData(query);
                for (const auto& [j, k] : computed_map) {
                    result[i][size_t(j)] = align && kd.empty() ? null : rule(computed[size_t(k)], kd);
                }
            });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    waitForLoads(loads);
    if (failure) {
        std::rethrow_exception(failure);
    }

    if (stored_load >= 0) {
        // get rethrows any exception the load raised, so a failed load surfaces here after all
        // loads have finished.
        Lists stored_inds = loads[size_t(stored_load)].get();
        // A failed load answers short: never index past what came back.
        ZEL_ASSERT(stored_inds.size() == stocks.size());
        for (size_t i = 0; i < stocks.size(); i++) {
            ZEL_ASSERT(stored_inds[i].size() == stored.size());
            for (const auto& [j, k] : stored_map) {
                // Each loaded series goes to exactly one slot, so it can be moved rather than
                // copied.
                result[i][size_t(j)] = std::move(stored_inds[i][size_t(k)]);
            }
        }
    }
    if (standalone_load >= 0) {
        Lists standalone_factor_inds = loads[size_t(standalone_load)].get();
        ZEL_ASSERT(standalone_factor_inds.size() == 1);
        ZEL_ASSERT(standalone_factor_inds[0].size() == standalone.size());
        // The calendar is fetched again because the compute pass's list lived only in its own
        // scope.
        const DatetimeList d = align ? alignDates(query, dates) : DatetimeList();
        const ValueRule rule{align, fill_null, to_value, d};
        for (const auto& [j, k] : standalone_map) {
            const Indicator& loaded = standalone_factor_inds[0][size_t(k)];
            // One parallel pass per standalone factor re-applies the first stock's loaded series
            // to every stock's K data.
            global_parallel_for_index_void(
                0, stocks.size(), [&](size_t i) { result[i][size_t(j)] = rule(loaded, stocks[i].getKData(query)); });
        }
    }
    return result;
}

}  // namespace zel
