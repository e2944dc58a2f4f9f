// The other side of bench/augmenta_vs_pandas: writes the generated data set (300 stocks x 250
// days x 240 minute bars) to one file, or reads it into the host's market and computes, through
// the real libaugmenta.so on all cores, AGG_MEAN and AGG_STD of the minute closes per day,
// GROUP_SUM of the minute volumes per day and RANK (mode 5: the fraction of stocks at or below,
// as a percentile rank) of the day closes across the stocks. Prints the times and writes a
// sample of the values for the comparison.
//
//   bench_augmenta_pandas generate FILE
//   bench_augmenta_pandas run FILE PLUGIN_DIR SAMPLE_OUT

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <utility>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/TabulonBench.h"
#include "testing/AugmentaKindParams.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/thread/GlobalStealThreadPool.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

constexpr uint32_t kStocks = 300, kDays = 250, kMinutes = 240;
constexpr int kRuns = 3;

// The layout both sides read: a header of four uint32 (magic, stocks, days, minutes), then the
// minute closes, the minute volumes (both float64, stock-major, then day, then minute) and the
// day closes (float64, stock-major).
constexpr uint32_t kMagic = 0x41554731;

struct DataSet {
    uint32_t stocks = 0, days = 0, minutes = 0;
    std::vector<double> close, volume, dayClose;
};

std::vector<Datetime> tradingDays(uint32_t n) {
    std::vector<Datetime> out;
    for (Datetime d(2023, 1, 2); out.size() < n; d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<int> sessionMinutes() {
    std::vector<int> out;
    for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) {
        out.push_back(m);
    }
    for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) {
        out.push_back(m);
    }
    return out;
}

void generate(const std::string& path) {
    DataSet d{kStocks, kDays, kMinutes, {}, {}, {}};
    const size_t n = size_t(kStocks) * kDays * kMinutes;
    d.close.resize(n);
    d.volume.resize(n);
    d.dayClose.resize(size_t(kStocks) * kDays);
    uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    };
    for (uint32_t s = 0; s < kStocks; ++s) {
        double price = 5.0 + 0.1 * s;
        for (uint32_t day = 0; day < kDays; ++day) {
            for (uint32_t m = 0; m < kMinutes; ++m) {
                price = std::max(0.5, price * (1.0 + (next() - 0.5) * 0.004));
                const size_t i = (size_t(s) * kDays + day) * kMinutes + m;
                d.close[i] = std::round(price * 1000) / 1000;
                d.volume[i] = std::floor(100 + next() * 10000);
            }
            d.dayClose[size_t(s) * kDays + day] = d.close[(size_t(s) * kDays + day) * kMinutes + kMinutes - 1];
        }
    }
    std::ofstream out(path, std::ios::binary);
    const uint32_t header[4] = {kMagic, kStocks, kDays, kMinutes};
    out.write(reinterpret_cast<const char*>(header), sizeof(header));
    for (const auto* v : {&d.close, &d.volume, &d.dayClose}) {
        out.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size() * sizeof(double)));
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    std::printf("wrote %s: %u stocks x %u days x %u minute bars\n", path.c_str(), kStocks, kDays, kMinutes);
}

DataSet read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint32_t header[4] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!in || header[0] != kMagic) {
        throw std::runtime_error("not a data set: " + path);
    }
    DataSet d{header[1], header[2], header[3], {}, {}, {}};
    const size_t n = size_t(d.stocks) * d.days * d.minutes;
    d.close.resize(n);
    d.volume.resize(n);
    d.dayClose.resize(size_t(d.stocks) * d.days);
    for (auto* v : {&d.close, &d.volume, &d.dayClose}) {
        in.read(reinterpret_cast<char*>(v->data()), static_cast<std::streamsize>(v->size() * sizeof(double)));
    }
    if (!in) {
        throw std::runtime_error("short data set: " + path);
    }
    return d;
}

double millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// body(s) for every stock index, spread over all cores.
void forEachStock(size_t n, const std::function<void(size_t)>& body) {
    const size_t workers = std::max<size_t>(zel::bench::usableCores(), 1);
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (size_t s = next++; s < n; s = next++) {
                body(s);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
}

void run(const std::string& path, const std::string& pluginDir, const std::string& sampleOut) {
    auto start = std::chrono::steady_clock::now();
    const DataSet d = read(path);
    const double readMs = millisSince(start);

    init_global_steal_thread_pool(zel::bench::usableCores());
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    start = std::chrono::steady_clock::now();
    const auto days = tradingDays(d.days);
    const auto session = sessionMinutes();
    StockManager& sm = StockManager::instance();
    sm.setTradingCalendar("SH", days);
    std::vector<Stock> stocks;
    Block block("bench", "all");
    for (uint32_t s = 0; s < d.stocks; ++s) {
        char code[8];
        std::snprintf(code, sizeof(code), "%06u", 600000 + s);
        Stock stock = sm.addStock(standin::makeStockInfo("SH", code, code));
        KRecordList minutes, daily;
        minutes.reserve(size_t(d.days) * d.minutes);
        for (uint32_t day = 0; day < d.days; ++day) {
            for (uint32_t m = 0; m < d.minutes; ++m) {
                const size_t i = (size_t(s) * d.days + day) * d.minutes + m;
                const double c = d.close[i];
                minutes.emplace_back(days[day] + Minutes(session[m]), c, c, c, c, c * d.volume[i], d.volume[i]);
            }
            const double c = d.dayClose[size_t(s) * d.days + day];
            daily.emplace_back(days[day], c, c, c, c, 0.0, 0.0);
        }
        stock.setKRecordList(KQuery::MIN, std::move(minutes));
        stock.setKRecordList(KQuery::DAY, std::move(daily));
        stocks.push_back(stock);
        block.add(stock);
    }
    // The market's index stock gives the ranking its dates.
    Stock index = sm.addStock(standin::makeStockInfo("SH", "000001", "index"));
    index.setKRecordList(KQuery::DAY, stocks.front().getKRecordList(KQuery(0, Null<int64_t>(), KQuery::DAY)));
    const double marketMs = millisSince(start);

    PluginLoader loader(pluginDir);
    if (!loader.load("augmenta")) {
        throw std::runtime_error("cannot load libaugmenta.so from " + pluginDir);
    }
    {
        const auto* plugin = loader.instance<ExtendIndicatorsPluginInterface>();
        const size_t n = stocks.size();
        std::vector<Indicator> mean(n), stdev(n), volSum(n), rank(n);
        const KQuery allDays(0, Null<int64_t>(), KQuery::DAY), allMinutes(0, Null<int64_t>(), KQuery::MIN);
        // The best of kRuns runs, as the pandas side takes: the first run of either side also
        // pays for warming its caches and allocator. The first run's time is printed too.
        struct Times {
            double first = 0, best = 0;
        };
        auto timed = [](const char* what, const std::function<void()>& f) {
            Times t;
            for (int run = 0; run < kRuns; ++run) {
                const auto t0 = std::chrono::steady_clock::now();
                f();
                const double ms = millisSince(t0);
                if (run == 0) {
                    t.first = t.best = ms;
                }
                t.best = std::min(t.best, ms);
            }
            std::printf("augmenta %-10s %10.1f ms best of %d, first %.1f ms\n", what, t.best, kRuns, t.first);
            return t;
        };
        Parameter ddof = augmenta_test::aggParams();
        ddof.set<int>("ddof", 1);
        const Times meanMs = timed("AGG_MEAN", [&] {
            forEachStock(n, [&](size_t s) {
                mean[s] =
                    plugin->getIndicator("AGG_MEAN", CLOSE()(stocks[s].getKData(allDays)), augmenta_test::aggParams());
            });
        });
        const Times stdMs = timed("AGG_STD", [&] {
            forEachStock(n, [&](size_t s) {
                stdev[s] = plugin->getIndicator("AGG_STD", CLOSE()(stocks[s].getKData(allDays)), ddof);
            });
        });
        const Times sumMs = timed("GROUP_SUM", [&] {
            forEachStock(n, [&](size_t s) {
                volSum[s] = plugin->getIndicator("GROUP_SUM", VOL()(stocks[s].getKData(allMinutes)),
                                                 augmenta_test::dayGroups());
            });
        });
        Parameter rp;
        rp.set<Block>("block", block);
        rp.set<int>("mode", 5);
        rp.set<std::string>("market", "SH");
        rp.set<bool>("fill_null", true);
        const Times rankMs = timed("RANK", [&] {
            // A new input per run has a new cache key, so every run builds the model again, as
            // every pandas run ranks again.
            const Indicator closeInput = CLOSE();
            const Indicator r = plugin->getIndicator("RANK", rp);
            // The first stock builds the model, which the others find in the rank cache.
            rank[0] = r(closeInput(stocks[0].getKData(allDays)));
            forEachStock(n - 1, [&](size_t s) { rank[s + 1] = r(closeInput(stocks[s + 1].getKData(allDays))); });
        });
        std::printf("augmenta times (ms): read %.1f market %.1f AGG_MEAN %.1f AGG_STD %.1f GROUP_SUM %.1f RANK %.1f\n",
                    readMs, marketMs, meanMs.best, stdMs.best, sumMs.best, rankMs.best);

        // stock day minute kind value: a sample that both sides look up, after one line of the
        // times (read, then the best runs, then the first runs).
        std::ofstream out(sampleOut);
        out.precision(17);
        out << "times " << readMs;
        for (const Times* t : {&meanMs, &stdMs, &sumMs, &rankMs}) {
            out << ' ' << t->best;
        }
        for (const Times* t : {&meanMs, &stdMs, &sumMs, &rankMs}) {
            out << ' ' << t->first;
        }
        out << '\n';
        for (size_t s : {size_t(0), n / 2, n - 1}) {
            for (size_t day : {size_t(0), size_t(d.days / 2), size_t(d.days - 1)}) {
                out << s << ' ' << day << " -1 mean " << mean[s][day] << '\n';
                out << s << ' ' << day << " -1 std " << stdev[s][day] << '\n';
                out << s << ' ' << day << " -1 rank " << rank[s][day] << '\n';
                for (size_t m : {size_t(0), size_t(d.minutes / 2), size_t(d.minutes - 1)}) {
                    out << s << ' ' << day << ' ' << m << " cumsum " << volSum[s][day * d.minutes + m] << '\n';
                }
            }
        }
    }  // the indicators go before the library
    loader.unload();
    release_global_steal_thread_pool();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "generate" && argc == 3) {
            generate(argv[2]);
        } else if (mode == "run" && argc == 5) {
            run(argv[2], argv[3], argv[4]);
        } else {
            std::fprintf(stderr, "usage: %s generate FILE | run FILE PLUGIN_DIR SAMPLE_OUT\n", argv[0]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_augmenta_pandas: %s\n", e.what());
        return 1;
    }
    return 0;
}
