#pragma once
// A trade manager whose answers a test sets, and which records what it was asked.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelmar/trade/TradeManagerBase.h"

namespace zel::standin {

class ScriptedTradeManager : public TradeManagerBase {
public:
    ScriptedTradeManager();
    ~ScriptedTradeManager() override;

    // ---- answers ----
    void setFundsSnapshot(const Datetime& date, const FundsSnapshot& funds);
    void setAccountStart(const Datetime& datetime);
    void setLastDatetime(const Datetime& datetime);
    void setCurrentPositions(std::vector<PositionRecord> positions);
    void setHistoryPositions(std::vector<PositionRecord> positions);
    /// The answer of getPosition for the stock, whatever the date-time.
    void setPosition(const PositionRecord& position);
    void setAnnualReturnPercent(double value);

    // ---- record of calls ----
    std::vector<Datetime> updateCalls() const;
    std::vector<DatetimeList> snapshotDateCalls() const;
    std::vector<KQuery::KType> snapshotKTypeCalls() const;
    /// The names of the trade-manager operations called, in call order ("updateTo",
    /// "getFundsSnapshots", "accountStart", "lastDatetime", "getCurrentPositions",
    /// "getHistoryPositions", "getPosition").
    std::vector<std::string> callLog() const;
    /// The date-time and market_code of each getPosition call.
    std::vector<std::pair<Datetime, std::string>> positionCalls() const;

    void updateTo(const Datetime& datetime) override;
    /// A date without a set snapshot gives zeros.
    std::vector<FundsSnapshot> getFundsSnapshots(const DatetimeList& dates, const KQuery::KType& ktype) const override;
    Datetime accountStart() const override;
    Datetime lastDatetime() const override;
    std::vector<PositionRecord> getCurrentPositions() const override;
    std::vector<PositionRecord> getHistoryPositions() const override;
    /// An unknown stock gives an empty record with a null opening date-time.
    PositionRecord getPosition(const Datetime& datetime, const Stock& stock) const override;
    double annualReturnPercent(const Datetime& datetime) const override;

private:
    mutable std::mutex m_mutex;
    std::map<Datetime, FundsSnapshot> m_funds;
    Datetime m_account_start;
    Datetime m_last_datetime;
    std::vector<PositionRecord> m_current;
    std::vector<PositionRecord> m_history;
    std::map<std::string, PositionRecord> m_positions;
    double m_annual_return = 0.0;

    std::vector<Datetime> m_update_calls;
    mutable std::vector<DatetimeList> m_snapshot_dates;
    mutable std::vector<KQuery::KType> m_snapshot_ktypes;
    mutable std::vector<std::string> m_call_log;
    mutable std::vector<std::pair<Datetime, std::string>> m_position_calls;
};

}  // namespace zel::standin
