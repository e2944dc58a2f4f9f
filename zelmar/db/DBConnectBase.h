#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "zelmar/Parameter.h"

namespace zel {

/// A prepared statement. Positions count from 0.
class SQLStatementBase {
public:
    SQLStatementBase() = default;
    SQLStatementBase(const SQLStatementBase&) = delete;
    SQLStatementBase& operator=(const SQLStatementBase&) = delete;
    virtual ~SQLStatementBase();

    /// Runs the statement up to its first result row.
    virtual void exec() = 0;

    /// The first call after exec reports whether exec produced a row; each
    /// later call steps once more. False when no row is available.
    virtual bool moveNext() = 0;

    virtual int getNumColumns() const = 0;

    /// One template for every value kind, so an int literal is not ambiguous
    /// between an int64_t and a double overload.
    template <typename T>
    void bind(int idx, const T& value) {
        if constexpr (std::is_integral_v<T>) {
            bindInt64(idx, static_cast<int64_t>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            bindDouble(idx, static_cast<double>(value));
        } else {
            static_assert(std::is_convertible_v<const T&, std::string>, "bind takes integers, doubles or texts");
            bindText(idx, std::string(value));
        }
    }

    virtual void bindInt64(int idx, int64_t value) = 0;
    virtual void bindDouble(int idx, double value) = 0;
    virtual void bindText(int idx, const std::string& value) = 0;

    virtual uint64_t getColumnUInt64(int idx) = 0;
    virtual int64_t getColumnInt64(int idx) = 0;
    virtual double getColumnDouble(int idx) = 0;
    virtual std::string getColumnText(int idx) = 0;
};

using SQLStatementPtr = std::shared_ptr<SQLStatementBase>;

/// A database connection, used by one thread at a time.
class DBConnectBase {
public:
    explicit DBConnectBase(const Parameter& param);
    DBConnectBase(const DBConnectBase&) = delete;
    DBConnectBase& operator=(const DBConnectBase&) = delete;
    virtual ~DBConnectBase();

    /// True when the database answers.
    virtual bool ping() = 0;

    virtual SQLStatementPtr getStatement(const std::string& sql) = 0;

    /// Runs one or more statements that return no rows.
    virtual void exec(const std::string& sql) = 0;

    /// The single number a query returns (defined in utilities/db_connect/DBConnectBase.h).
    template <typename NumberType>
    NumberType queryNumber(const std::string& sql, NumberType default_val);

protected:
    Parameter m_param;
};

using DBConnectPtr = std::shared_ptr<DBConnectBase>;

}  // namespace zel

// queryNumber's body is shared with the plug-ins, which compile it from utilities/.
#include "utilities/db_connect/DBConnectBase.h"
