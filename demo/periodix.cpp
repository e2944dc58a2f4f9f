// periodix's job: day bars of a stand-in stock, a fixed-count extra K type of 3 days and a
// phase-end one whose phases end on Fridays, their last bars and counts, and two getKDataImp
// calls that share one cached implementation.

#include <cstdio>
#include <stdexcept>

#include "demo/DemoJob.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

/// The Friday of the date's week, or the next Friday for a weekend day.
Datetime friday(const Datetime& d) {
    const int dow = d.dayOfWeek();  // Monday 1 ... Sunday 7
    return d.startOfDay() + TimeDelta((5 - dow + 7) % 7);
}

void runPeriodix(PluginLoader& loader, const demo::DemoEnv&) {
    auto* plugin = loader.instance<PeriodixPluginInterface>();
    if (!plugin) {
        throw std::runtime_error("periodix is not an extra-period plug-in");
    }
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "Demo"));
    KRecordList bars;
    int i = 0;
    for (Datetime d(2024, 1, 2); d <= Datetime(2024, 3, 29); d = d + TimeDelta(1)) {
        if (d.dayOfWeek() <= 5) {
            const double c = 10.0 + (i % 7) * 0.3 + i * 0.02;
            bars.emplace_back(d, c - 0.1, c + 0.25, c - 0.3, c, c * 1e4, 1000.0 + i);
            ++i;
        }
    }
    s.setKRecordList(KQuery::DAY, bars);
    std::printf("%zu DAY bars of %s\n", bars.size(), s.market_code().c_str());

    plugin->registerKTypeExtra("DAY3", KQuery::DAY, 3, nullptr);
    plugin->registerKTypeExtra("WEEK_FRI", KQuery::DAY, 7 * 24 * 60, friday);
    for (const char* ktype : {"DAY3", "WEEK_FRI"}) {
        const size_t count = plugin->getStockExtraCount(s, ktype);
        std::printf("%s (%d minutes): %zu bars, the last three:\n", ktype, plugin->getKTypeExtraMinutes(ktype), count);
        for (const auto& r : plugin->getExtraKRecordList(s, KQuery(int64_t(-3), Null<int64_t>(), ktype))) {
            std::printf("  %s open %.2f high %.2f low %.2f close %.2f volume %.0f\n", r.datetime.str().c_str(), r.open,
                        r.high, r.low, r.close, r.volume);
        }
    }

    // The cache starts off on machines with less than 2^34 bytes of memory; the demo asks for it.
    plugin->enableKDataCache(true);
    const KQuery q(Datetime(2024, 2, 1), Datetime(2024, 3, 1));
    const auto a = plugin->getKDataImp(s, q);
    const auto b = plugin->getKDataImp(s, q);
    std::printf("getKDataImp twice: %zu records, %s implementation\n", b->size(),
                a == b ? "one cached" : "two separate");
    if (a != b) {
        throw std::runtime_error("the second getKDataImp call did not hit the cache");
    }
    plugin->clearKDataCache();
    plugin->releaseKExtra();
}

}  // namespace

ZEL_DEMO_JOB("periodix", runPeriodix);
