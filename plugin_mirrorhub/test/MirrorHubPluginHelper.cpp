// A host process with libmirrorhub.so loaded through the host's loader, serving the small
// stand-in market of the server tests: starts the server through the plug-in object and prints
// "addr <address>" once start has returned ("failed" when it refuses), then follows its
// standard input:
//   "update <market_code> <ktype> <yyyymmddhhmm> <close>"  a real-time bar delivered to the
//                                                          host's stock; prints "updated"
//   "stop"   stops the server; prints "stopped <running 0|1>"
//   "quit"   stops and ends.
//
// Options: --dir <runtime directory>; --tabulon <K-data db> <base-information db>: the market
// comes from libtabulon.so's drivers on the local ClickHouse, loaded at preload, instead of
// the stand-in market; --block-store-failure: the host refuses to save or remove blocks.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/TestSchema.h"
#include "plugin_mirrorhub/test/ServerTestMarket.h"
#include "testing/TestEnv.h"
#include "zelmar/Parameter.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/MirrorHubPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"

using namespace zel;

namespace {

// A bar whose prices all derive from the close, so that the test can tell it apart.
KRecord liveBar(const Datetime& at, double close) {
    KRecord r;
    r.datetime = at;
    r.open = close - 0.5;
    r.high = close + 1;
    r.low = close - 1;
    r.close = close;
    r.amount = close * 1000;
    r.volume = close * 100;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, kdataDb, baseDb;
    bool blockStoreFailure = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--tabulon" && i + 2 < argc) {
            kdataDb = argv[++i];
            baseDb = argv[++i];
        } else if (a == "--block-store-failure") {
            blockStoreFailure = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    StockManager& sm = StockManager::instance();
    PluginLoader tabulonLoader(zel::testing::pluginDir());
    std::shared_ptr<KDataDriver> kdata;
    std::shared_ptr<BaseInfoDriver> base;
    std::shared_ptr<BlockInfoDriver> blocks;
    if (kdataDb.empty()) {
        servertest::fillServerMarket();
    } else {
        auto* tabulon = tabulonLoader.load("tabulon") ? tabulonLoader.instance<DataDriverPluginInterface>() : nullptr;
        if (!tabulon) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        sm.setKDataDriverParameter(tabulon_test::driverParam(kdataDb));
        kdata = tabulon->getKDataDriver();
        base = tabulon->getBaseInfoDriver();
        blocks = tabulon->getBlockInfoDriver();
        kdata->init(tabulon_test::driverParam(kdataDb));
        base->init(tabulon_test::driverParam(baseDb));
        blocks->init(tabulon_test::driverParam(baseDb));
        Parameter preload;
        preload.set<bool>("day", true);
        preload.set<int64_t>("day_max", 100000);
        sm.setPreloadParameter(preload);
        sm.setPreloadHook([&] { sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY}); });
    }
    sm.setBlockStoreFailure(blockStoreFailure);
    if (!dir.empty()) {
        Parameter main = sm.getMainParameter();
        main.set<std::string>("shm_ipc_dir", dir);
        sm.setMainParameter(main);
    }

    PluginLoader loader(zel::testing::pluginDir());
    auto* hub = loader.load("mirrorhub") ? loader.instance<MirrorHubPluginInterface>() : nullptr;
    if (!hub) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    if (!hub->start("", true, false)) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "addr " << hub->addr() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "update") {
            std::string marketCode, ktype;
            unsigned long long at = 0;
            double close = 0;
            words >> marketCode >> ktype >> at >> close;
            sm.getStock(marketCode).realtimeUpdate(liveBar(Datetime(at), close), ktype);
            std::cout << "updated" << std::endl;
        } else if (command == "stop") {
            hub->stop();
            std::cout << "stopped " << (hub->running() ? 1 : 0) << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    hub->stop();
    // The market lets go of the drivers before their library closes.
    sm.reset();
    return 0;
}
