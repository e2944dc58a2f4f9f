/*
 * Equal-weight scoring over a stock list: calculate averages every factor of the set per stock and
 * date on the reference stock's dates, then ranks the stocks for each date. setRefFactorSet must
 * precede calculate, and getAllScores and getDatetimeList read what the last calculate produced.
 */
#include "zelmar/factor/MultiFactor.h"

#include <algorithm>
#include <cmath>

#include "zelmar/Null.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

MultiFactorBase::MultiFactorBase(const StockList& stocks, const KQuery& query, const Stock& ref_stock, int, bool, int,
                                 bool)
: m_stocks(stocks), m_query(query), m_ref_stock(ref_stock) {}

MultiFactorBase::~MultiFactorBase() = default;

void MultiFactorBase::setRefFactorSet(const FactorSet& factors) {
    m_factors = factors;
}

void MultiFactorBase::calculate() {
    m_dates = m_ref_stock.getDatetimeList(m_query);
    const size_t date_count = m_dates.size();
    // values[stock][date]: the mean over the factors, null when one is null.
    std::vector<PriceList> values(m_stocks.size(), PriceList(date_count, m_factors.empty() ? Null<double>() : 0.0));
    const Indicator align = ALIGN(m_dates, true);
    for (const auto& factor : m_factors) {
        for (size_t s = 0; s < m_stocks.size(); ++s) {
            Indicator v = align(factor.formula())(m_stocks[s].getKData(m_query));
            for (size_t d = 0; d < date_count; ++d) {
                // Positions past the end of the aligned values count as null for that date.
                values[s][d] += d < v.size() ? v.get(d) : Null<double>();
            }
        }
    }
    // Dividing by at least one avoids a zero divisor when the set is empty.
    const double factor_count = static_cast<double>(std::max<size_t>(m_factors.size(), 1));
    m_scores.assign(date_count, ScoreRecordList());
    for (size_t d = 0; d < date_count; ++d) {
        ScoreRecordList& list = m_scores[d];
        list.reserve(m_stocks.size());
        for (size_t s = 0; s < m_stocks.size(); ++s) {
            list.push_back(ScoreRecord{m_stocks[s], values[s][d] / factor_count});
        }
        // Highest score first and null scores last; the stable sort keeps stock-list order among
        // ties.
        std::stable_sort(list.begin(), list.end(), [](const ScoreRecord& a, const ScoreRecord& b) {
            if (std::isnan(a.value)) {
                return false;
            }
            return std::isnan(b.value) || a.value > b.value;
        });
    }
}

DatetimeList MultiFactorBase::getDatetimeList() const {
    return m_dates;
}

const std::vector<ScoreRecordList>& MultiFactorBase::getAllScores() const {
    return m_scores;
}

MultiFactorPtr MF_EqualWeight(const StockList& stocks, const KQuery& query, const Stock& ref_stock, int ic_n,
                              bool spearman, int mode, bool save_all_factors) {
    return std::make_shared<MultiFactorBase>(stocks, query, ref_stock, ic_n, spearman, mode, save_all_factors);
}

}  // namespace zel
