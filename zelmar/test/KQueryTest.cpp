/*
 * Tests for KQuery: its constructors, equality, hashing and formatting, the mapping between type
 * names and enums, the built-in K types with their lengths in minutes and seconds, and the
 * registry of extra K types, including reads from other threads while a test registers and clears
 * entries. Also checks the layout and defaults of KRecord and the base-info records, and that
 * MarketInfo equality looks only at the market code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zelmar/BaseInfo.h"
#include "zelmar/Exception.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

using zel::Datetime;
using zel::KQuery;

// A default query is an INDEX query over 0..INT64_MAX on DAY bars without recovery. The index
// constructor upper-cases the K type and keeps a negative start as given.
TEST(KQueryTest, ConstructorsAndAccessors) {
    const KQuery def;
    EXPECT_EQ(def.queryType(), KQuery::INDEX);
    EXPECT_EQ(def.start(), 0);
    EXPECT_EQ(def.end(), INT64_MAX);
    EXPECT_EQ(def.kType(), "DAY");
    EXPECT_EQ(def.recoverType(), KQuery::NO_RECOVER);
    EXPECT_TRUE(def.startDatetime().isNull());
    EXPECT_TRUE(def.endDatetime().isNull());

    const KQuery idx(-10, 20, "min5", KQuery::FORWARD);
    EXPECT_EQ(idx.kType(), KQuery::MIN5);  // upper-cased
    EXPECT_EQ(idx.start(), -10);
    EXPECT_EQ(idx.end(), 20);
    EXPECT_EQ(idx.recoverType(), KQuery::FORWARD);

    // A date query reports both indices as Null<int64_t>, and a missing end date stays null.
    const KQuery date(Datetime(2024, 1, 1), Datetime(), "week");
    EXPECT_EQ(date.queryType(), KQuery::DATE);
    EXPECT_EQ(date.kType(), KQuery::WEEK);
    EXPECT_EQ(date.start(), zel::Null<int64_t>());
    EXPECT_EQ(date.end(), zel::Null<int64_t>());
    EXPECT_EQ(date.startDatetime(), Datetime(2024, 1, 1));
    EXPECT_TRUE(date.endDatetime().isNull());

    EXPECT_EQ(KQuery(KQuery::INVALID).queryType(), KQuery::INVALID);
    // A DATE query built from the type alone starts at Datetime::min().
    EXPECT_EQ(KQuery(KQuery::DATE).startDatetime(), Datetime::min());
}

TEST(KQueryTest, EqualityHashAndText) {
    // Equality and hash treat the K type without regard to case. Changing the end date, K type,
    // recovery or query kind breaks both equality and the hash.
    const KQuery a(Datetime(2024, 1, 1), Datetime(2024, 2, 1), KQuery::MIN);
    EXPECT_EQ(a, KQuery(Datetime(2024, 1, 1), Datetime(2024, 2, 1), "min"));
    EXPECT_EQ(a.hash(), KQuery(Datetime(2024, 1, 1), Datetime(2024, 2, 1), "MIN").hash());
    const KQuery others[] = {
        KQuery(Datetime(2024, 1, 1), Datetime(2024, 2, 2), KQuery::MIN),
        KQuery(Datetime(2024, 1, 1), Datetime(2024, 2, 1), KQuery::MIN3),
        KQuery(Datetime(2024, 1, 1), Datetime(2024, 2, 1), KQuery::MIN, KQuery::BACKWARD),
        KQuery(0, 10, KQuery::MIN),
    };
    for (const auto& o : others) {
        EXPECT_NE(a, o) << o;
        EXPECT_NE(a.hash(), o.hash()) << o;
    }
    EXPECT_NE(KQuery(0, 10), KQuery(0, 11));

    // The end index prints as the full INT64_MAX, and a null end date prints as "null".
    EXPECT_EQ(fmt::format("{}", KQuery()), "KQuery(INDEX, 0, 9223372036854775807, DAY, NO_RECOVER)");
    EXPECT_EQ(fmt::format("{}", a), "KQuery(DATE, 2024-01-01 00:00:00, 2024-02-01 00:00:00, MIN, NO_RECOVER)");
    EXPECT_EQ(fmt::format("{}", KQuery(Datetime(2024, 1, 1))), "KQuery(DATE, 2024-01-01 00:00:00, null, DAY, NO_RECOVER)");
}

TEST(KQueryTest, TypeNames) {
    EXPECT_EQ(KQuery::getQueryTypeName(KQuery::INDEX), "INDEX");
    EXPECT_EQ(KQuery::getQueryTypeName(KQuery::DATE), "DATE");
    EXPECT_EQ(KQuery::getQueryTypeName(KQuery::INVALID), "INVALID");
    EXPECT_EQ(KQuery::getQueryTypeEnum("DATE"), KQuery::DATE);
    EXPECT_EQ(KQuery::getQueryTypeEnum("INDEX"), KQuery::INDEX);
    // An unknown query name maps to INVALID and an unknown recovery name maps to NO_RECOVER,
    // rather than throwing.
    EXPECT_EQ(KQuery::getQueryTypeEnum("bogus"), KQuery::INVALID);
    EXPECT_EQ(KQuery::getRecoverTypeName(KQuery::NO_RECOVER), "NO_RECOVER");
    EXPECT_EQ(KQuery::getRecoverTypeName(KQuery::BACKWARD), "BACKWARD");
    EXPECT_EQ(KQuery::getRecoverTypeEnum("FORWARD"), KQuery::FORWARD);
    EXPECT_EQ(KQuery::getRecoverTypeEnum("bogus"), KQuery::NO_RECOVER);
    EXPECT_EQ(KQuery::getKTypeName("min15"), "MIN15");
    EXPECT_EQ(KQuery::getKTypeEnum("hour2"), "HOUR2");
    EXPECT_EQ(KQuery::TIMELINE, "TIMELINE");
    EXPECT_EQ(KQuery::TRANS, "TRANS");
}

TEST(KQueryTest, BaseKTypesAndTheirLengths) {
    // The cases follow the order of getBaseKTypeList. A day counts as 240 trading minutes but
    // 86400 seconds, and TRANS has 0 minutes and 3 seconds.
    struct Case {
        const std::string& ktype;
        int32_t minutes;
        int64_t seconds;
    } cases[] = {
        {KQuery::DAY, 240, 86400},          {KQuery::WEEK, 1200, 604800},        {KQuery::MONTH, 4800, 2592000},
        {KQuery::QUARTER, 14400, 7776000},  {KQuery::HALFYEAR, 28800, 15552000}, {KQuery::YEAR, 57600, 31536000},
        {KQuery::MIN, 1, 60},               {KQuery::MIN3, 3, 180},              {KQuery::MIN5, 5, 300},
        {KQuery::MIN15, 15, 900},           {KQuery::MIN30, 30, 1800},           {KQuery::MIN60, 60, 3600},
        {KQuery::HOUR2, 120, 7200},         {KQuery::TIMELINE, 1, 60},           {KQuery::TRANS, 0, 3},
    };
    const auto& list = KQuery::getBaseKTypeList();
    ASSERT_EQ(list.size(), std::size(cases));
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(list[i], c.ktype) << "list order";
        EXPECT_TRUE(KQuery::isBaseKType(c.ktype));
        EXPECT_TRUE(KQuery::isValidKType(c.ktype));
        EXPECT_EQ(KQuery::getKTypeInMin(c.ktype), c.minutes) << c.ktype;
        EXPECT_EQ(KQuery::getKTypeInSeconds(c.ktype), c.seconds) << c.ktype;
    }
    // Names are exact upper case for validity, case-insensitive for lengths.
    EXPECT_FALSE(KQuery::isValidKType("min"));
    EXPECT_FALSE(KQuery::isBaseKType("day"));
    EXPECT_EQ(KQuery::getKTypeInSeconds("day"), 86400);
    EXPECT_EQ(KQuery::getKTypeInMin("min5"), 5);
    EXPECT_THROW(KQuery::getKTypeInSeconds("MIN7"), zel::exception);
    EXPECT_THROW(KQuery::getKTypeInMin(""), zel::exception);
}

TEST(KQueryTest, ExtraKTypes) {
    // A name registered in lower case is stored upper case and valid only in that form. 120
    // seconds gives 2 minutes. The entry is never a base type, and clearExtraKTypes removes it.
    KQuery::registerExtraKType("min2", 120);
    EXPECT_TRUE(KQuery::isValidKType("MIN2"));
    EXPECT_FALSE(KQuery::isValidKType("min2"));
    EXPECT_FALSE(KQuery::isBaseKType("MIN2"));
    EXPECT_EQ(KQuery::getKTypeInSeconds("min2"), 120);
    EXPECT_EQ(KQuery::getKTypeInMin("MIN2"), 2);
    KQuery::clearExtraKTypes();
    EXPECT_FALSE(KQuery::isValidKType("MIN2"));
    EXPECT_THROW(KQuery::getKTypeInSeconds("MIN2"), zel::exception);
}

TEST(RecordTest, LayoutsAndDefaults) {
    // These asserts fix the byte offsets of KRecord at compile time: datetime at 0, open at 8,
    // volume at 48.
    static_assert(offsetof(zel::KRecord, datetime) == 0);
    static_assert(offsetof(zel::KRecord, open) == 8);
    static_assert(offsetof(zel::KRecord, volume) == 48);
    const zel::KRecord r;
    EXPECT_TRUE(r.datetime.isNull());
    EXPECT_EQ(r.close, 0.0);
    const zel::KRecord k(Datetime(2024, 1, 2), 1, 3, 0.5, 2, 100, 10);
    EXPECT_EQ(k.high, 3);
    EXPECT_EQ(k.low, 0.5);
    EXPECT_EQ(k, zel::KRecord(Datetime(2024, 1, 2), 1, 3, 0.5, 2, 100, 10));
    EXPECT_NE(k, r);
    EXPECT_EQ(zel::TransRecord(Datetime(2024, 1, 2), 1.5, 2, -1).direction, -1);
    EXPECT_EQ(zel::TimeLineRecord(Datetime(2024, 1, 2), 1.5, 2), zel::TimeLineRecord(Datetime(2024, 1, 2), 1.5, 2));

    const zel::StockInfo info;
    // A default StockInfo's type equals Null<uint32_t>, the value NullTest checks.
    EXPECT_EQ(info.type, 4294967295u);
    EXPECT_EQ(info.precision, 1u);
    EXPECT_EQ(info.valid, 0u);
    EXPECT_EQ(zel::StockTypeInfo().type(), 4294967295u);
    // With 0.01 and 0.02 the unit is 2.0, and when the first of them is 0.0 the unit is 0.0.
    EXPECT_EQ(zel::StockTypeInfo(1, "A", 0.01, 0.02, 2, 100, 1e6).unit(), 2.0);
    EXPECT_EQ(zel::StockTypeInfo(1, "A", 0.0, 0.02, 2, 100, 1e6).unit(), 0.0);
    EXPECT_TRUE(zel::StockWeight().datetime().isNull());

    // MarketInfo compares its market code only.
    const zel::MarketInfo sh("SH", "Shanghai", "d", "000001", Datetime(2024, 1, 2), zel::TimeDelta(0, 9, 30),
                             zel::TimeDelta(0, 11, 30), zel::TimeDelta(0, 13), zel::TimeDelta(0, 15));
    EXPECT_NE(sh, zel::Null<zel::MarketInfo>());
    EXPECT_EQ(zel::MarketInfo(), zel::Null<zel::MarketInfo>());
    EXPECT_EQ(sh, zel::MarketInfo("SH", "", "", "", Datetime(), {}, {}, {}, {}));
    EXPECT_EQ(sh.openTime1(), zel::TimeDelta(0, 9, 30));
}

TEST(KQueryTest, ExtraKTypeRegistryToleratesReadersWhileATestRegisters) {
    // Four readers query base types and an absent extra name while the main thread registers and
    // clears MIN7 200 times. The base-type answers must never change during those writes.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (KQuery::getKTypeInSeconds("day") != 86400 || !KQuery::isValidKType(KQuery::MIN5)) {
                    ++failures;
                }
                KQuery::isValidKType("MIN7");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        KQuery::registerExtraKType("MIN7", 420);
        EXPECT_EQ(KQuery::getKTypeInSeconds("MIN7"), 420);
        KQuery::clearExtraKTypes();
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(failures, 0);
}
