/*
 * Computes each date group's volume-weighted average close from the K records of the reference's
 * context, not from its indicator values. Group positions index the record array directly, and
 * every record from first to last counts. A group whose volumes sum to zero gets Null<double>(),
 * and a group of zero members is skipped.
 */
#include "plugin_augmenta/src/imp/IAggVwap.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/AggSupport.h"
#include "zelmar/Null.h"

namespace zel {

IAggVwap::IAggVwap() : IndicatorAggImp("AGG_VWAP") {}

IAggVwap::IAggVwap(const Indicator& ref) : IndicatorAggImp("AGG_VWAP", ref) {}

IAggVwap::~IAggVwap() = default;

std::shared_ptr<IndicatorImp> IAggVwap::_clone() {
    auto p = std::make_shared<IAggVwap>();
    p->m_ref_ind = m_ref_ind.clone();
    return p;
}

void IAggVwap::sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                             size_t result_index) {
    // The records, not the values: every result set gets the same numbers, and no
    // NaN test.
    const KData k = ref.getContext();
    // Without an implementation behind the context there are no records, and the call returns
    // before touching dst.
    const KRecord* records = k.getImp() ? k.getImp()->data() : nullptr;
    double* dst = data(result_index);
    if (!records || !dst) {
        return;
    }
    agg_detail::forEachGroup(groups, start, [&](size_t g) {
        const DateGroup& grp = groups[g];
        if (grp.count == 0) {
            return;
        }
        double volume = 0.0, value = 0.0;
        for (size_t i = grp.first; i <= grp.last; ++i) {
            volume += records[i].volume;
            // For closes 10 and 12 with volumes 100 and 300, value = 4600 and volume = 400, giving
            // 11.5.
            value += records[i].close * records[i].volume;
        }
        dst[g] = volume != 0.0 ? value / volume : Null<double>();
    });
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAggVwap)
