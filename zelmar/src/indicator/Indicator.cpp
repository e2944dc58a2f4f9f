/*
 * Implements the Indicator handle over a shared IndicatorImp tree. Calls on a handle without an
 * implementation return empty or default values. Applying an indicator to K data or to another
 * indicator always works on a clone, so the original tree keeps its context and values.
 */
#include "zelmar/indicator/Indicator.h"

#include <algorithm>

#include "zelmar/indicator/imp/IAdd.h"
#include "zelmar/indicator/imp/IPriceList.h"

namespace zel {

std::string Indicator::name() const {
    // An empty handle reports the base node name.
    return m_imp ? m_imp->name() : std::string("IndicatorImp");
}

void Indicator::setName(const std::string& name) {
    if (m_imp) {
        m_imp->setName(name);
    }
}

std::string Indicator::formula() const {
    return m_imp ? m_imp->formula() : std::string();
}

std::string Indicator::str() const {
    return m_imp ? m_imp->str() : std::string();
}

PriceList Indicator::getResultAsPriceList(size_t result) const {
    return m_imp ? m_imp->getResultAsPriceList(result) : PriceList();
}

// Copies one result set into a new, already calculated price-list node that keeps the dates only
// when they match the values in length.
Indicator Indicator::getResult(size_t result) const {
    auto p = std::make_shared<IPriceList>();
    if (!m_imp) {
        p->calculate();
        return Indicator(p);
    }
    PriceList values = m_imp->getResultAsPriceList(result);
    DatetimeList dates = m_imp->getDatetimeList();
    if (dates.size() != values.size()) {
        dates.clear();
    }
    p->m_params.set<PriceList>("data", values);
    p->m_params.set<DatetimeList>("align_date_list", dates);
    // The discard is capped at the value count, e.g. a discard of 5 over 3 values becomes 3.
    p->m_params.set<int>("discard", static_cast<int>(std::min(m_imp->discard(), values.size())));
    p->m_context = m_imp->getContext();
    // Filled directly: a recalculation on a context could move the values by date.
    p->_readyBuffer(values.size(), 1);
    std::copy(values.begin(), values.end(), p->data(0));
    p->m_discard = std::min(m_imp->discard(), values.size());
    p->m_need_calculate = false;
    return Indicator(p);
}

DatetimeList Indicator::getDatetimeList() const {
    return m_imp ? m_imp->getDatetimeList() : DatetimeList();
}

KData Indicator::getContext() const {
    return m_imp ? m_imp->getContext() : KData();
}

void Indicator::setContext(const KData& k) {
    if (m_imp) {
        m_imp->setContext(k);
    }
}

Indicator Indicator::clone() const {
    return m_imp ? Indicator(m_imp->clone()) : Indicator();
}

Indicator Indicator::operator()(const KData& k) const {
    if (!m_imp) {
        return Indicator();
    }
    // setContext on the clone recalculates it for k.
    auto p = m_imp->clone();
    p->setContext(k);
    return Indicator(p);
}

Indicator Indicator::operator()(const Indicator& input) const {
    if (!m_imp) {
        return Indicator();
    }
    auto p = m_imp->clone();
    // With an empty input the clone is returned uncalculated.
    if (!input.getImp()) {
        return Indicator(p);
    }
    // The input is cloned too, so later changes to it do not reach this node.
    p->m_right = input.getImp()->clone();
    p->m_optype = IndicatorImp::OP;
    // Assigned, not set: the operand is already calculated on it.
    p->m_context = input.getContext();
    p->calculate();
    return Indicator(p);
}

Indicator operator+(const Indicator& a, const Indicator& b) {
    ZEL_CHECK(a.getImp() && b.getImp(), "operator+ needs two indicators with implementation!");
    auto p = std::make_shared<IAdd>();
    p->m_left = a.getImp()->clone();
    p->m_right = b.getImp()->clone();
    p->m_optype = IndicatorImp::ADD;
    // The left operand's context is used unless it is the default KData, in which case the right
    // one's is taken.
    p->m_context = a.getContext() != KData() ? a.getContext() : b.getContext();
    p->calculate();
    return Indicator(p);
}

}  // namespace zel
