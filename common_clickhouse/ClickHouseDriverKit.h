#pragma once
// What every ClickHouse driver of the suite needs around ClickHouseConnect: the
// connection parameters built from a driver's own set, typed access to result
// columns, the one-value selects (a count, a scalar, whether a row exists), and
// the one shape of "catch, log under the operation's name, answer empty" that
// the driver operations share.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "clickhouse_native/block.h"
#include "clickhouse_native/client.h"
#include "clickhouse_native/columns.h"
#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Parameter.h"

namespace zel {

/// How a driver turns its "port" text into the connection's integer port.
enum class ChPortText {
    /// As an unsigned 32-bit value stored as int: a leading minus negates modulo
    /// 2^32, no
    /// range check (the market-data drivers).
    Unsigned32,
    /// As a signed 32-bit int within range: "+9000" gives 9000 (the factor
    /// store).
    Int32,
};

struct ChConnectKeys {
    /// "db" when the driver's set lacks it.
    std::string defaultDb;
    ChPortText portText = ChPortText::Unsigned32;
};

/// The connection parameter set of a driver. For "host" ("localhost"), "usr"
/// ("default"), "pwd" (""), "db" (keys.defaultDb) and "port" ("9000"), in this
/// order: a key that own lacks is set there to its default text, then read as a
/// string (a value of another type throws the typed access's error). The four
/// strings go to the connection as they are and the port text as an int
/// converted by keys.portText (boost::bad_lexical_cast when it is not a
/// number). Afterwards own holds all five keys. "recv_timeout" and
/// "send_timeout" (ms, an int or a decimal text) reach the connection when own
/// holds them, so that a hung server ends a read instead of blocking it; keys
/// own lacks keep the connection's defaults (no time-out). A time-out bounds
/// each wait for data, not a whole exchange.
Parameter chConnectParam(Parameter& own, const ChConnectKeys& keys);

/// The port of a port text by the given rule; throws boost::bad_lexical_cast.
int chPortFromText(const std::string& text, ChPortText rule);

namespace detail {

template <typename T>
std::string chColumnTypeName() {
    if constexpr (std::is_default_constructible_v<T>) {
        return T().GetType();
    } else {
        return typeid(T).name();
    }
}

}  // namespace detail

/// Column i of a result block as the column class T. A result whose column has
/// another type (a schema that drifted from the one the driver reads) fails
/// here with the column's name, its type and the type expected, instead of
/// crashing on a null pointer later. A reader whose failure text names the
/// variable it asserts on ("ZEL_ASSERT(price)") passes that name.
template <typename T>
std::shared_ptr<const T> column(const clickhouse::Block& block, size_t i, const char* variable = nullptr) {
    ZEL_CHECK(i < block.GetColumnCount(), "result has {} columns, column {} was expected", block.GetColumnCount(), i);
    auto c = block[i]->As<T>();
    if (!c) {
        const std::string text = fmt::format("column {} '{}' is {}, expected {}", i, block.GetColumnName(i),
                                             block[i]->GetType(), detail::chColumnTypeName<T>());
        if (variable) {
            throw zel::exception(fmt::format("ZEL_ASSERT({}) {}", variable, text));
        }
        ZEL_THROW("{}", text);
    }
    return c;
}

namespace detail {

// A select through the retrying connection (onRestart runs before its second attempt) or
// straight on a client, as the statement adapter beneath the connection runs its own.
inline void chSelect(ClickHouseConnect& source, const std::string& sql, const ClickHouseConnect::SelectCallback& read,
                     const ClickHouseConnect::RestartCallback& onRestart) {
    source.select(sql, read, onRestart);
}
inline void chSelect(clickhouse::Client& source, const std::string& sql, const ClickHouseConnect::SelectCallback& read,
                     const ClickHouseConnect::RestartCallback&) {
    source.Select(sql, read);
}

}  // namespace detail

/// Row 0 of column 0 of the first block with rows that the select sql gives, read through the
/// column class T (a result of another type throws, see column()); nothing when no row comes.
/// source is a ClickHouseConnect or a clickhouse::Client.
template <typename T, typename Source>
auto selectScalar(Source& source, const std::string& sql)
    -> std::optional<std::decay_t<decltype(std::declval<const T&>().At(0))>> {
    std::optional<std::decay_t<decltype(std::declval<const T&>().At(0))>> value;
    detail::chSelect(
        source, sql,
        [&](const clickhouse::Block& block) {
            if (!value && block.GetRowCount() > 0) {
                value = column<T>(block, 0)->At(0);
            }
        },
        [&] { value.reset(); });
    return value;
}

/// The UInt64 of a "select count()" (or any one-UInt64 select); 0 when no row comes.
template <typename Source>
uint64_t selectCount(Source& source, const std::string& sql) {
    return selectScalar<clickhouse::ColumnUInt64>(source, sql).value_or(0);
}

/// Whether the select sql gives any row.
template <typename Source>
bool selectExists(Source& source, const std::string& sql) {
    bool found = false;
    detail::chSelect(
        source, sql, [&](const clickhouse::Block& block) { found = found || block.GetRowCount() > 0; },
        [&] { found = false; });
    return found;
}

/// The drivers' error policy. Runs body and returns true. A standard exception
/// is logged at error level with the text message(e.what()) builds; when the
/// operation also names a text for other exceptions, anything else is logged
/// with message(nullptr), otherwise it propagates. Either way false is
/// returned, and the caller answers with its empty result.
template <typename Body, typename Message>
bool chLogFailure(Body&& body, Message&& message) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("{}", message(e.what()));
    }
    return false;
}

template <typename Body, typename Message>
bool chLogAnyFailure(Body&& body, Message&& message) {
    try {
        return chLogFailure(body, message);
    } catch (...) {
        ZEL_ERROR("{}", message(nullptr));
    }
    return false;
}

}  // namespace zel
