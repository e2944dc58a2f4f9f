/*
 * Declares the abstract reporting interface. Every method takes a shared trade manager together
 * with a date or a K type. It returns a pullback figure, position details, a Performance, or
 * profit series by month and by year. PositionExtInfo and Performance are only forward-declared in
 * Forward.h, so callers and implementers must include their full headers to use these results.
 */
#pragma once
// Plug-in that reports on a trade manager's history.

#include <utility>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"
#include "zelmar/plugin/Forward.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

class LedgerLensPluginInterface : public PluginBase {
public:
    ~LedgerLensPluginInterface() override;

    virtual double getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime,
                                  const KQuery::KType& ktype) = 0;
    // The history list takes no time argument. The current list and the single-stock lookup also
    // take current_time, and all three take trade_mode alongside the K type.
    virtual std::vector<PositionExtInfo> getHistoryPositionExtInfoList(const TradeManagerPtr& tm,
                                                                       const KQuery::KType& ktype,
                                                                       int trade_mode) = 0;
    virtual std::vector<PositionExtInfo> getPositionExtInfoList(const TradeManagerPtr& tm,
                                                                const Datetime& current_time,
                                                                const KQuery::KType& ktype, int trade_mode) = 0;
    virtual PositionExtInfo getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock,
                                               const Datetime& current_time, const KQuery::KType& ktype,
                                               int trade_mode) = 0;
    virtual Performance getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                          const KQuery::KType& ktype) = 0;
    // Each entry pairs a Datetime with a double; the monthly and yearly forms share this shape and
    // the same arguments.
    virtual std::vector<std::pair<Datetime, double>> getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                                             const Datetime& datetime) = 0;
    virtual std::vector<std::pair<Datetime, double>> getProfitPercentYearly(const TradeManagerPtr& tm,
                                                                            const Datetime& datetime) = 0;
};

}  // namespace zel
