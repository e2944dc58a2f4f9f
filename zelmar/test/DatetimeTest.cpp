/*
 * Tests of Datetime and TimeDelta: the null value and the range ends, the number forms, text and
 * UTC timestamps, period boundaries, arithmetic and hashing. Invalid input in any form must throw
 * zel::exception. A null Datetime passes through arithmetic and period functions as null, but
 * reading its fields throws. Ticks count microseconds from min(), which is 1400-01-01 00:00:00,
 * and null is stored as INT64_MAX.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "zelmar/Datetime.h"
#include "zelmar/Exception.h"

using zel::Datetime;
using zel::TimeDelta;

TEST(DatetimeTest, NullSortsLastAsSignedAndUnsigned) {
    const Datetime null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null, zel::Null<Datetime>());
    for (const Datetime& d : {Datetime::min(), Datetime(2024, 1, 1), Datetime::max()}) {
        EXPECT_LT(d, null) << d;
        // Valid ticks are never negative, as the next check asserts, and null is INT64_MAX, so a
        // sort on either the signed or the unsigned tick value puts null last.
        EXPECT_LT(static_cast<uint64_t>(d.ticks()), static_cast<uint64_t>(null.ticks())) << d;
        EXPECT_GE(d.ticks(), 0);
    }
    EXPECT_EQ(null.ticks(), INT64_MAX);
    EXPECT_EQ(Datetime::min().ticks(), 0);
    EXPECT_EQ(Datetime::min().str(), "1400-01-01 00:00:00");
    EXPECT_EQ(Datetime::max().str(), "9999-12-31 00:00:00");
    EXPECT_LT(Datetime(2024, 1, 1, 9, 30), Datetime(2024, 1, 1, 9, 31));
    // The value is a single 8-byte tick count that can be copied as raw bytes.
    static_assert(std::is_trivially_copyable_v<Datetime> && sizeof(Datetime) == 8);
}

TEST(DatetimeTest, NumberForms) {
    struct Case {
        uint64_t number;
        const char* text;
    } cases[] = {
        {20240229ULL, "2024-02-29 00:00:00"},          // YYYYMMDD, leap day
        {202402291535ULL, "2024-02-29 15:35:00"},      // YYYYMMDDhhmm
        {20240229153559ULL, "2024-02-29 15:35:59"},    // YYYYMMDDhhmmss (stored transaction rows)
        {14000101ULL, "1400-01-01 00:00:00"},          // lowest year
        {99991231ULL, "9999-12-31 00:00:00"},          // max()
    };
    for (const auto& c : cases) {
        // The digit count picks the form: 8 digits for YYYYMMDD, 12 for YYYYMMDDhhmm and 14 for
        // YYYYMMDDhhmmss. For example, 202402291535 has 12 digits and gives 15:35:00.
        EXPECT_EQ(Datetime(c.number).str(), c.text) << c.number;
    }
    EXPECT_TRUE(Datetime(zel::Null<uint64_t>()).isNull());
    // A null Datetime's number converts back to null, so null survives a round trip through the
    // number form.
    EXPECT_TRUE(Datetime(Datetime().number()).isNull());  // null survives the wire's number form

    // The arguments are year, month, day, hour, minute, second, millisecond and microsecond.
    const Datetime d(2024, 3, 5, 14, 7, 9, 12, 34);
    // number() is the 12-digit minute form: the seconds and smaller units are dropped, so 14:07:09
    // gives 202403051407.
    EXPECT_EQ(d.number(), 202403051407ULL);
    EXPECT_EQ(d.ymd(), 20240305ULL);
    EXPECT_EQ(d.ymdhm(), 202403051407ULL);
    EXPECT_EQ(d.ymdhms(), 20240305140709ULL);
    // A null Datetime gives Null<uint64_t>() in each number form.
    EXPECT_EQ(Datetime().ymd(), zel::Null<uint64_t>());
    EXPECT_EQ(Datetime().ymdhms(), zel::Null<uint64_t>());
}

TEST(DatetimeTest, InvalidNumbersThrow) {
    const uint64_t cases[] = {
        0ULL,                                         // no digits of any form
        static_cast<uint64_t>(int64_t(-20240101)),    // negative Int32 widened to u64
        2024010ULL,                                   // 7 digits
        2024010112ULL,                                // 10 digits
        20241301ULL,                                  // month 13
        20240230ULL,                                  // 30 February
        20230229ULL,                                  // 29 February of a common year
        20240100ULL,                                  // day 0
        202401012400ULL,                              // hour 24
        202401011260ULL,                              // minute 60
        20240101120060ULL,                            // second 60
        13991231ULL,                                  // year before 1400
        99991231000100ULL,                            // after max()
    };
    for (uint64_t n : cases) {
        // Each value fails either the digit count or a field range. For example, 2024010 has seven
        // digits, which matches no form, and 20230229 is a leap day in a common year.
        EXPECT_THROW(Datetime{n}, zel::exception) << n;
    }
}

TEST(DatetimeTest, FieldConstructorValidates) {
    // The cases are 30 February, year 10000, millisecond 1000 and microsecond -1; each field is
    // checked against its range.
    EXPECT_THROW(Datetime(2024, 2, 30), zel::exception);
    EXPECT_THROW(Datetime(10000, 1, 1), zel::exception);
    EXPECT_THROW(Datetime(2024, 1, 1, 0, 0, 0, 1000), zel::exception);
    EXPECT_THROW(Datetime(2024, 1, 1, 0, 0, 0, 0, -1), zel::exception);
    const Datetime d(1970, 1, 2);
    EXPECT_EQ(d.year(), 1970);
    EXPECT_EQ(d.month(), 1);
    EXPECT_EQ(d.day(), 2);
    // Reading a field of null throws rather than returning a value.
    EXPECT_THROW(Datetime().year(), zel::exception);
}

TEST(DatetimeTest, TextRoundTrip) {
    for (const Datetime& d : {Datetime(), Datetime::min(), Datetime::max(), Datetime(2024, 5, 6, 7, 8, 9),
                              Datetime(2024, 5, 6, 7, 8, 9, 0, 1), Datetime(2024, 5, 6, 7, 8, 9, 123, 456)}) {
        // The round trip covers null, whose text is "null", both range ends and sub-second values.
        EXPECT_EQ(Datetime(d.str()), d) << d.str();
    }
    EXPECT_EQ(Datetime().str(), "null");
    // The fraction is written as six digits only when it is non-zero: 123 milliseconds and 456
    // microseconds give ".123456".
    EXPECT_EQ(Datetime(2024, 5, 6, 7, 8, 9, 123, 456).str(), "2024-05-06 07:08:09.123456");
    EXPECT_EQ(Datetime(2024, 5, 6, 7, 8, 9, 0, 0).str(), "2024-05-06 07:08:09");
    // The parser is strict: it rejects "Null" in another case, a missing time or seconds part, a
    // "T" separator, a fraction that is not six digits, month 13 and a trailing space.
    for (const char* bad : {"", "Null", "2024-05-06", "2024-05-06 07:08", "2024-05-06T07:08:09",
                            "2024-05-06 07:08:09.12", "2024-13-06 07:08:09", "2024-05-06 07:08:09 "}) {
        EXPECT_THROW(Datetime(std::string(bad)), zel::exception) << bad;
    }
    EXPECT_EQ(fmt::format("{}", Datetime(2024, 1, 2)), "2024-01-02 00:00:00");
}

TEST(DatetimeTest, TimestampUTC) {
    // timestampUTC counts microseconds from 1970-01-01 UTC, so one day is 86400 * 1000000.
    EXPECT_EQ(Datetime(1970, 1, 1).timestampUTC(), 0);
    EXPECT_EQ(Datetime(1970, 1, 2).timestampUTC(), 86400LL * 1000000);
    // 4294857600 seconds is above the signed 32-bit range, so the timestamp is not limited to that
    // range.
    EXPECT_EQ(Datetime(2106, 2, 6).timestampUTC(), 4294857600LL * 1000000);
    EXPECT_LT(Datetime(1969, 12, 31, 23, 59, 59).timestampUTC(), 0);  // sign before 1970
    // One second before the epoch gives -1000000, a signed value rather than a wrapped unsigned
    // one.
    EXPECT_EQ(Datetime(1969, 12, 31, 23, 59, 59).timestampUTC(), -1000000);

    const Datetime epoch = Datetime::fromTimestampUTC(0);
    EXPECT_FALSE(epoch.isNull());
    EXPECT_EQ(epoch, Datetime(1970, 1, 1));
    for (const Datetime& d : {Datetime::min(), Datetime::max(), Datetime(2024, 7, 1, 9, 30, 0, 1, 2)}) {
        EXPECT_EQ(Datetime::fromTimestampUTC(d.timestampUTC()), d);
    }
    // One microsecond beyond either end of the range throws, and so does INT64_MAX, rather than
    // giving null.
    EXPECT_THROW(Datetime::fromTimestampUTC(Datetime::max().timestampUTC() + 1), zel::exception);
    EXPECT_THROW(Datetime::fromTimestampUTC(Datetime::min().timestampUTC() - 1), zel::exception);
    EXPECT_THROW(Datetime::fromTimestampUTC(INT64_MAX), zel::exception);

    // std::time truncates to whole seconds, so before may be up to a second earlier than the true
    // time; the 2-second bound allows for that.
    const Datetime before = Datetime::fromTimestampUTC(int64_t(std::time(nullptr)) * 1000000);
    const Datetime now = Datetime::now();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, zel::Seconds(2));
}

TEST(DatetimeTest, PeriodFunctions) {
    // 2024-05-15 is a Wednesday.
    const Datetime d(2024, 5, 15, 13, 45, 10);
    struct Case {
        Datetime got;
        Datetime want;
        const char* what;
    } cases[] = {
        {d.startOfDay(), Datetime(2024, 5, 15), "startOfDay"},
        {d.date(), Datetime(2024, 5, 15), "date"},
        {d.endOfDay(), Datetime(2024, 5, 15, 23, 59, 59), "endOfDay"},
        {d.startOfWeek(), Datetime(2024, 5, 13), "startOfWeek is Monday"},
        {d.endOfWeek(), Datetime(2024, 5, 19), "endOfWeek is Sunday"},
        {d.startOfMonth(), Datetime(2024, 5, 1), "startOfMonth"},
        {d.endOfMonth(), Datetime(2024, 5, 31), "endOfMonth"},
        {Datetime(2024, 2, 10).endOfMonth(), Datetime(2024, 2, 29), "leap February"},
        {Datetime(2023, 2, 10).endOfMonth(), Datetime(2023, 2, 28), "common February"},
        {Datetime(2024, 4, 30, 12).endOfMonth(), Datetime(2024, 4, 30), "30-day month"},
        {d.startOfQuarter(), Datetime(2024, 4, 1), "startOfQuarter"},
        {d.endOfQuarter(), Datetime(2024, 6, 30), "endOfQuarter"},
        {Datetime(2024, 12, 31).endOfQuarter(), Datetime(2024, 12, 31), "last quarter"},
        {d.startOfHalfyear(), Datetime(2024, 1, 1), "startOfHalfyear"},
        {d.endOfHalfyear(), Datetime(2024, 6, 30), "endOfHalfyear"},
        {Datetime(2024, 7, 1).startOfHalfyear(), Datetime(2024, 7, 1), "second half start"},
        {Datetime(2024, 7, 1).endOfHalfyear(), Datetime(2024, 12, 31), "second half end"},
        {d.startOfYear(), Datetime(2024, 1, 1), "startOfYear"},
        {d.endOfYear(), Datetime(2024, 12, 31), "endOfYear"},
        {Datetime(2024, 3, 31).nextMonth(), Datetime(2024, 4, 1), "nextMonth from a 31st"},
        {Datetime(2024, 3, 31).nextMonth().endOfMonth(), Datetime(2024, 4, 30), "never skips a month"},
        {Datetime(2024, 12, 15).nextMonth(), Datetime(2025, 1, 1), "nextMonth over the year"},
        {d.nextYear(), Datetime(2025, 1, 1), "nextYear"},
        {Datetime(2024, 5, 19).startOfWeek(), Datetime(2024, 5, 13), "Sunday belongs to its week"},
        {Datetime(2024, 5, 13).endOfWeek(), Datetime(2024, 5, 19), "Monday's week end"},
        {d.startOfWeek() + TimeDelta(4), Datetime(2024, 5, 17), "start of week + 4 days = Friday"},
        {d.endOfWeek() - TimeDelta(2), Datetime(2024, 5, 17), "end of week - 2 days = Friday"},
    };
    // The got values are computed when the table is built; the loop only compares them, with the
    // case name shown on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // dayOfWeek numbers Monday 1 to Sunday 7, so Wednesday gives 3 and Sunday 2024-05-19 gives 7.
    EXPECT_EQ(d.dayOfWeek(), 3);
    EXPECT_EQ(Datetime(2024, 5, 19).dayOfWeek(), 7);
    EXPECT_EQ(Datetime(1969, 12, 29).dayOfWeek(), 1);  // before the epoch
    // min() and the date a week later share a weekday, so the weekday calculation holds at the
    // lower bound.
    EXPECT_EQ(Datetime::min().dayOfWeek(), Datetime(1400, 1, 8).dayOfWeek());
    EXPECT_TRUE(Datetime().endOfMonth().isNull());
    // max() is 9999-12-31 00:00:00, and the end of that day, 23:59:59, lies past max(), so
    // endOfDay throws.
    EXPECT_THROW(Datetime::max().endOfDay(), zel::exception);
}

TEST(DatetimeTest, ArithmeticAndDeltas) {
    const Datetime d(2024, 1, 31, 23, 0);
    // 23:00 plus one hour crosses midnight and the month end into 1 February.
    EXPECT_EQ(d + TimeDelta(0, 1), Datetime(2024, 2, 1));
    EXPECT_EQ(d - zel::Minutes(60), Datetime(2024, 1, 31, 22, 0));
    EXPECT_EQ(Datetime(2024, 2, 1) - d, TimeDelta(0, 1));
    Datetime e = d;
    e += zel::Seconds(30);
    e -= zel::Seconds(10);
    EXPECT_EQ(e, Datetime(2024, 1, 31, 23, 0, 20));

    // Adding to or subtracting from null gives null, but subtracting a date-time from null throws.
    EXPECT_TRUE((Datetime() + TimeDelta(1)).isNull());
    EXPECT_TRUE((Datetime() - TimeDelta(1)).isNull());
    EXPECT_THROW(Datetime::max() + zel::Seconds(1), zel::exception);
    // Stepping one tick below min() or one second above max() throws rather than wrapping or
    // giving null.
    EXPECT_THROW(Datetime::min() - TimeDelta::fromTicks(1), zel::exception);
    EXPECT_THROW(Datetime() - d, zel::exception);

    // The full date-time codec: min() + ticks, and a tick count beyond max() throws.
    const Datetime x(2020, 6, 1, 9, 31, 0, 5, 6);
    // A date-time's tick count is its offset from min(), so adding it back to min() rebuilds the
    // same value.
    EXPECT_EQ(Datetime::min() + TimeDelta::fromTicks(x.ticks()), x);
    EXPECT_THROW(Datetime::min() + TimeDelta::fromTicks(Datetime::max().ticks() + 1), zel::exception);

    // Market times: time/100 hours and time%100 minutes.
    EXPECT_EQ(TimeDelta(0, 930 / 100, 930 % 100).ticks(), (9 * 60 + 30) * 60 * 1000000LL);
    // TimeDelta's fields are days, hours, minutes, seconds, milliseconds and microseconds, so (1,
    // 2, 3, 4, 5, 6) gives 93784 seconds, then 93784005 ms, then 93784005006 ticks.
    EXPECT_EQ(TimeDelta(1, 2, 3, 4, 5, 6).ticks(), ((((1 * 24 + 2) * 60 + 3) * 60 + 4) * 1000 + 5) * 1000LL + 6);
    EXPECT_EQ(TimeDelta::fromTicks(123).ticks(), 123);
    EXPECT_EQ(-zel::Seconds(1), TimeDelta::fromTicks(-1000000));
    EXPECT_EQ(zel::Seconds(90) - zel::Minutes(1), zel::Seconds(30));
    EXPECT_LT(zel::Seconds(59), zel::Minutes(1));
    // INT64_MAX days overflow the tick count, so the constructor throws.
    EXPECT_THROW(TimeDelta(INT64_MAX), zel::exception);
}

TEST(DatetimeTest, HashServesUnorderedSet) {
    // Datetime(2024, 1, 1) and Datetime(20240101ULL) are equal and hash alike, so the set keeps 2
    // elements, not 3.
    std::unordered_set<Datetime> holidays{Datetime(2024, 1, 1), Datetime(20240101ULL), Datetime(2024, 10, 1)};
    EXPECT_EQ(holidays.size(), 2u);
    EXPECT_TRUE(holidays.count(Datetime(2024, 10, 1)));
}
