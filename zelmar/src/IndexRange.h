#pragma once
// The host's reading of an index query over a list of `count` entries, shared by the stocks'
// records and the trading calendars (not installed with the headers).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "zelmar/Null.h"

namespace zel::detail {

/// A negative start or end counts from the end and is clamped at 0, a null end is the count,
/// and both are clipped to the count. False (and 0, 0) for an empty range.
inline bool indexRange(int64_t start, int64_t end, size_t count, size_t& first, size_t& last) {
    const auto n = static_cast<int64_t>(count);
    if (start < 0) {
        start = std::max<int64_t>(0, n + start);
    }
    if (end == Null<int64_t>()) {
        end = n;
    } else if (end < 0) {
        end = std::max<int64_t>(0, n + end);
    }
    start = std::min(start, n);
    end = std::min(end, n);
    if (start >= end) {
        first = 0;
        last = 0;
        return false;
    }
    first = static_cast<size_t>(start);
    last = static_cast<size_t>(end);
    return true;
}

}  // namespace zel::detail
