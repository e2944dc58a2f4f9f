// augmenta's indicators over a market that tabulon's drivers loaded from the local ClickHouse:
// one indicator of each family, each against a plain loop over the same records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseScales.h"
#include "plugin_augmenta/test/plugin/KindParams.h"
#include "plugin_clickhouse/test/TestSchema.h"
#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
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

constexpr int kStocks = 3;
const std::vector<Datetime> kDays = {Datetime(2024, 3, 4), Datetime(2024, 3, 5), Datetime(2024, 3, 6),
                                     Datetime(2024, 3, 7), Datetime(2024, 3, 8)};

// The 240 session minutes of a day: 09:31 .. 11:30, 13:01 .. 15:00.
std::vector<Datetime> sessionOf(const Datetime& day) {
    std::vector<Datetime> out;
    for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) {
        out.push_back(day + Minutes(m));
    }
    for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) {
        out.push_back(day + Minutes(m));
    }
    return out;
}

// Minute closes in thousandths: the day's level changes the stocks' order every day, the
// minute part stays below the gap between levels.
uint32_t minuteClose(int s, size_t d, size_t m) {
    return 10000 + static_cast<uint32_t>((s + d) % kStocks) * 2000 + static_cast<uint32_t>((m * 37 + s * 11) % 200);
}

uint64_t minuteVolume(int s, size_t m) {
    return 100 + (m * 7 + static_cast<size_t>(s)) % 50;
}

std::string code(int s) {
    return fmt::format("60000{}", s + 1);
}

class AugmentaOverTabulon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ms_kdataDb = tabulon_test::uniqueDatabase("zel_aug_kdata");
        ms_baseDb = tabulon_test::uniqueDatabase("zel_aug_base");
        ClickHouseConnect conn(tabulon_test::serverParam("default"));
        tabulon_test::createKDataSchema(conn, ms_kdataDb);
        tabulon_test::createBaseInfoSchema(conn, ms_baseDb);
        std::vector<BarRow> minutes, days;
        for (int s = 0; s < kStocks; ++s) {
            for (size_t d = 0; d < kDays.size(); ++d) {
                BarRow day{"SH", code(s), chscale::storedSeconds(kDays[d]), 0, 0, UINT32_MAX, 0, 0, 0};
                const auto session = sessionOf(kDays[d]);
                for (size_t m = 0; m < session.size(); ++m) {
                    const uint32_t c = minuteClose(s, d, m);
                    const uint64_t v = minuteVolume(s, m);
                    minutes.push_back(
                        {"SH", code(s), chscale::storedSeconds(session[m]), c - 5, c + 10, c - 10, c, c * v, v});
                    day.open = m == 0 ? c - 5 : day.open;
                    day.high = std::max(day.high, c + 10);
                    day.low = std::min(day.low, c - 10);
                    day.close = c;
                    day.amount += c * v;
                    day.volume += v;
                }
                days.push_back(day);
            }
        }
        // The market's index stock gives the ranking its dates.
        for (size_t d = 0; d < kDays.size(); ++d) {
            BarRow index = days[d];
            index.code = "000001";
            days.push_back(index);
        }
        tabulon_test::insertBars(conn, ms_kdataDb + ".min_k", minutes);
        tabulon_test::insertBars(conn, ms_kdataDb + ".day_k", days);
        const std::string b = ms_baseDb + ".";
        std::string stocks = "('SH','000001','Index',1,1,20000101,0)", members;
        for (int s = 0; s < kStocks; ++s) {
            stocks += fmt::format(",('SH','{}','Stock {}',1,1,20000101,0)", code(s), s + 1);
            members += fmt::format("{}('test','cross','SH{}')", s ? "," : "", code(s));
        }
        for (const std::string& sql : {
                 "INSERT INTO " + b + "market VALUES ('SH','Shanghai','SSE','000001',20240308,930,1130,1300,1500)",
                 "INSERT INTO " + b + "stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share')",
                 "INSERT INTO " + b + "stock VALUES " + stocks,
                 "INSERT INTO " + b + "block VALUES " + members,
             }) {
            conn.execute(clickhouse::Query(sql));
        }
    }

    static void TearDownTestSuite() {
        ClickHouseConnect conn(tabulon_test::serverParam("default"));
        tabulon_test::dropDatabase(conn, ms_kdataDb);
        tabulon_test::dropDatabase(conn, ms_baseDb);
    }

    void SetUp() override {
        init_global_steal_thread_pool(4);
        StockManager& sm = StockManager::instance();
        // The factor driver that comes with the base-information driver makes its tables here.
        sm.setKDataDriverParameter(tabulon_test::driverParam(ms_kdataDb));
        ASSERT_TRUE(m_tabulon.load("tabulon"));
        ASSERT_TRUE(m_augmenta.load("augmenta"));
        auto* drivers = m_tabulon.instance<DataDriverPluginInterface>();
        m_plugin = m_augmenta.instance<ExtendIndicatorsPluginInterface>();
        ASSERT_NE(drivers, nullptr);
        ASSERT_NE(m_plugin, nullptr);
        auto kdata = drivers->getKDataDriver();
        auto base = drivers->getBaseInfoDriver();
        auto blocks = drivers->getBlockInfoDriver();
        ASSERT_TRUE(kdata->init(tabulon_test::driverParam(ms_kdataDb)));
        ASSERT_TRUE(base->init(tabulon_test::driverParam(ms_baseDb)));
        ASSERT_TRUE(blocks->init(tabulon_test::driverParam(ms_baseDb)));
        sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY, KQuery::MIN});
        sm.setTradingCalendar("SH", kDays);
        for (int s = 0; s < kStocks; ++s) {
            m_stocks.push_back(sm.getStock("SH" + code(s)));
            ASSERT_FALSE(m_stocks.back().isNull());
        }
        m_block = sm.getBlock("test", "cross");
        ASSERT_EQ(m_block.size(), static_cast<size_t>(kStocks));
    }

    void TearDown() override { release_global_steal_thread_pool(); }

    KData days(const Stock& s) const { return s.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY)); }
    KData minutes(const Stock& s) const { return s.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN)); }
    // The minute records of each day, as the market holds them.
    std::map<Datetime, std::vector<KRecord>> minutesByDay(const Stock& s) const {
        std::map<Datetime, std::vector<KRecord>> out;
        const KData k = minutes(s);
        for (size_t i = 0; i < k.size(); ++i) {
            out[k[i].datetime.startOfDay()].push_back(k[i]);
        }
        return out;
    }

    static void expectValues(const Indicator& ind, const std::vector<double>& expected) {
        ASSERT_EQ(ind.size(), expected.size()) << ind.formula();
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(ind[i], expected[i], 1e-6) << ind.formula() << " at " << i;
        }
    }

    // Declared before anything the libraries made: they go last, tabulon after augmenta.
    standin::ScopedMarketReset m_reset;
    PluginLoader m_tabulon{pluginDir()};
    PluginLoader m_augmenta{pluginDir()};
    const ExtendIndicatorsPluginInterface* m_plugin = nullptr;
    std::vector<Stock> m_stocks;
    Block m_block;

    static inline std::string ms_kdataDb, ms_baseDb;
};

TEST_F(AugmentaOverTabulon, AggregationsOfTheMinutesOfEachDay) {
    for (const Stock& stock : m_stocks) {
        SCOPED_TRACE(stock.market_code());
        const auto byDay = minutesByDay(stock);
        ASSERT_EQ(byDay.size(), kDays.size());
        std::vector<double> mean, at935;
        for (const auto& [day, bars] : byDay) {
            double sum = 0;
            for (const KRecord& r : bars) {
                sum += r.close;
                if (r.datetime == day + Minutes(9 * 60 + 35)) {
                    at935.push_back(r.close);
                }
            }
            mean.push_back(sum / static_cast<double>(bars.size()));
        }
        const KData k = days(stock);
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
    std::vector<double> running;
    double sum = 0;
    for (size_t i = 0; i < k.size(); ++i) {
        if (i > 0 && k[i].datetime.startOfDay() != k[i - 1].datetime.startOfDay()) {
            sum = 0;
        }
        running.push_back(sum += k[i].volume);
    }
    expectValues(m_plugin->getIndicator("GROUP_SUM", VOL()(k), dayGroups()), running);
    expectValues(m_plugin->getGroupFuncIndicator(VOL()(k), runningSum, dayGroups()), running);
}

TEST_F(AugmentaOverTabulon, RankOfTheDayClosesAcrossTheBlock) {
    Parameter p;
    p.set<Block>("block", m_block);
    p.set<int>("mode", 0);
    p.set<std::string>("market", "SH");
    p.set<bool>("fill_null", true);
    const Indicator rank = m_plugin->getIndicator("RANK", p);
    for (const Stock& stock : m_stocks) {
        SCOPED_TRACE(stock.market_code());
        // Best (largest close) first.
        std::vector<double> expected;
        const KData own = days(stock);
        for (size_t d = 0; d < own.size(); ++d) {
            int above = 0;
            for (const Stock& other : m_stocks) {
                above += days(other)[d].close > own[d].close ? 1 : 0;
            }
            expected.push_back(1.0 + above);
        }
        expectValues(rank(CLOSE()(own)), expected);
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
    withKType.set<std::string>("ktype", KQuery::MIN);
    expectValues(m_plugin->getIndicator("WITHKTYPE", CLOSE()(k), withKType), lastMinute);

    // A cumulative sum over the last three days, recomputed from the first day on.
    std::vector<double> fromFirst;
    double sum = 0;
    for (size_t d = 0; d < k.size(); ++d) {
        sum += k[d].close;
        if (d >= 2) {
            fromFirst.push_back(sum);
        }
    }
    const Indicator window = CUMSUM()(CLOSE()(stock.getKData(KQuery(2, Null<int64_t>(), KQuery::DAY))));
    Parameter date;
    date.set<Datetime>("start_date", kDays.front());
    expectValues(m_plugin->getIndicator("FIXED_START_DATE", date)(window), fromFirst);
    Parameter index;
    index.set<int64_t>("index", 0);
    expectValues(m_plugin->getIndicator("FIXED_START_INDEX", index)(window), fromFirst);
}

}  // namespace
}  // namespace zel::testing
