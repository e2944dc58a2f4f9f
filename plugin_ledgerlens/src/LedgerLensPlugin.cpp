#include "plugin_ledgerlens/src/LedgerLensPlugin.h"

#include "plugin_ledgerlens/src/AccountReports.h"
#include "plugin_ledgerlens/src/PositionExtension.h"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zelmar/KData.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/trade/Performance.h"
#include "zelmar/trade/TradeManagerBase.h"

namespace zel {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Daily volatility scaled to a year of 252 trading days.
constexpr double kSqrtTradingDays = 15.874507866387544;

constexpr const char* kMaxDrawdown = "Max Drawdown %";
constexpr const char* kSharpeRatio = "Sharpe Ratio";
constexpr const char* kAvgTradeReturn = "Avg Per-Trade Return %";
constexpr const char* kStdTradeReturn = "Std Per-Trade Return %";
constexpr const char* kAnnualReturn = "Account Avg Annual Return %";

/// The message of the first failed check of a position report, none when all pass; the caller
/// logs it, so that the line names the report. `current_time` is checked when given.
std::optional<std::string> checkArguments(const TradeManagerPtr& tm, int trade_mode, const Datetime* current_time) {
    if (!tm) {
        return "tm is null!";
    }
    if (static_cast<unsigned>(trade_mode) > 1u) {
        return "invalid trade_mode!";
    }
    if (current_time) {
        const Datetime last = tm->lastDatetime();
        if (current_time->isNull() || last > *current_time) {
            return fmt::format("input current_time({}) must >= tm->lastDatetime()({})!", current_time->str(),
                               last.str());
        }
    }
    return std::nullopt;
}

double currentProfit(const PositionExtInfo& info) {
    return info.currentPrice * info.quantity + info.received - info.cost1 - info.cost2;
}

/// The copied position with its extension over [start, end) of `ktype`; a range without bars
/// keeps the extension at zero.
template <class Profit>
void extendPosition(PositionExtInfo& info, const Datetime& start, const Datetime& end, const KQuery::KType& ktype,
                    int trade_mode, Profit profit) {
    const KData k = info.stock.getKData(KQuery(start, end, ktype, KQuery::NO_RECOVER));
    if (k.empty()) {
        return;
    }
    ledgerlens::extendByBars(info, k, trade_mode);
    info.profit = profit(info);
}

PositionExtInfo fromRecord(const PositionRecord& record) {
    PositionExtInfo info;
    static_cast<PositionRecord&>(info) = record;
    return info;
}

}  // namespace

LedgerLensPlugin::~LedgerLensPlugin() = default;

std::string LedgerLensPlugin::info() const {
    return R"({{"name":"ledgerlens","version": 1.0,"description":"","author":"zelmar"}})";
}

std::vector<PositionExtInfo> LedgerLensPlugin::getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                                             const KQuery::KType& ktype,
                                                                             int trade_mode) {
    if (const auto error = checkArguments(tm, trade_mode, nullptr)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    const std::vector<PositionRecord> positions = tm->getHistoryPositions();
    std::vector<PositionExtInfo> result;
    result.reserve(positions.size());
    for (const auto& position : positions) {
        PositionExtInfo& info = result.emplace_back(fromRecord(position));
        if (info.quantity != 0.0) {
            extendPosition(info, info.openDatetime, info.closeDatetime + Seconds(1), ktype, trade_mode,
                           [](const PositionExtInfo& i) { return i.totalProfit(); });
        }
    }
    return result;
}

PositionExtInfo LedgerLensPlugin::getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                                     const Datetime& current_time, const KQuery::KType& ktype,
                                                     int trade_mode) {
    if (const auto error = checkArguments(tm, trade_mode, &current_time)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    PositionExtInfo info = fromRecord(tm->getPosition(current_time, stock));
    if (info.openDatetime.isNull()) {
        return info;
    }
    extendPosition(info, info.openDatetime, current_time + Seconds(1), ktype, trade_mode, currentProfit);
    return info;
}

std::vector<PositionExtInfo> LedgerLensPlugin::getPositionExtInfoList(const TradeManagerPtr& tm,
                                                                      const Datetime& current_time,
                                                                      const KQuery::KType& ktype, int trade_mode) {
    if (const auto error = checkArguments(tm, trade_mode, &current_time)) {
        ZEL_ERROR("{}", *error);
        return {};
    }
    tm->updateTo(current_time);
    const std::vector<PositionRecord> positions = tm->getCurrentPositions();
    const Datetime end = current_time + Seconds(1);
    std::vector<PositionExtInfo> result;
    result.reserve(positions.size());
    for (const auto& position : positions) {
        PositionExtInfo& info = result.emplace_back(fromRecord(position));
        if (info.quantity != 0.0) {
            extendPosition(info, info.openDatetime, end, ktype, trade_mode, currentProfit);
        }
    }
    return result;
}

double LedgerLensPlugin::getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                        const KQuery::KType& ktype) {
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return 0.0;
    }
    DatetimeList dates;
    const PriceList values = ledgerlens::drawdownValues(tm, datetime, ktype, dates);
    if (values.empty()) {
        return 0.0;
    }
    return MDD(0)(PRICELIST(values, 0)).back();
}

Performance LedgerLensPlugin::getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                                const KQuery::KType& ktype) {
    Performance per;
    per.addKey(kMaxDrawdown, "最大回撤百分比");
    per.addKey(kSharpeRatio, "夏普比率");
    per.addKey(kAvgTradeReturn, "单笔交易盈亏百分比均值");
    per.addKey(kStdTradeReturn, "单笔交易盈亏百分比标准差");
    per.setValue(kStdTradeReturn, kNaN);
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return per;
    }
    per.statistics(tm, datetime);

    DatetimeList dates;
    const PriceList values = ledgerlens::drawdownValues(tm, datetime, ktype, dates);
    if (values.empty()) {
        return per;
    }
    const Indicator ind = PRICELIST(values, 0);
    const Indicator mdd = MDD(0)(ind);
    per.setValue(kMaxDrawdown, mdd.empty() ? 0.0 : mdd.back());

    const Indicator bond = ZHBOND10(dates, 4.0);
    const Indicator sd = STDEV(0)(ROCP(10)(ind));
    const double vol = sd.get(sd.size() - 1) * kSqrtTradingDays;
    // A NaN volatility is not 0: the ratio is then NaN, not a misleading 0.
    per.setValue(kSharpeRatio, vol != 0.0 ? (per.get(kAnnualReturn) - bond.get(bond.size() - 1)) * 0.01 / vol : 0.0);

    const std::vector<PositionRecord> history = tm->getHistoryPositions();
    if (history.size() < 2) {
        per.setValue(kStdTradeReturn, kNaN);
        return per;
    }
    std::vector<double> returns;
    returns.reserve(history.size());
    for (const auto& position : history) {
        const double base = position.cost1 + position.cost2;
        if (base != 0.0) {
            returns.push_back(position.totalProfit() * 100.0 / base);
        }
    }
    if (returns.size() < 2) {
        per.setValue(kAvgTradeReturn, kNaN);
        per.setValue(kStdTradeReturn, kNaN);
        return per;
    }
    double sum = 0.0;
    for (double r : returns) {
        sum += r;
    }
    const double mean = sum / static_cast<double>(returns.size());
    double squares = 0.0;
    for (double r : returns) {
        squares += (r - mean) * (r - mean);
    }
    per.setValue(kAvgTradeReturn, mean);
    per.setValue(kStdTradeReturn, std::sqrt(squares / static_cast<double>(returns.size() - 1)));
    return per;
}

std::vector<std::pair<Datetime, double>> LedgerLensPlugin::getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                                                   const Datetime& datetime) {
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return {};
    }
    return ledgerlens::periodProfits(tm, datetime, &Datetime::endOfMonth, &Datetime::nextMonth);
}

std::vector<std::pair<Datetime, double>> LedgerLensPlugin::getProfitPercentYearly(const TradeManagerPtr& tm,
                                                                                  const Datetime& datetime) {
    if (!tm) {
        ZEL_ERROR("tm is null!");
        return {};
    }
    return ledgerlens::periodProfits(tm, datetime, &Datetime::endOfYear, &Datetime::nextYear);
}

}  // namespace zel

extern "C" zel::PluginBase* createPlugin() {
    try {
        return new zel::LedgerLensPlugin();
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", e.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}
