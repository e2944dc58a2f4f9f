// The factor operations of libtabulon.so through the host's loader against the local server's
// zel_data: the manager's save rules and the values of one factor or a set, computed, stored and
// stored standalone, on the host's pool.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <map>
#include <tuple>

#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "testing/TestEnv.h"
#include "zelmar/Exception.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/StockManager.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

using namespace zel;
using namespace zel::tabulon_test;

namespace {

// Day i of every series here is kDay0 + i * 86400 seconds. setStored uses this for the date
// column, and SetUp uses it, scaled to microseconds, for the host calendar.
constexpr uint32_t kDay0 = 1577836800;  // 2020-01-01
// Each of the four fixture stocks has this many day bars, and the SH calendar has this many days.
// This is why an aligned series has length kBars.
constexpr size_t kBars = 6;

// Copies the indicator's values one by one into a plain list, so that two series compare as
// vectors. An empty indicator gives an empty list.
PriceList series(const Indicator& ind) {
    PriceList out;
    for (size_t i = 0; i < ind.size(); i++)
        out.push_back(ind[i]);
    return out;
}

// The sizes are asserted first, so a length mismatch stops this helper before any values are
// indexed. On failure, each value check reports the index it failed at.
void expectSame(const Indicator& got, const Indicator& want) {
    const PriceList a = series(got), b = series(want);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        // NaN never equals NaN, so an expected NaN is matched by NaN-ness instead of by
        // EXPECT_DOUBLE_EQ.
        if (std::isnan(b[i]))
            EXPECT_TRUE(std::isnan(a[i])) << i;
        else
            EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
    }
}

// Each test starts with four SH stocks (600000 to 600003, in m_stocks order), the SH calendar, and
// no factor tables. The plugin is loaded and its base info driver is held in m_base.
class FactorManagerTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        // Two workers. The pool is released in TearDown after the plugin is unloaded.
        init_global_steal_thread_pool(2);
        standin::addStandardMarkets();
        for (size_t i = 0; i < 4; i++) {
            const std::string code = fmt::format("{}", 600000 + i);
            m_stocks.push_back(addStandInStock("SH", code, dayBars("SH", code, kBars, kDay0)));
        }
        DatetimeList calendar;
        for (size_t i = 0; i < kBars; i++)
            calendar.push_back(Datetime::fromTimestampUTC(int64_t(kDay0 + i * 86400) * 1000000));
        StockManager::instance().setTradingCalendar("SH", calendar);
        // Drops the definition, wide, set and special-value tables, so no factor from an earlier
        // test is seen.
        for (const char* t : {"factor_meta", "factor_day", "factor_set", "factor_sp_day_values"})
            conn().execute(clickhouse::Query(std::string("DROP TABLE IF EXISTS zel_data.") + t));
        // A failed load or a missing interface fails SetUp through ASSERT, so the test body never
        // runs with a null m_plugin.
        ASSERT_TRUE(m_loader.load("tabulon"));
        m_plugin = m_loader.instance<DataDriverPluginInterface>();
        ASSERT_TRUE(m_plugin);
        m_base = m_plugin->getBaseInfoDriver();  // installs the factor driver
    }
    // The driver obtained from the plugin is released before the plugin is unloaded. The pool is
    // released after both.
    void TearDown() override {
        m_base.reset();
        m_loader.unload();
        release_global_steal_thread_pool();
    }

    // The sixth argument is the save-values flag. SpecialSeriesChecksInOrder turns it off with
    // needSaveValue(false) to get the "ignore" case.
    static Factor persisted(const std::string& name, const Indicator& formula, const StockList& block) {
        return Factor(name, formula, KQuery::DAY, "", "", true, Datetime(), Block(block), KQuery::NO_RECOVER);
    }
    // Indexes refer to m_stocks, e.g. block({0}) holds SH600000 alone. The tests compare saved
    // blocks against it.
    Block block(std::initializer_list<size_t> stocks) const {
        StockList list;
        for (size_t i : stocks)
            list.push_back(m_stocks[i]);
        return Block(list);
    }
    // Returns 1 if factor_day has the column and 0 if not. The name is pasted into the SQL
    // unquoted.
    uint64_t columnCount(const std::string& column) {
        return count(
            "SELECT count() FROM system.columns WHERE database = 'zel_data' AND table = 'factor_day' AND "
            "name = '" +
            column + "'");
    }
    // Overwrites one stored cell with an ALTER ... UPDATE mutation. For example, stock 0 at day 3
    // gives code '600000' and date toDateTime(1577836800 + 259200 = 1578096000).
    void setStored(const std::string& column, size_t stock, size_t day, double value) {
        conn().execute(clickhouse::Query(
            fmt::format("ALTER TABLE zel_data.factor_day UPDATE {} = {} WHERE code = '{}' AND date = toDateTime({})",
                        column, value, m_stocks[stock].code(), kDay0 + day * 86400)));
    }

    // A stock's bars in zel_data.day_k and in the host (the update keeps the wide table to the
    // former and computes from the latter): the bars from `from` up to `to` are added.
    static void grow(Stock stock, const std::vector<BarRow>& bars, size_t from, size_t to) {
        // Only bars [from, to) are appended to day_k. setKRecordList replaces the whole host list,
        // so the host gets bars [0, to). For example, grow(s, bars, 30, 35) inserts 5 rows and
        // leaves 35 bars in the host.
        insertBars(conn(), "zel_data.day_k", {bars.begin() + from, bars.begin() + to});
        stock.setKRecordList(KQuery::DAY, hostRecords({bars.begin(), bars.begin() + to}));
    }

    // From the first bar to no end: every DAY bar of a stock.
    const KQuery m_query{0, Null<int64_t>(), KQuery::DAY};
    standin::ScopedMarketReset m_reset;
    StockList m_stocks;
    PluginLoader m_loader{zel::testing::pluginDir()};
    DataDriverPluginInterface* m_plugin = nullptr;
    // Holds the driver installed in SetUp. The "a new driver" case of
    // AWideTableLeftRenamedAwayIsPutBack replaces it.
    std::shared_ptr<BaseInfoDriver> m_base;
};

TEST_F(FactorManagerTest, SaveReplacesOnlyAChangedBlockAndLoadsStoredValues) {
    const Factor f = persisted("MA2", MA(2)(CLOSE()), {m_stocks[0], m_stocks[1]});
    m_plugin->saveFactor(f, false);
    ASSERT_TRUE(m_plugin->hasFactor("MA2", KQuery::DAY));
    ASSERT_EQ(columnCount("MA2"), 1u);
    EXPECT_GT(count("SELECT count() FROM zel_data.factor_day"), 0u);  // key rows seeded

    // Stored values are loaded, not recomputed: a value changed in the table comes back.
    setStored("MA2", 0, 3, -1);
    // Results come in the order of the stocks passed, so values[0] is stock 0 and values[1] is
    // stock 1.
    auto values = m_plugin->getValues(f, {m_stocks[0], m_stocks[1]}, m_query, false, false, false, {});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0][3], -1);
    expectSame(values[1], MA(2)(CLOSE())(m_stocks[1].getKData(m_query)));

    m_plugin->saveFactor(f, false);  // the same block: the stored values stay
    EXPECT_EQ(m_plugin->getValues(f, {m_stocks[0]}, m_query, false, false, false, {})[0][3], -1);

    // Only the block differs. The save replaces the definition and recomputes the column, so the
    // -1 at stock 0, day 3 is gone.
    Factor narrower = f;
    narrower.block(block({0}));
    m_plugin->saveFactor(narrower, false);  // replaced: definition and values made again
    EXPECT_EQ(m_plugin->getFactor("MA2", KQuery::DAY).block(), block({0}));
    expectSame(m_plugin->getValues(f, {m_stocks[0]}, m_query, false, false, false, {})[0],
               MA(2)(CLOSE())(m_stocks[0].getKData(m_query)));
}

TEST_F(FactorManagerTest, StandaloneContextFormulas) {
    // Bound to stock 0: stored with a block of stock 0 alone, whatever block was given.
    Indicator bound = MA(2)(CLOSE());
    bound.setContext(m_stocks[0].getKData(m_query));
    standin::LogCapture log;
    // Two warnings are expected: the standalone formula uses only one stock, and that stock is not
    // the first of the given block.
    m_plugin->saveFactor(persisted("BOUND", CONTEXT(bound), {m_stocks[1], m_stocks[2]}), false);
    EXPECT_EQ(log.count(spdlog::level::warn, "only use the first stock"), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, "is not the first stock in block"), 1u);
    EXPECT_EQ(m_plugin->getFactor("BOUND", KQuery::DAY).block(), block({0}));

    // Unbound: bound to the block's first stock, the block kept.
    log.clear();
    m_plugin->saveFactor(persisted("FREE", CONTEXT(MA(2)(CLOSE())), {m_stocks[1], m_stocks[2]}), false);
    EXPECT_EQ(log.count(spdlog::level::warn, "only use the first stock"), 1u);
    const Factor free = m_plugin->getFactor("FREE", KQuery::DAY);
    EXPECT_EQ(free.block(), block({1, 2}));
    // The stored formula takes the factor's name.
    EXPECT_EQ(free.formula().name(), "FREE");

    // Unbound with an empty block: refused before anything is removed.
    m_plugin->saveFactor(persisted("KEEP", MA(3)(CLOSE()), {m_stocks[0]}), false);
    ASSERT_EQ(columnCount("KEEP"), 1u);
    // If no exception is thrown, ADD_FAILURE marks the test. The message is matched as a substring
    // of what().
    try {
        m_plugin->saveFactor(persisted("KEEP", CONTEXT(MA(2)(CLOSE())), {}), false);
        ADD_FAILURE() << "no error for a standalone formula without a stock";
    } catch (const zel::exception& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "ZEL_CHECK(!stks.empty()) The factor formula is standalone context, but the block is empty."),
                  std::string::npos)
            << e.what();
    }
    // Both the definition and the column of the earlier KEEP survive the refused save.
    EXPECT_TRUE(m_plugin->hasFactor("KEEP", KQuery::DAY));
    EXPECT_EQ(columnCount("KEEP"), 1u);
}

TEST_F(FactorManagerTest, SpecialSeriesChecksInOrder) {
    const Factor sp = persisted("SP", PRICELIST(), {});
    Factor plain = sp;
    plain.needSaveValue(false);
    const DatetimeList dates{Datetime(202001010000), Datetime(202001020000), Datetime(202001030000)};
    struct Case {
        Factor factor;
        Stock stock;
        DatetimeList dates;
        PriceList values;
        spdlog::level::level_enum level;
        const char* logged;
    };
    // Each case would also fail every later check, e.g. the first has a null stock and a size
    // mismatch, so only the first failing check logs. This proves the order: save flag, name,
    // stock, sizes, special formula.
    const Case cases[] = {
        {plain,
         Stock(),
         {},
         {1},
         spdlog::level::info,
         "The factor needSaveValue is false, ignore to save the factor value."},
        {persisted("FROM", PRICELIST(), {}), Stock(), {}, {}, spdlog::level::err, "Invalid factor name: FROM"},
        {sp, Stock(), {}, {1}, spdlog::level::err, "Stock is null."},
        {sp,
         m_stocks[0],
         dates,
         {1, 2},
         spdlog::level::err,
         "Invalid factor value size. dates.size() = 3, values.size() = 2"},
        {persisted("MA2", MA(2)(CLOSE()), {}),
         m_stocks[0],
         dates,
         {1, 2, 3},
         spdlog::level::err,
         "This factor does not support saving factor values in this way. Please use saveFactor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        standin::LogCapture log;
        // Each call must log its case's message exactly once at its level. SCOPED_TRACE names the
        // case on failure.
        m_plugin->saveSpecialFactorValues(c.factor, c.stock, c.dates, c.values, true);
        EXPECT_EQ(log.count(c.level, c.logged), 1u);
    }
    standin::LogCapture log;
    m_plugin->saveSpecialFactorValues(sp, m_stocks[0], {}, {}, true);  // nothing to save: silent
    // An empty substring counts every message at a level, so this asserts nothing at all was
    // logged at info or error.
    EXPECT_EQ(log.count(spdlog::level::info, "") + log.count(spdlog::level::err, ""), 0u);

    // Read back as exactly the three stored values, not as a series of kBars values.
    m_plugin->saveSpecialFactorValues(sp, m_stocks[0], dates, {1, 2, 3}, true);
    auto values = m_plugin->getValues(sp, {m_stocks[0]}, m_query, false, false, false, {});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(series(values[0]), (PriceList{1, 2, 3}));
}

TEST_F(FactorManagerTest, ValuesInTheCallersOrder) {
    // The save flag is off and the block is empty, so its values are computed from the formula on
    // each call.
    const Factor computed("C3", MA(3)(CLOSE()), KQuery::DAY, "", "", false, Datetime(), Block(), KQuery::NO_RECOVER);
    const Factor stored = persisted("S2", MA(2)(CLOSE()), m_stocks);
    m_plugin->saveFactor(stored, false);
    // Stock 2, day 4. This is checked at the end of the set loop to show that the set loads stored
    // factors instead of computing them.
    setStored("S2", 2, 4, -5);
    Indicator free = MA(2)(CLOSE());
    free.setContext(m_stocks[3].getKData(m_query));
    const Factor standalone = persisted("ALONE", CONTEXT(free), {m_stocks[3]});
    m_plugin->saveFactor(standalone, false);

    // The set reads its standalone factors for the first stock asked: the block's stock here.
    const StockList asked{m_stocks[3], m_stocks[0], m_stocks[2]};
    // No stocks asked gives no series.
    EXPECT_TRUE(m_plugin->getValues(computed, {}, m_query, false, false, false, {}).empty());
    auto one = m_plugin->getValues(computed, {asked[0]}, m_query, false, false, false, {});
    ASSERT_EQ(one.size(), 1u);
    expectSame(one[0], MA(3)(CLOSE())(asked[0].getKData(m_query)));

    FactorSet set("SET", KQuery::DAY);
    set.add(stored);
    set.add(computed);
    set.add(standalone);
    // The result is indexed [stock][factor]: stocks in the caller's order, factors in the order of
    // add.
    auto all = m_plugin->getValues(set, asked, m_query, false, false, false, {});
    ASSERT_EQ(all.size(), asked.size());
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(all[i].size(), 3u);
        const Factor* factors[] = {&stored, &computed, &standalone};
        for (size_t j = 0; j < 3; j++) {
            // Each set entry must equal the single-factor call for the same stock.
            expectSame(all[i][j], m_plugin->getValues(*factors[j], {asked[i]}, m_query, false, false, false, {})[0]);
        }
    }
    EXPECT_EQ(all[2][0][4], -5);  // stock 2's stored value, loaded

    // Aligned to the "SH" calendar; a stock without K data gets the null series.
    Stock bare = StockManager::instance().addStock(standin::makeStockInfo("SH", "600009", "bare"));
    // Asks for calendar alignment. The stock without bars must still get a series of the
    // calendar's length, all NaN at its first position.
    auto aligned = m_plugin->getValues(computed, {asked[0], bare}, m_query, true, false, true, {});
    ASSERT_EQ(aligned.size(), 2u);
    EXPECT_EQ(aligned[0].size(), kBars);
    ASSERT_EQ(aligned[1].size(), kBars);
    EXPECT_TRUE(std::isnan(aligned[1][0]));

    // A stored standalone factor without a block stock: logged, nothing.
    standin::LogCapture log;
    Factor emptyBlock = standalone;
    emptyBlock.block(Block());
    // The standalone factor has no stock to bind to, so the call yields no series and logs one
    // error naming the factor.
    EXPECT_TRUE(m_plugin->getValues(emptyBlock, asked, m_query, false, false, false, {}).empty());
    EXPECT_EQ(log.count(spdlog::level::err, "Factor ALONE block is empty!"), 1u);
}

TEST_F(FactorManagerTest, UpdatedValuesEqualAFreshSave) {
    // Windows and references to earlier bars: the new dates need the bars before them.
    const std::vector<Factor> factors = {
        persisted("MA5", MA(5)(CLOSE()), {}),
        persisted("MA20", MA(20)(CLOSE()), {}),
        persisted("REF3", REF(3)(CLOSE()), {}),
        persisted("TOTAL", CUMSUM()(CLOSE()), {}),
    };
    // seeded has 40 bars from kDay0. late has 30 bars starting 30 days later.
    const auto seeded = dayBars("SH", "600010", 40, kDay0);
    const auto late = dayBars("SH", "600011", 30, kDay0 + 30 * 86400);
    // Both stocks start with no host bars. grow below supplies them in steps.
    Stock withRows = addStandInStock("SH", "600010", {});
    Stock withoutRows = addStandInStock("SH", "600011", {});
    // Only withRows has bars when the factors are saved, so the saves write its first 30 dates and
    // nothing for withoutRows.
    grow(withRows, seeded, 0, 30);
    for (const Factor& f : factors) {
        m_plugin->saveFactor(f, false);
    }

    // (factor, code, seconds) -> value; NULL and NaN alike are no value.
    using Key = std::tuple<std::string, std::string, uint64_t>;
    auto storedAfter = [&](const std::string& where) {
        std::map<Key, double> out;
        for (const Factor& f : factors) {
            // ifNull(..., nan) turns NULL into NaN, so a missing value compares the same whether
            // it was stored as NULL or NaN.
            conn().select(fmt::format("SELECT code, toUInt64(date), toFloat64(ifNull({}, nan)) FROM zel_data.factor_day "
                                      "WHERE market = 'SH' AND ({})",
                                      f.name(), where),
                          [&](const clickhouse::Block& b) {
                              for (size_t i = 0; i < b.GetRowCount(); i++) {
                                  // The key is (factor, code, date in UTC seconds), the same form
                                  // used by the fresh.at lookups at the end.
                                  out[{f.name(), std::string((*b[0]->As<clickhouse::ColumnString>())[i]),
                                       b[1]->As<clickhouse::ColumnUInt64>()->At(i)}] =
                                      b[2]->As<clickhouse::ColumnFloat64>()->At(i);
                              }
                          });
        }
        return out;
    };
    auto newDates = [](const std::vector<BarRow>& bars, size_t from, size_t to) {
        // Covers one stock's dates from bars[from] to bars[to - 1], both ends included.
        return fmt::format("code = '{}' AND toUInt64(date) >= {} AND toUInt64(date) <= {}", bars[0].code,
                           bars[from].date, bars[to - 1].date);
    };

    // Two updates, each with new bars for the stock that has rows and for the one that had none.
    std::map<Key, double> updated;
    // withRows gets bars 30 to 35, then 35 to 40. withoutRows gets late[0, 25), then late[25, 30).
    const std::pair<size_t, size_t> steps[] = {{30, 35}, {35, 40}};
    for (size_t k = 0; k < 2; k++) {
        const auto [from, to] = steps[k];
        grow(withRows, seeded, from, to);
        grow(withoutRows, late, k * 25, k ? 30 : 25);
        m_plugin->updateAllFactorsValues(KQuery::DAY);
        const auto now = storedAfter(fmt::format("({}) OR ({})", newDates(seeded, from, to),
                                                 newDates(late, k * 25, k ? 30 : 25)));
        // Each factor gets one row per new date. Update 1: 4 × (5 + 25) = 120 rows. Update 2: 4 ×
        // (5 + 5) = 40 rows.
        EXPECT_EQ(now.size(), factors.size() * (to - from + (k ? 5 : 25))) << "update " << k + 1;
        updated.insert(now.begin(), now.end());
    }

    // Saved afresh over the same bars: every value the updates wrote is the one the save computes.
    for (const Factor& f : factors) {
        // Removed first, so the next save recomputes over all host bars instead of keeping the
        // stored column.
        m_plugin->removeFactor(f.name(), KQuery::DAY);
        m_plugin->saveFactor(f, false);
    }
    const auto fresh = storedAfter("code IN ('600010', '600011')");
    // Every value the updates wrote must exist in the fresh save and match it, with NaN matching
    // only NaN.
    for (const auto& [key, value] : updated) {
        SCOPED_TRACE(fmt::format("{} {} {}", std::get<0>(key), std::get<1>(key), std::get<2>(key)));
        const auto it = fresh.find(key);
        ASSERT_NE(it, fresh.end());
        if (std::isnan(it->second)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            EXPECT_DOUBLE_EQ(value, it->second);
        }
    }
    // The windows are full on these dates: real values were compared.
    EXPECT_FALSE(std::isnan(fresh.at({"MA20", "600010", seeded[30].date})));
    EXPECT_FALSE(std::isnan(fresh.at({"MA20", "600011", late[29].date})));
}

TEST_F(FactorManagerTest, AWideTableLeftRenamedAwayIsPutBack) {
    // The host's bars are zel_data's too: the update keeps the wide table's rows.
    for (const Stock& s : m_stocks) {
        // day_k holds the same bars as the host, so an update finds no new bars and keeps the
        // existing rows.
        insertBars(conn(), "zel_data.day_k", dayBars("SH", s.code(), kBars, kDay0));
    }
    m_plugin->saveFactor(persisted("MA2", MA(2)(CLOSE()), m_stocks), false);
    // MA2's stored non-null values before any rename. Each case must end with this same count.
    const uint64_t values = count("SELECT count(MA2) FROM zel_data.factor_day");
    ASSERT_GT(values, 0u);
    // Encodes presence in one number: 10 for factor_day plus 1 for factor_day_old. Only 10 means
    // just the wide table.
    auto tables = [&] {
        return count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = 'factor_day'") * 10 +
               count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND name = 'factor_day_old'");
    };

    // Each as the first thing after a swap that stopped between its two renames.
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a new driver", [&] { m_base = m_plugin->getBaseInfoDriver(); }},
        {"a save", [&] { m_plugin->saveFactor(persisted("MA3", MA(3)(CLOSE()), m_stocks), false); }},
        {"an update", [&] { m_plugin->updateAllFactorsValues(KQuery::DAY); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves the state of a swap stopped after its first rename: the values exist only in
        // factor_day_old.
        conn().execute(clickhouse::Query("RENAME TABLE zel_data.factor_day TO zel_data.factor_day_old"));
        standin::LogCapture log;
        c.run();
        // Exactly one warning naming factor_day_old, and no error, in each case.
        EXPECT_EQ(log.count(spdlog::level::warn, "factor_day_old"), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(tables(), 10u);  // the wide table back, nothing left beside it
        EXPECT_EQ(count("SELECT count(MA2) FROM zel_data.factor_day"), values);
    }
    // The save case added its column after the table was put back.
    EXPECT_EQ(columnCount("MA3"), 1u);
}

TEST_F(FactorManagerTest, AStoppedPoolEndsASetCallWithItsLoadsDone) {
    const Factor stored = persisted("S2", MA(2)(CLOSE()), m_stocks);
    // Saved while the pool still runs, so only the set call meets the stopped pool.
    m_plugin->saveFactor(stored, false);
    FactorSet set("SET", KQuery::DAY);
    set.add(stored);
    set.add(Factor("C3", MA(3)(CLOSE()), KQuery::DAY, "", "", false, Datetime(), Block(), KQuery::NO_RECOVER));
    global_steal_thread_pool->stop();
    // The set holds one stored and one computed factor. The call must end in std::logic_error
    // rather than return.
    EXPECT_THROW(m_plugin->getValues(set, m_stocks, m_query, false, false, false, {}), std::logic_error);
}

}  // namespace
