/*
 * Holds an ordered list of factors; the second constructor wraps each indicator in a Factor with
 * no saving, no block and no recovery.
 */
#include "zelmar/factor/FactorSet.h"

#include <fmt/format.h>

namespace zel {

FactorSet::FactorSet(const std::string& name, const KQuery::KType& ktype, const Block& block)
: m_name(name), m_ktype(ktype), m_block(block) {}

FactorSet::FactorSet(const std::vector<Indicator>& inds, const KQuery::KType& ktype) : m_ktype(ktype) {
    for (size_t i = 0; i < inds.size(); ++i) {
        std::string name = inds[i].getImp() ? inds[i].name() : std::string();
        // Unnamed indicators are named by their position, e.g. the third one becomes FACTOR2.
        if (name.empty()) {
            name = fmt::format("FACTOR{}", i);
        }
        m_factors.emplace_back(name, inds[i], ktype, "", "", false, Datetime::min(), Block(), KQuery::NO_RECOVER);
    }
}

void FactorSet::add(const Factor& factor) {
    m_factors.push_back(factor);
}

}  // namespace zel
