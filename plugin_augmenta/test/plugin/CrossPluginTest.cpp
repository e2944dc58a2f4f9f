// augmenta's indicators over a market that tabulon's drivers loaded from the local ClickHouse:
// one indicator of each family, each against a plain loop over the same records, and factors
// whose formulas hold augmenta's classes saved and restored by tabulon's factor store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseScales.h"
#include "plugin_augmenta/test/plugin/IndicatorTrees.h"
#include "testing/AugmentaKindParams.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel::testing {
namespace {

using namespace augmenta_test;
using tabulon_test::BarRow;

// Three stocks. minuteClose also uses this as a modulus, so the stocks' day levels cycle through
// three values and the ranking changes from day to day.
constexpr int kStocks = 3;
// Two weeks, so that weekly groups restart.
const std::vector<Datetime> kDays = {Datetime(2024, 3, 4), Datetime(2024, 3, 5), Datetime(2024, 3, 6),
                                     Datetime(2024, 3, 7), Datetime(2024, 3, 8), Datetime(2024, 3, 11),
                                     Datetime(2024, 3, 12)};

// The 240 session minutes of a day: 09:31 .. 11:30, 13:01 .. 15:00.
std::vector<Datetime> sessionOf(const Datetime& day) {
    std::vector<Datetime> out;
    // m counts minutes since midnight: 571 up to 690 gives the 120 morning minutes, each added to
    // the day's midnight.
    for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) {
        out.push_back(day + Minutes(m));
    }
    // 781 up to 900 gives the 120 afternoon minutes, so every day has 240 records in ascending
    // time.
    for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) {
        out.push_back(day + Minutes(m));
    }
    return out;
}

// Minute closes in thousandths: the day's level changes the stocks' order every day, the
// minute part stays below the gap between levels.
uint32_t minuteClose(int s, size_t d, size_t m) {
    // The level (s + d) % 3 picks 10000, 12000 or 14000, and the minute part lies in 0..199, below
    // the 2000 gap. For stock 1 on the first day, minute 0 is 10000 + 2000 + 11 = 12011, and
    // minute 239 is 12000 + (8843 + 11) % 200 = 12054, which becomes that day's close.
    return 10000 + static_cast<uint32_t>((s + d) % kStocks) * 2000 + static_cast<uint32_t>((m * 37 + s * 11) % 200);
}

// Volumes lie in 100..149 and repeat every day, so stock 0 at minute 1 always gives 107.
uint64_t minuteVolume(int s, size_t m) {
    return 100 + (m * 7 + static_cast<size_t>(s)) % 50;
}

std::string code(int s) {
    // Stocks 0, 1 and 2 get codes 600001, 600002 and 600003. With the SH prefix these are the keys
    // SetUp looks up and the block rows name.
    return fmt::format("60000{}", s + 1);
}

// The K data live in zel_data, whose tables the factor store's statements name.
class AugmentaOverTabulon : public ::testing::Test {
protected:
    // Runs once for the suite, before any SetUp. It empties zel_data and makes a fresh base
    // database, whose name SetUp and TearDownTestSuite read from ms_baseDb. It then builds minute,
    // day and week bars in memory and inserts them.
    static void SetUpTestSuite() {
        ms_baseDb = tabulon_test::uniqueDatabase("zel_aug_base");
        ClickHouseConnect conn(tabulon_test::serverParam("default"));
        tabulon_test::resetZelData(conn);
        tabulon_test::createBaseInfoSchema(conn, ms_baseDb);
        std::vector<BarRow> minutes, days, weeks;
        for (int s = 0; s < kStocks; ++s) {
            for (size_t d = 0; d < kDays.size(); ++d) {
                // Fields run market, code, date, open, high, low, close, amount, volume, as the
                // minute rows below fill them. Low starts at UINT32_MAX and high at 0, so the
                // first minute's min and max replace them.
                BarRow day{"SH", code(s), chscale::storedSeconds(kDays[d]), 0, 0, UINT32_MAX, 0, 0, 0};
                const auto session = sessionOf(kDays[d]);
                for (size_t m = 0; m < session.size(); ++m) {
                    const uint32_t c = minuteClose(s, d, m);
                    const uint64_t v = minuteVolume(s, m);
                    minutes.push_back(
                        {"SH", code(s), chscale::storedSeconds(session[m]), c - 5, c + 10, c - 10, c, c * v, v});
                    // Open is taken from minute 0 only, while close is overwritten every minute
                    // and so ends as the last minute's close.
                    day.open = m == 0 ? c - 5 : day.open;
                    day.high = std::max(day.high, c + 10);
                    day.low = std::min(day.low, c - 10);
                    day.close = c;
                    // v is 64-bit, so c * v is computed in 64 bits and does not wrap in 32.
                    day.amount += c * v;
                    day.volume += v;
                }
                days.push_back(day);
                // A week bar is dated at the end of its week and sums the week's days.
                const uint32_t weekEnd = chscale::storedSeconds(kDays[d].endOfWeek().startOfDay());
                // A new week bar starts on the first day, when the stock changes, or when the
                // week's end date changes. This relies on the stock loop being outer, so each
                // stock's days arrive together and in order. kDays then gives two bars per stock:
                // five days, then two.
                if (weeks.empty() || weeks.back().code != day.code || weeks.back().date != weekEnd) {
                    // The new bar takes open, high, low and close from its first day, with zero
                    // amount and volume. The lines below then fold in that same day, so the first
                    // day is counted once.
                    weeks.push_back({"SH", code(s), weekEnd, day.open, day.high, day.low, day.close, 0, 0});
                }
                BarRow& week = weeks.back();
                week.high = std::max(week.high, day.high);
                week.low = std::min(week.low, day.low);
                week.close = day.close;
                week.amount += day.amount;
                week.volume += day.volume;
            }
        }
        // The market's index stock gives the ranking its dates.
        for (size_t d = 0; d < kDays.size(); ++d) {
            // The first seven entries of days are stock 0's bars, pushed before any other stock.
            // The index copies them under its own code, and only their dates are relied on.
            BarRow index = days[d];
            index.code = "000001";
            days.push_back(index);
        }
        tabulon_test::insertBars(conn, tabulon_test::kZelData + ".min_k", minutes);
        tabulon_test::insertBars(conn, tabulon_test::kZelData + ".day_k", days);
        tabulon_test::insertBars(conn, tabulon_test::kZelData + ".week_k", weeks);
        const std::string b = ms_baseDb + ".";
        std::string stocks = "('SH','000001','Index',1,1,20000101,0)", members;
        for (int s = 0; s < kStocks; ++s) {
            stocks += fmt::format(",('SH','{}','Stock {}',1,1,20000101,0)", code(s), s + 1);
            // The block rows list the three stocks but not the index. The separator goes before
            // every member except the first.
            members += fmt::format("{}('test','cross','SH{}')", s ? "," : "", code(s));
        }
        for (const std::string& sql : {
                 "INSERT INTO " + b + "market VALUES ('SH','Shanghai','SSE','000001',20240312,930,1130,1300,1500)",
                 "INSERT INTO " + b + "stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share')",
                 "INSERT INTO " + b + "stock VALUES " + stocks,
                 "INSERT INTO " + b + "block VALUES " + members,
             }) {
            conn.execute(clickhouse::Query(sql));
        }
    }

    // Only the base database is dropped. zel_data stays until the next suite's resetZelData
    // empties it.
    static void TearDownTestSuite() {
        ClickHouseConnect conn(tabulon_test::serverParam("default"));
        tabulon_test::dropDatabase(conn, ms_baseDb);
    }

    void SetUp() override {
        // Each test starts its own pool and TearDown releases it, so no pool outlives a test.
        init_global_steal_thread_pool(4);
        StockManager& sm = StockManager::instance();
        // The factor driver that comes with the base-information driver keeps its tables here.
        sm.setKDataDriverParameter(tabulon_test::driverParam(tabulon_test::kZelData));
        // A failed load is a fatal failure inside SetUp, and gtest then skips the test body.
        ASSERT_TRUE(m_tabulon.load("tabulon"));
        ASSERT_TRUE(m_augmenta.load("augmenta"));
        m_drivers = m_tabulon.instance<DataDriverPluginInterface>();
        m_plugin = m_augmenta.instance<ExtendIndicatorsPluginInterface>();
        ASSERT_NE(m_drivers, nullptr);
        ASSERT_NE(m_plugin, nullptr);
        auto kdata = m_drivers->getKDataDriver();
        auto base = m_drivers->getBaseInfoDriver();
        auto blocks = m_drivers->getBlockInfoDriver();
        // The K data driver reads zel_data, while the base and block drivers read the per-suite
        // database.
        ASSERT_TRUE(kdata->init(tabulon_test::driverParam(tabulon_test::kZelData)));
        ASSERT_TRUE(base->init(tabulon_test::driverParam(ms_baseDb)));
        ASSERT_TRUE(blocks->init(tabulon_test::driverParam(ms_baseDb)));
        // Only day, week and minute K data are loaded, the three types the tests query.
        sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY, KQuery::WEEK, KQuery::MIN});
        sm.setTradingCalendar("SH", kDays);
        for (int s = 0; s < kStocks; ++s) {
            m_stocks.push_back(sm.getStock("SH" + code(s)));
            ASSERT_FALSE(m_stocks.back().isNull());
        }
        m_block = sm.getBlock("test", "cross");
        // The block holds the three stocks and not the index, so the expected ranks run from 1 to
        // 3.
        ASSERT_EQ(m_block.size(), static_cast<size_t>(kStocks));
    }

    void TearDown() override { release_global_steal_thread_pool(); }

    // Start index 0 with a null end asks for every record of the type.
    KData days(const Stock& s) const { return s.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY)); }
    KData minutes(const Stock& s) const { return s.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN)); }
    // The minute records of each day, as the market holds them.
    std::map<Datetime, std::vector<KRecord>> minutesByDay(const Stock& s) const {
        std::map<Datetime, std::vector<KRecord>> out;
        const KData k = minutes(s);
        for (size_t i = 0; i < k.size(); ++i) {
            // Records are grouped by the midnight of their datetime. The map keeps days ascending
            // and each vector keeps the market's minute order, so front and back are a day's first
            // and last minutes.
            out[k[i].datetime.startOfDay()].push_back(k[i]);
        }
        return out;
    }

    // The plain loops the indicators are checked against.
    std::vector<double> dailyMeanCloses(const Stock& stock) const {
        std::vector<double> out;
        for (const auto& [day, bars] : minutesByDay(stock)) {
            double sum = 0;
            for (const KRecord& r : bars) {
                sum += r.close;
            }
            // A day is a key only once it has a record, so bars.size() is never zero here.
            out.push_back(sum / static_cast<double>(bars.size()));
        }
        return out;
    }
    // The running sum of the volumes within each period (a day, a week, ...) of the records.
    static std::vector<double> runningVolumes(const KData& k, Datetime (Datetime::*periodOf)() const) {
        std::vector<double> out;
        double sum = 0;
        for (size_t i = 0; i < k.size(); ++i) {
            // Only neighbouring records are compared, so the records must be in time order.
            if (i > 0 && (k[i].datetime.*periodOf)() != (k[i - 1].datetime.*periodOf)()) {
                sum = 0;
            }
            // The addition happens first and the new sum is pushed, so each value includes its own
            // record.
            out.push_back(sum += k[i].volume);
        }
        return out;
    }
    // Best (largest close) first.
    std::vector<double> closeRanks(const Stock& stock) const {
        std::vector<double> out;
        const KData own = days(stock);
        for (size_t d = 0; d < own.size(); ++d) {
            // Rank is one plus the number of stocks with a strictly larger close at the same
            // index, so ties share a rank and a stock never counts itself. Index d stands for the
            // same day for all stocks because each has the seven days. On the first day stock 2
            // sits at 14000 and ranks 1, stock 1 ranks 2 and stock 0 ranks 3.
            int above = 0;
            for (const Stock& other : m_stocks) {
                above += days(other)[d].close > own[d].close ? 1 : 0;
            }
            out.push_back(1.0 + above);
        }
        return out;
    }
    Parameter rankParams() const {
        Parameter p;
        // Same keys as the RANK kind's defaults, but with the suite's block instead of an empty
        // one.
        p.set<Block>("block", m_block);
        p.set<int>("mode", 0);
        p.set<std::string>("market", "SH");
        p.set<bool>("fill_null", true);
        return p;
    }

    static void expectValues(const Indicator& ind, const std::vector<double>& expected) {
        // A failed ASSERT returns only from this helper. A size mismatch is therefore reported and
        // the value loop skipped, while the calling test goes on.
        ASSERT_EQ(ind.size(), expected.size()) << ind.formula();
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(ind[i], expected[i], 1e-6) << ind.formula() << " at " << i;
        }
    }

    // Declared before anything the libraries made: they go last, tabulon after augmenta.
    standin::ScopedMarketReset m_reset;
    PluginLoader m_tabulon{pluginDir()};
    PluginLoader m_augmenta{pluginDir()};
    DataDriverPluginInterface* m_drivers = nullptr;
    const ExtendIndicatorsPluginInterface* m_plugin = nullptr;
    std::vector<Stock> m_stocks;
    Block m_block;

    // Read by the static suite hooks and by SetUp alike, so it is a static member, defined in the
    // class through inline.
    static inline std::string ms_baseDb;
};

TEST_F(AugmentaOverTabulon, AggregationsOfTheMinutesOfEachDay) {
    for (const Stock& stock : m_stocks) {
        SCOPED_TRACE(stock.market_code());
        const auto byDay = minutesByDay(stock);
        // One group per listed day, seven in all.
        ASSERT_EQ(byDay.size(), kDays.size());
        std::vector<double> at935;
        for (const auto& [day, bars] : byDay) {
            for (const KRecord& r : bars) {
                // Exactly one minute per day matches 09:35, so at935 gets one close per day in day
                // order.
                if (r.datetime == day + Minutes(9 * 60 + 35)) {
                    at935.push_back(r.close);
                }
            }
        }
        const std::vector<double> mean = dailyMeanCloses(stock);
        const KData k = days(stock);
        // The named kind and the aggregation built on groupMean must both give the plain daily
        // mean.
        expectValues(m_plugin->getIndicator("AGG_MEAN", CLOSE()(k), aggParams()), mean);
        Parameter sample = aggParams();
        sample.set<std::string>("time", "9:35");
        expectValues(m_plugin->getIndicator("AGG_SAMPLE", CLOSE()(k), sample), at935);
        expectValues(m_plugin->getAggFuncIndicator(CLOSE()(k), groupMean, aggParams()), mean);
    }
}

TEST_F(AugmentaOverTabulon, RunningSumsOfTheMinuteVolumesOfEachDay) {
    const Stock& stock = m_stocks[1];
    const KData k = minutes(stock);
    // Seven days of 240 minutes give 1680 values, each restarting at the day's first minute.
    const std::vector<double> running = runningVolumes(k, &Datetime::startOfDay);
    expectValues(m_plugin->getIndicator("GROUP_SUM", VOL()(k), dayGroups()), running);
    expectValues(m_plugin->getGroupFuncIndicator(VOL()(k), runningSum, dayGroups()), running);
}

TEST_F(AugmentaOverTabulon, RankOfTheDayClosesAcrossTheBlock) {
    // One RANK indicator is built with the block, then applied to each stock's day closes.
    const Indicator rank = m_plugin->getIndicator("RANK", rankParams());
    for (const Stock& stock : m_stocks) {
        SCOPED_TRACE(stock.market_code());
        expectValues(rank(CLOSE()(days(stock))), closeRanks(stock));
    }
}

TEST_F(AugmentaOverTabulon, WithKTypeAndFixedStarts) {
    const Stock& stock = m_stocks[2];
    const KData k = days(stock);
    // The minute closes laid onto the days: each day's last minute.
    std::vector<double> lastMinute;
    for (const auto& [day, bars] : minutesByDay(stock)) {
        lastMinute.push_back(bars.back().close);
    }
    Parameter withKType;
    withKType.set<bool>("fill_null", false);
    // With ktype MIN and no filling, each day is expected to carry its last minute's close.
    withKType.set<std::string>("ktype", KQuery::MIN);
    expectValues(m_plugin->getIndicator("WITHKTYPE", CLOSE()(k), withKType), lastMinute);

    // A cumulative sum over the last three days, recomputed from the first day on.
    std::vector<double> fromFirst;
    double sum = 0;
    // The sum starts from the first day but is pushed only from the third on, matching the window
    // of day bars from index 2. For d = 2 the value is close0 + close1 + close2.
    for (size_t d = 0; d < k.size(); ++d) {
        sum += k[d].close;
        if (d >= 2) {
            fromFirst.push_back(sum);
        }
    }
    // CUMSUM over this window alone would start at the third day. Both fixed-start indicators are
    // expected to add the two earlier days back.
    const Indicator window = CUMSUM()(CLOSE()(stock.getKData(KQuery(2, Null<int64_t>(), KQuery::DAY))));
    Parameter date;
    date.set<Datetime>("start_date", kDays.front());
    expectValues(m_plugin->getIndicator("FIXED_START_DATE", date)(window), fromFirst);
    Parameter index;
    index.set<int64_t>("index", 0);
    expectValues(m_plugin->getIndicator("FIXED_START_INDEX", index)(window), fromFirst);
}

// The factor store keeps a formula as a text archive, which names augmenta's classes by the keys
// the loaded library registered: each factor comes back as the same tree of those classes, and its
// stored values, its restored formula and the formula itself all give the plain loop's values.
TEST_F(AugmentaOverTabulon, FactorsOfAugmentaClassesAreStoredAndRestoredByTheFactorStore) {
    Parameter weekGroups;
    // These are week groups over day bars, so the running volume restarts each week, as
    // runningVolumes with startOfWeek computes.
    weekGroups.set<std::string>("ktype", KQuery::WEEK);
    struct Case {
        std::string name;
        Indicator formula;
        std::string cls;
        std::function<std::vector<double>(const Stock&)> expected;
    };
    // Formulas are not bound to K data here; each is later bound to every stock's days. cls is the
    // demangled class the restored root must have.
    const Case cases[] = {
        {"DAY_MEAN_CLOSE", m_plugin->getIndicator("AGG_MEAN", CLOSE(), aggParams()), "zel::IAggMean",
         [this](const Stock& s) { return dailyMeanCloses(s); }},
        {"WEEK_RUNNING_VOL", m_plugin->getIndicator("GROUP_SUM", VOL(), weekGroups), "zel::IGroupSum",
         [this](const Stock& s) { return runningVolumes(days(s), &Datetime::startOfWeek); }},
        {"CLOSE_RANK", m_plugin->getIndicator("RANK", rankParams())(CLOSE()), "zel::IRank",
         [this](const Stock& s) { return closeRanks(s); }},
    };
    ClickHouseConnect conn(tabulon_test::serverParam("default"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The factor runs on day bars over the suite's block. Its needSaveValue and block are
        // checked again after the restore.
        const Factor factor(c.name, c.formula, KQuery::DAY, "augmenta", "", true, Datetime(), m_block,
                            KQuery::NO_RECOVER);
        m_drivers->saveFactor(factor, false);
        // The saved factor must be found by name and type before it is read back.
        ASSERT_TRUE(m_drivers->hasFactor(c.name, KQuery::DAY));

        const Factor restored = m_drivers->getFactor(c.name, KQuery::DAY);
        EXPECT_EQ(className(restored.formula()), c.cls);
        // Nodes are compared recursively, reference indicators, operands and indicator parameters
        // included, with the path naming any mismatch.
        expectSameTree(restored.formula().getImp(), factor.formula().getImp(), c.name);
        EXPECT_TRUE(restored.needSaveValue());
        EXPECT_EQ(restored.block(), m_block);

        const KQuery all(0, Null<int64_t>(), KQuery::DAY);
        // One result per stock comes back, in the order of m_stocks, which the index i below
        // relies on.
        const auto loaded = m_drivers->getValues(restored, m_stocks, all, false, false, false, {});
        ASSERT_EQ(loaded.size(), m_stocks.size());
        for (size_t i = 0; i < m_stocks.size(); ++i) {
            const Stock& stock = m_stocks[i];
            SCOPED_TRACE(stock.market_code());
            const std::vector<double> expected = c.expected(stock);
            const KData k = stock.getKData(all);
            // The bound formula, the restored formula and the loaded values must all match the
            // plain loop.
            expectValues(c.formula(k), expected);
            expectValues(restored.formula()(k), expected);
            expectValues(loaded[i], expected);

            // What the wide table itself holds for the stock.
            std::vector<double> stored;
            // The wide table has a column named after the factor. ifNull turns NULLs into NaN so
            // every row reads as Float64, and ordering by date lines the rows up with expected.
            conn.select(fmt::format("SELECT ifNull({}, nan) FROM {}.factor_day WHERE market = 'SH' AND code = '{}' "
                                    "ORDER BY date",
                                    c.name, tabulon_test::kZelData, stock.code()),
                        [&](const clickhouse::Block& b) {
                            for (size_t r = 0; r < b.GetRowCount(); ++r) {
                                // Only one column is selected, so column 0 is read as Float64.
                                stored.push_back(b[0]->As<clickhouse::ColumnFloat64>()->At(r));
                            }
                        });
            ASSERT_EQ(stored.size(), expected.size());
            for (size_t j = 0; j < expected.size(); ++j) {
                EXPECT_NEAR(stored[j], expected[j], 1e-6) << "stored at " << j;
            }
        }
    }
}

}  // namespace
}  // namespace zel::testing
