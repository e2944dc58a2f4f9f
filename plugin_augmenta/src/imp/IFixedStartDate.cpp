/*
 * Recomputes the input indicator on its stock's K data from "start_date" on, or from the input's
 * own first bar when that is earlier. The result is laid back onto the input's dates.
 * fixed_start::prepare supplies the input's K data, and an empty KData ends the call. A clone of
 * the input's implementation runs on the widened data, and fixed_start::takeAligned copies the
 * matching values back.
 */
#include "plugin_augmenta/src/imp/IFixedStartDate.h"

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/imp/FixedStart.h"
#include "zelmar/Datetime.h"
#include "zelmar/Exception.h"
#include "zelmar/KData.h"
#include "zelmar/Null.h"

namespace zel {

IFixedStartDate::IFixedStartDate() : IndicatorImp("FIXED_START_DATE", 1) {
    // Datetime::min() as the default makes the start earlier than any first bar, so by default the
    // history is taken from its beginning.
    setParam<Datetime>("start_date", Datetime::min());
}

IFixedStartDate::~IFixedStartDate() = default;

std::shared_ptr<IndicatorImp> IFixedStartDate::_clone() {
    return std::make_shared<IFixedStartDate>();
}

// The assertion text carries its line, and callers compare it: keep the check on line 26.
void IFixedStartDate::_checkParam(const std::string& name) const {
    if (name != "start_date") {
        return;
    }
    // A Null start date is rejected because the start comparison and query below need a real
    // datetime.
    ZEL_ASSERT(getParam<Datetime>("start_date") != Null<Datetime>());
}

void IFixedStartDate::_calculate(const Indicator& input) {
    const KData k = fixed_start::prepare(*this, input);
    if (k == KData()) {
        return;
    }
    const Datetime start_date = getParam<Datetime>("start_date");
    const Datetime first = k.front().datetime;
    // The earlier of the two wins, so a start date inside the caller's window still begins at the
    // window's first bar and never drops bars the input covers.
    const Datetime start = start_date <= first ? start_date : first;
    const KQuery& kq = k.getQuery();
    // The end lies one bar length past the last bar's datetime, computed from the query's K type,
    // so the last bar falls inside the range.
    const KQuery query(start, k.back().datetime + Seconds(KQuery::getKTypeInSeconds(kq.kType())), kq.kType(),
                       kq.recoverType());

    // Running a clone on the new context leaves the input itself and its own context unchanged.
    Indicator recomputed(input.getImp()->clone());
    recomputed.setContext(k.getStock().getKData(query));
    fixed_start::takeAligned(*this, input, recomputed);
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IFixedStartDate)
