// tabulon's job: reads the bars feedcol imported into zel_data, adds stocks and blocks to the
// base-information database where feedcol registered a market and a stock type, and prints it
// all through the plug-in's K-data, base-information and block drivers, with the factor store's
// name rule and stored factors, one of them over a formula of augmenta's classes.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "common_clickhouse/ClickHouseConnect.h"
#include "demo/DemoJob.h"
#include "testing/TestSchema.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/thread/GlobalStealThreadPool.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

// The host hands its drivers their parameters as texts.
Parameter driverParam(const demo::DemoEnv& env, const std::string& db) {
    Parameter p;
    p.set<std::string>("host", env.clickHouseHost);
    p.set<std::string>("port", std::to_string(env.clickHousePort));
    p.set<std::string>("db", db);
    return p;
}

// With augmenta loaded beside tabulon: a factor of the mean of each day's 5-minute closes, whose
// formula the store keeps as a text archive naming augmenta's class, saved with its values, read
// back, and its stored values next to the restored formula computed again.
void runAugmentaFactor(DataDriverPluginInterface* plugin, KDataDriver& kdata, const std::string& pluginDir,
                       const StockList& stocks) {
    if (!std::filesystem::exists(pluginDir + "/libaugmenta.so")) {
        std::printf("tabulon    augmenta not built: no factor of its classes\n");
        return;
    }
    PluginLoader loader(pluginDir);  // declared first: whatever the library made goes before it
    if (!loader.load("augmenta")) {
        throw std::runtime_error("tabulon: augmenta failed to load beside it");
    }
    auto* augmenta = loader.instance<ExtendIndicatorsPluginInterface>();
    if (!augmenta) {
        throw std::runtime_error("augmenta is not an indicator plug-in");
    }
    const KQuery all(0, Null<int64_t>(), KQuery::DAY);
    for (Stock s : stocks) {
        s.setKRecordList(KQuery::MIN5,
                         kdata.getKRecordList(s.market(), s.code(), KQuery(0, Null<int64_t>(), KQuery::MIN5)));
    }
    Parameter fiveMinutes;
    fiveMinutes.set<std::string>("ktype", KQuery::MIN5);
    fiveMinutes.set<bool>("fill_null", true);
    fiveMinutes.set<int>("unit", 1);
    const Factor mean("MEAN_5MIN_CLOSE", augmenta->getIndicator("AGG_MEAN", CLOSE(), fiveMinutes), KQuery::DAY,
                      "mean of the day's 5-minute closes", "", true, Datetime(), Block(stocks), KQuery::NO_RECOVER);
    plugin->saveFactor(mean, false);
    const Factor back = plugin->getFactor(mean.name(), KQuery::DAY);
    if (!back.formula().getImp()) {
        throw std::runtime_error("tabulon: the factor of augmenta's class did not come back");
    }
    std::printf("tabulon    factor %s read back: %s, a %s\n", back.name().c_str(), back.formula().formula().c_str(),
                boost::core::demangle(typeid(*back.formula().getImp()).name()).c_str());
    const auto stored = plugin->getValues(back, stocks, all, false, false, true, {});
    for (size_t i = 0; i < stocks.size() && i < stored.size(); i++) {
        const KData k = stocks[i].getKData(all);
        const Indicator computed = back.formula()(k);
        std::printf("tabulon    %s %s:", stocks[i].market_code().c_str(), back.name().c_str());
        for (size_t j = k.size() > 4 ? k.size() - 4 : 0; j < k.size() && j < stored[i].size(); j++) {
            std::printf("  %s stored %.4f computed %.4f", k[j].datetime.str().substr(0, 10).c_str(), stored[i][j],
                        computed[j]);
        }
        std::printf("\n");
    }
}

// The factor store through the plug-in: persisted and standalone factors, a set of them, the
// update after a new bar, a price-list series and the set's values.
void runFactors(DataDriverPluginInterface* plugin, KDataDriver& kdata, ClickHouseConnect& conn,
                const std::string& pluginDir) {
    struct HostPool {
        HostPool() { init_global_steal_thread_pool(); }
        ~HostPool() { release_global_steal_thread_pool(); }
    } pool;
    auto& sm = StockManager::instance();
    const KQuery all(0, Null<int64_t>(), KQuery::DAY);
    StockList stocks;
    for (const char* mc : {"SH600000", "SZ000001", "SH600002"}) {  // those with bars
        Stock s = sm.getStock(mc);
        if (!s.isNull()) {
            s.setKRecordList(KQuery::DAY, kdata.getKRecordList(s.market(), s.code(), all));
            if (!s.getKData(all).empty()) {
                stocks.push_back(s);
            }
        }
    }
    if (stocks.empty()) {
        throw std::runtime_error("tabulon: no stocks for the factor store");
    }
    sm.setTradingCalendar("SH", stocks[0].getKData(all).getDatetimeList());

    const Factor ma5("MA5", MA(5)(CLOSE()), KQuery::DAY, "5-day mean", "", true, Datetime(), Block(stocks),
                     KQuery::NO_RECOVER);
    plugin->saveFactor(ma5, false);
    Indicator own = MA(5)(CLOSE());
    own.setContext(stocks[0].getKData(all));
    const Factor alone("MA5_OF_SH600000", CONTEXT(own), KQuery::DAY, "SH600000's mean for all", "", true, Datetime(),
                       Block(), KQuery::NO_RECOVER);
    plugin->saveFactor(alone, false);
    FactorSet set("DEMO_SET", KQuery::DAY);
    set.add(ma5);
    set.add(alone);
    plugin->saveFactorSet(set);

    uint64_t keys = 0;
    conn.select("SELECT count() FROM zel_data.factor_day", [&](const clickhouse::Block& b) {
        if (b.GetRowCount())
            keys = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    std::printf("tabulon    factor_day holds %llu key rows\n", static_cast<unsigned long long>(keys));
    for (const auto& f : plugin->getAllFactors()) {
        std::printf("tabulon    stored factor %s (%s): %s, %zu stocks\n", f.name().c_str(), f.ktype().c_str(),
                    f.brief().c_str(), f.block().size());
    }
    for (const auto& fs : plugin->getAllFactorSets()) {
        std::printf("tabulon    stored factor set %s (%s): %zu factors\n", fs.name().c_str(), fs.ktype().c_str(),
                    fs.size());
    }

    // One more day bar for every stock, in zel_data and in the host's model; then the update.
    for (Stock& s : stocks) {
        KRecordList bars = s.getKRecordList(all);
        const KRecord last = bars.back();  // a copy: the emplace below may move the records
        const Datetime next = last.datetime + TimeDelta(1);
        bars.emplace_back(next, last.close, last.close + 0.5, last.close - 0.5, last.close + 0.25, last.amount,
                          last.volume);
        s.setKRecordList(KQuery::DAY, bars);
        const auto k = [](double price) { return static_cast<uint32_t>(price * 1000 + 0.5); };
        tabulon_test::insertBars(conn, "zel_data.day_k",
                                 {{s.market(), s.code(), static_cast<uint32_t>(next.timestampUTC() / 1000000),
                                   k(bars.back().open), k(bars.back().high), k(bars.back().low), k(bars.back().close),
                                   static_cast<uint64_t>(last.amount * 10), static_cast<uint64_t>(last.volume)}});
    }
    sm.setTradingCalendar("SH", stocks[0].getKData(all).getDatetimeList());
    plugin->updateAllFactorsValues(KQuery::DAY);
    conn.select(
        "SELECT toString(date), MA5 FROM zel_data.factor_day WHERE market = 'SH' AND code = '600000' ORDER BY "
        "date DESC LIMIT 1",
        [&](const clickhouse::Block& b) {
            if (b.GetRowCount()) {
                auto v = b[1]->As<clickhouse::ColumnNullable>();
                std::printf("tabulon    after the update, MA5 of SH600000 on %s: %.4f\n",
                            std::string(b[0]->As<clickhouse::ColumnString>()->At(0)).c_str(),
                            v->IsNull(0) ? Null<double>() : v->Nested()->As<clickhouse::ColumnFloat64>()->At(0));
            }
        });

    // A series the host supplies, kept as a special factor of its own.
    Indicator price = PRICELIST();
    const Factor special("DEMO_PRICE", price, KQuery::DAY, "a supplied series", "", true, Datetime(), Block(),
                         KQuery::NO_RECOVER);
    const DatetimeList days = stocks[0].getKData(all).getDatetimeList();
    const DatetimeList lastDays(days.end() - std::min<size_t>(3, days.size()), days.end());
    plugin->saveSpecialFactorValues(special, stocks[0], lastDays, PriceList{1.5, 2.5, 3.5}, true);
    const auto series = plugin->getValues(special, {stocks[0]}, all, false, false, true, {});
    std::printf("tabulon    price-list factor DEMO_PRICE of SH600000: %zu values, the last %.2f\n",
                series.empty() ? size_t(0) : series[0].size(), series.empty() ? Null<double>() : series[0].back());

    // The set's values for three stocks next to the same formulas computed, aligned to "SH".
    Factor computed = ma5;
    computed.needSaveValue(false);
    const auto stored = plugin->getValues(set, stocks, all, true, false, true, {});
    const auto fresh = plugin->getValues(computed, stocks, all, true, false, true, {});
    for (size_t i = 0; i < stocks.size() && i < stored.size(); i++) {
        std::printf("tabulon    %s last values: MA5 stored %.4f computed %.4f, MA5_OF_SH600000 %.4f\n",
                    stocks[i].market_code().c_str(), stored[i][0].back(), fresh[i].back(), stored[i][1].back());
    }

    runAugmentaFactor(plugin, kdata, pluginDir, stocks);
}

void runTabulon(PluginLoader& loader, const demo::DemoEnv& env) {
    auto* plugin = loader.instance<DataDriverPluginInterface>();
    if (!plugin) {
        throw std::runtime_error("tabulon is not a data-driver plug-in");
    }
    const std::string dataDb = "zel_data";
    const std::string baseDb = "zel_demo_base";
    ClickHouseConnect conn(tabulon_test::serverParam("default"));
    for (const char* rows : {
             "stock VALUES ('SH','600000','Demo Bank',1,1,19991110,0), ('SZ','000001','Demo Ping',1,1,19910403,0)",
             "stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share')",
             "stock VALUES ('SH','600002','Demo Bond',12,1,20200106,0)",
             "block VALUES ('industry','banks','SH600000'), ('industry','banks','SZ000001')",
             "blockindex VALUES ('industry','banks','SH600000')",
         }) {
        conn.execute(clickhouse::Query("INSERT INTO " + baseDb + "." + rows));
    }

    auto kdata = plugin->getKDataDriver();
    kdata->init(driverParam(env, dataDb));
    for (const auto& ktype : {KQuery::DAY, KQuery::MONTH, KQuery::HOUR2}) {
        const auto bars = kdata->getKRecordList("SH", "600000", KQuery(0, Null<int64_t>(), ktype));
        std::printf("tabulon    %zu %s bars of SH600000, the last ones:\n", bars.size(), ktype.c_str());
        for (size_t i = bars.size() > 3 ? bars.size() - 3 : 0; i < bars.size(); i++) {
            const KRecord& r = bars[i];
            std::printf("tabulon    %-5s SH600000 %s open %.3f close %.3f volume %.3f\n", ktype.c_str(),
                        r.datetime.str().c_str(), r.open, r.close, r.volume);
        }
    }
    // Every base-information driver comes with a factor driver that connects with the host's
    // K-data parameters: point them at the demo's server first.
    StockManager::instance().setKDataDriverParameter(driverParam(env, dataDb));
    auto base = plugin->getBaseInfoDriver();
    base->init(driverParam(env, baseDb));
    // The factor store's tables now stand in zel_data; names that are reserved words name no
    // factor column.
    for (const char* name : {"MA5", "_1", "from", "FROM", "5MA"}) {
        std::printf("tabulon    isValidFactorName(%s) %s\n", name, plugin->isValidFactorName(name) ? "yes" : "no");
    }
    const auto factors = plugin->getAllFactors();
    std::printf("tabulon    %zu stored factors\n", factors.size());
    for (const auto& f : factors) {
        std::printf("tabulon    factor %s %s\n", f.name().c_str(), f.ktype().c_str());
    }
    const auto sets = plugin->getAllFactorSets();
    std::printf("tabulon    %zu stored factor sets\n", sets.size());
    for (const auto& set : sets) {
        std::printf("tabulon    factor set %s (%s): %zu factors\n", set.name().c_str(), set.ktype().c_str(),
                    set.size());
    }
    // Nothing is persisted yet: the update logs that it has no factor to bring up to date.
    plugin->updateAllFactorsValues(KQuery::DAY);
    for (const auto& m : base->getAllMarketInfo()) {
        std::printf("tabulon    market %s %s (%s), index %s\n", m.market().c_str(), m.name().c_str(),
                    m.description().c_str(), m.code().c_str());
        // The factor store rebuilds its wide table market by market, over the host's markets.
        StockManager::instance().addMarketInfo(m);
    }
    for (const auto& t : base->getAllStockTypeInfo()) {
        std::printf("tabulon    stock type %u %s tick %.3f\n", t.type(), t.description().c_str(), t.tick());
    }
    for (const auto& s : base->getAllStockInfo()) {
        std::printf("tabulon    stock %s%s %s type %u\n", s.market.c_str(), s.code.c_str(), s.name.c_str(), s.type);
        StockManager::instance().addStock(s);  // blocks resolve their members here
    }
    auto blocks = plugin->getBlockInfoDriver();
    blocks->init(driverParam(env, baseDb));
    blocks->load();
    for (const auto& b : blocks->getBlockList()) {
        std::printf("tabulon    block %s/%s: %zu stocks, index %s\n", b.category().c_str(), b.name().c_str(), b.size(),
                    b.getIndexStock().isNull() ? "none" : b.getIndexStock().market_code().c_str());
    }
    runFactors(plugin, *kdata, conn, env.pluginDir);
}

}  // namespace

ZEL_DEMO_JOB("tabulon", runTabulon);
