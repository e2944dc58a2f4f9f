#pragma once
// What the six group statistics share: the loop over the groups (on the pool from 5000
// remaining groups on), the first valid position of a group, and the clone.

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"
#include "utilities/thread/algorithm.h"

namespace zel::group_support {

inline constexpr size_t kParallelThreshold = 5000;

/// The first position of g holding a valid (non-NaN) value, or g.first when there is none.
inline size_t firstValid(const double* src, const DateGroup& g) {
    for (size_t j = g.first; j <= g.last; ++j) {
        if (!std::isnan(src[j])) {
            return j;
        }
    }
    return g.first;
}

/// Calls step(src, dst, group) for every group from `start` on that has members. Groups write
/// disjoint positions, so the pool tasks need no lock.
template <typename Step>
void forEachGroup(IndicatorImp& self, const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                  size_t r, Step step) {
    const double* src = ref.getImp()->data(r);
    double* dst = self.data(r);
    if (start >= groups.size()) {
        return;
    }
    global_parallel_for_index_void(
        start, groups.size(),
        [&](size_t i) {
            const DateGroup& g = groups[i];
            if (g.count == 0 || g.last < g.first) {
                return;
            }
            step(src, dst, g);
        },
        kParallelThreshold);
}

/// A new T whose reference is a deep copy of `source`'s (a new empty one when it has none).
template <typename T>
std::shared_ptr<IndicatorImp> cloneWithReference(const IndicatorGroupImp& source) {
    auto p = std::make_shared<T>();
    const auto& ref = source.m_ref_ind.getImp();
    p->m_ref_ind = ref ? Indicator(ref->clone()) : Indicator(std::make_shared<IndicatorImp>());
    return p;
}

}  // namespace zel::group_support
