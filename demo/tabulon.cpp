// tabulon's job: reads the bars feedcol imported into zel_data, adds stocks and blocks to the
// base-information database where feedcol registered a market and a stock type, and prints it
// all through the plug-in's K-data, base-information and block drivers, with the factor store's
// name rule and stored factors.

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common_clickhouse/ClickHouseConnect.h"
#include "demo/DemoJob.h"
#include "plugin_clickhouse/test/TestSchema.h"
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
}

}  // namespace

ZEL_DEMO_JOB("tabulon", runTabulon);
