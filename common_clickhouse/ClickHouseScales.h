#pragma once
// The fixed-point scales of the stored market-data columns, and the conversions
// both ways. Writers (the collectors) and readers (the K-data driver) must use
// these and only these: a writer and a reader that disagree on a scale corrupt
// every value without any error.
//
//   column                            stored                         host
//   open, high, low, close, price     UInt32 = llround(p * 1000)     p = stored / 1000
//   amount                            UInt64 = llround(a * 10000)    a = stored / 10000
//   volume (K lines)                  UInt64 = llround(v * 1000)     v = stored / 1000
//   vol (time lines, transactions)    UInt32 = llround(v)            v = stored
//   date                              DateTime, UTC seconds          Datetime of those seconds
//
// llround rounds halves away from zero; the 32-bit columns keep the low 32 bits.

#include <cmath>
#include <cstdint>

#include "zelmar/Datetime.h"

namespace zel::chscale {

constexpr double kPrice = 1000.0;
constexpr double kAmount = 10000.0;
constexpr double kVolume = 1000.0;
constexpr double kTickVolume = 1.0;

inline double hostPrice(uint32_t stored) {
    return double(stored) / kPrice;
}
inline uint32_t storedPrice(double price) {
    return static_cast<uint32_t>(std::llround(price * kPrice));
}

inline double hostAmount(uint64_t stored) {
    return double(stored) / kAmount;
}
inline uint64_t storedAmount(double amount) {
    return static_cast<uint64_t>(std::llround(amount * kAmount));
}

inline double hostVolume(uint64_t stored) {
    return double(stored) / kVolume;
}
inline uint64_t storedVolume(double volume) {
    return static_cast<uint64_t>(std::llround(volume * kVolume));
}

inline double hostTickVolume(uint32_t stored) {
    return double(stored);
}
inline uint32_t storedTickVolume(double volume) {
    return static_cast<uint32_t>(std::llround(volume * kTickVolume));
}

/// The UTC seconds of d, truncated toward zero, as 64 bits: a bound written into a statement or
/// a UInt64 date column (toUInt64(date)).
inline int64_t utcSeconds(const Datetime& d) {
    return d.timestampUTC() / 1000000;
}
/// The Datetime of UTC seconds.
inline Datetime fromUtcSeconds(int64_t seconds) {
    return Datetime::fromTimestampUTC(seconds * 1000000);
}

inline Datetime hostDatetime(uint32_t seconds) {
    return fromUtcSeconds(seconds);
}
/// The UTC seconds of d; d must lie within what a DateTime holds
/// (ClickHouseConstants).
inline uint32_t storedSeconds(const Datetime& d) {
    return static_cast<uint32_t>(utcSeconds(d));
}

}  // namespace zel::chscale
