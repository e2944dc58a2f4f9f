/*
 * Evaluates a reference indicator on the context stock's K data of another K type and maps its
 * values onto the context's bars. _calculate first picks the K data, letting the context and the
 * reference's own context each stand in for the other when void. It reloads that data in the
 * "ktype" K type when the type differs and sets it as the reference's context. The result is then
 * matched to the context by date, or by length when undated, and copied into this indicator's
 * buffers from the discard on.
 */
#include "plugin_augmenta/src/imp/IWithKType.h"

#include <fmt/core.h>

#include <algorithm>
#include <sstream>

#include "plugin_augmenta/src/ArchiveExport.h"
#include "plugin_augmenta/src/ReferenceIndicator.h"
#include "utilities/AsciiCase.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel {

IWithKType::IWithKType() : IndicatorImp("WITHKTYPE"), m_ref_ind(std::make_shared<IndicatorImp>()) {
    // Makes instances compare through selfAlike, which goes by the reference.
    m_need_self_alike_compare = true;
    setParam<bool>("fill_null", false);
    setParam<std::string>("ktype", KQuery::DAY);
}

IWithKType::IWithKType(const Indicator& ref, bool fill_null, const std::string& ktype)
    : IndicatorImp("WITHKTYPE"), m_ref_ind(ref) {
    m_need_self_alike_compare = true;
    setParam<bool>("fill_null", fill_null);
    setParam<std::string>("ktype", toAsciiUpper(ktype));
}

IWithKType::~IWithKType() = default;

std::string IWithKType::formula() const {
    // "fill_null" is not part of this text, so two instances that differ only in it print the same
    // formula.
    return fmt::format("WITHKTYPE({})[ktype={}]", m_ref_ind.formula(), getParam<std::string>("ktype"));
}

std::string IWithKType::str() const {
    std::ostringstream os;
    os << "Indicator{\n  name: " << name() << "\n  size: " << size() << "\n  discard: " << discard()
       << "\n  result sets: " << getResultNumber() << "\n  params: " << m_params << "\n  formula: " << formula();
    for (size_t i = 0; i < getResultNumber() && i < MAX_RESULT_NUM; ++i) {
        if (!m_pBuffer[i]) {
            continue;
        }
        const auto& values = m_pBuffer[i]->values();
        const size_t n = values.size();
        os << "\n  values" << i << ": ";
        if (n == 0) {
            os << "[]";
            continue;
        }
        os << "[";
        for (size_t j = 0; j < n; ++j) {
            // Shows the first and last three values with "..." between: seven values print indexes
            // 0, 1, 2, ..., 4, 5, 6. Six or fewer print whole, because j == 3 then never reaches
            // the else.
            if (j < 3 || j + 3 >= n) {
                os << values[j];
                if (j + 1 < n) {
                    os << ", ";
                }
            } else if (j == 3) {
                os << "..., ";
            }
        }
        os << "]";
    }
    os << "\n}";
    return os.str();
}

void IWithKType::_calculate(const Indicator&) {
    ZEL_ASSERT(isLeaf());

    KData k = m_context;
    KData refk = m_ref_ind.getContext();
    // Each K data falls back to the other when void. A reference without a context of its own is
    // therefore computed on the context's bars.
    if (refk == KData()) {
        refk = k;
    }
    if (k == KData()) {
        k = refk;
    }
    if (refk.empty()) {
        _readyBuffer(0, 1);
        m_discard = 0;
        return;
    }

    const std::string ktype = getParam<std::string>("ktype");
    const KQuery q0 = refk.getQuery();
    if (q0.kType() != ktype) {
        const int64_t ktype_seconds = KQuery::getKTypeInSeconds(ktype);
        const int64_t q0_seconds = KQuery::getKTypeInSeconds(q0.kType());
        KQuery q;
        if (q0.queryType() == KQuery::DATE) {
            q = KQuery(q0.startDatetime(), q0.endDatetime(), ktype, q0.recoverType());
        } else if (q0_seconds > ktype_seconds) {
            // One bar of the coarser K type after the last record, so that the finer bars
            // inside the last context bar (a day dated at 00:00) are loaded too.
            q = KQuery(refk.front().datetime, refk.back().datetime + Seconds(q0_seconds), ktype, q0.recoverType());
        } else {
            // The index bounds are reused as they stand, now counted in bars of the new K type.
            q = KQuery(q0.start(), q0.end(), ktype, q0.recoverType());
        }
        refk = refk.getStock().getKData(q);
    }
    // Set before the dates are read below, so those dates come from the reference as computed on
    // refk.
    m_ref_ind.setContext(refk);

    Indicator ind = m_ref_ind;
    const DatetimeList dates = ind.getImp() ? ind.getImp()->getDatetimeList() : DatetimeList();
    const bool fill_null = getParam<bool>("fill_null");
    if (dates.empty()) {
        // An undated result is matched by length. With n=5 values and m=3 bars, positions 2 to 5
        // are kept; a shorter result is added to a zero series built on k.
        const size_t n = ind.size();
        const size_t m = k.size();
        if (n > m) {
            ind = SLICE(static_cast<int64_t>(n - m), static_cast<int64_t>(n), -1)(ind);
        } else if (n < m) {
            ind = CVAL(0.0, 0)(k) + ind;
        }
    } else if (refk == KData()) {
        // Only a reload can leave refk void here: a reference without a context of its own
        // was given the context's K data above, and is mapped like any other.
        if (dates.size() > 1) {
            ind = ALIGN(ind, k, fill_null);
        }
    } else if (q0.kType() == KQuery::DAY && KQuery::getKTypeInSeconds(ktype) < KQuery::getKTypeInSeconds(KQuery::DAY)) {
        // A day reference mapped to a finer K type: each context date moves to the end of its day,
        // so values dated inside a day fall on that day's context bar.
        DatetimeList ends = k.getDatetimeList();
        for (Datetime& d : ends) {
            d = d.endOfDay();
        }
        ind = ALIGN(ends, fill_null)(ind);
    } else {
        ind = ALIGN(ind, k, fill_null);
    }

    if (!ind.getImp()) {
        _readyBuffer(0, 0);
        m_discard = 0;
        return;
    }
    const size_t len = ind.size();
    const size_t results = ind.getResultNumber();
    _readyBuffer(len, results);
    // Positions before the discard, and past a short source, are left as _readyBuffer set them.
    // Capping the discard at len keeps the copy from starting past the end.
    m_discard = std::min(ind.discard(), len);
    for (size_t r = 0; r < results; ++r) {
        const auto& src = ind.getImp()->m_pBuffer[r];
        if (!src) {
            continue;
        }
        const size_t end = std::min(len, src->size());
        for (size_t i = m_discard; i < end; ++i) {
            (*m_pBuffer[r])[i] = (*src)[i];
        }
    }
}

std::shared_ptr<IndicatorImp> IWithKType::_clone() {
    // A null reference gets a blank IndicatorImp, so the copy always holds one.
    auto p = std::make_shared<IWithKType>();
    p->m_ref_ind =
        m_ref_ind.getImp() ? Indicator(m_ref_ind.getImp()->clone()) : Indicator(std::make_shared<IndicatorImp>());
    return p;
}

bool IWithKType::selfAlike(const IndicatorImp& other) const {
    return alikeByReference(*this, other);
}

void IWithKType::getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const {
    appendReferenceNodes(m_ref_ind, nodes);
}

}  // namespace zel

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IWithKType)
