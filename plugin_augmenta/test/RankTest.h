#pragma once
// A block of day-bar stocks with the market's calendar and index stock, a fake ranking model
// and a counting input, shared by the rank tests.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/imp/IRank.h"
#include "zelmar/Block.h"
#include "zelmar/StockManager.h"
#include "zelmar/factor/MultiFactor.h"
#include "zelmar/test/IndicatorTestSupport.h"

namespace zel::testing {

/// A model whose dates and score lists are given, so a test can place it in the rank cache.
class FakeModel : public MultiFactorBase {
public:
    FakeModel(DatetimeList dates, std::vector<ScoreRecordList> scores)
        : MultiFactorBase(StockList(), KQuery(), Stock(), 5, true, 0, false) {
        m_dates = std::move(dates);
        m_scores = std::move(scores);
    }
    void calculate() override {}
};

/// CLOSE that counts its calculations on non-empty K data (so a test sees whether a model
/// was built over the block) and, on its first such calculation after `arm`, stores a model in
/// the rank cache: that stands for another calculation finishing the same model meanwhile.
class ProbeClose : public IndicatorImp {
public:
    ProbeClose() : IndicatorImp("PROBE_CLOSE") {}
    void _calculate(const Indicator&) override {
        if (!m_context.empty()) {
            ++s_calculations;
            if (s_armed.exchange(false)) {
                MFLRUCache::m_cache.insert(s_key, s_model);
            }
        }
        _readyBuffer(m_context.size(), 1);
        for (size_t i = 0; i < m_context.size(); ++i) {
            _set(m_context[i].close, i);
        }
        m_discard = 0;
    }
    std::shared_ptr<IndicatorImp> _clone() override { return std::make_shared<ProbeClose>(); }
    static void arm(uint64_t key, std::shared_ptr<MultiFactorBase> model) {
        s_key = key;
        s_model = std::move(model);
        s_armed = true;
    }
    static inline std::atomic<int> s_calculations{0};
    static inline std::atomic<bool> s_armed{false};
    static inline uint64_t s_key = 0;
    static inline std::shared_ptr<MultiFactorBase> s_model;
};

inline Indicator probeClose() {
    return Indicator(std::make_shared<ProbeClose>());
}

/// Four stocks SH600001..SH600004 over January 1..`n` 2024, closes 10, 20, 30, 40 plus the day
/// number, the index stock SH000001 with the same dates and the SH calendar of those days.
class RankMarketTest : public MarketTest {
protected:
    void SetUp() override {
        MarketTest::SetUp();
        makeMarket(6);
    }

    void makeMarket(int n) {
        std::vector<int> at;
        for (int d = 1; d <= n; ++d) {
            at.push_back(d);
        }
        auto closes = [&](double base) {
            std::vector<double> v;
            for (int d : at) {
                v.push_back(base + d);
            }
            return v;
        };
        m_index = addDayStock("000001", closes(1000), at);
        m_stocks.clear();
        for (int s = 1; s <= 4; ++s) {
            m_stocks.push_back(addDayStock("60000" + std::to_string(s), closes(10.0 * s), at));
        }
        m_block = Block("test", "rank");
        for (const Stock& s : m_stocks) {
            m_block.add(s);
        }
        DatetimeList calendar;
        for (int d : at) {
            calendar.push_back(day(d));
        }
        StockManager::instance().setTradingCalendar("SH", calendar);
    }

    std::shared_ptr<IRank> makeRank(int mode = 0, bool fill_null = true) {
        auto rank = std::make_shared<IRank>();
        rank->setParam<Block>("block", m_block);
        rank->setParam<int>("mode", mode);
        rank->setParam<bool>("fill_null", fill_null);
        return rank;
    }

    /// The date query the rank asks the model for, over the context's calendar days.
    static KQuery rankQuery(const Datetime& first, const Datetime& last) {
        return KQuery(first, last + Seconds(24 * 3600), KQuery::DAY);
    }

    uint64_t keyOf(const IRank& rank, const KQuery& query, const Indicator& input, const std::string& market = "SH") {
        uint64_t key = 0;
        EXPECT_TRUE(rank.hash(query, market, input, key));
        return key;
    }

    Stock m_index;
    std::vector<Stock> m_stocks;
    Block m_block;
};

}  // namespace zel::testing
