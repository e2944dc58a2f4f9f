// Special factors' own value tables and the load of stored values back as indicators, against
// the local server's zel_data, on a pool of one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/void_cast.hpp>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/src/factor/FactorManager.h"
#include "plugin_clickhouse/test/CuttingRelay.h"
#include "testing/ZelDataFixture.h"
#include "testing/TestEnv.h"
#include "utilities/serialization/IndicatorSerialization.h"
#include "zelmar/Exception.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace refusing_test {

// Throws what is not a std::exception wherever the store hands it to the host: computed, saved
// into an archive (unless saves are allowed) or loaded from one.
class RefusingImp : public zel::IndicatorImp {
public:
    RefusingImp() : IndicatorImp("REFUSING", 1) {}
    // Throwing an int rather than a std::exception makes each caller reach its catch-all branch;
    // the last-but-one test expects every such path to log "Unknown error!" exactly once.
    void _calculate(const zel::Indicator&) override { throw 7; }
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<RefusingImp>(); }
    // Static, so every instance sees it: the test sets it to let one save through, then sets it
    // back, because saves into an archive throw only while it is false.
    static inline bool s_saves = false;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive&, const unsigned int) {
        // Registers the cast from this type to IndicatorImp so that a pointer to the base can be
        // saved and loaded as this exported type.
        boost::serialization::void_cast_register<RefusingImp, IndicatorImp>();
        // Loading always throws. Saving throws only while s_saves is false, so a factor can be
        // written with saves allowed and then fail when it is read back.
        if constexpr (Archive::is_loading::value) {
            zel::archive_detail::loadClaimed(*this, [] { throw 7; });  // frees what the library allocated
        } else if (!s_saves) {
            throw 7;
        }
    }
};

}  // namespace refusing_test

// Archives record this exported tag, and a load finds the type by it. The tag therefore has to
// match between the save and the later load.
BOOST_CLASS_EXPORT_GUID(refusing_test::RefusingImp, "tabulon_test::RefusingImp")

using namespace zel;
using namespace zel::tabulon_test;

namespace {

constexpr uint32_t kDay0 = 1577836800;  // 2020-01-01 00:00:00 UTC
// Each stock gets ten daily bars, indices 0 to 9. The trading calendar set in SetUp keeps only
// days 1 to 8 of them.
constexpr size_t kDays = 10;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

Datetime day(size_t i) {
    // Seconds are scaled to microseconds for fromTimestampUTC. For example, i = 3 gives kDay0 +
    // 259200 seconds, which is then multiplied by 1000000 in int64_t.
    return Datetime::fromTimestampUTC(int64_t(kDay0 + i * 86400) * 1000000);
}

// Both ends are inclusive: days(1, 8) yields eight dates and days(0, 0) yields one.
DatetimeList days(size_t first, size_t last) {
    DatetimeList out;
    for (size_t i = first; i <= last; i++)
        out.push_back(day(i));
    return out;
}

// Copies the first result set through operator[]. An empty indicator gives an empty list, which
// expectSeries then compares by size.
PriceList series(const Indicator& ind) {
    PriceList out;
    for (size_t i = 0; i < ind.size(); i++)
        out.push_back(ind[i]);
    return out;
}

// NaN equals NaN here: stored NULLs come back as NaN.
void expectSeries(const Indicator& ind, const PriceList& expected) {
    const PriceList got = series(ind);
    // A length mismatch ends the check here, before the loop can index past the shorter list.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i << ": " << got[i];
        } else {
            EXPECT_DOUBLE_EQ(got[i], expected[i]) << i;
        }
    }
}

// The indicator is taken by value, so the caller's copy keeps its name. The tests rely on the name
// to pair a formula with the MA5 column or with the MYPRICE value table.
Indicator named(Indicator ind, const std::string& name) {
    ind.setName(name);
    return ind;
}

Factor priceFactor(const std::string& name, const KQuery::KType& ktype = KQuery::DAY) {
    // A PRICELIST indicator named like its factor makes a special factor with its own table. Its
    // name is lowercased there, so both "MyPrice" and "MYPRICE" land in
    // factor_myprice_<ktype>_values.
    return Factor(name, named(PRICELIST(), name), ktype, "", "", true, Datetime::min(), Block(), KQuery::NO_RECOVER);
}

class FactorValuesTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        // Two workers are enough for the loads to bind values in parallel. TearDown releases the
        // pool, so each test starts with a running one.
        init_global_steal_thread_pool(2);
        standin::addStandardMarkets();
        // Closes 10 + i (SH600000), 20 + i (SZ600000: the same code elsewhere), 30 + i (SH600001).
        for (auto [market, code, base] :
             {std::tuple{"SH", "600000", 10.0}, std::tuple{"SZ", "600000", 20.0}, std::tuple{"SH", "600001", 30.0}}) {
            // The close of bar i is base + i. For example, SH600000 closes 10 to 19, and that is
            // what the computed MA(3) and MA(5) read.
            Stock s = StockManager::instance().addStock(standin::makeStockInfo(market, code, code));
            KRecordList bars;
            for (size_t i = 0; i < kDays; i++)
                bars.emplace_back(day(i), base + i, base + i + 1, base + i - 1, base + i, 1000.0, 100.0);
            s.setKRecordList(KQuery::DAY, bars);
        }
        // SH600009 has no bars at all. It is used to show the null series that a stock without K
        // data receives.
        StockManager::instance().addStock(standin::makeStockInfo("SH", "600009", "no bars"));
        // The markets trade on days 1 to 8 only: stored values outside are not read.
        StockManager::instance().setTradingCalendar("SH", days(1, 8));
        // SZ gets the same calendar as SH, so both 600000 codes are cut to the same eight dates.
        StockManager::instance().setTradingCalendar("SZ", days(1, 8));

        // Dropping factor_day before the driver is built lets the driver's schema script recreate
        // it without an MA5 column. Dropping the value tables makes each test start with none
        // stored.
        conn().execute(clickhouse::Query("DROP TABLE IF EXISTS zel_data.factor_day"));
        for (const char* t : {"factor_myprice_day_values", "factor_myprice_min_values", "factor_myprice_week_values"})
            conn().execute(clickhouse::Query(std::string("DROP TABLE IF EXISTS zel_data.") + t));
        // The driver is built with a pool of one connection. The last test relies on this to show
        // that nested loads do not wait on each other.
        m_driver = std::make_unique<ClickHouseFactorDriver>(1);
        // The column is added only after construction. This gives insertWide a nullable MA5 column
        // to fill, and gives the formula named MA5 stored values to load.
        conn().execute(clickhouse::Query("ALTER TABLE zel_data.factor_day ADD COLUMN MA5 Nullable(Float64)"));
    }
    void TearDown() override {
        // The driver is reset before the pool is released, which undoes SetUp in reverse order.
        m_driver.reset();
        release_global_steal_thread_pool();
    }

    static Stock stock(const char* marketCode) { return StockManager::instance().getStock(marketCode); }

    // Rows of the wide table written as a save does: one value per (stock, date), NULL allowed.
    void insertWide(const std::string& market, const std::string& code,
                    const std::vector<std::pair<size_t, std::optional<double>>>& rows) {
        auto m = std::make_shared<clickhouse::ColumnString>();
        auto c = std::make_shared<clickhouse::ColumnString>();
        auto d = std::make_shared<clickhouse::ColumnDateTime>();
        auto nested = std::make_shared<clickhouse::ColumnFloat64>();
        // The nullable column wraps nested. nested takes 0.0 wherever a value is missing and v
        // takes the null flag, so both columns grow by one row per pair.
        auto v = std::make_shared<clickhouse::ColumnNullable>(nested);
        for (const auto& [i, value] : rows) {
            m->Append(market);
            c->Append(code);
            // Dates use the same second offsets as day(i), so stored row i and bar i share a date.
            d->Append(std::time_t(kDay0 + i * 86400));
            nested->Append(value.value_or(0.0));
            v->Append(!value.has_value());
        }
        clickhouse::Block b;
        b.AppendColumn("market", m);
        b.AppendColumn("code", c);
        b.AppendColumn("date", d);
        // Only these four columns are sent, so any other column of factor_day takes its default.
        b.AppendColumn("MA5", v);
        conn().insert("zel_data.factor_day", b);
    }
    // MA5 stored for SH600000 as 100 + i (NULL on day 3, NaN on day 4), for SZ600000 as 200 + i.
    void storeMa5() {
        std::vector<std::pair<size_t, std::optional<double>>> sh, sz;
        for (size_t i = 0; i < kDays; i++) {
            // Day 3 is a true NULL and day 4 a stored NaN. Both read back as NaN, which
            // expectSeries accepts as equal.
            sh.emplace_back(i, i == 3 ? std::nullopt : std::optional<double>(i == 4 ? kNaN : 100.0 + i));
            sz.emplace_back(i, 200.0 + i);
        }
        insertWide("SH", "600000", sh);
        insertWide("SZ", "600000", sz);
    }

    std::vector<std::pair<uint64_t, double>> stored(const std::string& table, const std::string& market,
                                                    const std::string& code) {
        std::vector<std::pair<uint64_t, double>> rows;
        // Collects (date, value) pairs oldest first. The callback appends from each block it is
        // given, so a multi-block answer still ends up in one vector.
        conn().select("SELECT toUInt64(date), value FROM zel_data." + table + " WHERE market = '" + market +
                          "' AND code = '" + code + "' ORDER BY date",
                      [&](const clickhouse::Block& b) {
                          // toUInt64 in the query makes the first column UInt64, which is the type
                          // the As cast expects.
                          for (size_t i = 0; i < b.GetRowCount(); i++)
                              rows.emplace_back(b[0]->As<clickhouse::ColumnUInt64>()->At(i),
                                                b[1]->As<clickhouse::ColumnFloat64>()->At(i));
                      });
        return rows;
    }
    // Returns an empty string when the table does not exist. The refused-save test uses this to
    // show that no table was made for DAY2.
    std::string partitionKey(const std::string& table) {
        std::string key;
        conn().select("SELECT partition_key FROM system.tables WHERE database = 'zel_data' AND name = '" + table + "'",
                      [&](const clickhouse::Block& b) {
                          if (b.GetRowCount())
                              key = std::string(b[0]->As<clickhouse::ColumnString>()->At(0));
                      });
        return key;
    }

    // Starts at index 0 with no end, on daily bars. The stock's trading calendar narrows this to
    // days 1 to 8.
    const KQuery m_query{0, Null<int64_t>(), KQuery::DAY};
    // MA5 has a stored column and MA3 has none, so the two cover both loaded and computed values.
    const Indicator m_ma5 = named(MA(5)(CLOSE()), "MA5");
    const Indicator m_ma3 = named(MA(3)(CLOSE()), "MA3");
    standin::ScopedMarketReset m_reset;
    std::unique_ptr<ClickHouseFactorDriver> m_driver;
};

TEST_F(FactorValuesTest, PriceListTablesArePartitionedByTheKTypeLength) {
    // The partition key is read back from system.tables. MIN and DAY tables split by market and
    // year, while WEEK splits by market alone.
    const std::pair<KQuery::KType, const char*> cases[] = {
        {KQuery::MIN, "(market, toYear(date))"}, {KQuery::DAY, "(market, toYear(date))"}, {KQuery::WEEK, "market"}};
    for (const auto& [ktype, key] : cases) {
        // Replacing with two dates leaves exactly two rows, whichever table the K type picks.
        m_driver->savePriceList(priceFactor("MyPrice", ktype), "SH", "600000", days(0, 1), {1.0, 2.0}, true);
        const std::string table = "factor_myprice_" +
                                  std::string(ktype == KQuery::MIN   ? "min"
                                              : ktype == KQuery::DAY ? "day"
                                                                     : "week") +
                                  "_values";
        EXPECT_EQ(partitionKey(table), key) << table;
        EXPECT_EQ(stored(table, "SH", "600000").size(), 2u) << table;
    }
}

TEST_F(FactorValuesTest, ReplaceRewritesAppendAddsOnlyLaterDates) {
    const Factor f = priceFactor("MYPRICE");
    const std::string table = "factor_myprice_day_values";
    // This SZ row must survive the SH replace and also the later replace that empties the SH
    // series. That shows the deletes are limited to one market and code.
    m_driver->savePriceList(f, "SZ", "600000", days(0, 0), {7.0}, true);  // another stock's series
    m_driver->savePriceList(f, "SH", "600000", days(0, 4), {1, 2, 3, 4, 5}, true);
    // This appends days 3 to 6 onto a series that ends at day 4, so only days 5 and 6 are written
    // with 12 and 13. The rows become 1 to 5 plus 12 and 13, seven in all.
    m_driver->savePriceList(f, "SH", "600000", days(3, 6), {10, 11, 12, 13}, false);
    auto rows = stored(table, "SH", "600000");
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[3], std::make_pair(uint64_t(kDay0 + 3 * 86400), 4.0));  // stored values never change
    // Values 10 to 13 map to days 3 to 6, so day 6 holds 13.
    EXPECT_EQ(rows[6], std::make_pair(uint64_t(kDay0 + 6 * 86400), 13.0));

    m_driver->savePriceList(f, "SH", "600000", days(5, 6), {0, 0}, false);  // nothing after the last date
    // Both values come back as NaN, negative infinity included, which gives nine rows.
    m_driver->savePriceList(f, "SH", "600000", days(7, 8), {-std::numeric_limits<double>::infinity(), kNaN}, false);
    rows = stored(table, "SH", "600000");
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_TRUE(std::isnan(rows[7].second));
    EXPECT_TRUE(std::isnan(rows[8].second));

    // Dates up to 1970-01-02 are not after the replace's bound: the series is gone, none written.
    m_driver->savePriceList(f, "SH", "600000", {Datetime(197001010000), Datetime(197001020000)}, {1, 2}, true);
    EXPECT_TRUE(stored(table, "SH", "600000").empty());
    EXPECT_EQ(stored(table, "SZ", "600000").size(), 1u);
}

TEST_F(FactorValuesTest, RefusedSavesAreLoggedAndWriteNothing) {
    const Factor f = priceFactor("MYPRICE");
    // One stored row serves as a baseline: its count must still be 1 after every refused save,
    // even though each of them asks for a replace.
    m_driver->savePriceList(f, "SH", "600000", days(0, 0), {1.0}, true);
    struct Case {
        Factor factor;
        const char* code;
        size_t dates;
        const char* logged;
    };
    // The three refusals are three dates for two values, a code with a dot, and an unknown K type.
    // Each must log exactly one error naming the check that failed.
    const Case cases[] = {
        {f, "600000", 3, "Failed to save price list for factor 'MYPRICE': ZEL_ASSERT(dates.size() == values.size())"},
        {f, "600000.X", 2, "Failed to save price list for factor 'MYPRICE': ZEL_CHECK"},
        {priceFactor("MYPRICE", "DAY2"), "600000", 2,
         "Failed to save price list for factor 'MYPRICE': ZEL_CHECK(KQuery::isValidKType(ktype)) Invalid ktype! DAY2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        standin::LogCapture log;
        // days(1, c.dates) gives c.dates dates against two values, so only the first case has a
        // size mismatch.
        m_driver->savePriceList(c.factor, "SH", c.code, days(1, c.dates), {5.0, 6.0}, true);
        EXPECT_EQ(log.count(spdlog::level::err, c.logged), 1u);
        EXPECT_EQ(stored("factor_myprice_day_values", "SH", "600000").size(), 1u);
    }
    EXPECT_EQ(partitionKey("factor_myprice_day2_values"), "");
}

TEST_F(FactorValuesTest, NullStockThrowsAndEmptyInputsAskNothing) {
    // The driver reaches the server only through the relay, and the relay's served() count is
    // checked at the end.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    pointKDataDriverAtPort(relay.port());
    ClickHouseFactorDriver driver(1);
    relay.cutAfter(UINT64_MAX);  // counts from here
    // No formulas, or no stocks, gives an empty result.
    EXPECT_TRUE(driver.loadIndicatorValues({}, {stock("SH600000")}, m_query, true, false, false, {}).empty());
    EXPECT_TRUE(driver.loadIndicatorValues({m_ma5}, {}, m_query, true, false, false, {}).empty());
    try {
        // The null stock sits at index 1, which the expected message names as "The 1 Stock".
        driver.loadIndicatorValues({m_ma5}, {stock("SH600000"), Stock()}, m_query, false, false, false, {});
        ADD_FAILURE() << "no error for a null stock";
    } catch (const zel::exception& e) {
        EXPECT_NE(std::string(e.what()).find("ZEL_CHECK(!stocks[i].isNull()) The 1 Stock is null! Stock()"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(relay.served(), 0u);  // the server was not asked
}

TEST_F(FactorValuesTest, WideAndSpecialValuesComeBackAsStored) {
    storeMa5();
    // Stores 300 to 309 for days 0 to 9.
    m_driver->savePriceList(priceFactor("MYPRICE"), "SH", "600000", days(0, 9),
                            {300, 301, 302, 303, 304, 305, 306, 307, 308, 309}, true);
    const Indicator special = named(PRICELIST(), "MYPRICE");
    const StockList stocks{stock("SH600000"), stock("SZ600000"), stock("SH600001")};

    // Results are indexed by stock and then by formula, so r[s][f] pairs stocks[s] with the f-th
    // formula.
    auto r = m_driver->loadIndicatorValues({m_ma5, m_ma3, special}, stocks, m_query, false, false, false, {});
    ASSERT_EQ(r.size(), 3u);
    for (const auto& list : r)
        ASSERT_EQ(list.size(), 3u);
    // Days 1 to 8 of each stock's own series: the calendar narrows the range, and the market
    // keeps SH600000 and SZ600000 apart.
    expectSeries(r[0][0], {101, 102, kNaN, kNaN, 105, 106, 107, 108});
    expectSeries(r[1][0], {201, 202, 203, 204, 205, 206, 207, 208});
    // The special values for days 1 to 8 are 301 to 308.
    expectSeries(r[0][2], {301, 302, 303, 304, 305, 306, 307, 308});
    // No stored values: computed from the formula on the stock's K data.
    for (size_t s = 0; s < stocks.size(); s++) {
        const KData kd = stocks[s].getKData(m_query);
        expectSeries(r[s][1], series(MA(3)(CLOSE())(kd)));
    }
    // SH600001 has no MA5 rows, so its MA5 is computed even though the column exists.
    expectSeries(r[2][0], series(MA(5)(CLOSE())(stocks[2].getKData(m_query))));

    // Loaded, not recomputed: a value changed in the table comes back changed.
    conn().execute(
        clickhouse::Query("ALTER TABLE zel_data.factor_day UPDATE MA5 = -1 WHERE market = 'SH' AND code = "
                          "'600000' AND date = toDateTime(" +
                          std::to_string(kDay0 + 5 * 86400) + ")"));
    // The update set day 5 to -1, which shows up at index 4 of the reloaded series.
    r = m_driver->loadIndicatorValues({m_ma5}, {stocks[0]}, m_query, false, false, false, {});
    expectSeries(r[0][0], {101, 102, kNaN, kNaN, -1, 106, 107, 108});
}

TEST_F(FactorValuesTest, AUserWhoMayOnlyReadLoadsEveryStoredValue) {
    storeMa5();
    m_driver->savePriceList(priceFactor("MYPRICE"), "SH", "600000", days(0, 9),
                            {300, 301, 302, 303, 304, 305, 306, 307, 308, 309}, true);
    conn().execute(clickhouse::Query("DROP TABLE IF EXISTS zel_data.factor_min5"));
    // These are the same connection settings but with the read-only user. The driver built next
    // takes them from the K data driver parameter.
    Parameter reader = zelDataDriverParam();
    reader.set<std::string>("usr", "reader");  // the test server's user of readonly = 1
    StockManager::instance().setKDataDriverParameter(reader);
    std::unique_ptr<ClickHouseFactorDriver> driver;
    {
        standin::LogCapture log;
        // Construction still returns a driver. The schema script's failure is logged once, and the
        // existing tables are read as they are.
        driver = std::make_unique<ClickHouseFactorDriver>(1);
        EXPECT_EQ(log.count(spdlog::level::err, "Cannot create table in readonly mode"), 1u);  // the schema script
    }
    standin::LogCapture log;
    const Indicator special = named(PRICELIST(), "MYPRICE");
    auto r = driver->loadIndicatorValues({m_ma5, special}, {stock("SH600000")}, m_query, false, false, false, {});
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 2u);
    expectSeries(r[0][0], {101, 102, kNaN, kNaN, 105, 106, 107, 108});
    expectSeries(r[0][1], {301, 302, 303, 304, 305, 306, 307, 308});
    // An empty text matches every error, so zero means these loads logged nothing at all.
    EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);

    // A K type whose table is missing, which this user cannot create: the load's failure.
    r = driver->loadIndicatorValues({m_ma5}, {stock("SH600000")}, KQuery(0, Null<int64_t>(), KQuery::MIN5), false,
                                    false, false, {});
    // factor_min5 was dropped above and this user cannot create it. The load returns empty, and
    // both the failure prefix and the read-only message appear once.
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(log.count(spdlog::level::err, "loadIndicatorValues failed: "), 1u);
    EXPECT_EQ(log.count(spdlog::level::err, "Cannot create table in readonly mode"), 1u);

    // A save and a removal log their failure and return.
    driver->saveFactor(
        Factor("MA2", MA(2)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    driver->removeFactor("MA5", KQuery::DAY);
    // Three errors are in this capture: the MIN5 load's one, plus one each for the save and the
    // removal.
    EXPECT_EQ(log.count(spdlog::level::err, ""), 3u);
    // This is checked through the writable m_driver: the read-only removal left MA5 in place.
    EXPECT_TRUE(m_driver->_columnExists("factor_day", "MA5"));
}

TEST_F(FactorValuesTest, BindingAlignsAndLaterDuplicatesWin) {
    storeMa5();
    const Stock sh = stock("SH600000");
    const Stock bare = stock("SH600009");

    // Alignment to given dates: fill_null leaves a date the series lacks as NaN, otherwise the
    // latest earlier value holds.
    const DatetimeList dates{day(2), day(5), day(20)};
    // With both later flags false, day 20, which lies past the series, takes the latest earlier
    // value, 108 from day 8. With both flags true, below, it stays NaN.
    auto r = m_driver->loadIndicatorValues({m_ma5}, {sh}, m_query, true, false, false, dates);
    expectSeries(r[0][0], {102, 105, 108});
    EXPECT_EQ(r[0][0].name(), "ALIGN");
    r = m_driver->loadIndicatorValues({m_ma5}, {sh}, m_query, true, true, true, dates);
    expectSeries(r[0][0], {102, 105, kNaN});
    EXPECT_EQ(r[0][0].name(), "PRICELIST");  // result set 0

    // No dates: the "SH" calendar; a stock without K data gets the null series in every slot.
    r = m_driver->loadIndicatorValues({m_ma5, m_ma3}, {sh, bare}, m_query, true, false, false, {});
    expectSeries(r[0][0], {101, 102, kNaN, kNaN, 105, 106, 107, 108});
    for (const Indicator& ind : r[1]) {
        expectSeries(ind, PriceList(8, kNaN));
        EXPECT_EQ(ind.getDatetimeList(), days(1, 8));
    }

    // The later of two equal formulas, and of two equal stocks, receives the stored values.
    const PriceList computed = series(MA(5)(CLOSE())(sh.getKData(m_query)));
    // With two equal formulas and two equal stocks, only r[1][1] gets the stored values. The other
    // three slots match the computed series.
    r = m_driver->loadIndicatorValues({m_ma5, m_ma5}, {sh, sh}, m_query, false, false, false, {});
    expectSeries(r[0][0], computed);
    expectSeries(r[0][1], computed);
    expectSeries(r[1][0], computed);
    expectSeries(r[1][1], {101, 102, kNaN, kNaN, 105, 106, 107, 108});

    // Nothing stored for the formulas asked: unbound copies, no K data read.
    r = m_driver->loadIndicatorValues({m_ma3}, {sh}, m_query, false, false, false, {});
    EXPECT_TRUE(r[0][0].empty());
    EXPECT_EQ(r[0][0].name(), "MA3");
}

TEST_F(FactorValuesTest, ABrokenReadLoadsEachDateOnce) {
    storeMa5();
    m_driver->savePriceList(priceFactor("MYPRICE"), "SH", "600000", days(0, 9),
                            {300, 301, 302, 303, 304, 305, 306, 307, 308, 309}, true);
    // The relay can break the connection at a chosen point of an answer.
    CuttingRelay relay(zel::testing::clickHouseEndpoint().port);
    pointKDataDriverAtPort(relay.port());
    ClickHouseFactorDriver driver(1);
    const Stock sh = stock("SH600000");
    // The wide read and the special read, each the last statement of its call.
    const std::vector<Indicator> cases[] = {{m_ma5}, {named(PRICELIST(), "MYPRICE")}};
    for (const auto& formulas : cases) {
        SCOPED_TRACE(formulas[0].name());
        // The connection breaks just before the end of the answer, after its rows arrived.
        std::vector<std::vector<Indicator>> whole, again;
        auto load = [&] { return driver.loadIndicatorValues(formulas, {sh}, m_query, false, false, false, {}); };
        // The check below expects exactly one more accepted connection than the returned count. So
        // the broken read is repeated once, and its result must equal the clean load's.
        const uint64_t accepted = relay.cutJustBeforeTheEnd(
            [&] {
                whole = load();
                // Eight values, one for each of days 1 to 8.
                ASSERT_EQ(whole[0][0].size(), 8u);
            },
            [&] { again = load(); });
        ASSERT_TRUE(relay.cut());
        EXPECT_EQ(relay.accepted(), accepted + 1) << "the read was not repeated";
        // The values must equal those of the unbroken load, with no date lost or loaded twice.
        expectSeries(again[0][0], series(whole[0][0]));
    }
}

TEST_F(FactorValuesTest, AStoppedPoolLeavesNoBindingBehind) {
    storeMa5();
    const StockList stocks{stock("SH600000"), stock("SZ600000"), stock("SH600001")};
    // The pool is stopped before the call, so submitting fails. The failure is logged once, and
    // the call still returns one list per stock.
    global_steal_thread_pool->stop();
    standin::LogCapture log;
    auto r = m_driver->loadIndicatorValues({m_ma5, m_ma3}, stocks, m_query, true, false, false, {});
    EXPECT_EQ(log.count(spdlog::level::err,
                        "loadIndicatorValues failed: You can't submit a task to the stopped GlobalStealThreadPool!!"),
              1u);
    ASSERT_EQ(r.size(), 3u);  // the fresh lists, not bound

    // Stopped while calls run: each returns with its tasks done, bound or logged.
    release_global_steal_thread_pool();
    init_global_steal_thread_pool(2);
    // The flag is set just before the first load, and the stopper then waits 2 ms. This makes the
    // stop land while loads are running, and the later iterations run on a stopped pool.
    std::atomic<bool> started{false};
    std::thread stopper([&] {
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        global_steal_thread_pool->stop();
    });
    for (int i = 0; i < 20; i++) {
        started = true;
        auto part = m_driver->loadIndicatorValues({m_ma5, m_ma3}, stocks, m_query, true, false, false, {});
        // Every call returns one list per stock, whether its tasks ran or the submit failed.
        EXPECT_EQ(part.size(), 3u);
    }
    stopper.join();
}

TEST_F(FactorValuesTest, OtherExceptionsAreLoggedAsUnknownError) {
    using refusing_test::RefusingImp;
    // Computing, saving or loading this indicator throws an int.
    const Indicator refusing(std::make_shared<RefusingImp>());
    const Factor refused("REFUSED", refusing, KQuery::DAY, "", "", false, Datetime(), Block(), KQuery::NO_RECOVER);
    storeMa5();
    struct Case {
        const char* operation;
        std::function<void()> run;
    } cases[] = {
        {"_updateFactorBlock", [&] { m_driver->_updateFactorBlock(refused); }},
        {"getAllFactors",
         [&] {
             // Saves are allowed so the factor gets written. getAllFactors then fails when it
             // loads that archive back.
             RefusingImp::s_saves = true;
             m_driver->_updateFactorBlock(refused);
             RefusingImp::s_saves = false;
             m_driver->getAllFactors();
         }},
        {"loadIndicatorValues",
         [&] {
             // MA5 loads normally, but the refusing formula has nothing stored and throws when it
             // is computed.
             m_driver->loadIndicatorValues({m_ma5, refusing}, {stock("SH600000")}, m_query, false, false, false, {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        standin::LogCapture log;
        c.run();
        // Each operation must log exactly one error: it reads "Unknown error!" and does not
        // contain "failed".
        EXPECT_EQ(log.count(spdlog::level::err, ""), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, "Unknown error!"), 1u);
        EXPECT_EQ(log.count(spdlog::level::err, "failed"), 0u);
    }
    // Clears the stored REFUSED row, which can no longer be loaded, so no later read of all
    // factors meets it.
    conn().execute(clickhouse::Query("TRUNCATE TABLE zel_data.factor_meta"));
}

TEST_F(FactorValuesTest, ASetOnAPoolOfOneConnection) {
    // Two loads beside the compute pass, each holding one connection at a time: no deadlock.
    storeMa5();
    // getValues goes through this static driver. It is reset before any assertion, because an
    // assertion could return early and leave the driver set.
    FactorManager::ms_factor_driver = std::make_unique<ClickHouseFactorDriver>(1);
    Indicator own = MA(2)(CLOSE());
    own.setContext(stock("SH600000").getKData(m_query));
    FactorSet set("SET", KQuery::DAY);
    // MA5 has stored values, MA3 has none, and OWN is an indicator fixed to SH600000's K data. One
    // set thus mixes loaded and computed factors.
    set.add(Factor("MA5", MA(5)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    set.add(Factor("MA3", MA(3)(CLOSE()), KQuery::DAY, "", "", false, Datetime(), Block(), KQuery::NO_RECOVER));
    set.add(Factor("OWN", CONTEXT(own), KQuery::DAY, "", "", true, Datetime(), Block(), KQuery::NO_RECOVER));
    const StockList stocks{stock("SH600000"), stock("SZ600000"), stock("SH600001")};
    auto r = FactorManager::getValues(set, stocks, m_query, false, false, false, {});
    FactorManager::ms_factor_driver.reset();
    ASSERT_EQ(r.size(), 3u);
    // The MA5 factor reads the stored column. Rows are indexed by stock, then by factor in the
    // order the set was built.
    expectSeries(r[0][0], {101, 102, kNaN, kNaN, 105, 106, 107, 108});
    expectSeries(r[1][0], {201, 202, 203, 204, 205, 206, 207, 208});
    for (size_t i = 0; i < stocks.size(); i++) {
        ASSERT_EQ(r[i].size(), 3u);
        expectSeries(r[i][1], series(MA(3)(CLOSE())(stocks[i].getKData(m_query))));
        // OWN yields an indicator for every stock, and only its presence is checked.
        EXPECT_TRUE(r[i][2].getImp());
    }
}

}  // namespace
