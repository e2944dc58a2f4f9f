// getKRecordList of one stock's 240 day bars through libmirrorhub.so's K-data driver, loaded by
// the host's loader, in requests per second:
// (1) one client process with 1, 2, 4, ... threads up to the cores this process may use
//     (sched_getaffinity), over the segment and over the server path (the server publishes no
//     segment); several samples, the thread counts interleaved within each, every ratio taken
//     within its sample and given as min/median/max; target: over the segment n = min(8, usable
//     cores) threads at least n / 2 times one thread (4 with 8 cores);
// (2) 16 client processes of one thread each next to one such process, over the segment and
//     over the server path; target: over the segment 16 processes at least m / 2 times one
//     process, m = min(16, usable cores) (4 with 8 cores).
// Threads or processes beyond the usable cores only take turns on them, so each target asks for
// half of the parallel speed-up those cores allow: on two cores 1x, which says only that the
// second core costs nothing.
// The server path of one process does not scale with threads: the process has one connector with
// one request client, and the client holds its mutex for a whole exchange (the request out, the
// reply in), which its contract demands; the server answers one connection's requests on its
// contexts at once, but they come one at a time. Processes share neither, and the segment path
// takes no lock.
//
// The server is this program again (--server), serving through the plug-in; the client
// processes too (--client). Usage: bench_mirrorhub_plugin [seconds per figure, default 0.5].

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/TabulonBench.h"
#include "testing/HelperProcess.h"
#include "testing/TestEnv.h"
#include "zelmar/KQuery.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/KDataDriver.h"
#include "zelmar/plugin/MirrorHubPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBars = 240;
constexpr int kStocks = 16;
constexpr int kSamples = 5;
const char* const kProgram = "bench_mirrorhub_plugin";

std::string codeOf(int i) {
    return fmt::format("{:06}", 600000 + i);
}

using zel::bench::loadAverage;

void useRuntimeDir(const std::string& dir) {
    Parameter main;
    main.set<std::string>("shm_ipc_dir", dir);
    StockManager::instance().setMainParameter(main);
}

// --server <dir> <shm 0|1>: the market of kStocks stocks, served through the plug-in until
// "quit".
int runServer(const std::string& dir, bool shm) {
    StockManager& sm = StockManager::instance();
    standin::addStandardMarkets();
    for (int s = 0; s < kStocks; ++s) {
        Stock stock = sm.addStock(standin::makeStockInfo("SH", codeOf(s), "bench"));
        KRecordList bars;
        for (size_t i = 0; i < kBars; ++i) {
            const double p = 10.0 + 0.01 * static_cast<double>(i) + s;
            bars.emplace_back(Datetime(2020, 1, 2) + TimeDelta(static_cast<int64_t>(i)), p, p + 1, p - 1, p, 1e6, 1e4);
        }
        stock.setKRecordList(KQuery::DAY, std::move(bars));
        stock.setPreload(KQuery::DAY, true);
    }
    Parameter preload;
    preload.set<bool>("day", true);
    preload.set<int64_t>("day_max", 100000);
    sm.setPreloadParameter(preload);
    useRuntimeDir(dir);
    PluginLoader loader(zel::testing::pluginDir());
    auto* hub = loader.load("mirrorhub") ? loader.instance<MirrorHubPluginInterface>() : nullptr;
    if (!hub || !hub->start("", shm, false)) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "addr " << hub->addr() << std::endl;
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    }
    hub->stop();
    return 0;
}

// A client of the plug-in in this process.
class Client {
public:
    explicit Client(const std::string& dir) : m_loader(zel::testing::pluginDir()) {
        useRuntimeDir(dir);
        auto* hub = m_loader.load("mirrorhub") ? m_loader.instance<MirrorHubPluginInterface>() : nullptr;
        if (!hub || !hub->connect("", 30)) {
            throw std::runtime_error("the bench client cannot connect");
        }
        m_driver = hub->createKDataDriver(nullptr);
        m_driver->init(Parameter());
        for (int s = 0; s < kStocks; ++s) {
            StockManager::instance().addStock(standin::makeStockInfo("SH", codeOf(s), "bench"));
        }
    }
    ~Client() {
        m_driver.reset();
        m_loader.unload();
    }

    // Requests per second of `threads` threads, each asking its own stock in turn, for `seconds`.
    double rate(int threads, double seconds) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> calls{0};
        std::atomic<bool> bad{false};
        std::vector<std::thread> workers;
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const std::string code = codeOf(t % kStocks);
                uint64_t n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    if (m_driver->getKRecordList("SH", code, KQuery(0)).size() != kBars) {
                        bad = true;
                    }
                    ++n;
                }
                calls += n;
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& w : workers) {
            w.join();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        if (bad) {
            throw std::runtime_error("a call answered the wrong number of bars");
        }
        return static_cast<double>(calls.load()) / elapsed;
    }

private:
    PluginLoader m_loader;
    std::shared_ptr<KDataDriver> m_driver;
};

// --client <dir> <seconds>: connects, prints "ready", waits for "go", then prints "rate <r>".
int runClient(const std::string& dir, double seconds) {
    Client client(dir);
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::cout << "rate " << client.rate(1, seconds) << std::endl;
    return 0;
}

// Requests per second of n client processes of one thread together.
double processesRate(const std::string& dir, int n, double seconds) {
    std::vector<std::unique_ptr<zel::testing::HelperProcess>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<zel::testing::HelperProcess>(
            kProgram, std::vector<std::string>{"--client", dir, std::to_string(seconds)}));
    }
    for (auto& c : clients) {
        if (c->readLine() != "ready") {
            throw std::runtime_error("a client process did not connect");
        }
    }
    for (auto& c : clients) {
        c->send("go");
    }
    double total = 0;
    for (auto& c : clients) {
        total += std::atof(c->readUntil("rate ").c_str());
    }
    return total;
}

void runPath(const char* name, bool shm, double seconds) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / fmt::format("bench_mh_plugin_{}_{}", ::getpid(), shm)).string();
    std::filesystem::create_directories(dir);
    // An existing runtime directory is used only when it is private already.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    {
        zel::testing::HelperProcess server(kProgram, {"--server", dir, shm ? "1" : "0"});
        if (server.readUntil("addr ").empty()) {
            throw std::runtime_error("the bench server did not start");
        }
        const int cores = static_cast<int>(std::max<size_t>(zel::bench::usableCores(), 1));
        std::vector<int> counts;
        for (int t = 1; t < cores; t *= 2) {
            counts.push_back(t);
        }
        counts.push_back(cores);
        // ratios[k][s]: counts[k] threads over one thread within sample s.
        std::vector<std::vector<double>> rates(counts.size()), ratios(counts.size());
        {
            Client client(dir);
            for (int sample = 0; sample < kSamples; ++sample) {
                std::vector<double> r(counts.size());
                for (size_t k = 0; k < counts.size(); ++k) {
                    // Turning order: a slow stretch of a shared machine does not always hit the same count.
                    const size_t at = (k + static_cast<size_t>(sample)) % counts.size();
                    r[at] = client.rate(counts[at], seconds);
                }
                for (size_t k = 0; k < counts.size(); ++k) {
                    rates[k].push_back(r[k]);
                    ratios[k].push_back(r[k] / r[0]);
                }
            }
        }
        std::printf("%-8s threads of one process (%d samples; rate median, ratio to 1 thread min/median/max):\n", name,
                    kSamples);
        for (size_t k = 0; k < counts.size(); ++k) {
            std::printf("           %3d: %9.0f/s  %s\n", counts[k], zel::bench::median(rates[k]),
                        zel::bench::str(zel::bench::spread(ratios[k])).c_str());
        }
        const double single = processesRate(dir, 1, seconds);
        const double sixteen = processesRate(dir, 16, seconds);
        std::printf("%-8s processes of one thread:  1: %.0f/s  16: %.0f/s (%.2fx)\n", name, single, sixteen,
                    sixteen / single);
        if (!shm) {
            const size_t fourAt = std::find(counts.begin(), counts.end(), std::min(4, cores)) - counts.begin();
            std::printf(
                "server path: %d threads / 1 thread median %.2f; one process's requests go one at a time, since "
                "its one request client holds its mutex for a whole exchange (request out, reply in), as the "
                "client's contract demands; processes add up\n",
                counts[fourAt], zel::bench::spread(ratios[fourAt]).median);
        }
        if (shm) {
            const int threads = std::min(8, cores);
            const size_t eightAt = std::find(counts.begin(), counts.end(), threads) - counts.begin();
            const zel::bench::Spread eight = zel::bench::spread(ratios[eightAt]);
            const double threadTarget = threads / 2.0;
            const double processTarget = std::min(16, cores) / 2.0;
            std::printf(
                "targets over the segment, half the speed-up of the %d usable cores: %d threads / 1 thread median "
                "%.2f (>= %.1f: %s); 16 processes / 1 process %.2f (>= %.1f: %s)\n",
                cores, counts[eightAt], eight.median, threadTarget, eight.median >= threadTarget ? "met" : "NOT met",
                sixteen / single, processTarget, sixteen / single >= processTarget ? "met" : "NOT met");
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    getZelmarLogger()->set_level(spdlog::level::warn);
    try {
        const std::string role = argc > 1 ? argv[1] : "";
        if (role == "--server" && argc == 4) {
            return runServer(argv[2], std::string(argv[3]) == "1");
        }
        if (role == "--client" && argc == 4) {
            return runClient(argv[2], std::atof(argv[3]));
        }
        const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
        std::printf(
            "getKRecordList of %zu day bars through the plug-in's K-data driver, %.1f s per figure, %zu usable "
            "cores of %u, load average %.1f\n",
            kBars, seconds, zel::bench::usableCores(), std::thread::hardware_concurrency(), loadAverage());
        runPath("segment", true, seconds);
        runPath("server", false, seconds);
        std::printf("load average after the run %.1f\n", loadAverage());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mirrorhub_plugin: %s\n", e.what());
        return 1;
    }
    return 0;
}
