#pragma once
// What callers of the loaded augmenta library pass along: the parameter sets that carry the
// defaults the registry does not keep, and the functions the two adapters get, a per-day mean
// and a per-period running sum.

#include <cstddef>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/Parameter.h"

namespace zel::augmenta_test {

/// The aggregation base's parameters: groups of minute bars, one context bar per window.
inline Parameter aggParams() {
    Parameter p;
    p.set<std::string>("ktype", KQuery::MIN);
    p.set<bool>("fill_null", true);
    p.set<int>("unit", 1);
    return p;
}

/// The group base's parameter: periods of one day.
inline Parameter dayGroups() {
    Parameter p;
    p.set<std::string>("ktype", KQuery::DAY);
    return p;
}

/// An aggregate function: the mean of the group's values.
inline double groupMean(const std::vector<Datetime>&, const double* src, size_t first, size_t last) {
    double sum = 0;
    for (size_t i = first; i <= last; ++i) {
        sum += src[i];
    }
    return sum / static_cast<double>(last - first + 1);
}

/// A group function: the running sum within the period.
inline void runningSum(double* dst, const std::vector<Datetime>&, const double* src, size_t first, size_t last) {
    double sum = 0;
    for (size_t i = first; i <= last; ++i) {
        dst[i] = sum += src[i];
    }
}

}  // namespace zel::augmenta_test
