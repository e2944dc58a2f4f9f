/*
 * A trade manager for tests: the setters store canned answers, and the overridden trade-manager
 * methods return those answers and record how they were called. One mutex guards both the answers
 * and the call records, so a test can script and inspect it while other threads make calls. The
 * record members are mutable because the const overrides append to them. annualReturnPercent
 * answers from its set value but leaves no entry in any record.
 */
#include "zelmar/standin/ScriptedTradeManager.h"

namespace zel::standin {

ScriptedTradeManager::ScriptedTradeManager() = default;

ScriptedTradeManager::~ScriptedTradeManager() = default;

// Keyed by the exact Datetime; setting the same date again replaces the earlier snapshot.
void ScriptedTradeManager::setFundsSnapshot(const Datetime& date, const FundsSnapshot& funds) {
    std::lock_guard lock(m_mutex);
    m_funds[date] = funds;
}

void ScriptedTradeManager::setAccountStart(const Datetime& datetime) {
    std::lock_guard lock(m_mutex);
    m_account_start = datetime;
}

void ScriptedTradeManager::setLastDatetime(const Datetime& datetime) {
    std::lock_guard lock(m_mutex);
    m_last_datetime = datetime;
}

void ScriptedTradeManager::setCurrentPositions(std::vector<PositionRecord> positions) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(positions);
}

void ScriptedTradeManager::setHistoryPositions(std::vector<PositionRecord> positions) {
    std::lock_guard lock(m_mutex);
    m_history = std::move(positions);
}

void ScriptedTradeManager::setPosition(const PositionRecord& position) {
    std::lock_guard lock(m_mutex);
    // Keyed by the stock's market_code, so a later record for the same stock replaces the earlier
    // one.
    m_positions[position.stock.market_code()] = position;
}

void ScriptedTradeManager::setAnnualReturnPercent(double value) {
    std::lock_guard lock(m_mutex);
    m_annual_return = value;
}

std::vector<Datetime> ScriptedTradeManager::updateCalls() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller keeps a stable view while later calls keep appending.
    return m_update_calls;
}

std::vector<DatetimeList> ScriptedTradeManager::snapshotDateCalls() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot_dates;
}

std::vector<KQuery::KType> ScriptedTradeManager::snapshotKTypeCalls() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot_ktypes;
}

std::vector<std::string> ScriptedTradeManager::callLog() const {
    std::lock_guard lock(m_mutex);
    return m_call_log;
}

std::vector<std::pair<Datetime, std::string>> ScriptedTradeManager::positionCalls() const {
    std::lock_guard lock(m_mutex);
    return m_position_calls;
}

void ScriptedTradeManager::updateTo(const Datetime& datetime) {
    std::lock_guard lock(m_mutex);
    // Appends the operation name to the shared call log, so a test can check the order of calls
    // across all the operations.
    m_call_log.emplace_back("updateTo");
    m_update_calls.push_back(datetime);
}

std::vector<FundsSnapshot> ScriptedTradeManager::getFundsSnapshots(const DatetimeList& dates,
                                                                   const KQuery::KType& ktype) const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("getFundsSnapshots");
    // The requested dates and the K type are recorded before the answer is built, one entry per
    // call.
    m_snapshot_dates.push_back(dates);
    m_snapshot_ktypes.push_back(ktype);
    std::vector<FundsSnapshot> result;
    result.reserve(dates.size());
    // The result has one entry per requested date, in the same order, and duplicate dates give
    // duplicate answers. For example, dates {d1, d2} with only d2 set give {FundsSnapshot(), the
    // snapshot set for d2}.
    for (const auto& date : dates) {
        auto it = m_funds.find(date);
        result.push_back(it == m_funds.end() ? FundsSnapshot() : it->second);
    }
    return result;
}

Datetime ScriptedTradeManager::accountStart() const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("accountStart");
    return m_account_start;
}

Datetime ScriptedTradeManager::lastDatetime() const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("lastDatetime");
    return m_last_datetime;
}

std::vector<PositionRecord> ScriptedTradeManager::getCurrentPositions() const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("getCurrentPositions");
    return m_current;
}

std::vector<PositionRecord> ScriptedTradeManager::getHistoryPositions() const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("getHistoryPositions");
    return m_history;
}

PositionRecord ScriptedTradeManager::getPosition(const Datetime& datetime, const Stock& stock) const {
    std::lock_guard lock(m_mutex);
    m_call_log.emplace_back("getPosition");
    // The call is recorded before the lookup, so an unknown stock still appears in positionCalls.
    m_position_calls.emplace_back(datetime, stock.market_code());
    auto it = m_positions.find(stock.market_code());
    // The date-time is not used in the lookup: the same record is returned for any date-time.
    return it == m_positions.end() ? PositionRecord() : it->second;
}

// The date-time is ignored, and this call adds nothing to the call log.
double ScriptedTradeManager::annualReturnPercent(const Datetime&) const {
    std::lock_guard lock(m_mutex);
    return m_annual_return;
}

}  // namespace zel::standin
