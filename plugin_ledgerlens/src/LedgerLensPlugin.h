#pragma once
// The object through which the host reads reports on a trade manager: positions extended by
// figures from their K data, and account-level drawdown, performance and periodic profit.
// It keeps no state; every call reads the trade manager and the K data afresh.

#include "zelmar/plugin/LedgerLensPluginInterface.h"

namespace zel {

class LedgerLensPlugin : public LedgerLensPluginInterface {
public:
    LedgerLensPlugin() = default;
    ~LedgerLensPlugin() override;

    std::string info() const override;

    double getMaxPullBack(const TradeManagerPtr& tm, const Datetime& datetime, const KQuery::KType& ktype) override;
    std::vector<PositionExtInfo> getHistoryPositionExtInfoList(const TradeManagerPtr& tm, const KQuery::KType& ktype,
                                                               int trade_mode) override;
    std::vector<PositionExtInfo> getPositionExtInfoList(const TradeManagerPtr& tm, const Datetime& current_time,
                                                        const KQuery::KType& ktype, int trade_mode) override;
    PositionExtInfo getPositionExtInfo(const TradeManagerPtr& tm, const Stock& stock, const Datetime& current_time,
                                       const KQuery::KType& ktype, int trade_mode) override;
    Performance getExtPerformance(const TradeManagerPtr& tm, const Datetime& datetime,
                                  const KQuery::KType& ktype) override;
    /// With a null datetime the periods end at the trade manager's last change.
    std::vector<std::pair<Datetime, double>> getProfitPercentMonthly(const TradeManagerPtr& tm,
                                                                     const Datetime& datetime) override;
    /// With a null datetime the periods end at the trade manager's last change.
    std::vector<std::pair<Datetime, double>> getProfitPercentYearly(const TradeManagerPtr& tm,
                                                                    const Datetime& datetime) override;
};

}  // namespace zel
