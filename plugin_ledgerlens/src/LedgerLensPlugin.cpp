/*
 * Implements the host-facing report calls of the plugin, each of which checks its arguments first
 * and, on a failed check, logs one error and returns an empty or default result. Calls that pass
 * are handed to the ledgerlens position and account report functions. The three position reports
 * share checkArguments, which rejects a null trade manager, a trade mode other than 0 or 1, and a
 * null current_time or one before the trade manager's last change. The account reports check only
 * for a null trade manager. The class is registered through ZEL_PLUGIN_ENTRY at the end.
 */
#include "plugin_ledgerlens/src/LedgerLensPlugin.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "plugin_ledgerlens/src/AccountReports.h"
#include "plugin_ledgerlens/src/PositionExtension.h"
#include "utilities/PluginEntry.h"
#include "zelmar/Log.h"
#include "zelmar/trade/Performance.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel {

namespace {

/// The message of the first failed check of a position report, none when all pass; the caller
/// logs it, so that the line names the report. `current_time` is checked when given.
std::optional<std::string> checkArguments(const TradeManagerPtr& tm, int trade_mode, const Datetime* current_time) {
    if (!tm) {
        return "tm is null!";
    }
    // The cast turns any negative mode into a very large unsigned value, so this one comparison
    // rejects -1 and 2 alike and lets only 0 and 1 through.
    if (static_cast<unsigned>(trade_mode) > 1u) {
        return "invalid trade_mode!";
    }
    // The history report passes no time, so it never reaches lastDatetime; the checks run in order
    // and the first failure wins.
    if (current_time) {
        const Datetime last = tm->lastDatetime();
        // Equality passes: a current_time equal to the last change is accepted, while one a second
        // earlier, or a null one, is refused.
        if (current_time->isNull() || last > *current_time) {
            return fmt::format("input current_time({}) must >= tm->lastDatetime()({})!", current_time->str(),
                               last.str());
        }
    }
    return std::nullopt;
}

}  // namespace

LedgerLensPlugin::~LedgerLensPlugin() = default;

std::string LedgerLensPlugin::info() const {
    // No formatting is applied to this raw string, so the doubled braces are returned literally.
    return R"({{"name":"ledgerlens","version": 1.0,"description":"","author":"zelmar"}})";
}

std::vector<PositionExtInfo> LedgerLensPlugin::getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                                             const KQuery::KType& ktype,
                                                                             int trade_mode) {
    // Logging here rather than inside checkArguments makes the log record carry this method's name
    // and source file.
    if (const auto error = checkArguments(tm, trade_mode, nullptr)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    // Closed positions have no current time to check, so only the trade manager and the mode were
    // tested.
    return ledgerlens::historyPositions(tm, ktype, trade_mode);
}

PositionExtInfo LedgerLensPlugin::getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                                     const Datetime& current_time, const KQuery::KType& ktype,
                                                     int trade_mode) {
    if (const auto error = checkArguments(tm, trade_mode, &current_time)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    return ledgerlens::currentPosition(tm, stock, current_time, ktype, trade_mode);
}

std::vector<PositionExtInfo> LedgerLensPlugin::getPositionExtInfoList(const TradeManagerPtr& tm,
                                                                      const Datetime& current_time,
                                                                      const KQuery::KType& ktype, int trade_mode) {
    if (const auto error = checkArguments(tm, trade_mode, &current_time)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    return ledgerlens::currentPositions(tm, current_time, ktype, trade_mode);
}

double LedgerLensPlugin::getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                        const KQuery::KType& ktype) {
    // Only a null trade manager is refused; a null datetime goes through and is resolved further
    // down.
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return 0.0;
    }
    return ledgerlens::maxPullBack(tm, datetime, ktype);
}

Performance LedgerLensPlugin::getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                                const KQuery::KType& ktype) {
    // The keys are built before the null check, so even a missing trade manager yields the four
    // extension keys with a NaN deviation.
    Performance per = ledgerlens::extPerformanceKeys();
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return per;
    }
    ledgerlens::fillExtPerformance(per, tm, datetime, ktype);
    return per;
}

std::vector<std::pair<Datetime, double>> LedgerLensPlugin::getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                                                   const Datetime& datetime) {
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return {};
    }
    // The member pointers choose the period: ends are walked month by month with nextMonth, then
    // snapped with endOfMonth.
    return ledgerlens::periodProfits(tm, datetime, &Datetime::endOfMonth, &Datetime::nextMonth);
}

std::vector<std::pair<Datetime, double>> LedgerLensPlugin::getProfitPercentYearly(const TradeManagerPtr& tm,
                                                                                  const Datetime& datetime) {
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return {};
    }
    // The same walk with year ends, so each listed value covers one calendar year or the part of
    // it inside the range.
    return ledgerlens::periodProfits(tm, datetime, &Datetime::endOfYear, &Datetime::nextYear);
}

}  // namespace zel

ZEL_PLUGIN_ENTRY(zel::LedgerLensPlugin)
