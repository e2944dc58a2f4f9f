#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "zelmar/Null.h"

namespace zel {

/// A signed span of time in microseconds.
class TimeDelta {
public:
    TimeDelta() noexcept = default;

    /// Throws zel::exception when the total does not fit in 64 bits of microseconds.
    /// Explicit: a bare number must not turn into days.
    explicit TimeDelta(int64_t days, int64_t hours = 0, int64_t minutes = 0, int64_t seconds = 0,
                       int64_t millis = 0, int64_t micros = 0);

    static TimeDelta fromTicks(int64_t ticks) noexcept {
        TimeDelta d;
        d.m_ticks = ticks;
        return d;
    }

    /// Microseconds.
    int64_t ticks() const noexcept {
        return m_ticks;
    }

    TimeDelta operator+(const TimeDelta& other) const;
    TimeDelta operator-(const TimeDelta& other) const;
    TimeDelta operator-() const;

    bool operator==(const TimeDelta&) const noexcept = default;
    auto operator<=>(const TimeDelta&) const noexcept = default;

private:
    int64_t m_ticks = 0;
};

TimeDelta Seconds(int64_t seconds);
TimeDelta Minutes(int64_t minutes);

/// A date-time to the microsecond. One int64_t: microseconds since min(); the
/// null date-time holds INT64_MAX, so null sorts after every real value read
/// as signed or as unsigned. Trivially copyable: K-data segments copy it raw
/// as the first 8 bytes of a KRecord.
class Datetime {
public:
    /// The null date-time.
    Datetime() noexcept = default;

    /// YYYYMMDD, YYYYMMDDhhmm or YYYYMMDDhhmmss, chosen by the number of
    /// digits; Null<uint64_t>() gives null. Anything else throws zel::exception.
    explicit Datetime(uint64_t number);

    /// Validated fields; throws zel::exception for an invalid or out-of-range date-time.
    Datetime(long year, long month, long day, long hh = 0, long mm = 0, long ss = 0, long millis = 0,
             long micros = 0);

    /// Exactly what str() writes ("null" included); anything else throws zel::exception.
    explicit Datetime(const std::string& text);

    Datetime(const Datetime&) noexcept = default;
    Datetime(Datetime&&) noexcept = default;
    Datetime& operator=(const Datetime&) noexcept = default;
    Datetime& operator=(Datetime&&) noexcept = default;

    /// 1400-01-01 00:00:00
    static Datetime min() noexcept;
    /// 9999-12-31 00:00:00
    static Datetime max() noexcept;
    /// The system time read as UTC.
    static Datetime now();
    /// Microseconds since 1970-01-01 00:00 UTC; throws outside [min(), max()].
    static Datetime fromTimestampUTC(int64_t us);

    bool isNull() const noexcept {
        return m_data == kNullData;
    }

    /// "YYYY-MM-DD hh:mm:ss", then ".ffffff" when the microseconds are not 0; "null" for null.
    std::string str() const;

    /// YYYYMMDDhhmm (seconds dropped); Null<uint64_t>() for null.
    uint64_t number() const noexcept;
    uint64_t ymd() const noexcept;
    uint64_t ymdhm() const noexcept;
    uint64_t ymdhms() const noexcept;

    /// Microseconds since min().
    int64_t ticks() const noexcept {
        return m_data;
    }

    /// Microseconds since 1970-01-01 00:00 UTC, the date-time read as UTC;
    /// negative before 1970, Null<int64_t>() for null.
    int64_t timestampUTC() const noexcept;

    // Calendar fields; each throws zel::exception for the null date-time.
    long year() const;
    long month() const;
    long day() const;
    long hour() const;
    long minute() const;
    long second() const;
    long millisecond() const;
    long microsecond() const;
    /// Monday 1 ... Sunday 7.
    int dayOfWeek() const;

    // Period functions. Each result is at 00:00 except endOfDay (23:59:59);
    // an endOf* is the last day of its period. A week runs Monday to Sunday.
    // The null date-time gives null.
    Datetime date() const;
    Datetime startOfDay() const;
    Datetime endOfDay() const;
    Datetime startOfWeek() const;
    Datetime endOfWeek() const;
    Datetime startOfMonth() const;
    Datetime endOfMonth() const;
    Datetime startOfQuarter() const;
    Datetime endOfQuarter() const;
    Datetime startOfHalfyear() const;
    Datetime endOfHalfyear() const;
    Datetime startOfYear() const;
    Datetime endOfYear() const;
    /// The first day of the next month / year, at 00:00.
    Datetime nextMonth() const;
    Datetime nextYear() const;

    // Null plus or minus anything stays null; a result outside [min(), max()] throws.
    Datetime operator+(const TimeDelta& delta) const;
    Datetime operator-(const TimeDelta& delta) const;
    Datetime& operator+=(const TimeDelta& delta);
    Datetime& operator-=(const TimeDelta& delta);
    /// Throws zel::exception when either side is null.
    TimeDelta operator-(const Datetime& other) const;

    bool operator==(const Datetime&) const noexcept = default;
    auto operator<=>(const Datetime&) const noexcept = default;

private:
    static constexpr int64_t kNullData = INT64_MAX;

    static Datetime _fromData(int64_t data);

    int64_t m_data = kNullData;
};

template <>
inline Datetime Null<Datetime>() {
    return Datetime();
}

std::ostream& operator<<(std::ostream& os, const Datetime& d);

}  // namespace zel

template <>
struct std::hash<zel::Datetime> {
    size_t operator()(const zel::Datetime& d) const noexcept {
        return std::hash<int64_t>()(d.ticks());
    }
};

template <>
struct fmt::formatter<zel::Datetime> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const zel::Datetime& d, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(d.str(), ctx);
    }
};
