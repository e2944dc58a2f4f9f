#pragma once

#include <cstdint>
#include <limits>

namespace zel {

/// The host's null value of T. Only the specialisations below exist; the
/// null Datetime and MarketInfo are declared beside their classes.
template <typename T>
T Null();

template <>
inline double Null<double>() {
    return std::numeric_limits<double>::quiet_NaN();
}

template <>
inline float Null<float>() {
    return std::numeric_limits<float>::quiet_NaN();
}

template <>
inline int32_t Null<int32_t>() {
    return std::numeric_limits<int32_t>::max();
}

/// Also the "null index" that ends an open index query.
template <>
inline int64_t Null<int64_t>() {
    return std::numeric_limits<int64_t>::max();
}

template <>
inline uint32_t Null<uint32_t>() {
    return std::numeric_limits<uint32_t>::max();
}

// unsigned long is uint64_t and size_t on this platform: one specialisation serves all three.
template <>
inline unsigned long Null<unsigned long>() {
    return std::numeric_limits<unsigned long>::max();
}

}  // namespace zel
