#pragma once

#include <string>

#include "zelmar/db/DBConnectBase.h"

struct sqlite3;

namespace zel {

/// A SQLite database file. The string "db" of the parameter set is the path;
/// the file is opened read-write and created when missing.
class SQLiteConnect : public DBConnectBase {
public:
    /// Throws zel::exception when the file cannot be opened.
    explicit SQLiteConnect(const Parameter& param);
    ~SQLiteConnect() override;

    /// Runs "SELECT 1".
    bool ping() override;
    SQLStatementPtr getStatement(const std::string& sql) override;
    void exec(const std::string& sql) override;

private:
    std::string m_dbname;
    sqlite3* m_db = nullptr;
};

}  // namespace zel
