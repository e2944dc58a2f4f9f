#pragma once
// The comparison and sub-node walk that every kind holding a reference indicator (the
// aggregations, the group statistics, WITHKTYPE) answers from that reference.

#include <memory>
#include <vector>

#include "zelmar/KData.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

/// Both without implementation, or the host's alike of the two implementations.
inline bool referencesAlike(const Indicator& mine, const Indicator& theirs) {
    const auto& a = mine.getImp();
    const auto& b = theirs.getImp();
    if (!a || !b) {
        return !a && !b;
    }
    return a->alike(*b);
}

/// The selfAlike of a kind holding a reference: other is a T too, and the two references are
/// alike.
template <typename T>
bool alikeByReference(const T& self, const IndicatorImp& other) {
    const auto* same = dynamic_cast<const T*>(&other);
    return same && referencesAlike(self.m_ref_ind, same->m_ref_ind);
}

/// Appends the reference's nodes: the ones its owner computes on a K type of its own.
inline void appendReferenceNodes(const Indicator& ref, std::vector<std::shared_ptr<IndicatorImp>>& nodes) {
    if (ref.getImp()) {
        ref.getImp()->getAllSubNodes(nodes);
    }
}

/// The context a framework calculates on: its own, or, when it has none, the reference's,
/// which then becomes its own (the previous one moving to m_old_context).
inline KData adoptContext(IndicatorImp& self, const Indicator& ref) {
    KData k = self.m_context;
    if (k == KData()) {
        k = ref.getContext();
        if (k != self.m_context) {
            self.m_old_context = self.m_context;
            self.m_context = k;
        }
    }
    return k;
}

}  // namespace zel
