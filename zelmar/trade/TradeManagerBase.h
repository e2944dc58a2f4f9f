#pragma once
// The host's trade manager as the reports see it. Slot order matters against a binary
// host: keep it.

#include <memory>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"
#include "zelmar/trade/FundsSnapshot.h"
#include "zelmar/trade/PositionRecord.h"

namespace zel {

class TradeManagerBase {
public:
    virtual ~TradeManagerBase();

    virtual void updateTo(const Datetime& datetime) = 0;
    /// Element i is the snapshot of dates[i].
    virtual std::vector<FundsSnapshot> getFundsSnapshots(const DatetimeList& dates,
                                                         const KQuery::KType& ktype) const = 0;
    /// Null when there is no account.
    virtual Datetime accountStart() const = 0;
    virtual Datetime lastDatetime() const = 0;
    virtual std::vector<PositionRecord> getCurrentPositions() const = 0;
    virtual std::vector<PositionRecord> getHistoryPositions() const = 0;
    /// The opening date-time is null when the stock has no position.
    virtual PositionRecord getPosition(const Datetime& datetime, const Stock& stock) const = 0;
    // [stand-in only] What Performance::statistics reports as the average annual return.
    virtual double annualReturnPercent(const Datetime& datetime) const;
};

using TradeManagerPtr = std::shared_ptr<TradeManagerBase>;

}  // namespace zel
