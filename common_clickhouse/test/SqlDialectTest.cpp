// Statement adaptation: the rewrites for an old server, nothing for a new one, and the
// adapted statements run against the local 18.16 server.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/SqlDialect.h"
#include "zelmar/Exception.h"
#include "testing/TestEnv.h"

using zel::SqlDialect;

namespace {

// Builds a server description with only the name and the major and minor version set; SqlDialect
// picks its rewrites from these, so 18.16 gets the old-server rewrites and 24.8 none, as the cases
// below check.
clickhouse::ServerInfo version(uint64_t major, uint64_t minor) {
    clickhouse::ServerInfo s;
    s.name = "ClickHouse";
    s.version_major = major;
    s.version_minor = minor;
    return s;
}

// Columns that exist, as "table.column".
SqlDialect::ColumnExists columns(std::set<std::string> have) {
    // The predicate ignores the database argument and matches "table.column" against the set, so
    // {"factor_day.old"} makes that one column exist in every database and no other.
    return [have](const std::string&, const std::string& table, const std::string& column) {
        return have.count(table + "." + column) > 0;
    };
}

// Reduces adapted steps to their SQL text so that whole sequences can be compared; an empty vector
// means the statement turned into nothing to run.
std::vector<std::string> sqlOf(const std::vector<SqlDialect::Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.sql);
    return out;
}

// One row of the table: `what` labels a failure, `old` is the exact list of steps expected on
// 18.16 and is empty when adaptation leaves nothing to send.
struct Case {
    const char* what;
    const char* in;
    std::vector<std::string> old;  // steps on 18.16; the new server gets `in` unchanged
};

TEST(SqlDialectRewrite, OldServerAdaptsNewServerPassesUnchanged) {
    const std::vector<Case> cases = {
        {"delete", "DELETE FROM factor_set WHERE name='a' AND ktype='DAY'",
         {"ALTER TABLE factor_set DELETE WHERE name='a' AND ktype='DAY'"}},
        {"delete, lower case, quoted name", "delete from `block` where category = 'x;y' and name = 'n'",
         {"ALTER TABLE `block` DELETE WHERE category = 'x;y' and name = 'n'"}},
        {"delete with sub-select and database", "DELETE FROM zel_data.factor_day WHERE (market, code, date) NOT IN (    SELECT market, code, date     FROM zel_data.day_k)",
         {"ALTER TABLE zel_data.factor_day DELETE WHERE (market, code, date) NOT IN (    SELECT market, code, date     FROM zel_data.day_k)"}},
        {"delete everything", "DELETE FROM t;", {"ALTER TABLE t DELETE WHERE 1"}},
        {"codec and low cardinality",
         "CREATE TABLE IF NOT exists f (\n    market LowCardinality(String),\n    code String, date DateTime, value Float64 CODEC(Delta, LZ4)) \nENGINE =MergeTree",
         {"CREATE TABLE IF NOT exists f (\n    market String,\n    code String, date DateTime, value Float64) \nENGINE =MergeTree"}},
        {"nested low cardinality", "CREATE TABLE t (a LowCardinality(Nullable(String)), b Array(LowCardinality(String)))",
         {"CREATE TABLE t (a Nullable(String), b Array(String))"}},
        {"words inside literals stay", "SELECT 'CODEC(x)', toLowCardinality(s) FROM t WHERE c = 'LowCardinality(String)'",
         {"SELECT 'CODEC(x)', toLowCardinality(s) FROM t WHERE c = 'LowCardinality(String)'"}},
        {"add missing column", "ALTER TABLE factor_day ADD COLUMN IF NOT exists ma5 Nullable(Float64) CODEC(Delta, LZ4);",
         {"ALTER TABLE factor_day ADD COLUMN ma5 Nullable(Float64)"}},
        {"add existing column", "ALTER TABLE factor_day ADD COLUMN IF NOT EXISTS old Nullable(Float64)", {}},
        {"drop existing column", "ALTER TABLE factor_day DROP COLUMN IF EXISTS old;", {"ALTER TABLE factor_day DROP COLUMN old"}},
        {"drop missing column", "ALTER TABLE factor_day DROP COLUMN IF EXISTS ma5;", {}},
        {"mixed commands", "ALTER TABLE factor_day DROP COLUMN IF EXISTS ma5, ADD COLUMN x UInt8 DEFAULT toUInt8(1), DROP COLUMN IF EXISTS old",
         {"ALTER TABLE factor_day ADD COLUMN x UInt8 DEFAULT toUInt8(1), DROP COLUMN old"}},
        {"insert values", "INSERT INTO factor_meta (name, ktype, brief, create_at) VALUES ('O\\'Brien', 'DAY', 'a, (b)', now())",
         {"INSERT INTO factor_meta (name, ktype, brief, create_at) SELECT 'O\\'Brien', 'DAY', 'a, (b)', now()"}},
        {"insert several rows", "insert into t values (1, 'a'), (2, 'b');",
         {"insert into t SELECT 1, 'a'", "insert into t SELECT 2, 'b'"}},
        {"insert select stays", "INSERT INTO t SELECT * FROM s", {"INSERT INTO t SELECT * FROM s"}},
        {"alter update stays", "ALTER TABLE factor_meta UPDATE is_active=0 where name='a'",
         {"ALTER TABLE factor_meta UPDATE is_active=0 where name='a'"}},
        {"rename stays", "RENAME TABLE a TO a_old, b TO a;", {"RENAME TABLE a TO a_old, b TO a;"}},
    };
    // For every case the old server must give exactly `old`, and the new one the input untouched
    // as a single step, even where the old server drops the statement.
    SqlDialect oldServer(version(18, 16));
    SqlDialect newServer(version(24, 8));
    // Only factor_day.old exists, so "add existing column" and "drop missing column" become no
    // steps on 18.16, while adding ma5 and dropping old keep their command with IF [NOT] EXISTS
    // and CODEC removed.
    auto have = columns({"factor_day.old"});
    for (const auto& c : cases) {
        EXPECT_EQ(sqlOf(oldServer.adapt(c.in, have)), c.old) << c.what;
        EXPECT_EQ(sqlOf(newServer.adapt(c.in, have)), std::vector<std::string>{c.in}) << c.what;
    }
    // A rewritten delete runs as a mutation, so its step is marked to be waited for and names its
    // database and table, with the backticks stripped, for finding that table's mutations.
    auto del = oldServer.adapt("DELETE FROM zel_data.`day_k` WHERE code = '1'", have);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_TRUE(del[0].waitForMutations);
    EXPECT_EQ(del[0].database, "zel_data");
    EXPECT_EQ(del[0].table, "day_k");
    // On the new server a DELETE is sent as it is and is not marked for waiting.
    EXPECT_FALSE(newServer.adapt("DELETE FROM t WHERE 1", have)[0].waitForMutations);
    // An update is waited for on every server: none finishes its mutation before replying.
    for (const SqlDialect* d : {&oldServer, &newServer}) {
        // The statement is in lower case, so the UPDATE is recognised, and its database and table
        // are read, whatever the keywords' case.
        auto upd = d->adapt("alter table zel_data.factor_meta update is_active = 0 where name = 'a'", have);
        ASSERT_EQ(upd.size(), 1u);
        EXPECT_TRUE(upd[0].waitForMutations);
        EXPECT_EQ(upd[0].database, "zel_data");
        EXPECT_EQ(upd[0].table, "factor_meta");
        // A schema change such as ADD COLUMN is not marked for waiting on either server.
        EXPECT_FALSE(d->adapt("ALTER TABLE t ADD COLUMN u UInt8", have)[0].waitForMutations);
    }
    // rewritesDelete reports whether DELETE becomes ALTER TABLE ... DELETE: true for 18.16, false
    // for 24.8.
    EXPECT_TRUE(oldServer.rewritesDelete());
    EXPECT_FALSE(newServer.rewritesDelete());
    // Only the delete is missing between these versions.
    EXPECT_EQ(sqlOf(SqlDialect(version(22, 8)).adapt("CREATE TABLE t (a LowCardinality(String))", have)),
              std::vector<std::string>{"CREATE TABLE t (a LowCardinality(String))"});
}

// Each test gets a table named after the test, dropped before it starts and again when it ends.
class SqlDialectServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto ep = zel::testing::clickHouseEndpoint();
        options.SetHost(ep.host).SetPort(ep.port);
        client = std::make_unique<clickhouse::Client>(options);
        // The dialect follows whatever version the endpoint reports, so the rewrites tested here
        // depend on the server; the first test asserts that it is old enough to rewrite deletes.
        dialect = std::make_unique<SqlDialect>(client->GetServerInfo());
        table = std::string("zel_dialect_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        run("DROP TABLE IF EXISTS " + table);
    }
    void TearDown() override {
        // The drop goes through a client of its own, built from the same options, so the cleanup
        // does not depend on the state the shared client was left in.
        clickhouse::Client c(options);
        c.Execute("DROP TABLE IF EXISTS " + table);
    }
    // Every statement goes through the dialect, which may split it into several steps, drop it, or
    // wait for its mutations.
    void run(const std::string& sql) { dialect->execute(*client, clickhouse::Query(sql)); }
    // Keeps the first value of the first column of each block that has rows, so the last such
    // block wins; the query must yield a UInt64 column (count() or toUInt64), and no rows gives 0.
    uint64_t count(const std::string& sql) {
        uint64_t n = 0;
        client->Select(sql, [&](const clickhouse::Block& b) {
            if (b.GetRowCount()) n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
        });
        return n;
    }
    clickhouse::ClientOptions options;
    std::unique_ptr<clickhouse::Client> client;
    std::unique_ptr<SqlDialect> dialect;
    std::string table;
};

TEST_F(SqlDialectServer, DriverStatementsRunOnTheOldServer) {
    ASSERT_TRUE(dialect->rewritesDelete());
    // The full driver-style create: on this server LowCardinality and CODEC must be stripped for
    // it to be accepted.
    run("CREATE TABLE IF NOT exists " + table +
        " (\n    market LowCardinality(String),\n    code String, date DateTime, value Float64 CODEC(Delta, LZ4)) "
        "\nENGINE =MergeTree \nPRIMARY KEY(market, code, date) \nORDER BY(market, code, date) \nPARTITION BY market "
        "\nSETTINGS index_granularity = 8192;");
    // Two rows of VALUES become two INSERT ... SELECT steps; the escaped quote in 'a\'b' must
    // survive the split, which the exact match on code below checks, and 1546300800 is stored as
    // DateTime seconds.
    run("INSERT INTO " + table + " (market, code, date, value) VALUES ('SH', 'a\\'b', 1546300800, 1.5), ('SZ', 'c', now(), 2)");
    EXPECT_EQ(count("SELECT count() FROM " + table), 2u);
    EXPECT_EQ(count("SELECT count() FROM " + table + " WHERE code = 'a\\'b' AND toUInt64(date) = 1546300800"), 1u);

    // A count of 1 afterwards shows that the first add ran and that the repeated add of an
    // existing column did not fail the call.
    run("ALTER TABLE " + table + " ADD COLUMN IF NOT exists ma5 Nullable(Float64) CODEC(Delta, LZ4);");
    run("ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS ma5 Nullable(Float64)");  // already there: nothing
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = '" + table +
                    "' AND name = 'ma5'"),
              1u);
    // The repeated drop of a column that is already gone must also finish without failing, leaving
    // a count of 0.
    run("ALTER TABLE " + table + " DROP COLUMN IF EXISTS ma5;");
    run("ALTER TABLE " + table + " DROP COLUMN IF EXISTS ma5;");  // gone already: nothing
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = '" + table +
                    "' AND name = 'ma5'"),
              0u);

    // The delete is synchronous: its rows are gone when the call returns.
    run("DELETE FROM " + table + " WHERE market='SH' AND code='a\\'b'");
    EXPECT_EQ(count("SELECT count() FROM " + table), 1u);
    // The qualified name default.<table> must be split into database and table for the mutation
    // wait; the sub-select matches neither row's key, so the last row is deleted and the count is
    // 0 right after the call.
    run("DELETE FROM default." + table + " WHERE (market, code) NOT IN (SELECT 'XX', 'yy')");
    EXPECT_EQ(count("SELECT count() FROM " + table), 0u);
    // The connection must still answer after the mutation waits.
    client->Ping();
}

TEST_F(SqlDialectServer, UpdateIsVisibleRightAfterTheCall) {
    run("CREATE TABLE " + table + " (k UInt32, v UInt32) ENGINE = MergeTree ORDER BY k");
    run("INSERT INTO " + table + " SELECT toUInt32(number), 0 FROM system.numbers LIMIT 100");
    // The update goes through ClickHouseConnect rather than the fixture's dialect, so this checks
    // that the connection's own execute waits for UPDATE mutations.
    auto ep = zel::testing::clickHouseEndpoint();
    zel::Parameter param;
    param.set<std::string>("host", ep.host);
    param.set<int>("port", ep.port);
    param.set<std::string>("db", "default");
    zel::ClickHouseConnect conn(param);
    // Unwaited, the old value is still read back in most runs on this server.
    for (uint32_t round = 1; round <= 20; round++) {
        // Each round writes a value different from the previous one, 1 to 20, so a read that runs
        // ahead of the mutation fails the assertion at once.
        conn.execute(clickhouse::Query(fmt::format("ALTER TABLE {} UPDATE v = {} WHERE k = 7", table, round)));
        ASSERT_EQ(count(fmt::format("SELECT toUInt64(v) FROM {} WHERE k = 7", table)), round) << "round " << round;
    }
}

TEST_F(SqlDialectServer, StuckMutationTimesOutNamingIt) {
    run("CREATE TABLE " + table + " (k UInt32, v UInt32) ENGINE = MergeTree ORDER BY k");
    run("INSERT INTO " + table + " SELECT toUInt32(number), 0 FROM system.numbers LIMIT 3");
    // A failing mutation never finishes on this server.
    client->Execute("ALTER TABLE " + table + " DELETE WHERE throwIf(k = 1) = 0");
    // A dialect whose mutation wait gives up after 300 ms, so the time-out comes quickly.
    SqlDialect quick(client->GetServerInfo(), std::chrono::milliseconds(300));
    // Both the rewritten delete and the update wait on the table's mutations, so both are held up
    // behind the stuck one.
    for (const std::string& sql : {"DELETE FROM " + table + " WHERE k = 2", "ALTER TABLE " + table + " UPDATE v = 5 WHERE k = 2"}) {
        auto start = std::chrono::steady_clock::now();
        try {
            quick.execute(*client, clickhouse::Query(sql));
            // Getting here means execute returned while the stuck mutation was still pending.
            ADD_FAILURE() << "no time-out for " << sql;
        } catch (const zel::exception& e) {
            const std::string what = e.what();
            // The error must name the table and the limit, and include the stuck mutation's
            // command and id.
            EXPECT_NE(what.find("mutations of table " + table + " are not done after 300 ms"), std::string::npos) << what;
            EXPECT_NE(what.find("throwIf"), std::string::npos) << what;  // the stuck mutation's command
            EXPECT_NE(what.find("mutation_"), std::string::npos) << what;  // and its id
        }
        // Well under 3 s, so the 300 ms limit is what ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

}  // namespace
