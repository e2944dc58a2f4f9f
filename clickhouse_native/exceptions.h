#pragma once
// Errors of the native client. Socket failures and time-outs are std::system_error;
// everything else derives from clickhouse::Error. All derive from std::exception.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace clickhouse {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The server's reply could not be understood: unknown packet, bad length, truncated stream.
class ProtocolError : public Error {
public:
    using Error::Error;
};

/// A request was refused on the client side before anything was sent for it
/// (an insert block that does not match the table, a value that does not fit).
class ValidationError : public Error {
public:
    using Error::Error;
};

/// A type or a feature that this client does not implement.
class UnimplementedError : public Error {
public:
    using Error::Error;
};

/// One exception as the server reports it; `nested` is the cause, if the server sent one.
struct Exception {
    int32_t code = 0;
    std::string name;
    std::string display_text;
    std::string stack_trace;
    std::unique_ptr<Exception> nested;
};

/// An exception reported by the server. what() holds code, name, text, stack trace and
/// every nested exception.
class ServerException : public Error {
public:
    explicit ServerException(std::unique_ptr<Exception> e);

    int32_t GetCode() const { return m_exception->code; }
    const Exception& GetException() const { return *m_exception; }

private:
    std::shared_ptr<const Exception> m_exception;
};

}  // namespace clickhouse
