/*
 * Implements the SQLite connection and its statements. SQLiteConnect opens one database handle and
 * creates SQLiteStatement objects prepared on it. A statement is used as bind, exec, then moveNext
 * and column reads, and it resets itself before a rebind or re-exec once it has stepped. SQLite
 * failures become exceptions that carry SQLite's message.
 */
#include "zelmar/db/SQLiteConnect.h"

#include <sqlite3.h>

#include "zelmar/Exception.h"

namespace zel {

namespace {

class SQLiteStatement : public SQLStatementBase {
public:
    // A throwing constructor skips the destructor, so the failed handle is finalized here.
    SQLiteStatement(sqlite3* db, const std::string& sql) : m_db(db) {
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &m_stmt, nullptr);
        if (rc != SQLITE_OK) {
            const std::string err = sqlite3_errmsg(db);
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            ZEL_THROW("Failed to prepare SQL ({}): {}", err, sql);
        }
    }

    ~SQLiteStatement() override {
        sqlite3_finalize(m_stmt);
    }

    // Takes the first step now and keeps its outcome in m_pending, so step errors surface from
    // exec.
    void exec() override {
        _rewind();
        m_executed = true;
        m_stepped = true;
        m_pending = _step();
    }

    // The first call reports the row that exec fetched; later calls step while a row is current.
    // After SQLite reports done, no further step runs. After a bind that follows exec, this
    // returns false until exec runs again.
    bool moveNext() override {
        ZEL_CHECK(m_executed, "moveNext before exec");
        if (m_pending) {
            m_pending = false;
            m_onRow = true;
            return true;
        }
        if (!m_onRow) {
            return false;
        }
        m_onRow = _step();
        return m_onRow;
    }

    int getNumColumns() const override {
        return sqlite3_column_count(m_stmt);
    }

    void bindInt64(int idx, int64_t value) override {
        _rewind();
        // Positions are zero-based here and one-based in SQLite, so position 0 binds the first
        // placeholder.
        _checkBind(sqlite3_bind_int64(m_stmt, idx + 1, value), idx);
    }

    void bindDouble(int idx, double value) override {
        _rewind();
        _checkBind(sqlite3_bind_double(m_stmt, idx + 1, value), idx);
    }

    void bindText(int idx, const std::string& value) override {
        _rewind();
        // SQLITE_TRANSIENT makes SQLite copy the text, so value may be destroyed after this call.
        _checkBind(sqlite3_bind_text(m_stmt, idx + 1, value.data(), int(value.size()), SQLITE_TRANSIENT), idx);
    }

    uint64_t getColumnUInt64(int idx) override {
        _checkColumn(idx);
        return static_cast<uint64_t>(sqlite3_column_int64(m_stmt, idx));
    }

    int64_t getColumnInt64(int idx) override {
        _checkColumn(idx);
        return sqlite3_column_int64(m_stmt, idx);
    }

    double getColumnDouble(int idx) override {
        _checkColumn(idx);
        return sqlite3_column_double(m_stmt, idx);
    }

    std::string getColumnText(int idx) override {
        _checkColumn(idx);
        // The byte count is read after the text so it matches the text form; a SQL NULL gives a
        // null pointer and an empty string.
        const auto* text = sqlite3_column_text(m_stmt, idx);
        const int size = sqlite3_column_bytes(m_stmt, idx);
        return text ? std::string(reinterpret_cast<const char*>(text), size_t(size)) : std::string();
    }

private:
    bool _step() {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        ZEL_THROW("SQL step failed: {}", sqlite3_errmsg(m_db));
    }

    // A statement that has stepped must be reset before it is bound or run
    // again; the reset keeps the bindings.
    void _rewind() {
        if (m_stepped) {
            sqlite3_reset(m_stmt);
            m_stepped = false;
            m_pending = false;
            m_onRow = false;
        }
    }

    void _checkBind(int rc, int idx) {
        if (rc != SQLITE_OK) {
            ZEL_THROW("Failed to bind position {}: {}", idx, sqlite3_errmsg(m_db));
        }
    }

    void _checkColumn(int idx) const {
        // Column reads need a current row from moveNext and a zero-based index below the column
        // count.
        ZEL_CHECK(m_onRow, "no current row");
        ZEL_CHECK(idx >= 0 && idx < sqlite3_column_count(m_stmt), "column {} out of range", idx);
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_executed = false;
    bool m_stepped = false;
    bool m_pending = false;  // exec produced a row that moveNext has not reported yet
    bool m_onRow = false;
};

}  // namespace

// The db parameter names the file; it is opened read-write and created if missing.
SQLiteConnect::SQLiteConnect(const Parameter& param) : DBConnectBase(param), m_dbname(param.get<std::string>("db")) {
    const int rc = sqlite3_open_v2(m_dbname.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // On failure SQLite may still return a handle: its message is used if so, otherwise the
        // result code's text, and the handle is closed.
        const std::string err = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        ZEL_THROW("Failed to open sqlite db {}: {}", m_dbname, err);
    }
}

SQLiteConnect::~SQLiteConnect() {
    // close_v2 defers the close until the last statement is finalized, so a
    // statement that outlives its connection stays usable.
    sqlite3_close_v2(m_db);
}

bool SQLiteConnect::ping() {
    try {
        auto st = getStatement("SELECT 1");
        st->exec();
        return st->moveNext() && st->getColumnInt64(0) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

SQLStatementPtr SQLiteConnect::getStatement(const std::string& sql) {
    return std::make_shared<SQLiteStatement>(m_db, sql);
}

void SQLiteConnect::exec(const std::string& sql) {
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string; the error text it allocates is copied
    // before sqlite3_free releases it.
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        ZEL_THROW("SQL exec failed: {}", text);
    }
}

}  // namespace zel
