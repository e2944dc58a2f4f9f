#pragma once
// Shared by the archive tests: the golden fixture texts and a small market whose stocks
// archives can name.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestEnv.h"
#include "zelmar/StockManager.h"
#include "zelmar/standin/Fixtures.h"

namespace zel::testing {

inline std::string readFixture(const std::string& name) {
    std::ifstream in(sourceDir() + "/utilities/test/data/archive/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

/// Three stocks with day bars (five, two and none), removed again after each test.
class ArchiveMarketTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin::addStandardMarkets();
        m_a = addStock("SH", "600000", {10, 11, 12, 13, 14});
        m_b = addStock("SH", "600004", {20, 21});
        m_c = addStock("SZ", "000001", {});
    }

    static Stock addStock(const std::string& market, const std::string& code, const std::vector<double>& closes) {
        Stock s = StockManager::instance().addStock(standin::makeStockInfo(market, code, code));
        KRecordList records;
        for (size_t i = 0; i < closes.size(); ++i) {
            records.emplace_back(Datetime(2024, 1, static_cast<long>(i) + 1), closes[i], closes[i], closes[i],
                                 closes[i], closes[i] * 100, closes[i] * 10);
        }
        s.setKRecordList(KQuery::DAY, records);
        return s;
    }

    standin::ScopedMarketReset m_reset;
    Stock m_a, m_b, m_c;
};

}  // namespace zel::testing
