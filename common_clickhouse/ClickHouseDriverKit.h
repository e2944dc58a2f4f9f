#pragma once
// What every ClickHouse driver of the suite needs around ClickHouseConnect: the
// connection parameters built from a driver's own set, typed access to result
// columns, and the one shape of "catch, log under the operation's name, answer
// empty" that the driver operations share.

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "clickhouse_native/block.h"
#include "clickhouse_native/columns.h"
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
