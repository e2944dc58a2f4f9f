// One writer of the factor store in a process of its own, for the tests of writers in several
// processes: loads libtabulon.so, gives the host `stocks` stocks of `bars` DAY bars, writes
// "ready" on stdout, waits for a line on stdin, then saves MA(n) of the close under `name`
// through the plug-in. Its exit code is the number of error lines it logged (at most 100);
// the lines go to stderr.
//   tabulon_factor_writer NAME N STOCKS BARS
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "testing/TestEnv.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

using namespace zel;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: tabulon_factor_writer NAME N STOCKS BARS\n";
        return 100;
    }
    const std::string name = argv[1];
    const int n = std::atoi(argv[2]);
    const size_t stocks = std::strtoul(argv[3], nullptr, 10);
    const size_t bars = std::strtoul(argv[4], nullptr, 10);

    tabulon_test::pointKDataDriverAtLocalServer();
    init_global_steal_thread_pool(2);
    standin::addStandardMarkets();
    StockList list;
    for (size_t i = 0; i < stocks; i++) {
        const std::string code = fmt::format("{}", 600000 + i);
        list.push_back(tabulon_test::addStandInStock("SH", code, tabulon_test::dayBars("SH", code, bars)));
    }
    size_t errors = 0;
    {
        PluginLoader loader(zel::testing::pluginDir());
        if (!loader.load("tabulon")) {
            std::cerr << "libtabulon.so did not load\n";
            return 100;
        }
        auto* plugin = loader.instance<DataDriverPluginInterface>();
        std::shared_ptr<BaseInfoDriver> base = plugin->getBaseInfoDriver();
        standin::LogCapture log;
        std::cout << "ready" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        plugin->saveFactor(
            Factor(name, MA(n)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(list), KQuery::NO_RECOVER), false);
        for (const auto& record : log.records()) {
            if (record.level == spdlog::level::err) {
                std::cerr << record.message << "\n";
                errors++;
            }
        }
        base.reset();
        loader.unload();
    }
    release_global_steal_thread_pool();
    return static_cast<int>(std::min<size_t>(errors, 100));
}
