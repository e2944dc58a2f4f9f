// A host in a second process, for the tests whose question is whether the process ends
// normally: it loads libarrayfeed.so through the host's loader and runs one command per line
// of its standard input, answering each on its standard output.
//
//   config DIR [MARKET...]     setConfig of the markets (sh when none) with the day kind in DIR
//                              -> "config 0|1"
//   bars FIRST COUNT [MARKET]  day bars of stock 600000 of the market (sh when none), one per day
//                              from 1990-01-01 plus FIRST days -> "added"
//   index                      updateIndex of SH600000 DAY -> "indexed"
//   second DIR                 a second instance of the plug-in, loaded beside the first, takes
//                              setConfig of sh with the day kind in DIR -> "second 0|1"
//   bars2 FIRST COUNT          as bars, through the second instance, to stock 600001 of sh
//                              -> "added"
//   last [MARKET]              getLastDatetime of stock 600000 DAY -> "last <date-time>"
//   errors TEXT         how many error lines so far hold TEXT -> "errors <count>"
//   fail                every later write to a ".h5" file fails, through the preloaded fault shim
//                       -> "failing", or "no shim" when it is not there
//   fill                the disk is filled at the next statvfs, through the preloaded fault shim
//                       (ZEL_TEST_FILL_AT_ASKED_STATVFS) -> "filling", or "no shim"
//   take PATH           what PATH's disk has left is taken with PATH, at once -> "taken", or "no shim"
//   hold                the next hole another thread punches waits until this thread next asks a
//                       disk's free space, through the shim -> "holding", or "no shim"
//   holdwrite           as hold, but the punch waits until this thread has written a ".h5"
//                       file (or two seconds at most) -> "holding", or "no shim"
//   waitheld            waits until that punch waits -> "held", or "no shim"
//   underpunch          whether this thread changed a ".h5" file while that punch waited, through
//                       the shim -> "under 0|1", or "no shim"
//   threads             the threads of the process -> "threads <count>"
//   slowwrites MS       every later write to a ".h5" file waits MS milliseconds, through the shim
//                       -> "slow", or "no shim"
//   bgbars FIRST COUNT MARKET  as bars, on a thread of its own, which first arms the shim's
//                       holdwrite for itself and pauses at its next room taken -> "started"
//   waitpaused          waits until that thread waits so -> "paused", or "no shim"
//   resume              it goes on -> "resumed", or "no shim"
//   join                waits for the bgbars thread -> "joined"
//   failscratch FROM    the FROMth write into the scratch file of a file's close and every later
//                       one fail, through the shim -> "failing", or "no shim"
//   unload              deletes the objects and closes the library -> "unloaded"
//   exit                ends the process at once, as a kill would: nothing is closed or flushed
//   quit                returns 0 from main
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ProcessStatus.h"
#include "testing/TestEnv.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/plugin/ImportKDataToHdf5PluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"

using namespace zel;

namespace {

// Day bars of a stock, one per day from 1990-01-01 plus FIRST days, with prices that differ from
// bar to bar, so that the rows do not compress to nothing.
KRecordList dayBars(int first, int count) {
    KRecordList bars;
    const Datetime start(1990, 1, 1);
    for (int i = first; i < first + count; ++i) {
        bars.emplace_back(start + TimeDelta(i), 10 + i % 7, 11 + i % 5, 9 + i % 3, 10 + i % 11, 1000.0 + i,
                          100.0 + i);
    }
    return bars;
}

// Calls the preloaded fault shim's function of that name with the arguments: the reply, or "no
// shim" when the shim is not there.
template <class... Args>
std::string callShim(const char* name, const char* reply, Args... args) {
    const auto function = reinterpret_cast<void (*)(Args...)>(::dlsym(RTLD_DEFAULT, name));
    if (!function) {
        return "no shim";
    }
    function(args...);
    return reply;
}

}  // namespace

int main() {
    standin::LogCapture log;
    PluginLoader loader(zel::testing::pluginDir());
    if (!loader.load("arrayfeed")) {
        return 2;
    }
    auto* plugin = loader.instance<ImportKDataToHdf5PluginInterface>();
    PluginLoader secondLoader(zel::testing::pluginDir());
    ImportKDataToHdf5PluginInterface* second = nullptr;
    std::thread background;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "config") {
            std::string dir;
            in >> dir;
            std::vector<std::string> markets;
            for (std::string market; in >> market;) {
                markets.push_back(market);
            }
            if (markets.empty()) {
                markets.push_back("sh");
            }
            std::cout << "config " << plugin->setConfig(dir, markets, {"day"}, "") << std::endl;
        } else if (command == "bars") {
            int first = 0, count = 0;
            std::string market = "sh";
            in >> first >> count >> market;
            plugin->addKRecordList(market, "600000", dayBars(first, count), "day");
            std::cout << "added" << std::endl;
        } else if (command == "second") {
            std::string dir;
            in >> dir;
            if (!second && secondLoader.load("arrayfeed")) {
                second = secondLoader.instance<ImportKDataToHdf5PluginInterface>();
            }
            std::cout << "second " << (second && second->setConfig(dir, {"sh"}, {"day"}, "")) << std::endl;
        } else if (command == "bars2") {
            int first = 0, count = 0;
            in >> first >> count;
            if (second) {
                second->addKRecordList("sh", "600001", dayBars(first, count), "day");
            }
            std::cout << "added" << std::endl;
        } else if (command == "index") {
            plugin->updateIndex("sh", "600000", "day");
            std::cout << "indexed" << std::endl;
        } else if (command == "last") {
            std::string market = "sh";
            in >> market;
            std::cout << "last " << plugin->getLastDatetime(market, "600000", "day").str() << std::endl;
        } else if (command == "errors") {
            std::string text;
            std::getline(in >> std::ws, text);
            std::cout << "errors " << log.count(spdlog::level::err, text) << std::endl;
        } else if (command == "fail") {
            std::cout << callShim("zelTestFailH5Writes", "failing") << std::endl;
        } else if (command == "fill") {
            std::cout << callShim("zelTestFillAtNextStatvfs", "filling") << std::endl;
        } else if (command == "take") {
            std::string path;
            in >> path;
            std::cout << callShim("zelTestTakeDisk", "taken", path.c_str()) << std::endl;
        } else if (command == "hold") {
            std::cout << callShim("zelTestHoldNextPunch", "holding") << std::endl;
        } else if (command == "holdwrite") {
            std::cout << callShim("zelTestHoldNextPunchTillWrite", "holding") << std::endl;
        } else if (command == "slowwrites") {
            long ms = 0;
            in >> ms;
            std::cout << callShim("zelTestSlowH5Writes", "slow", ms) << std::endl;
        } else if (command == "bgbars") {
            int first = 0, count = 0;
            std::string market = "sh";
            in >> first >> count >> market;
            background = std::thread([=] {
                callShim("zelTestHoldNextPunchTillWrite", "");
                callShim("zelTestPauseMyNextTake", "");
                plugin->addKRecordList(market, "600000", dayBars(first, count), "day");
            });
            std::cout << "started" << std::endl;
        } else if (command == "waitpaused") {
            const auto paused = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "zelTestTakePaused"));
            while (paused && !paused()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::cout << (paused ? "paused" : "no shim") << std::endl;
        } else if (command == "resume") {
            std::cout << callShim("zelTestResume", "resumed") << std::endl;
        } else if (command == "join") {
            if (background.joinable()) {
                background.join();
            }
            std::cout << "joined" << std::endl;
        } else if (command == "failscratch") {
            long from = 1;
            in >> from;
            std::cout << callShim("zelTestFailScratchWrites", "failing", from) << std::endl;
        } else if (command == "waitheld") {
            const auto held = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "zelTestPunchHeld"));
            while (held && !held()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::cout << (held ? "held" : "no shim") << std::endl;
        } else if (command == "underpunch") {
            const auto under = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "zelTestTouchedUnderPunch"));
            std::cout << (under ? "under " + std::to_string(under()) : "no shim") << std::endl;
        } else if (command == "threads") {
            std::cout << "threads " << zel::testing::statusNumber("Threads") << std::endl;
        } else if (command == "unload") {
            if (background.joinable()) {
                background.join();
            }
            secondLoader.unload();
            second = nullptr;
            loader.unload();
            plugin = nullptr;
            std::cout << "unloaded" << std::endl;
        } else if (command == "exit") {
            std::_Exit(0);
        } else if (command == "quit") {
            break;
        }
    }
    if (background.joinable()) {
        background.join();
    }
    return 0;
}
