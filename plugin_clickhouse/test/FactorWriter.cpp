// One writer of the factor store in a process of its own, for the tests of writers in several
// processes: gives the host `stocks` stocks of `bars` DAY bars, writes "ready" on stdout, waits
// for a line on stdin, then saves MA(n) of the close under `name`. Its exit code is the number
// of error lines it logged (at most 100); the lines go to stderr and to stdout as "error <text>",
// its warnings to stdout as "warning <text>".
//   tabulon_factor_writer NAME N STOCKS BARS [unseen]
// saves through libtabulon.so, loaded by the host's loader.
//   tabulon_factor_stepped_writer NAME N STOCKS BARS STEP SILENCE_MS [remove]
// is built with the factor driver linked in and saves through the driver's own save (with
// "remove": removes the factor NAME): the first time it reaches its step STEP ("claim" before
// the save asks for the claim; "alter", "insert", "swap" of the copy and swap; "drop" of a
// removal; "-" for none) it writes
// "stopped STEP" and stops itself (SIGSTOP) until it is continued, and it takes over a claim
// whose holder showed no heartbeat for SILENCE_MS. Its warnings go to stdout as they are
// logged.
// With "unseen" the plug-in's writer first becomes a process that cannot look into other users'
// processes: a /proc of its own mounted with hidepid=2 (in a mount namespace of its own) and the
// user nobody.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "testing/TestEnv.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/StockManager.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"
#ifdef ZEL_WRITER_WITH_DRIVER
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"
#include "plugin_clickhouse/test/FactorDriverTestPeer.h"
#include "zelmar/Log.h"
#else
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#endif

using namespace zel;

namespace {

/// Writes the error lines to stderr and to stdout ("error <text>") and, unless they went out as
/// they were logged, the warnings to stdout; returns the count of errors.
size_t errorLines(const standin::LogCapture& log, bool warnings) {
    size_t errors = 0;
    for (const auto& record : log.records()) {
        if (record.level == spdlog::level::err) {
            std::cerr << record.message << "\n";
            std::cout << "error " << record.message << "\n";
            errors++;
        } else if (warnings && record.level == spdlog::level::warn) {
            std::cout << "warning " << record.message << "\n";
        }
    }
    std::cout.flush();
    return errors;
}

#ifdef ZEL_WRITER_WITH_DRIVER
/// Writes every warning to stdout the moment it is logged, for a test that waits for one.
class LiveWarnings : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::warn) {
            std::cout << "warning " << std::string(msg.payload.data(), msg.payload.size()) << std::endl;
        }
    }
    void flush_() override {}
};
#endif

void waitForGo() {
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEL_WRITER_WITH_DRIVER
    const int args = 7;
    const char* usage = "usage: tabulon_factor_stepped_writer NAME N STOCKS BARS STEP SILENCE_MS [remove]\n";
    const bool unseen = false;
    const bool remove = argc == args + 1 && std::string(argv[args]) == "remove";
#else
    const int args = 5;
    const char* usage = "usage: tabulon_factor_writer NAME N STOCKS BARS [unseen]\n";
    const bool unseen = argc == args + 1 && std::string(argv[args]) == "unseen";
    const bool remove = false;
#endif
    if (argc != args && !unseen && !remove) {
        std::cerr << usage;
        return 100;
    }
    if (unseen) {
        const uid_t nobody = 65534;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", 0, "hidepid=2") != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            std::perror("cannot become a process that other users' processes are hidden from");
            return 100;
        }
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
    const Factor factor(name, MA(n)(CLOSE()), KQuery::DAY, "", "", true, Datetime(), Block(list), KQuery::NO_RECOVER);
    size_t errors = 0;
#ifdef ZEL_WRITER_WITH_DRIVER
    {
        ClickHouseFactorDriver driver;
        const std::string stopAt = argv[5];
        bool stopped = false;
        ClickHouseFactorDriverTestPeer::setAtStep(driver, [&](const std::string& step, const std::string&) {
            if (step == stopAt && !stopped) {
                stopped = true;
                std::cout << "stopped " << step << std::endl;
                raise(SIGSTOP);
            }
        });
        factorstore::ClaimTimes times;
        times.silence = std::chrono::milliseconds(std::atoi(argv[6]));
        ClickHouseFactorDriverTestPeer::setClaimTimes(driver, times);
        standin::LogCapture log;
        auto live = std::make_shared<LiveWarnings>();
        auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(getZelmarLogger()->sinks().front());
        dist->add_sink(live);
        waitForGo();
        if (remove) {
            driver.removeFactor(name, KQuery::DAY);
        } else {
            driver.saveFactor(factor);
        }
        dist->remove_sink(live);
        errors = errorLines(log, false);
    }
#else
    {
        PluginLoader loader(zel::testing::pluginDir());
        if (!loader.load("tabulon")) {
            std::cerr << "libtabulon.so did not load\n";
            return 100;
        }
        auto* plugin = loader.instance<DataDriverPluginInterface>();
        std::shared_ptr<BaseInfoDriver> base = plugin->getBaseInfoDriver();
        standin::LogCapture log;
        waitForGo();
        plugin->saveFactor(factor, false);
        errors = errorLines(log, true);
        base.reset();
        loader.unload();
    }
#endif
    release_global_steal_thread_pool();
    return static_cast<int>(std::min<size_t>(errors, 100));
}
