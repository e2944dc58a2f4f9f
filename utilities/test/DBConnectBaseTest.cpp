/*
 * Checks queryNumber on an in-memory SQLite database. It returns the single value only when a
 * query yields exactly one row of one column, and the given default otherwise. When that default
 * is the type's null value, a mismatch throws zel::exception instead.
 */
#include <gtest/gtest.h>

#include "utilities/db_connect/DBConnectBase.h"
#include "zelmar/Exception.h"
#include "zelmar/db/SQLiteConnect.h"


TEST(DBConnectBaseTest, QueryNumberTakesOnlyAnExactlyOneElementResult) {
    zel::Parameter p;
    p.set<std::string>("db", ":memory:");
    zel::SQLiteConnect db(p);
    db.exec("create table `market` (`marketid` integer, `market` text);"
            "insert into `market` values (1, 'SH'), (2, 'SZ'), (3, 'SZ');");

    // The "two columns" case passes 5 so a returned default differs from a real value; "next id"
    // gives 3+1 = 4 from the three inserted rows.
    struct Case {
        const char* what;
        const char* sql;
        unsigned long default_val;
        unsigned long want;
    } cases[] = {
        {"one row, one column", "select `marketid` from `market` where `market`='SH'", 0, 1},
        {"no row", "select `marketid` from `market` where `market`='BJ'", 0, 0},
        {"two rows", "select `marketid` from `market` where `market`='SZ'", 0, 0},
        {"two columns", "select `marketid`, `market` from `market` where `market`='SH'", 5, 5},
        {"next id", "select coalesce(max(`marketid`),0)+1 from `market`", 0, 4},
        {"count", "select count(*) from `market` where `marketid`=9", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db.queryNumber<unsigned long>(c.sql, c.default_val), c.want) << c.what;
    }
    EXPECT_EQ(db.queryNumber<unsigned long>("select 1", zel::Null<unsigned long>()), 1u);
}

TEST(DBConnectBaseTest, NullDefaultFailsTheCheck) {
    zel::Parameter p;
    p.set<std::string>("db", ":memory:");
    zel::SQLiteConnect db(p);
    db.exec("create table t (x integer)");
    // An empty table, two columns and two rows each break the one-element rule.
    for (const char* sql : {"select x from t", "select 1, 2", "select 1 union all select 2"}) {
        try {
            db.queryNumber<unsigned long>(sql, zel::Null<unsigned long>());
            ADD_FAILURE() << "no throw: " << sql;
        } catch (const zel::exception& e) {
            const std::string text = e.what();
            // rfind at position 0 tests only a prefix, so the line number after the path may
            // change.
            EXPECT_EQ(text.rfind("ZEL_CHECK(default_val != Null<NumberType>()) query doesn't result in exactly 1 "
                                 "element [queryNumber] (utilities/db_connect/DBConnectBase:",
                                 0),
                      0u)
                << text;
        }
    }
}
