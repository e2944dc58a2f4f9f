#pragma once
// Market fixtures shared by the indicator, factor and trade tests.

#include <cmath>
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
