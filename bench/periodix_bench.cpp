// Two figures of periodix, each with its baseline in the same run:
// - getExtraKRecordList of a 3-bar fixed-count K type over 5000 day bars, next to a plain loop
//   that reads the same base bars and groups them by three (target: at most 2 times);
// - a K-data cache hit against a miss that builds a 1000-bar implementation (target: a hit at
//   least 20 times faster).
// Prints the best of several runs of each and the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "plugin_periodix/src/KDataCache.h"
#include "plugin_periodix/src/KTypeExtra.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace {

using namespace zel;

constexpr int kRuns = 9;

template <typename F>
double bestMicros(int repeat, F&& run) {
    double best = std::numeric_limits<double>::max();
    for (int k = 0; k < kRuns; ++k) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) {
            run(i);
        }
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / repeat);
    }
    return best;
}

Stock dayStock(const std::string& code, size_t bars) {
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
    KRecordList records;
    Datetime d(2000, 1, 3);
    for (size_t i = 0; i < bars; ++i, d = d + TimeDelta(1)) {
        const double c = 10.0 + static_cast<double>(i % 17);
        records.emplace_back(d, c - 1, c + 1, c - 2, c, c * 100, c * 10);
    }
    s.setKRecordList(KQuery::DAY, records);
    return s;
}

// What a caller would write by hand: read the base bars, fold every three into one.
KRecordList plainGroups(const Stock& s) {
    const KRecordList base = s.getKRecordList(KQuery(int64_t(0), Null<int64_t>(), KQuery::DAY));
    KRecordList out;
    out.reserve(base.size() / 3 + 1);
    for (size_t i = 0; i < base.size(); ++i) {
        const KRecord& b = base[i];
        if (i % 3 == 0) {
            out.push_back(b);
            continue;
        }
        KRecord& x = out.back();
        x.datetime = b.datetime;
        x.close = b.close;
        x.high = std::max(x.high, b.high);
        x.low = std::min(x.low, b.low);
        x.amount += b.amount;
        x.volume += b.volume;
    }
    return out;
}

}  // namespace

int main() {
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    // Plenty of idle memory, so that no miss empties the cache.
    standin::setMemorySizeOverride(size_t(1) << 35, size_t(1) << 35);

    const Stock s = dayStock("600000", 5000);
    extra::registerKTypeExtra("K3", "DAY", 3, nullptr);
    const KQuery all(int64_t(0), Null<int64_t>(), "K3");
    size_t sink = 0;
    const double extraUs = bestMicros(20, [&](int) { sink += extra::getExtraKRecordList(s, all).size(); });
    const double plainUs = bestMicros(20, [&](int) { sink += plainGroups(s).size(); });
    std::printf("getExtraKRecordList K3 over 5000 DAY bars: %.1f us, plain loop %.1f us, ratio %.2f (target <= 2)\n",
                extraUs, plainUs, extraUs / plainUs);

    const Stock k = dayStock("600001", 1000);
    const KQuery q(int64_t(0), Null<int64_t>(), KQuery::DAY);
    extra::KDataCache::get(k, q);
    const double hitUs = bestMicros(2000, [&](int) { sink += extra::KDataCache::get(k, q)->size(); });
    // Each miss asks for another query over the same 1000 bars (the end is past the last bar).
    int64_t next = 1000;
    const double missUs =
        bestMicros(200, [&](int) { sink += extra::KDataCache::get(k, KQuery(int64_t(0), ++next))->size(); });
    std::printf("KDataCache 1000 bars: hit %.3f us, miss %.3f us, miss / hit %.1f (target >= 20)\n", hitUs, missUs,
                missUs / hitUs);
    extra::KDataCache::clear();
    extra::releaseKExtra();
    return sink == 0 ? 1 : 0;
}
