/*
 * Implements the CONTEXT indicator, which wraps another indicator stored under the "ind" key of
 * m_ind_params. When it has no K data context of its own, it copies the wrapped indicator's
 * values, dates and discard unchanged. When it has a context, it aligns the wrapped indicator onto
 * the context's dates through ALIGN and takes over the aligned buffers. fill_null is passed
 * straight through to that alignment.
 */
#include "zelmar/indicator/imp/IContext.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelmar/indicator/HostIndicators.h"

namespace zel {

IContext::IContext() : IndicatorImp("CONTEXT", 1) {
    m_params.set<bool>("fill_null", false);
}

IContext::IContext(const Indicator& ind) : IContext() {
    setContextIndicator(ind);
}

IContext::~IContext() = default;

Indicator IContext::getContextIndicator() const {
    auto it = m_ind_params.find("ind");
    // With no wrapped indicator set, an empty Indicator is returned, and its imp is then tested in
    // _calculate.
    return it == m_ind_params.end() ? Indicator() : Indicator(it->second);
}

void IContext::setContextIndicator(const Indicator& ind) {
    m_ind_params["ind"] = ind.getImp();
}

std::string IContext::formula() const {
    return fmt::format("{}({})", m_name, getContextIndicator().formula());
}

DatetimeList IContext::_getDatetimeList() const {
    // An empty KData means there is no context, so the dates come from the wrapped indicator.
    if (m_context == KData()) {
        return getContextIndicator().getDatetimeList();
    }
    return m_context.getDatetimeList();
}

void IContext::_calculate(const Indicator&) {
    const Indicator wrapped = getContextIndicator();
    if (m_context == KData()) {
        // When the wrapped indicator reports 0 results, one result buffer is still allocated, and
        // the copy loop leaves it unfilled.
        const size_t result_num = std::max<size_t>(wrapped.getResultNumber(), 1);
        _readyBuffer(wrapped.size(), result_num);
        for (size_t r = 0; r < wrapped.getResultNumber(); ++r) {
            const double* src = wrapped.getImp()->data(r);
            if (src) {
                std::copy(src, src + wrapped.size(), data(r));
            }
        }
        // The discard is clamped to the size so it cannot go past the copied values.
        m_discard = std::min(wrapped.discard(), wrapped.size());
        return;
    }
    // A context with nothing wrapped gives a single result as long as the context, with discard
    // derived from that unfilled buffer.
    if (!wrapped.getImp()) {
        _readyBuffer(m_context.size(), 1);
        updateDiscard(true);
        return;
    }
    // ALIGN works on a clone, so the wrapped formula keeps its own K data.
    Indicator aligned = ALIGN(wrapped, m_context.getDatetimeList(), getParam<bool>("fill_null"));
    const size_t result_num = std::max<size_t>(aligned.getResultNumber(), 1);
    _readyBuffer(aligned.size(), result_num);
    for (size_t r = 0; r < aligned.getResultNumber(); ++r) {
        // Each result is moved across with swap instead of copied; aligned is a local that is
        // discarded afterwards.
        swap(aligned.getImp().get(), r, r);
    }
    // The discard is taken from the aligned result, so leading dates before the wrapped series
    // starts count toward it.
    m_discard = aligned.discard();
}

std::shared_ptr<IndicatorImp> IContext::_clone() {
    return std::make_shared<IContext>();
}

}  // namespace zel
