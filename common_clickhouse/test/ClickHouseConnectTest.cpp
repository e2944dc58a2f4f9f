// The connection against the local server: parameter reading, scripts, and the one retry,
// with every failure produced by the server or the client for real.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common_clickhouse/ClickHouseConnect.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "testing/TestEnv.h"
#include "utilities/ResourcePool.h"

using zel::ClickHouseConnect;

namespace {

using namespace std::chrono_literals;

// Builds connection parameters for the test server's endpoint with the given database as the
// default. The port goes in as int64_t, one of the forms makeOptions reads.
zel::Parameter serverParam(const std::string& db = "default") {
    auto ep = zel::testing::clickHouseEndpoint();
    zel::Parameter p;
    p.set<std::string>("host", ep.host);
    p.set<int64_t>("port", ep.port);
    p.set<std::string>("db", db);
    return p;
}

// Runs f and returns its exception message, or an empty string when f returns normally. Callers
// test the message with find(...) != npos, so a call that does not throw fails those checks.
std::string what(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Reads the first cell of the first column as UInt64, so every query passed here must yield a
// UInt64 there; that is why callers wrap values in toUInt64. With no rows it returns 0, and if
// several blocks carry rows the last one wins.
uint64_t count(ClickHouseConnect& c, const std::string& sql) {
    uint64_t n = 0;
    c.select(sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount()) n = b[0]->As<clickhouse::ColumnUInt64>()->At(0);
    });
    return n;
}

// Leaves the connection's client unusable: the client refuses every later request, as it
// does after any failed exchange, until a new client replaces it.
void breakClient(ClickHouseConnect& c) {
    // Goes straight to the client, past the connection's retry. The server fails throwIf(1), so
    // the exchange throws and the client is left failed.
    EXPECT_THROW(c.getClient().Select("SELECT throwIf(1)", [](const clickhouse::Block&) {}), std::exception);
}

TEST(ClickHouseConnectOptions, DefaultsAndParameterReading) {
    using clickhouse::ClientOptions;
    // Each case starts from an empty Parameter, lets fill set keys, and reads the options
    // makeOptions derives.
    auto opts = [](std::function<void(zel::Parameter&)> fill) {
        zel::Parameter p;
        fill(p);
        return ClickHouseConnect::makeOptions(p);
    };

    // An empty parameter set yields every default.
    ClientOptions d = opts([](zel::Parameter&) {});
    EXPECT_EQ(d.host, "localhost");
    EXPECT_EQ(d.port, 9000);
    EXPECT_EQ(d.user, "default");
    EXPECT_EQ(d.password, "");
    EXPECT_EQ(d.default_database, "zel_base");
    EXPECT_EQ(d.connection_recv_timeout, 0ms);
    EXPECT_EQ(d.connection_send_timeout, 0ms);
    // Fixed whatever the parameters say.
    EXPECT_TRUE(d.rethrow_exceptions);
    EXPECT_EQ(d.send_retries, 2u);
    EXPECT_TRUE(d.tcp_keepalive);
    // The library defaults the connection relies on.
    EXPECT_FALSE(d.ping_before_query);
    EXPECT_EQ(d.retry_timeout, 5s);
    EXPECT_EQ(d.compression_method, clickhouse::CompressionMethod::None);
    EXPECT_EQ(d.tcp_keepalive_idle, 60s);
    EXPECT_EQ(d.tcp_keepalive_intvl, 5s);
    EXPECT_EQ(d.tcp_keepalive_cnt, 3u);
    EXPECT_TRUE(d.tcp_nodelay);
    EXPECT_EQ(d.connection_connect_timeout, 5000ms);

    struct PortCase {
        const char* what;
        std::function<void(zel::Parameter&)> fill;
        uint16_t port;
    };
    // Only an integer port is taken. Text is read only when it is exactly "9000", other text and a
    // double fall back to 9000, and an int64 is cut to 16 bits: 65536 + 9003 = 74539 keeps only
    // its low 16 bits, which gives 9003.
    const std::vector<PortCase> ports = {
        {"text 9000", [](zel::Parameter& p) { p.set<std::string>("port", "9000"); }, 9000},
        {"other text", [](zel::Parameter& p) { p.set<std::string>("port", "9100"); }, 9000},
        {"int64", [](zel::Parameter& p) { p.set<int64_t>("port", 9001); }, 9001},
        {"int", [](zel::Parameter& p) { p.set("port", int(9002)); }, 9002},
        {"low 16 bits", [](zel::Parameter& p) { p.set<int64_t>("port", 65536 + 9003); }, 9003},
        {"double", [](zel::Parameter& p) { p.set<double>("port", 9004.0); }, 9000},
    };
    for (const auto& c : ports) {
        EXPECT_EQ(opts(c.fill).port, c.port) << c.what;
    }

    // The keys are usr and pwd, not user and password. An empty db is passed on as empty rather
    // than replaced by zel_base.
    ClientOptions given = opts([](zel::Parameter& p) {
        p.set<std::string>("host", "ch.example");
        p.set<std::string>("usr", "reader");
        p.set<std::string>("pwd", "s3cret");
        p.set<std::string>("db", "");
        p.set<int64_t>("recv_timeout", 1500);
        p.set("send_timeout", int(250));
    });
    EXPECT_EQ(given.host, "ch.example");
    EXPECT_EQ(given.user, "reader");
    EXPECT_EQ(given.password, "s3cret");
    EXPECT_EQ(given.default_database, "");  // no default database
    EXPECT_EQ(given.connection_recv_timeout, 1500ms);
    EXPECT_EQ(given.connection_send_timeout, 250ms);

    // A key holding a value of the wrong type is ignored and its default stays.
    ClientOptions wrongTypes = opts([](zel::Parameter& p) {
        p.set<int64_t>("host", 1);
        p.set<bool>("usr", true);
        p.set<std::string>("recv_timeout", "100");
    });
    EXPECT_EQ(wrongTypes.host, "localhost");
    EXPECT_EQ(wrongTypes.user, "default");
    EXPECT_EQ(wrongTypes.connection_recv_timeout, 0ms);
}

TEST(ClickHouseConnectScript, SplitAndTrim) {
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> statements;
    };
    // The cases show the split on ';' and the trim. Blanks go from both ends, then trailing
    // carriage returns, then trailing line feeds, and parts left empty are dropped; leading line
    // feeds and tabs stay. For example, "A\n\r\r" loses its carriage returns to give "A\n", then
    // its line feed to give "A".
    const std::vector<Case> cases = {
        {"two statements and a blank line", "CREATE TABLE a (x UInt8) ENGINE = Memory;\n\nINSERT INTO a SELECT 1;",
         {"CREATE TABLE a (x UInt8) ENGINE = Memory", "\n\nINSERT INTO a SELECT 1"}},
        {"no separator", "  SELECT 1  ", {"SELECT 1"}},
        {"only separators and blanks", " ; ;;", {}},
        {"line feeds with blanks outside them", "A; \n\n ;B", {"A", "B"}},
        {"a blank between line feeds stays", "A;\n \n", {"A", "\n "}},
        {"trailing carriage returns, then line feeds", "A\n\r\r;B\r\n", {"A", "B\r"}},
        {"tabs stay", "\tA\t;", {"\tA\t"}},
        {"a blank after the line feed stops the trim", "A\n ", {"A"}},
        {"blanks inside stay", "SELECT  1 ,  2", {"SELECT  1 ,  2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClickHouseConnect::splitScript(c.script), c.statements) << c.what;
    }
}

class ClickHouseConnectServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Naming the table after the running test keeps tests apart. It is dropped first in case
        // an earlier run left it behind.
        table = std::string("zel_conn_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        conn = std::make_unique<ClickHouseConnect>(serverParam());
        conn->execute("DROP TABLE IF EXISTS " + table);
    }
    void TearDown() override {
        // A separate connection does the drop, so cleanup does not depend on the state a test left
        // conn's client in.
        ClickHouseConnect c(serverParam());
        c.execute("DROP TABLE IF EXISTS " + table);
    }
    std::unique_ptr<ClickHouseConnect> conn;
    std::string table;
};

TEST_F(ClickHouseConnectServer, ConnectsWithTheGivenKeysAndFailsWithoutAServer) {
    // The options must come from serverParam: the endpoint's port and the "default" database.
    const auto& o = conn->getClient().GetOptions();
    EXPECT_EQ(o.port, zel::testing::clickHouseEndpoint().port);
    EXPECT_EQ(o.default_database, "default");
    EXPECT_EQ(count(*conn, "SELECT toUInt64(1)"), 1u);

    // A database the server does not have: the server's refusal leaves the constructor.
    EXPECT_NE(what([] { ClickHouseConnect c(serverParam("zel_no_such_db")); }).find("zel_no_such_db"),
              std::string::npos);
}

TEST_F(ClickHouseConnectServer, ScriptRunsItsStatementsInOrderUntilOneFails) {
    // The trailing "\n\n  ;" part trims to nothing and is dropped. The tabbed INSERT is sent with
    // its tabs, and the server accepts it.
    conn->executeScript("CREATE TABLE " + table + " (x UInt8) ENGINE = Memory;\n\n"
                        "INSERT INTO " + table + " SELECT 1;\r\n"
                        "\tINSERT INTO " + table + " SELECT 2\t;\n\n  ;");
    EXPECT_EQ(count(*conn, "SELECT toUInt64(sum(x)) FROM " + table), 3u);

    // The second statement fails: the first stays done, the third never runs.
    std::string err = what([&] {
        conn->executeScript("INSERT INTO " + table + " SELECT 10; INSERT INTO " + table +
                            " SELECT throwIf(1); INSERT INTO " + table + " SELECT 100;");
    });
    EXPECT_NE(err.find("throwIf"), std::string::npos) << err;
    // The 3 from before plus the 10 from the first statement makes 13; the 100 never arrives.
    EXPECT_EQ(count(*conn, "SELECT toUInt64(sum(x)) FROM " + table), 13u);

    // A part holding a blank between two line feeds is not empty: it is sent, and the
    // server rejects it as an empty query.
    EXPECT_NE(what([&] { conn->executeScript("SELECT 1;\n \n"); }).find("Empty query"), std::string::npos);
}

TEST_F(ClickHouseConnectServer, SelectCallbackExceptionRetriesOnceAndRestartDropsTheFirstAttempt) {
    // With blocks of 10 rows, the callback throws on the second block that has rows, after 20
    // rows. The restart callback clears those, and the retry streams all 50. calls keeps counting
    // past 2, so the retry never throws.
    const std::string sql = "SELECT number FROM numbers(50) SETTINGS max_block_size = 10";
    std::vector<uint64_t> rows;
    int calls = 0;
    int restarts = 0;
    int blocksSeen = 0;
    clickhouse::Client* before = &conn->getClient();
    conn->select(
        sql,
        [&](const clickhouse::Block& b) {
            ++blocksSeen;
            if (b.GetRowCount() == 0) return;
            auto col = b[0]->As<clickhouse::ColumnUInt64>();
            for (size_t i = 0; i < b.GetRowCount(); ++i) rows.push_back(col->At(i));
            if (++calls == 2) throw std::runtime_error("callback gave up");  // first attempt only
        },
        [&] {
            ++restarts;
            rows.clear();
        });
    EXPECT_EQ(restarts, 1);
    EXPECT_NE(&conn->getClient(), before);  // the second attempt ran on a new client
    ASSERT_EQ(rows.size(), 50u);
    for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(rows[i], i);
    // The data blocks alone number 2 + 5; a count above that means at least one empty block also
    // reached the callback.
    EXPECT_GT(blocksSeen, 2 + 5);  // both attempts reached the callback

    // Without a restart callback the second attempt's blocks simply follow the first's.
    std::vector<uint64_t> all;
    // Here the first attempt throws after its first 10 rows. With nothing to clear them, the
    // retry's 50 rows follow them, giving 60.
    calls = 0;
    conn->select(sql, [&](const clickhouse::Block& b) {
        if (b.GetRowCount() == 0) return;
        auto col = b[0]->As<clickhouse::ColumnUInt64>();
        for (size_t i = 0; i < b.GetRowCount(); ++i) all.push_back(col->At(i));
        if (++calls == 1) throw std::runtime_error("once");
    });
    EXPECT_EQ(all.size(), 60u);
}

// The server kills the select while its blocks stream in; the retry must leave every row
// exactly once in what the caller keeps.
TEST_F(ClickHouseConnectServer, SelectKilledMidwayDeliversEachRowOnce) {
    const uint64_t n = 10000;
    // The marker holds the process id, so KILL QUERY matches only this select. The pattern starts
    // with "SELECT number", so it never matches the KILL statement itself, which also contains the
    // marker.
    const std::string marker = "zel_kill_" + std::to_string(::getpid());
    // sleepEachRow paces the 10 blocks of 1000 rows, so the query is still running when the first
    // block arrives and the kill is sent.
    const std::string sql = "SELECT number, sleepEachRow(0.0001) AS s /* " + marker + " */ FROM numbers(" +
                            std::to_string(n) + ") SETTINGS max_block_size = 1000";
    ClickHouseConnect killer(serverParam());
    // Each row's count is zeroed on restart, so after the call only the second attempt's rows
    // remain. seen.at throws if the server returns a number outside 0..n-1.
    std::vector<int> seen(n, 0);
    uint64_t delivered = 0;
    int restarts = 0;
    bool killed = false;
    conn->select(
        sql,
        [&](const clickhouse::Block& b) {
            if (b.GetRowCount() == 0) return;
            auto col = b[0]->As<clickhouse::ColumnUInt64>();
            for (size_t i = 0; i < b.GetRowCount(); ++i) ++seen.at(col->At(i));
            delivered += b.GetRowCount();
            if (!killed) {
                killed = true;
                killer.execute("KILL QUERY WHERE query LIKE 'SELECT number%" + marker + "%'");
            }
        },
        [&] {
            ++restarts;
            std::fill(seen.begin(), seen.end(), 0);
        });
    ASSERT_EQ(restarts, 1) << "the kill did not break the first attempt";
    // delivered counts both attempts: above n because the killed attempt delivered at least one
    // block, and below 2n because it was stopped before finishing.
    EXPECT_GT(delivered, n);  // rows of the failed attempt did reach the callback
    EXPECT_LT(delivered, 2 * n);
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(seen[i], 1) << "row " << i;
    }
}

TEST_F(ClickHouseConnectServer, ExecuteAndInsertOnABrokenClientSucceedOnTheSecondAttempt) {
    conn->execute("CREATE TABLE " + table + " (x UInt64, s String) ENGINE = Memory");

    breakClient(*conn);
    // Each operation after breakClient fails its first attempt on the failed client and succeeds
    // on the new one.
    conn->execute("INSERT INTO " + table + " SELECT 1, 'a'");

    breakClient(*conn);
    clickhouse::Block block;
    auto x = std::make_shared<clickhouse::ColumnUInt64>(std::vector<uint64_t>{2, 3});
    auto s = std::make_shared<clickhouse::ColumnString>();
    s->Append("b");
    s->Append("c");
    block.AppendColumn("x", x);
    block.AppendColumn("s", s);
    conn->insert(table, block);

    breakClient(*conn);
    // 1 + 2 + 3 makes 6. A count of 3 rows also shows the retried insert did not write twice.
    EXPECT_EQ(count(*conn, "SELECT toUInt64(sum(x)) FROM " + table), 6u);
    EXPECT_EQ(count(*conn, "SELECT count() FROM " + table), 3u);  // no row twice

    // Statements of a script are retried one by one.
    breakClient(*conn);
    conn->executeScript("INSERT INTO " + table + " SELECT 4, 'd'; INSERT INTO " + table + " SELECT 5, 'e'");
    EXPECT_EQ(count(*conn, "SELECT count() FROM " + table), 5u);

    // A second failure propagates: no second reconnect.
    EXPECT_NE(what([&] { conn->execute("INSERT INTO " + table + " SELECT throwIf(1), 'z'"); }).find("throwIf"),
              std::string::npos);
    EXPECT_EQ(count(*conn, "SELECT count() FROM " + table), 5u);
}

// The connection's database disappears: every reconnect is refused, so a failing operation
// rethrows its own error and the old client stays; once the database is back the next
// operation reconnects and works.
TEST_F(ClickHouseConnectServer, FailedReconnectRethrowsTheOperationErrorAndKeepsTheClient) {
    const std::string db = "zel_conn_vanishing";
    conn->execute("DROP DATABASE IF EXISTS " + db);
    conn->execute("CREATE DATABASE " + db);
    ClickHouseConnect c(serverParam(db));
    clickhouse::Client* old = &c.getClient();
    // The database is dropped after c has connected, so c holds a client for a database that no
    // longer exists.
    conn->execute("DROP DATABASE " + db);

    // throwIf fires on the first row. The retry's reconnect is refused because the database is
    // gone, and the caller sees the throwIf error rather than the refusal.
    std::string err = what([&] { c.select("SELECT throwIf(number = 0) FROM system.numbers LIMIT 1", [](const clickhouse::Block&) {}); });
    EXPECT_NE(err.find("throwIf"), std::string::npos) << err;
    EXPECT_FALSE(c.reconnect());  // the refusal the retry met
    EXPECT_EQ(&c.getClient(), old);

    // The old client failed in the last exchange, so this attempt fails too. The reconnect is
    // refused again, and the error thrown must not be the refusal, which would name the database.
    err = what([&] { c.execute("SELECT 1"); });
    EXPECT_EQ(err.find(db), std::string::npos) << "got the reconnect's error: " << err;
    EXPECT_EQ(&c.getClient(), old);

    conn->execute("CREATE DATABASE " + db);
    // With the database back, the reconnect succeeds and c moves to a new client.
    EXPECT_EQ(count(c, "SELECT toUInt64(7)"), 7u);
    EXPECT_NE(&c.getClient(), old);
    conn->execute("DROP DATABASE " + db);
}

// Statements in the newer forms the drivers write run on the old test server because the
// connection adapts every one of them.
TEST_F(ClickHouseConnectServer, StatementsAreAdaptedToTheServer) {
    // The script uses LowCardinality, a CODEC and the same ADD COLUMN IF NOT EXISTS twice. Unless
    // adapted, the second ADD would fail on a server lacking IF NOT EXISTS. MergeTree gives the
    // later delete a table that supports mutations.
    conn->executeScript("CREATE TABLE " + table +
                        " (market LowCardinality(String), x UInt64 CODEC(Delta, LZ4)) ENGINE = MergeTree ORDER BY x;"
                        "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS y UInt8;"
                        "ALTER TABLE " + table + " ADD COLUMN IF NOT EXISTS y UInt8;");
    // Three inline rows, which an old server would otherwise drop.
    conn->execute("INSERT INTO " + table + " (market, x) VALUES ('SH', 1), ('SZ', 2), ('SZ', 3)");
    EXPECT_EQ(count(*conn, "SELECT count() FROM " + table), 3u);
    conn->execute("DELETE FROM " + table + " WHERE market = 'SZ'");
    EXPECT_EQ(count(*conn, "SELECT count() FROM " + table), 1u);  // the delete is done on return
}

TEST_F(ClickHouseConnectServer, EscapedTextReadsBackUnchanged) {
    std::string every;
    // Every byte value from 0 to 255, then quotes and backslashes in several combinations and
    // multi-byte UTF-8. The escaped literal must read back identical.
    for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
    every += "O'Brien \\' \\\\ '' \xe4\xb8\xad\xe6\x96\x87";
    std::string back;
    conn->select("SELECT '" + zel::escapeChString(every) + "'", [&](const clickhouse::Block& b) {
        if (b.GetRowCount()) back = std::string(b[0]->As<clickhouse::ColumnString>()->At(0));
    });
    EXPECT_EQ(back, every);
}

uint16_t closedPort() {
    // The zeroed sockaddr carries port 0, so bind takes a free loopback port chosen by the kernel.
    // getsockname reads that port, and closing the socket leaves it with no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);  // nobody listens there now
    return ntohs(a.sin_port);
}

TEST(ClickHouseConnectPool, LendsWorkingConnectionsAndReportsRefusals) {
    zel::ResourcePool<ClickHouseConnect> pool(serverParam(), 2, 2);
    {
        auto a = pool.getWaitFor(0);
        // A lent connection answers a query at once.
        EXPECT_EQ(count(*a, "SELECT toUInt64(2)"), 2u);
    }
    EXPECT_EQ(count(*pool.getWaitFor(0), "SELECT toUInt64(3)"), 3u);

    zel::Parameter noDb = serverParam("zel_no_such_db");
    zel::Parameter noServer = serverParam();
    noServer.set<int64_t>("port", closedPort());
    for (const auto* p : {&noDb, &noServer}) {
        // Two kinds of refusal: a database the server lacks, and a port with no listener.
        zel::ResourcePool<ClickHouseConnect> refusing(*p, 0, 1);
        for (int i = 0; i < 2; ++i) {  // every request tries again
            std::string err;
            try {
                refusing.getWaitFor(0);
            } catch (const zel::CreateResourceException& e) {
                err = e.what();
            }
            // rfind(prefix, 0) == 0 is a starts-with test on the pool's message. The cause after
            // it must be the server's or the socket's own error text.
            EXPECT_EQ(err.rfind("CreateResourceException EXCEPTION: Failed create a new Resource! ", 0), 0u) << err;
            std::string cause = p == &noDb ? "zel_no_such_db" : "refused";
            EXPECT_NE(err.find(cause), std::string::npos) << err;
            if (p == &noServer) break;  // each refused connect waits out the retry pause
        }
    }
}

}  // namespace
