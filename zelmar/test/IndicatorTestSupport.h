#pragma once
// Market fixtures shared by the indicator, factor and trade tests.

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "zelmar/StockManager.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::testing {

inline Datetime day(int d) {
    return Datetime(2024, 1, d);
}

inline DatetimeList days(std::initializer_list<int> ds) {
    DatetimeList out;
    for (int d : ds) {
        out.push_back(day(d));
    }
    return out;
}

/// Adds a stock with one DAY bar per entry of `closes`, dated January 1, 2, ... 2024 (or at
/// the given days); open = close - 1, volume = 10 * close.
inline Stock addDayStock(const std::string& code, const std::vector<double>& closes, std::vector<int> at = {}) {
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
    KRecordList records;
    for (size_t i = 0; i < closes.size(); ++i) {
        const int d = at.empty() ? static_cast<int>(i) + 1 : at[i];
        records.emplace_back(day(d), closes[i] - 1, closes[i] + 1, closes[i] - 2, closes[i], closes[i] * 100,
                             closes[i] * 10);
    }
    s.setKRecordList(KQuery::DAY, records);
    return s;
}

/// The 240 one-minute bar dates of a trading day at `date` (00:00): 09:31 .. 11:30, 13:01 .. 15:00.
inline DatetimeList sessionMinutes(const Datetime& date) {
    DatetimeList out;
    out.reserve(240);
    for (int m = 9 * 60 + 31; m <= 11 * 60 + 30; ++m) {
        out.push_back(date + Minutes(m));
    }
    for (int m = 13 * 60 + 1; m <= 15 * 60; ++m) {
        out.push_back(date + Minutes(m));
    }
    return out;
}

/// Gives `stock` one MIN bar per date of `minutes`; bar i closes at close(i), opens 0.5 lower,
/// has high close + 1, low close - 1, volume 100 + i and amount close * volume.
inline KRecordList addMinuteBars(Stock stock, const DatetimeList& minutes, const std::function<double(size_t)>& close) {
    KRecordList records;
    records.reserve(minutes.size());
    for (size_t i = 0; i < minutes.size(); ++i) {
        const double c = close(i);
        const double volume = 100.0 + static_cast<double>(i);
        records.emplace_back(minutes[i], c - 0.5, c + 1, c - 1, c, c * volume, volume);
    }
    stock.setKRecordList(KQuery::MIN, records);
    return records;
}

/// A stock with one DAY bar (at 00:00) per date of `dates` and the 240 session minutes of
/// each of those days as MIN bars, minute bar i closing at close(i) (default 10 + i / 100).
/// The day bars close at their last minute's close.
inline Stock addMinuteStock(const std::string& code, const DatetimeList& dates,
                            const std::function<double(size_t)>& close = {}) {
    Stock s = StockManager::instance().addStock(standin::makeStockInfo("SH", code, code));
    DatetimeList minutes;
    for (const Datetime& d : dates) {
        const DatetimeList session = sessionMinutes(d);
        minutes.insert(minutes.end(), session.begin(), session.end());
    }
    const std::function<double(size_t)> f = close ? close : [](size_t i) { return 10.0 + static_cast<double>(i) / 100; };
    addMinuteBars(s, minutes, f);
    KRecordList days;
    for (size_t i = 0; i < dates.size(); ++i) {
        const double c = f(i * 240 + 239);
        days.emplace_back(dates[i], c - 1, c + 1, c - 2, c, c * 1000, 1000.0);
    }
    s.setKRecordList(KQuery::DAY, days);
    return s;
}

/// Element-wise equality with NaN equal to NaN.
inline void expectSeries(const Indicator& ind, const std::vector<double>& expected, size_t result = 0) {
    ASSERT_EQ(ind.size(), expected.size()) << ind.formula();
    for (size_t i = 0; i < expected.size(); ++i) {
        const double v = ind.get(i, result);
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(v)) << ind.formula() << " at " << i << " holds " << v;
        } else {
            EXPECT_NEAR(v, expected[i], 1e-9) << ind.formula() << " at " << i;
        }
    }
}

class MarketTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::addStandardMarkets();
    }
    standin::ScopedMarketReset m_reset;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace zel::testing
