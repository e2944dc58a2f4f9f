/*
 * Recomputes the input indicator on its stock's records from a chosen record index through the
 * context's last record. The result is aligned back onto the input's dates. The flow matches
 * FIXED_START_DATE: prepare yields the K data, or an empty KData to stop. An index query is built,
 * the input is evaluated on that data, and takeAligned copies the values back.
 */
#include "plugin_augmenta/src/imp/IFixedStartIndex.h"

#include <algorithm>
#include <cstdint>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/FixedStart.h"
#include "utilities/WidenedInteger.h"
#include "zelmar/KData.h"

namespace zel {

IFixedStartIndex::IFixedStartIndex() : IndicatorImp("FIXED_START_INDEX", 1) {
    setParam<int64_t>("index", 0);
}

IFixedStartIndex::~IFixedStartIndex() = default;

std::shared_ptr<IndicatorImp> IFixedStartIndex::_clone() {
    return std::make_shared<IFixedStartIndex>();
}

void IFixedStartIndex::_calculate(const Indicator& input) {
    const KData k = fixed_start::prepare(*this, input);
    if (k == KData()) {
        return;
    }
    // The parameter is read through getWidenedInt64 rather than getParam<int64_t>.
    const int64_t index = getWidenedInt64(getParameter(), "index");
    const int64_t first = static_cast<int64_t>(k.startPos());
    // With first = 250: index 0 gives 0, index 300 gives 250 (never past the context's start),
    // index -100 gives 150, and index -400 clamps to 0.
    const int64_t start = index >= 0 ? std::min(index, first) : std::max<int64_t>(first + index, 0);
    // The end is one past lastPos, so the context's last record is part of the recomputation.
    const int64_t end = static_cast<int64_t>(k.lastPos()) + 1;
    const KQuery& kq = k.getQuery();
    const KQuery query(start, end, kq.kType(), kq.recoverType());

    const Indicator recomputed = input(k.getStock().getKData(query));
    fixed_start::takeAligned(*this, input, recomputed);
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IFixedStartIndex)
