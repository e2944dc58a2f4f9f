/*
 * Implements the PRICELIST indicator, which turns a fixed list of values in "data" into a series,
 * with the first "discard" values set to null. Without a context, the list is output as it is.
 * With a context, the values are placed on the context's dates, either by matching align_date_list
 * entries or by position, right-aligned. _getDatetimeList reports whichever dates match the final
 * size.
 */
#include "zelmar/indicator/imp/IPriceList.h"

#include <algorithm>
#include <unordered_map>

#include "zelmar/Null.h"

namespace zel {

IPriceList::IPriceList() : IndicatorImp("PRICELIST", 1) {
    m_params.set<PriceList>("data", PriceList());
    m_params.set<int>("discard", 0);
    m_params.set<DatetimeList>("align_date_list", DatetimeList());
}

IPriceList::~IPriceList() = default;

void IPriceList::_checkParam(const std::string& name) const {
    if (name == "discard") {
        int discard = getParam<int>("discard");
        ZEL_CHECK(discard >= 0, "Invalid discard {}!", discard);
    }
}

DatetimeList IPriceList::_getDatetimeList() const {
    // Values placed on the context carry its dates; a filled copy of another result (getResult)
    // keeps that result's own dates although it shares the context.
    DatetimeList context_dates = m_context.getDatetimeList();
    // The context dates win only when their count equals the output size.
    if (m_context != KData() && context_dates.size() == size()) {
        return context_dates;
    }
    DatetimeList dates = getParam<DatetimeList>("align_date_list");
    // When neither date list fits the size, the context dates are still returned.
    return dates.size() == size() ? dates : context_dates;
}

void IPriceList::_calculate(const Indicator&) {
    PriceList data = getParam<PriceList>("data");
    const size_t discard = static_cast<size_t>(std::max(getParam<int>("discard"), 0));
    // A discard larger than the list clamps, so the whole list becomes null.
    for (size_t i = 0; i < std::min(discard, data.size()); ++i) {
        data[i] = Null<double>();
    }
    if (m_context == KData()) {
        _readyBuffer(data.size(), 1);
        std::copy(data.begin(), data.end(), this->data(0));
        updateDiscard(true);
        return;
    }
    const DatetimeList dates = getParam<DatetimeList>("align_date_list");
    const size_t total = m_context.size();
    _readyBuffer(total, 1);
    double* dst = this->data(0);
    if (!dates.empty()) {
        std::unordered_map<Datetime, size_t> position;
        for (size_t i = 0; i < total; ++i) {
            // When a date appears more than once in the context, emplace keeps its first index.
            position.emplace(m_context[i].datetime, i);
        }
        // dates[i] is paired with data[i] up to the shorter of the two lists. Dates missing from
        // the context are dropped, and context slots with no date match stay as readied.
        for (size_t i = 0; i < std::min(dates.size(), data.size()); ++i) {
            auto it = position.find(dates[i]);
            if (it != position.end()) {
                dst[it->second] = data[i];
            }
        }
    } else if (data.size() >= total) {
        // A list longer than the context keeps only its last total values.
        std::copy(data.end() - static_cast<std::ptrdiff_t>(total), data.end(), dst);
    } else {
        std::copy(data.begin(), data.end(), dst + (total - data.size()));
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IPriceList::_clone() {
    return std::make_shared<IPriceList>();
}

}  // namespace zel
