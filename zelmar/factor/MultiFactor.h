#pragma once
// The multi-factor model behind RANK: per date, every stock with its score, best first.

#include <memory>
#include <vector>

#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"
#include "zelmar/factor/FactorSet.h"

namespace zel {

struct ScoreRecord {
    Stock stock;
    double value;
};

using ScoreRecordList = std::vector<ScoreRecord>;

class MultiFactorBase {
public:
    MultiFactorBase(const StockList& stocks, const KQuery& query, const Stock& ref_stock, int ic_n, bool spearman,
                    int mode, bool save_all_factors);
    virtual ~MultiFactorBase();

    virtual void setRefFactorSet(const FactorSet& factors);
    /// Scores of each stock on each date of the reference stock: the mean of its factors'
    /// aligned values (null when one is null), sorted descending with nulls last.
    virtual void calculate();
    // Read-only after calculate(), so several threads may read at once. The scores are handed
    // out by reference: a ranking reads them for every stock of a block, and a copy of a
    // block-wide list per date would cost more than the ranking itself.
    virtual DatetimeList getDatetimeList() const;
    virtual const std::vector<ScoreRecordList>& getAllScores() const;

protected:
    StockList m_stocks;
    KQuery m_query;
    Stock m_ref_stock;
    FactorSet m_factors;
    DatetimeList m_dates;
    std::vector<ScoreRecordList> m_scores;
};

using MultiFactorPtr = std::shared_ptr<MultiFactorBase>;

/// The trailing four arguments are carried but not used by the stand-in.
MultiFactorPtr MF_EqualWeight(const StockList& stocks, const KQuery& query, const Stock& ref_stock, int ic_n,
                              bool spearman, int mode, bool save_all_factors);

}  // namespace zel
