#pragma once
// The host's indicator value. Copies share the implementation; clone() makes an independent
// one. Applying an indicator (operator()) works on a clone, so the applied indicator itself
// never changes.

#include <cmath>
#include <memory>
#include <string>

#include "zelmar/Null.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class Indicator {
public:
    Indicator() = default;
    explicit Indicator(std::shared_ptr<IndicatorImp> imp) : m_imp(std::move(imp)) {}

    const std::shared_ptr<IndicatorImp>& getImp() const noexcept {
        return m_imp;
    }

    /// "IndicatorImp" without implementation.
    std::string name() const;
    void setName(const std::string& name);
    std::string formula() const;
    std::string str() const;

    size_t size() const noexcept {
        return m_imp ? m_imp->size() : 0;
    }
    bool empty() const noexcept {
        return size() == 0;
    }
    size_t discard() const noexcept {
        return m_imp ? m_imp->discard() : 0;
    }
    size_t getResultNumber() const noexcept {
        return m_imp ? m_imp->getResultNumber() : 0;
    }
    double get(size_t pos, size_t result = 0) const {
        return m_imp ? m_imp->get(pos, result) : Null<double>();
    }
    double back(size_t result = 0) const {
        return m_imp ? m_imp->back(result) : Null<double>();
    }
    double operator[](size_t pos) const {
        return get(pos, 0);
    }
    PriceList getResultAsPriceList(size_t result) const;
    /// One result set as a calculated price-list indicator with the source's dates, discard
    /// and context.
    Indicator getResult(size_t result) const;
    DatetimeList getDatetimeList() const;

    KData getContext() const;
    /// Changes the shared implementation in place.
    void setContext(const KData& k);

    Indicator clone() const;

    /// The indicator computed on `k`.
    Indicator operator()(const KData& k) const;
    /// The indicator applied to `input`, calculated.
    Indicator operator()(const Indicator& input) const;

    template <typename T>
    T getParam(const std::string& name) const {
        ZEL_CHECK(m_imp, "indicator has no implementation: {}", name);
        return m_imp->getParam<T>(name);
    }
    bool haveParam(const std::string& name) const {
        return m_imp && m_imp->haveParam(name);
    }
    /// Sets the parameter and recalculates when the indicator has a context.
    template <typename T>
    void setParam(const std::string& name, const T& value) {
        ZEL_CHECK(m_imp, "indicator has no implementation: {}", name);
        m_imp->setParam<T>(name, value);
        if (m_imp->getContext() != KData()) {
            m_imp->calculate();
        }
    }

    // Archived as "m_imp".
    std::shared_ptr<IndicatorImp> m_imp;
};

/// Element-wise sum of two indicators, calculated on the context of `a` (of `b` when a's
/// is void).
Indicator operator+(const Indicator& a, const Indicator& b);

}  // namespace zel
