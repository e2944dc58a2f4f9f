/*
 * Builds one message from a server exception and its chain of nested causes, while the exception
 * object itself is kept for callers.
 */
#include "clickhouse_native/exceptions.h"

namespace clickhouse {

namespace {

std::string describe(const Exception* e) {
    std::string out;
    // Each cause after the first gets a "Caused by" prefix, and a stack trace is added only when
    // present.
    for (int depth = 0; e; e = e->nested.get(), ++depth) {
        if (depth) {
            out += "\nCaused by: ";
        }
        out += "code " + std::to_string(e->code) + ", " + e->name + ": " + e->display_text;
        if (!e->stack_trace.empty()) {
            out += "\nStack trace:\n" + e->stack_trace;
        }
    }
    return out;
}

}  // namespace

// The base is initialized before m_exception, so describe reads e before it is moved.
ServerException::ServerException(std::unique_ptr<Exception> e)
    : Error(describe(e.get())), m_exception(std::move(e)) {}

}  // namespace clickhouse
