/*
 * Keeps a named, ordered list of Factor values together with one K type and one Block, and exposes
 * the list read-only by index, by iterator or as a whole vector.
 */
#pragma once
// An ordered set of factors of one K type.

#include <string>
#include <vector>

#include "zelmar/Block.h"
#include "zelmar/KQuery.h"
#include "zelmar/factor/Factor.h"

namespace zel {

class FactorSet {
public:
    // With no arguments: an empty name, the DAY K type and a default Block.
    FactorSet(const std::string& name = "", const KQuery::KType& ktype = KQuery::DAY, const Block& block = Block());
    /// One factor per indicator, named by the indicator's name ("FACTOR{i}" when empty).
    FactorSet(const std::vector<Indicator>& inds, const KQuery::KType& ktype);

    const std::string& name() const noexcept {
        return m_name;
    }
    void name(const std::string& name) {
        m_name = name;
    }
    const KQuery::KType& ktype() const noexcept {
        return m_ktype;
    }
    void ktype(const KQuery::KType& ktype) {
        m_ktype = ktype;
    }
    const Block& block() const noexcept {
        return m_block;
    }
    void block(const Block& block) {
        m_block = block;
    }

    void add(const Factor& factor);
    size_t size() const noexcept {
        return m_factors.size();
    }
    bool empty() const noexcept {
        return m_factors.empty();
    }
    // Bounds-checked through at(): an index of size() or more throws std::out_of_range.
    const Factor& operator[](size_t i) const {
        return m_factors.at(i);
    }
    std::vector<Factor>::const_iterator begin() const noexcept {
        return m_factors.begin();
    }
    std::vector<Factor>::const_iterator end() const noexcept {
        return m_factors.end();
    }
    const std::vector<Factor>& getAllFactors() const noexcept {
        return m_factors;
    }

private:
    std::string m_name;
    KQuery::KType m_ktype;
    Block m_block;
    // Factors are held by value in a std::vector, so a reference or iterator taken from it can
    // dangle once the vector reallocates.
    std::vector<Factor> m_factors;
};

}  // namespace zel
