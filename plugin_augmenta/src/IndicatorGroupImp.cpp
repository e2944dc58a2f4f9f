/*
 * Runs a group statistic on the context's own bars. _calculate passes to _increment_calculate from
 * position 0, which calls preProcess to adopt a context, set the reference on it, size the buffers
 * on a full run and group the context records by the bars of the "ktype" K data. Every result set
 * of the reference is then handed to the subclass's sub_calculate, starting at the first group
 * that reaches `start`. Parameter checks send each key but "ktype" to sub_checkParam.
 */
#include "plugin_augmenta/src/IndicatorGroupImp.h"

#include <algorithm>

#include <fmt/format.h>

#include "plugin_augmenta/src/ReferenceIndicator.h"
#include "utilities/AsciiCase.h"
#include "utilities/TextEscape.h"
#include "zelmar/KQuery.h"

namespace zel {

IndicatorGroupImp::IndicatorGroupImp(const std::string& name)
    : IndicatorImp(name, 1), m_ref_ind(std::make_shared<IndicatorImp>()) {
    m_need_self_alike_compare = true;
    setParam<std::string>("ktype", KQuery::DAY);
}

IndicatorGroupImp::IndicatorGroupImp(const std::string& name, const Indicator& ref)
    : IndicatorImp(name, 1), m_ref_ind(ref.getImp() ? ref : Indicator(std::make_shared<IndicatorImp>())) {
    m_need_self_alike_compare = true;
    setParam<std::string>("ktype", KQuery::DAY);
}

IndicatorGroupImp::~IndicatorGroupImp() = default;

void IndicatorGroupImp::_checkParam(const std::string& name) const {
    if (name == "ktype") {
        // Only the upper-cased copy is checked; the stored text keeps its case, and the error
        // message escapes control bytes in it.
        const std::string ktype = toAsciiUpper(getParam<std::string>("ktype"));
        ZEL_CHECK(KQuery::isValidKType(ktype), "Invalid ktype {}!", escapeControlBytes(ktype));
    } else {
        sub_checkParam(name);
    }
}

void IndicatorGroupImp::sub_checkParam(const std::string&) const {}

std::string IndicatorGroupImp::formula() const {
    return fmt::format("{}({})[ktype={}]", m_name, m_ref_ind.formula(), getParam<std::string>("ktype"));
}

bool IndicatorGroupImp::supportIncrementCalculate() const {
    return true;
}

int IndicatorGroupImp::min_increment_start() const {
    return 1;
}

void IndicatorGroupImp::_calculate(const Indicator& ind) {
    // The input of a group statistic is its reference, never an operand of its own.
    ZEL_ASSERT(isLeaf());
    _increment_calculate(ind, 0);
}

void IndicatorGroupImp::preProcess(const Indicator&, std::vector<DateGroup>& groups, size_t start) {
    const KData k = adoptContext(*this, m_ref_ind);
    // With no records, `groups` stays empty and _increment_calculate stops without writing.
    if (k.empty()) {
        return;
    }
    m_ref_ind.setContext(k);
    const auto& ref = m_ref_ind.getImp();
    // Buffers are sized only on a full run, so an incremental run keeps earlier values; without a
    // reference implementation there are 0 result sets.
    if (start == 0) {
        _readyBuffer(k.size(), ref ? ref->getResultNumber() : 0);
    }
    // Groups are built only when the reference has a value past its discard; otherwise nothing is
    // written and the discard is left as it was.
    if (ref && ref->discard() < ref->size()) {
        const std::string ktype = getParam<std::string>("ktype");
        const KData periods = k.getKData(ktype);
        groups = groupRecordsByBar(k, periods.getDatetimeList(), ktype);
        // The reference runs on the same context k, so its discard is a valid position here too.
        m_discard = ref->discard();
    }
}

void IndicatorGroupImp::_increment_calculate(const Indicator& ind, size_t start) {
    std::vector<DateGroup> groups;
    preProcess(ind, groups, start);
    const auto& ref = m_ref_ind.getImp();
    if (groups.empty() || !ref || ref->getResultNumber() == 0) {
        return;
    }
    // A group is recomputed whole from its own first position, so the first group reaching
    // `start` gives the same values as a full calculation.
    size_t g = 0;
    // Example: group lasts 4, 9, 14 and start 7 give g = 1, since 9 is the first last not below 7.
    while (g < groups.size() && groups[g].last < start) {
        ++g;
    }
    for (size_t r = 0; r < ref->getResultNumber(); ++r) {
        sub_calculate(m_ref_ind, groups, g, r);
    }
}

bool IndicatorGroupImp::selfAlike(const IndicatorImp& other) const {
    return alikeByReference(*this, other);
}

void IndicatorGroupImp::getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const {
    appendReferenceNodes(m_ref_ind, nodes);
}

}  // namespace zel
