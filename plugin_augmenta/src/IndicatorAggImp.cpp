/*
 * Base of the aggregation indicators: each position of its own K data gets a value aggregated from
 * the reference indicator, which is computed on K data of the type named by the "ktype" parameter.
 * A calculation runs _calculate, then _increment_calculate. That calls preProcess, which moves the
 * reference onto that K data, sizes the result buffer and groups the reference's records into
 * windows of "unit" bars. sub_calculate then fills each result column from those groups.
 * Subclasses supply sub_calculate and sub_checkParam, whose defaults do nothing.
 */
#include "plugin_augmenta/src/IndicatorAggImp.h"

#include <fmt/format.h>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/ReferenceIndicator.h"
#include "utilities/AsciiCase.h"
#include "utilities/TextEscape.h"
#include "zelmar/KQuery.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

// No parameters are declared here, unlike in the named constructors; the placeholder keeps
// m_ref_ind from holding a null implementation.
IndicatorAggImp::IndicatorAggImp() : IndicatorImp(), m_ref_ind(std::make_shared<IndicatorImp>()) {}

IndicatorAggImp::IndicatorAggImp(const std::string& name)
    : IndicatorImp(name, 1), m_ref_ind(std::make_shared<IndicatorImp>()) {
    initParams();
}

IndicatorAggImp::IndicatorAggImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref) {
    // A null reference is swapped for a fresh default one, so later calls through m_ref_ind find
    // an implementation.
    if (!m_ref_ind.getImp()) {
        m_ref_ind = Indicator(std::make_shared<IndicatorImp>());
    }
    initParams();
}

void IndicatorAggImp::initParams() {
    m_need_self_alike_compare = true;
    setParam<std::string>("ktype", KQuery::MIN);
    setParam<bool>("fill_null", true);
    setParam<int>("unit", 1);
}

IndicatorAggImp::~IndicatorAggImp() = default;

void IndicatorAggImp::_checkParam(const std::string& name) const {
    if (name == "ktype") {
        // The name is upper-cased only for the check, so a lower-case ktype passes; the stored
        // value is left as given.
        const std::string ktype = toAsciiUpper(getParam<std::string>("ktype"));
        ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype {}!", escapeControlBytes(ktype));
    } else if (name == "unit") {
        const int unit = getParam<int>("unit");
        ZEL_CHECK(unit > 0, "Invalid unit {}!", unit);
    } else {
        sub_checkParam(name);
    }
}

void IndicatorAggImp::sub_checkParam(const std::string&) const {}

void IndicatorAggImp::sub_calculate(const Indicator&, const std::vector<DateGroup>&, size_t, size_t) {}

std::string IndicatorAggImp::formula() const {
    return fmt::format("{}({})[ktype={}]", m_name, m_ref_ind.formula(), getParam<std::string>("ktype"));
}

bool IndicatorAggImp::supportIncrementCalculate() const {
    return true;
}

// The first position whose window holds unit bars: unit 3 gives 2.
int IndicatorAggImp::min_increment_start() const {
    return getParam<int>("unit") - 1;
}

void IndicatorAggImp::_calculate(const Indicator& ind) {
    // The input of an aggregation is its reference, never an operand of its own.
    ZEL_ASSERT(isLeaf());
    // The first unit - 1 positions lack a full window. With unit 5 on a 3-bar context the discard
    // is clamped to 3 and nothing is computed, while a 4-bar context still calculates.
    m_discard = static_cast<size_t>(getParam<int>("unit") - 1);
    if (m_context.size() < m_discard) {
        m_discard = m_context.size();
        return;
    }
    _increment_calculate(ind, 0);
}

void IndicatorAggImp::preProcess(const Indicator&, std::vector<DateGroup>& groups, size_t start) {
    // An empty context leaves groups empty, which makes _increment_calculate return without
    // computing.
    const KData k = adoptContext(*this, m_ref_ind);
    if (k.empty()) {
        return;
    }

    const std::string ktype = getParam<std::string>("ktype");
    const int unit = getParam<int>("unit");
    KData r;
    if (start == 0) {
        r = k.getKData(ktype);
    } else {
        // The windows of the new positions reach back unit - 1 bars before `start`:
        // load the reference from there, or those positions would aggregate part of
        // their window only.
        const size_t back = static_cast<size_t>(unit - 1);
        // For example, start 10 with unit 3 loads the reference from bar 8.
        const size_t from = start > back ? start - back : 0;
        const KQuery q = k.getOtherQueryByDate(k[from].datetime, k.back().datetime, ktype);
        r = k.getStock().getKData(KQuery(q.startDatetime(), q.endDatetime(), ktype, q.recoverType()));
    }
    m_ref_ind.setContext(r);

    if (start == 0) {
        const auto& ref = m_ref_ind.getImp();
        const size_t n = ref ? ref->size() : 0;
        const size_t d = ref ? ref->discard() : 0;
        const size_t result_num = ref ? ref->getResultNumber() : 0;
        const size_t t = k.size();
        // If the reference has no valid value, every position is discarded. With exactly one valid
        // value, that value goes to the last position and no grouping is done. Both early returns
        // leave groups empty.
        if (d >= n) {
            _readyBuffer(t, result_num);
            m_discard = t;
            return;
        }
        if (d + 1 == n) {
            _readyBuffer(t, result_num);
            m_discard = t - 1;
            for (size_t j = 0; j < result_num; ++j) {
                _set(ref->get(d, j), t - 1, j);
            }
            return;
        }
        _readyBuffer(t, result_num);
    }
    // Group i spans bars max(0, i - unit + 1) .. i of this indicator's own dates, keyed by its own
    // K type.
    groups = groupRecordsByWindow(r, k.getDatetimeList(), k.getQuery().kType(), unit);
}

void IndicatorAggImp::_increment_calculate(const Indicator& ind, size_t start) {
    std::vector<DateGroup> groups;
    preProcess(ind, groups, start);
    const size_t result_num = m_ref_ind.getResultNumber();
    if (groups.empty() || !m_ref_ind.getImp() || result_num == 0) {
        return;
    }
    for (size_t j = 0; j < result_num; ++j) {
        sub_calculate(m_ref_ind, groups, start, j);
    }
    if (m_need_align && start == 0 && size() != 0) {
        const DatetimeList dates = m_context.getDatetimeList();
        for (size_t j = 0; j < result_num; ++j) {
            // Each column is aligned to the context dates through a price list. swap then takes
            // column 0 of the aligned result into column j, while held keeps that implementation
            // alive.
            const Indicator aligned = ALIGN(dates, true)(PRICELIST(getResultAsPriceList(j), 0));
            const std::shared_ptr<IndicatorImp> held = aligned.getImp();
            swap(held.get(), 0, j);
        }
    }
    updateDiscard(false);
}

bool IndicatorAggImp::selfAlike(const IndicatorImp& other) const {
    return alikeByReference(*this, other);
}

void IndicatorAggImp::getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const {
    appendReferenceNodes(m_ref_ind, nodes);
}

}  // namespace zel

// This comes after ArchiveExport.h is included, so the export key is registered for all six
// archive kinds.
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IndicatorAggImp)
