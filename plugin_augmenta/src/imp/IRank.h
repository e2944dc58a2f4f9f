#pragma once
// RANK: the position of the context stock when the stocks of a block are ranked by an input
// indicator, per trading date, in one of six forms.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "utilities/LruCache.h"
#include "zelmar/KQuery.h"
#include "zelmar/factor/MultiFactor.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

/// The process-wide cache of ranking models. A model depends on the block, the query and the
/// input tree but not on the stock being ranked, so ranking every stock of a block builds it
/// once. Never cleared while the library is loaded.
struct MFLRUCache {
    static LruCache<unsigned long, std::shared_ptr<MultiFactorBase>, std::shared_mutex> m_cache;
};

class IRank : public IndicatorImp {
    AUGMENTA_IMP_SERIALIZATION(IRank)

public:
    IRank();
    void _checkParam(const std::string& name) const override;
    ~IRank() override;
    void _calculate(const Indicator& ind) override;
    std::shared_ptr<IndicatorImp> _clone() override;

    /// The cache key of a model for this rank's "block", "mode" and "fill_null" over `query`,
    /// `market` and the input tree of `ind`. False (key untouched) when no hash state exists.
    bool hash(const KQuery& query, const std::string& market, const Indicator& ind, uint64_t& key) const;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IRank, "zel::IRank")
