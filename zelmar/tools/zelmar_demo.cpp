// Demo host: loads every plug-in found in the plug-in directory (argv[1]) through the host's
// loader, prints what each one says about itself and runs its main job.
//
// Environment: ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT (a ClickHouse server the jobs may
// use) and ZEL_DEMO_WORK_DIR (a scratch folder for files). A plug-in that is not built is
// reported and skipped; one that is built but fails to load, or whose job fails, makes the
// demo exit with 1.
//
// To show a plug-in's main job, fill in its run* function below: it receives the loaded
// plug-in and the demo environment, prints what it does, and throws on failure.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "zelmar/zelmar.h"

namespace {

struct DemoEnv {
    std::string pluginDir;
    std::string clickHouseHost = "127.0.0.1";
    int clickHousePort = 9000;
    std::string workDir;
};

DemoEnv readEnv(int argc, char** argv) {
    DemoEnv env;
    env.pluginDir = argc > 1 ? argv[1] : "plugins";
    if (const char* host = std::getenv("ZEL_CLICKHOUSE_HOST"); host && *host) {
        env.clickHouseHost = host;
    }
    if (const char* port = std::getenv("ZEL_CLICKHOUSE_PORT"); port && *port) {
        env.clickHousePort = std::atoi(port);
    }
    if (const char* dir = std::getenv("ZEL_DEMO_WORK_DIR"); dir && *dir) {
        env.workDir = dir;
    } else {
        env.workDir = std::filesystem::temp_directory_path().string();
    }
    return env;
}

using DemoJob = void (*)(zel::PluginLoader& loader, const DemoEnv& env);

// One main job per plug-in; each reaches its interface with loader.instance<Interface>().
// Fills a few rows into two demo databases through clickhouse-client, then reads them back
// through tabulon's K-data, base-information and block drivers.
void runTabulon(zel::PluginLoader& loader, const DemoEnv& env) {
    auto* plugin = loader.instance<zel::DataDriverPluginInterface>();
    if (!plugin) {
        throw std::runtime_error("tabulon is not a data-driver plug-in");
    }
    const char* fill =
        "DROP DATABASE IF EXISTS zel_demo_data; CREATE DATABASE zel_demo_data;"
        "CREATE TABLE zel_demo_data.day_k (market String, code String, date DateTime, open UInt32, high UInt32,"
        " low UInt32, close UInt32, amount UInt64, volume UInt64) ENGINE = MergeTree ORDER BY (market, code, date);"
        "INSERT INTO zel_demo_data.day_k VALUES ('SH','600000',1577836800,10000,10500,9900,10200,123456789,5000),"
        " ('SH','600000',1577923200,10200,10800,10100,10700,223456789,6000),"
        " ('SH','600000',1578009600,10700,10900,10300,10400,193456789,5500);"
        "DROP DATABASE IF EXISTS zel_demo_base; CREATE DATABASE zel_demo_base;"
        "CREATE TABLE zel_demo_base.stock (market String, code String, name String, type Int32, valid Int32,"
        " startDate Int32, endDate Int32) ENGINE = MergeTree ORDER BY (market, code);"
        "CREATE TABLE zel_demo_base.stocktypeinfo (type Int32, precision Int32, tick Float64, tickValue Float64,"
        " minTradeNumber Float64, maxTradeNumber Float64, description String) ENGINE = MergeTree ORDER BY type;"
        "CREATE TABLE zel_demo_base.block (category String, name String, market_code String)"
        " ENGINE = MergeTree ORDER BY (category, name);"
        "CREATE TABLE zel_demo_base.blockindex (category String, name String, index_code String)"
        " ENGINE = MergeTree ORDER BY (category, name);"
        "INSERT INTO zel_demo_base.stock VALUES ('SH','600000','Demo Bank',1,1,19991110,0),"
        " ('SZ','000001','Demo Ping',1,1,19910403,0);"
        "INSERT INTO zel_demo_base.stocktypeinfo VALUES (1,2,0.01,0.01,100,1000000,'A share');"
        "INSERT INTO zel_demo_base.block VALUES ('industry','banks','SH600000'), ('industry','banks','SZ000001');"
        "INSERT INTO zel_demo_base.blockindex VALUES ('industry','banks','SH600000')";
    // One statement per client call: with --multiquery the test server's client stopped after
    // the first INSERT ... VALUES without an error.
    std::string script = fill;
    for (size_t begin = 0; begin < script.size();) {
        size_t end = script.find(';', begin);
        if (end == std::string::npos) end = script.size();
        const std::string cmd = "clickhouse-client --host '" + env.clickHouseHost + "' --port " +
                                std::to_string(env.clickHousePort) + " --query \"" +
                                script.substr(begin, end - begin) + "\"";
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("clickhouse-client could not fill the demo tables");
        }
        begin = end + 1;
    }
    auto param = [&](const std::string& db) {
        zel::Parameter p;
        p.set<std::string>("host", env.clickHouseHost);
        p.set<std::string>("port", std::to_string(env.clickHousePort));
        p.set<std::string>("db", db);
        return p;
    };

    auto kdata = plugin->getKDataDriver();
    kdata->init(param("zel_demo_data"));
    for (const auto& r : kdata->getKRecordList("SH", "600000", zel::KQuery(0))) {
        std::printf("tabulon    bar SH600000 %s open %.3f close %.3f volume %.3f\n", r.datetime.str().c_str(), r.open,
                    r.close, r.volume);
    }
    auto base = plugin->getBaseInfoDriver();
    base->init(param("zel_demo_base"));
    for (const auto& s : base->getAllStockInfo()) {
        std::printf("tabulon    stock %s%s %s type %u\n", s.market.c_str(), s.code.c_str(), s.name.c_str(), s.type);
        zel::StockManager::instance().addStock(s);  // blocks resolve their members here
    }
    auto blocks = plugin->getBlockInfoDriver();
    blocks->init(param("zel_demo_base"));
    blocks->load();
    for (const auto& b : blocks->getBlockList()) {
        std::printf("tabulon    block %s/%s: %zu stocks, index %s\n", b.category().c_str(), b.name().c_str(), b.size(),
                    b.getIndexStock().isNull() ? "none" : b.getIndexStock().market_code().c_str());
    }
}
void runAugmenta(zel::PluginLoader&, const DemoEnv&) {}
void runFeedcol(zel::PluginLoader&, const DemoEnv&) {}
void runMirrorhub(zel::PluginLoader&, const DemoEnv&) {}
void runArrayfeed(zel::PluginLoader&, const DemoEnv&) {}
void runPeriodix(zel::PluginLoader&, const DemoEnv&) {}
void runLedgerlens(zel::PluginLoader&, const DemoEnv&) {}

struct DemoPlugin {
    const char* name;
    DemoJob job;
};

const DemoPlugin kPlugins[] = {
    {"tabulon", runTabulon},     {"augmenta", runAugmenta}, {"feedcol", runFeedcol},
    {"mirrorhub", runMirrorhub}, {"arrayfeed", runArrayfeed}, {"periodix", runPeriodix},
    {"ledgerlens", runLedgerlens},
};

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so the demo's lines and the log lines on stderr keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const DemoEnv env = readEnv(argc, argv);
    std::printf("zelmar host %s, plug-in directory %s\n", zel::zelmarVersion(), env.pluginDir.c_str());
    std::printf("ClickHouse %s:%d, work directory %s\n", env.clickHouseHost.c_str(), env.clickHousePort,
                env.workDir.c_str());

    int failures = 0;
    for (const auto& plugin : kPlugins) {
        const std::string path = env.pluginDir + "/lib" + plugin.name + ".so";
        if (!std::filesystem::exists(path)) {
            std::printf("%-10s not built\n", plugin.name);
            continue;
        }
        zel::PluginLoader loader(env.pluginDir);
        if (!loader.load(plugin.name)) {
            std::printf("%-10s FAILED to load (see the log)\n", plugin.name);
            ++failures;
            continue;
        }
        std::printf("%-10s %s\n", plugin.name, loader.plugin()->info().c_str());
        try {
            plugin.job(loader, env);
        } catch (const std::exception& e) {
            std::printf("%-10s FAILED: %s\n", plugin.name, e.what());
            ++failures;
        }
        // The loader deletes the plug-in object, then closes its library.
    }
    return failures == 0 ? 0 : 1;
}
