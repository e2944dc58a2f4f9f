/*
 * Implements TimeDelta and Datetime on one count of microseconds. A Datetime keeps m_data as
 * microseconds since 1400-01-01 00:00, allowed from 0 up to kMaxData, which is 9999-12-31 00:00.
 * Constructors and arithmetic results pass through _fromData, which enforces that range. Calendar
 * fields are rebuilt from m_data by fieldsOf and the day-count helpers, and TimeDelta arithmetic
 * throws on int64 overflow. For a null Datetime, the start and end helpers and delta arithmetic
 * return null.
 */
#include "zelmar/Datetime.h"

#include <chrono>
#include <ostream>

#include "zelmar/Exception.h"

namespace zel {

namespace {

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kUsPerMinute = 60 * kUsPerSecond;
constexpr int64_t kUsPerHour = 60 * kUsPerMinute;
constexpr int64_t kUsPerDay = 24 * kUsPerHour;

// Days since 1970-01-01 of a proleptic Gregorian date (works for any year).
constexpr int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March so that the leap day falls last, and an era is 400 years of
    // 146097 days. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080. Then
    // 4 * 146097 + 135080 = 719468, so the final subtraction gives 0, as the static_assert checks.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int64_t month;
    int64_t day;
};

// The inverse of daysFromCivil: it shifts the count to the same March-based epoch, splits it into
// 400-year eras, and moves January and February back into the following calendar year through m <=
// 2.
constexpr Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int64_t daysInMonth(int64_t y, int64_t m) {
    constexpr int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// kMinDays is negative because 1400 lies before 1970, which makes kUnixOffset positive. kMaxData
// marks 9999-12-31 00:00, not the end of that day.
constexpr int64_t kMinDays = daysFromCivil(1400, 1, 1);
constexpr int64_t kUnixOffset = -kMinDays * kUsPerDay;  // ticks of 1970-01-01 00:00
constexpr int64_t kMaxData = (daysFromCivil(9999, 12, 31) - kMinDays) * kUsPerDay;

static_assert(civilFromDays(daysFromCivil(1400, 1, 1)).year == 1400);
static_assert(daysFromCivil(1970, 1, 1) == 0);

struct Fields {
    int64_t year, month, day, hour, minute, second, micro;  // micro: within the second
};

// Plain / and % suffice because data is never negative here. For example, data = kUsPerDay + 90 *
// kUsPerMinute + 5 gives 1400-01-02, hour 1, minute 30, second 0, micro 5.
Fields fieldsOf(int64_t data) {
    const int64_t days = data / kUsPerDay;
    int64_t rest = data % kUsPerDay;
    const Civil c = civilFromDays(days + kMinDays);
    Fields f{c.year, c.month, c.day, 0, 0, 0, 0};
    f.hour = rest / kUsPerHour;
    rest %= kUsPerHour;
    f.minute = rest / kUsPerMinute;
    rest %= kUsPerMinute;
    f.second = rest / kUsPerSecond;
    f.micro = rest % kUsPerSecond;
    return f;
}

int64_t dataOfDate(int64_t year, int64_t month, int64_t day) {
    return (daysFromCivil(year, month, day) - kMinDays) * kUsPerDay;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        ZEL_THROW("time value overflow: {} + {}", a, b);
    }
    return r;
}

int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        ZEL_THROW("time value overflow: {} * {}", a, b);
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------- TimeDelta

TimeDelta::TimeDelta(int64_t days, int64_t hours, int64_t minutes, int64_t seconds, int64_t millis,
                     int64_t micros) {
    // Each unit is scaled and summed with checked arithmetic, so more than about 106.75 million
    // days throws rather than wrapping. Negative parts are allowed and subtract.
    int64_t t = checkedMul(days, kUsPerDay);
    t = checkedAdd(t, checkedMul(hours, kUsPerHour));
    t = checkedAdd(t, checkedMul(minutes, kUsPerMinute));
    t = checkedAdd(t, checkedMul(seconds, kUsPerSecond));
    t = checkedAdd(t, checkedMul(millis, 1000));
    m_ticks = checkedAdd(t, micros);
}

TimeDelta TimeDelta::operator+(const TimeDelta& other) const {
    return fromTicks(checkedAdd(m_ticks, other.m_ticks));
}

TimeDelta TimeDelta::operator-(const TimeDelta& other) const {
    // Negating INT64_MIN would overflow, so it is rejected before the negated ticks are added.
    ZEL_CHECK(other.m_ticks != INT64_MIN, "time value overflow");
    return fromTicks(checkedAdd(m_ticks, -other.m_ticks));
}

TimeDelta TimeDelta::operator-() const {
    ZEL_CHECK(m_ticks != INT64_MIN, "time value overflow");
    return fromTicks(-m_ticks);
}

TimeDelta Seconds(int64_t seconds) {
    return TimeDelta(0, 0, 0, seconds);
}

TimeDelta Minutes(int64_t minutes) {
    return TimeDelta(0, 0, minutes);
}

// ----------------------------------------------------------------- Datetime

Datetime Datetime::_fromData(int64_t data) {
    // Any tick count outside [0, kMaxData] throws; for example, kMaxData + 1 is one microsecond
    // past 9999-12-31 00:00.
    if (data < 0 || data > kMaxData) {
        ZEL_THROW("date-time out of range [1400-01-01 00:00:00, 9999-12-31 00:00:00]");
    }
    Datetime d;
    d.m_data = data;
    return d;
}

Datetime::Datetime(long year, long month, long day, long hh, long mm, long ss, long millis, long micros) {
    // The month test comes before daysInMonth in the || chain, so kDays is never indexed with a
    // month outside 1 to 12. The field checks alone accept 9999-12-31 00:00:01, and _fromData then
    // rejects it because it passes kMaxData.
    if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59 || millis < 0 || millis > 999 ||
        micros < 0 || micros > 999) {
        ZEL_THROW("Invalid date-time: {}-{}-{} {}:{}:{}.{:03d}{:03d}", year, month, day, hh, mm, ss, millis, micros);
    }
    const int64_t data = dataOfDate(year, month, day) + hh * kUsPerHour + mm * kUsPerMinute + ss * kUsPerSecond +
                         millis * 1000 + micros;
    m_data = _fromData(data).m_data;
}

// The digit count picks the layout: 8 digits are YYYYMMDD, 12 add hhmm, 14 add hhmmss, and any
// other count throws. For example, 140001021030 gives ymd 14000102, hour 10, minute 30. Errors
// from the field constructor are rethrown with the number itself in the message.
Datetime::Datetime(uint64_t number) {
    if (number == Null<uint64_t>()) {
        return;
    }
    uint64_t ymd = 0;
    uint64_t hh = 0;
    uint64_t mm = 0;
    uint64_t ss = 0;
    if (number >= 10000000ULL && number <= 99999999ULL) {
        ymd = number;
    } else if (number >= 100000000000ULL && number <= 999999999999ULL) {
        ymd = number / 10000;
        hh = number / 100 % 100;
        mm = number % 100;
    } else if (number >= 10000000000000ULL && number <= 99999999999999ULL) {
        ymd = number / 1000000;
        hh = number / 10000 % 100;
        mm = number / 100 % 100;
        ss = number % 100;
    } else {
        ZEL_THROW("Invalid date-time number: {}", number);
    }
    try {
        *this = Datetime(long(ymd / 10000), long(ymd / 100 % 100), long(ymd % 100), long(hh), long(mm), long(ss));
    } catch (const exception&) {
        ZEL_THROW("Invalid date-time number: {}", number);
    }
}

Datetime::Datetime(const std::string& text) {
    if (text == "null") {
        return;
    }
    // "YYYY-MM-DD hh:mm:ss" with an optional ".ffffff".
    static constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd.dddddd";
    // Accepts exactly 19 characters, or 26 with a six-digit fraction. The loop stops at
    // text.size(), so a 19-character text is matched only against the pattern's first 19
    // positions.
    const bool lengthOk = text.size() == 19 || text.size() == kPattern.size();
    bool ok = lengthOk;
    for (size_t i = 0; ok && i < text.size(); ++i) {
        ok = kPattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kPattern[i];
    }
    if (!ok) {
        ZEL_THROW("Invalid date-time text: \"{}\"", text);
    }
    auto num = [&](size_t pos, size_t len) {
        long v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // The six fraction digits are split into milliseconds and microseconds: ".123456" gives 123
    // and 456.
    const long fraction = text.size() == 19 ? 0 : num(20, 6);
    try {
        *this = Datetime(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), fraction / 1000,
                         fraction % 1000);
    } catch (const exception&) {
        ZEL_THROW("Invalid date-time text: \"{}\"", text);
    }
}

Datetime Datetime::min() noexcept {
    Datetime d;
    d.m_data = 0;
    return d;
}

Datetime Datetime::max() noexcept {
    Datetime d;
    d.m_data = kMaxData;
    return d;
}

Datetime Datetime::now() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fromTimestampUTC(us);
}

Datetime Datetime::fromTimestampUTC(int64_t us) {
    int64_t data = 0;
    // Adding kUnixOffset turns microseconds since 1970 into ticks since 1400. The overflow check
    // catches extreme inputs, and _fromData then rejects results outside the range.
    if (__builtin_add_overflow(us, kUnixOffset, &data)) {
        ZEL_THROW("timestamp out of the date-time range: {}", us);
    }
    return _fromData(data);
}

std::string Datetime::str() const {
    if (isNull()) {
        return "null";
    }
    const Fields f = fieldsOf(m_data);
    std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour,
                                f.minute, f.second);
    // The fraction is printed only when non-zero. That yields one of the text constructor's two
    // accepted lengths, so the output of str() parses back.
    if (f.micro != 0) {
        s += fmt::format(".{:06d}", f.micro);
    }
    return s;
}

// Gives the 12-digit ymdhm form; for example, 1970-01-01 00:00 gives 197001010000, which the
// number constructor reads back.
uint64_t Datetime::number() const noexcept {
    return ymdhm();
}

uint64_t Datetime::ymd() const noexcept {
    if (isNull()) {
        return Null<uint64_t>();
    }
    const Fields f = fieldsOf(m_data);
    return uint64_t(f.year * 10000 + f.month * 100 + f.day);
}

uint64_t Datetime::ymdhm() const noexcept {
    if (isNull()) {
        return Null<uint64_t>();
    }
    const Fields f = fieldsOf(m_data);
    return uint64_t(f.year * 10000 + f.month * 100 + f.day) * 10000 + uint64_t(f.hour * 100 + f.minute);
}

uint64_t Datetime::ymdhms() const noexcept {
    if (isNull()) {
        return Null<uint64_t>();
    }
    const Fields f = fieldsOf(m_data);
    return uint64_t(f.year * 10000 + f.month * 100 + f.day) * 1000000 +
           uint64_t(f.hour * 10000 + f.minute * 100 + f.second);
}

int64_t Datetime::timestampUTC() const noexcept {
    // Subtracting kUnixOffset maps tick 0 (1400-01-01) to a negative timestamp and 1970-01-01 to
    // 0.
    return isNull() ? Null<int64_t>() : m_data - kUnixOffset;
}

// Each field getter throws on null instead of returning a Null value, unlike ymd, ymdhm and
// ymdhms, which are noexcept and return Null<uint64_t>().
#define ZEL_DATETIME_FIELD(name, expr)            \
    long Datetime::name() const {                 \
        ZEL_CHECK(!isNull(), "This is Null Datetime!"); \
        const Fields f = fieldsOf(m_data);        \
        return long(expr);                        \
    }

ZEL_DATETIME_FIELD(year, f.year)
ZEL_DATETIME_FIELD(month, f.month)
ZEL_DATETIME_FIELD(day, f.day)
ZEL_DATETIME_FIELD(hour, f.hour)
ZEL_DATETIME_FIELD(minute, f.minute)
ZEL_DATETIME_FIELD(second, f.second)
ZEL_DATETIME_FIELD(millisecond, f.micro / 1000)
ZEL_DATETIME_FIELD(microsecond, f.micro % 1000)

#undef ZEL_DATETIME_FIELD

int Datetime::dayOfWeek() const {
    ZEL_CHECK(!isNull(), "This is Null Datetime!");
    const int64_t days = m_data / kUsPerDay + kMinDays;  // since 1970-01-01, a Thursday
    // Days before 1970 are negative, so the second + 7 and % 7 bring the remainder into 0..6. For
    // 1970-01-01, (0 + 3) % 7 = 3, so the result is 4, with Monday being 1.
    const int64_t mondayBased = ((days + 3) % 7 + 7) % 7;
    return int(mondayBased) + 1;
}

namespace {

// 00:00 of a calendar day; a month past December rolls into the next year.
Datetime dateOf(int64_t year, int64_t month, int64_t day) {
    // Only nextMonth passes a month above 12; for example, year 1400, month 13 becomes 1401, month
    // 1.
    if (month > 12) {
        year += (month - 1) / 12;
        month = (month - 1) % 12 + 1;
    }
    // Checked here so that a roll past 9999 reports an out-of-range date rather than the
    // constructor's invalid date-time message. nextYear from year 9999 also lands here.
    if (year > 9999) {
        ZEL_THROW("date-time out of range [1400-01-01 00:00:00, 9999-12-31 00:00:00]");
    }
    return Datetime(long(year), long(month), long(day));
}

}  // namespace

Datetime Datetime::date() const {
    return startOfDay();
}

Datetime Datetime::startOfDay() const {
    return isNull() ? Datetime() : _fromData(m_data - m_data % kUsPerDay);
}

Datetime Datetime::endOfDay() const {
    // The end is 23:59:59 of the same day, not its last microsecond. On 9999-12-31 this passes
    // kMaxData, so _fromData throws.
    return isNull() ? Datetime() : _fromData(m_data - m_data % kUsPerDay + kUsPerDay - kUsPerSecond);
}

Datetime Datetime::startOfWeek() const {
    // startOfWeek is Monday 00:00 and endOfWeek is Sunday 00:00; both are reached from startOfDay
    // by a whole-day TimeDelta.
    return isNull() ? Datetime() : startOfDay() - TimeDelta(dayOfWeek() - 1);
}

Datetime Datetime::endOfWeek() const {
    return isNull() ? Datetime() : startOfDay() + TimeDelta(7 - dayOfWeek());
}

Datetime Datetime::startOfMonth() const {
    return isNull() ? Datetime() : dateOf(year(), month(), 1);
}

Datetime Datetime::endOfMonth() const {
    return isNull() ? Datetime() : dateOf(year(), month(), daysInMonth(year(), month()));
}

Datetime Datetime::startOfQuarter() const {
    return isNull() ? Datetime() : dateOf(year(), (month() - 1) / 3 * 3 + 1, 1);
}

Datetime Datetime::endOfQuarter() const {
    if (isNull()) {
        return Datetime();
    }
    const long m = (month() - 1) / 3 * 3 + 3;
    return dateOf(year(), m, daysInMonth(year(), m));
}

Datetime Datetime::startOfHalfyear() const {
    return isNull() ? Datetime() : dateOf(year(), month() <= 6 ? 1 : 7, 1);
}

Datetime Datetime::endOfHalfyear() const {
    return isNull() ? Datetime() : dateOf(year(), month() <= 6 ? 6 : 12, month() <= 6 ? 30 : 31);
}

Datetime Datetime::startOfYear() const {
    return isNull() ? Datetime() : dateOf(year(), 1, 1);
}

Datetime Datetime::endOfYear() const {
    return isNull() ? Datetime() : dateOf(year(), 12, 31);
}

Datetime Datetime::nextMonth() const {
    return isNull() ? Datetime() : dateOf(year(), month() + 1, 1);
}

Datetime Datetime::nextYear() const {
    return isNull() ? Datetime() : dateOf(year() + 1, 1, 1);
}

Datetime Datetime::operator+(const TimeDelta& delta) const {
    if (isNull()) {
        return Datetime();
    }
    int64_t data = 0;
    // Overflow of the raw sum throws first. A sum that fits in int64 but leaves [0, kMaxData] is
    // rejected by _fromData with the same message.
    if (__builtin_add_overflow(m_data, delta.ticks(), &data)) {
        ZEL_THROW("date-time out of range [1400-01-01 00:00:00, 9999-12-31 00:00:00]");
    }
    return _fromData(data);
}

Datetime Datetime::operator-(const TimeDelta& delta) const {
    if (isNull()) {
        return Datetime();
    }
    int64_t data = 0;
    if (__builtin_sub_overflow(m_data, delta.ticks(), &data)) {
        ZEL_THROW("date-time out of range [1400-01-01 00:00:00, 9999-12-31 00:00:00]");
    }
    return _fromData(data);
}

Datetime& Datetime::operator+=(const TimeDelta& delta) {
    *this = *this + delta;
    return *this;
}

Datetime& Datetime::operator-=(const TimeDelta& delta) {
    *this = *this - delta;
    return *this;
}

TimeDelta Datetime::operator-(const Datetime& other) const {
    // Both values lie in [0, kMaxData], so the raw difference fits in int64 and needs no overflow
    // check.
    ZEL_CHECK(!isNull() && !other.isNull(), "Null Datetime in subtraction!");
    return TimeDelta::fromTicks(m_data - other.m_data);
}

std::ostream& operator<<(std::ostream& os, const Datetime& d) {
    return os << d.str();
}

}  // namespace zel
