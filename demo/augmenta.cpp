// augmenta's job: a small market of generated day, 5-minute and minute bars in the host's
// memory, then indicators of every family made by the plug-in: aggregations of the minutes of
// each day, running statistics within each day, with-K-type, both fixed starts and the rank of
// every stock of a block. Every indicator lives inside the job, so none outlives the library.

#include <chrono>
#include <locale>
#include <sstream>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/DemoArchive.h"
#include "demo/DemoJob.h"
#include "testing/AugmentaKindParams.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/thread/GlobalStealThreadPool.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

struct HostPool {
    HostPool() { init_global_steal_thread_pool(); }
    ~HostPool() { release_global_steal_thread_pool(); }
};

std::vector<Datetime> tradingDays() {
    std::vector<Datetime> out;
    for (Datetime d(2024, 3, 4); out.size() < 10; d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            out.push_back(d);
        }
    }
    return out;
}

// Minute bars 09:31 .. 11:30 and 13:01 .. 15:00, the 5-minute and day bars made from them.
Stock addStock(const std::string& code, int seed, const std::vector<Datetime>& days) {
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, "Demo " + code));
    KRecordList minutes, five, daily;
    size_t i = 0;
    for (const Datetime& day : days) {
        const size_t first = minutes.size();
        for (int m : {9 * 60 + 31, 13 * 60 + 1}) {
            for (int k = 0; k < 120; ++k, ++i) {
                const double c = 10.0 + seed + 0.002 * static_cast<double>(i % 240) + 0.05 * ((i * 7 + seed) % 11) +
                                 0.1 * static_cast<double>(i / 240) * (seed % 2 ? 1 : -1);
                const double v = 100.0 + static_cast<double>((i * 13 + seed) % 90);
                minutes.emplace_back(day + Minutes(m + k), c - 0.01, c + 0.02, c - 0.02, c, c * v, v);
            }
        }
        auto merge = [&](size_t from, size_t to, const Datetime& at) {
            KRecord r = minutes[to - 1];
            r.datetime = at;
            r.open = minutes[from].open;
            r.amount = r.volume = 0;
            for (size_t j = from; j < to; ++j) {
                r.high = std::max(r.high, minutes[j].high);
                r.low = std::min(r.low, minutes[j].low);
                r.amount += minutes[j].amount;
                r.volume += minutes[j].volume;
            }
            return r;
        };
        for (size_t j = first; j < minutes.size(); j += 5) {
            five.push_back(merge(j, j + 5, minutes[j + 4].datetime));
        }
        daily.push_back(merge(first, minutes.size(), day));
    }
    s.setKRecordList(KQuery::MIN, minutes);
    s.setKRecordList(KQuery::MIN5, five);
    s.setKRecordList(KQuery::DAY, daily);
    return s;
}

void printLast(const Indicator& ind, const KData& k, size_t n = 3) {
    std::printf("augmenta   %-40s", ind.formula().c_str());
    for (size_t i = ind.size() > n ? ind.size() - n : 0; i < ind.size(); ++i) {
        std::printf("  %s %.4f", k[i].datetime.str().substr(0, 10).c_str(), ind[i]);
    }
    std::printf("\n");
}

// The first and last value of each of the last two days of a minute series.
void printDayEnds(const Indicator& ind, const KData& minutes) {
    std::printf("augmenta   %-40s", ind.formula().c_str());
    const size_t n = ind.size();
    for (size_t first : {n - 480, n - 240}) {
        std::printf("  %s %.2f .. %.2f", minutes[first].datetime.str().substr(0, 10).c_str(), ind[first],
                    ind[first + 239]);
    }
    std::printf("\n");
}

// Saved as xml (its first lines printed) and loaded back: the same last value.
void archiveRoundTrip(const Indicator& ind) {
    const std::string xml = demo::saveArchive<boost::archive::xml_oarchive>(ind);
    std::istringstream lines(xml);
    std::string line;
    for (int n = 0; n < 12 && std::getline(lines, line); ++n) {
        std::printf("augmenta   | %s\n", line.c_str());
    }
    std::printf("augmenta   | ... (%zu bytes of xml)\n", xml.size());
    const Indicator back = demo::loadArchive<boost::archive::xml_iarchive, Indicator>(xml);
    std::printf("augmenta   %s saved %.6f, loaded %.6f\n", ind.name().c_str(), ind.back(), back.back());
}

void runAugmenta(PluginLoader& loader, const demo::DemoEnv&) {
    auto* plugin = loader.instance<ExtendIndicatorsPluginInterface>();
    if (!plugin) {
        throw std::runtime_error("augmenta is not an indicator plug-in");
    }
    HostPool pool;
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    const auto days = tradingDays();
    StockManager::instance().setTradingCalendar("SH", days);
    addStock("000001", 3000, days);  // the market's index stock: the ranking's dates
    Block block("demo", "augmenta");
    for (int s = 1; s <= 4; ++s) {
        block.add(addStock("60000" + std::to_string(s), s, days));
    }
    const Stock stock = block.getStockList().front();
    const KData k = stock.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY));
    const KData minutes = stock.getKData(KQuery(0, Null<int64_t>(), KQuery::MIN));
    std::printf("augmenta   %s: %zu days of 240 minute bars, block %s of %zu stocks\n", stock.market_code().c_str(),
                k.size(), block.name().c_str(), block.size());

    // Aggregations of the minutes of each day.
    printLast(plugin->getIndicator("AGG_COUNT", CLOSE()(k), augmenta_test::aggParams()), k);
    printLast(plugin->getIndicator("AGG_MEAN", CLOSE()(k), augmenta_test::aggParams()), k);
    printLast(plugin->getIndicator("AGG_VWAP", CLOSE()(k), augmenta_test::aggParams()), k);
    Parameter quantile = augmenta_test::aggParams();
    quantile.set<double>("quantile", 0.25);
    printLast(plugin->getIndicator("AGG_QUANTILE", CLOSE()(k), quantile), k);
    Parameter sample = augmenta_test::aggParams();
    sample.set<std::string>("time", "9:35");
    printLast(plugin->getIndicator("AGG_SAMPLE", CLOSE()(k), sample), k);
    printLast(plugin->getAggFuncIndicator(CLOSE()(k), augmenta_test::groupMean, augmenta_test::aggParams()), k);

    // Running statistics within each day.
    printDayEnds(plugin->getIndicator("GROUP_SUM", VOL()(minutes), augmenta_test::dayGroups()), minutes);
    printDayEnds(plugin->getIndicator("GROUP_MAX", CLOSE()(minutes), augmenta_test::dayGroups()), minutes);
    printDayEnds(plugin->getGroupFuncIndicator(VOL()(minutes), augmenta_test::runningSum, augmenta_test::dayGroups()),
                 minutes);

    // A 5-minute moving average laid onto the days: each day's last 5-minute value.
    Parameter five;
    five.set<bool>("fill_null", false);
    five.set<std::string>("ktype", KQuery::MIN5);
    printLast(plugin->getIndicator("WITHKTYPE", MA(5)(CLOSE())(k), five), k);

    // A cumulative sum over the last five days, recomputed from the first day on.
    const KData later = stock.getKData(KQuery(int64_t(5), Null<int64_t>(), KQuery::DAY));
    const Indicator window = CUMSUM()(CLOSE()(later));
    printLast(window, later);
    Parameter startDate;
    startDate.set<Datetime>("start_date", days.front());
    printLast(plugin->getIndicator("FIXED_START_DATE", startDate)(window), later);
    Parameter startIndex;
    startIndex.set<int64_t>("index", 0);
    printLast(plugin->getIndicator("FIXED_START_INDEX", startIndex)(window), later);

    // The rank of every block stock by its 5-day average; the first stock builds the model the
    // others find in the cache.
    // One input tree for all: its copies keep its identity, which the cache key holds.
    const Indicator average = MA(5)(CLOSE());
    for (int mode : {0, 4}) {
        Parameter p;
        p.set<Block>("block", block);
        p.set<int>("mode", mode);
        p.set<std::string>("market", "SH");
        p.set<bool>("fill_null", true);
        const Indicator rank = plugin->getIndicator("RANK", p);
        for (const Stock& s : block.getStockList()) {
            const auto start = std::chrono::steady_clock::now();
            const Indicator r = rank(average(s.getKData(KQuery(0, Null<int64_t>(), KQuery::DAY))));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::printf("augmenta   RANK mode %d of %s: %.4f (%.3f ms)\n", mode, s.market_code().c_str(), r.back(), ms);
        }
    }

    // Archives: an aggregate of the minute closes and a rank, as xml and back.
    archiveRoundTrip(plugin->getIndicator("AGG_MEAN", CLOSE()(k), augmenta_test::aggParams()));
    Parameter rankParams;
    rankParams.set<Block>("block", block);
    rankParams.set<int>("mode", 0);
    rankParams.set<std::string>("market", "SH");
    rankParams.set<bool>("fill_null", true);
    archiveRoundTrip(plugin->getIndicator("RANK", rankParams)(average(k)));
}

}  // namespace

ZEL_DEMO_JOB("augmenta", runAugmenta);
