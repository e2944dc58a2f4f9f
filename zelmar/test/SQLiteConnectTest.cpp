/*
 * Tests SQLiteConnect on a file database and on :memory:. It covers creating the file, running
 * multi-statement SQL, binding and re-running prepared statements, and reading rows after
 * reopening. It also covers errors thrown as exceptions and a statement used after its connection
 * is destroyed. Each test gets its own directory under the temp path, emptied in SetUp and removed
 * in TearDown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include <unistd.h>

#include "zelmar/Exception.h"
#include "zelmar/db/SQLiteConnect.h"

namespace fs = std::filesystem;

namespace {

zel::Parameter dbParam(const std::string& path) {
    zel::Parameter p;
    p.set<std::string>("db", path);
    return p;
}

class SQLiteConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep the directories of concurrent runs and tests apart;
        // removing first clears anything left by an earlier run.
        m_dir = fs::temp_directory_path() / ("zel_sqlite_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        fs::remove_all(m_dir);
    }
    fs::path m_dir;
};

}  // namespace

TEST_F(SQLiteConnectTest, CreatesTheFileAndRunsStatements) {
    const std::string path = (m_dir / "base.db").string();
    {
        zel::SQLiteConnect db(dbParam(path));
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(db.ping());
        db.exec("create table `market` (`marketid` integer, `market` text, `lastDate` integer, `tick` double);"
                "create table `other` (x integer);");

        // Placeholders are bound by 0-based index, the four ? in order.
        auto ins = db.getStatement("insert into `market` values (?,?,?,?)");
        ins->bind(0, 1);                       // int literal: no overload ambiguity
        ins->bind(1, std::string("SH"));
        ins->bind(2, uint64_t(19901219));
        ins->bind(3, 0.01);
        ins->exec();
        EXPECT_FALSE(ins->moveNext());         // an insert produces no row
        ins->bind(0, int64_t(2));
        ins->bind(1, "SZ");
        ins->exec();                           // the statement runs again with the new bindings
    }
    // The rows survive reopening the file.
    zel::SQLiteConnect db(dbParam(path));
    auto sel = db.getStatement("select `marketid`, `market`, `lastDate`, `tick` from `market` order by `marketid`");
    sel->exec();
    EXPECT_EQ(sel->getNumColumns(), 4);
    ASSERT_TRUE(sel->moveNext());
    EXPECT_EQ(sel->getColumnUInt64(0), 1u);
    EXPECT_EQ(sel->getColumnText(1), "SH");
    EXPECT_EQ(sel->getColumnInt64(2), 19901219);
    EXPECT_DOUBLE_EQ(sel->getColumnDouble(3), 0.01);
    ASSERT_TRUE(sel->moveNext());
    EXPECT_EQ(sel->getColumnText(1), "SZ");
    EXPECT_EQ(sel->getColumnInt64(2), 19901219);  // kept binding
    EXPECT_FALSE(sel->moveNext());
    // moveNext keeps returning false once the rows are exhausted.
    EXPECT_FALSE(sel->moveNext());
}

TEST_F(SQLiteConnectTest, Failures) {
    // The parent directory does not exist, so opening fails.
    EXPECT_THROW(zel::SQLiteConnect(dbParam((m_dir / "missing_dir" / "x.db").string())), zel::exception);
    EXPECT_THROW(zel::SQLiteConnect(zel::Parameter()), std::out_of_range);  // no "db" key

    zel::SQLiteConnect db(dbParam(":memory:"));
    // A missing table fails when the statement is prepared, before any exec.
    EXPECT_THROW(db.getStatement("select * from nowhere"), zel::exception);
    EXPECT_THROW(db.exec("create tabel x (y int)"), zel::exception);
    db.exec("create table t (x integer primary key)");
    auto ins = db.getStatement("insert into t values (?)");
    ins->bind(0, 1);
    ins->exec();
    EXPECT_THROW(ins->exec(), zel::exception);  // the constraint error surfaces
    // The connection stays usable after these errors.
    EXPECT_TRUE(db.ping());
}

TEST_F(SQLiteConnectTest, StatementOutlivesItsConnection) {
    zel::SQLStatementPtr st;
    {
        zel::SQLiteConnect db(dbParam(":memory:"));
        db.exec("create table t (x integer); insert into t values (7);");
        st = db.getStatement("select x from t");
    }
    // The test expects the prepared statement to keep the in-memory database usable after the
    // SQLiteConnect went out of scope, so the row inserted earlier is still read.
    st->exec();
    ASSERT_TRUE(st->moveNext());
    EXPECT_EQ(st->getColumnInt64(0), 7);
}
