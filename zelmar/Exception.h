#pragma once

#include <exception>
#include <string>

#include <fmt/core.h>

namespace zel {

/// The host's one exception type: a message text. It derives directly from
/// std::exception so that every boundary that catches std::exception and
/// logs what() sees the text unchanged.
class exception : public std::exception {
public:
    exception();
    explicit exception(const std::string& msg);
    explicit exception(const char* msg);
    exception(const exception&) = default;
    exception(exception&&) noexcept = default;
    exception& operator=(const exception&) = default;
    exception& operator=(exception&&) noexcept = default;
    ~exception() override;

    const char* what() const noexcept override;

private:
    std::string m_msg;
};

namespace detail {

/// __FILE__ without its last extension. The build maps the repository root
/// away, so "plugin_x/src/Foo.cpp" reads "plugin_x/src/Foo".
std::string srcFileText(const char* file);

}  // namespace detail
}  // namespace zel

// None of these is ever compiled out: product code relies on the checks
// running in release builds (NDEBUG must not remove them).

#define ZEL_CHECK(expr, ...)                                                                        \
    do {                                                                                            \
        if (!(expr)) {                                                                              \
            throw zel::exception(fmt::format("ZEL_CHECK({}) {} [{}] ({}:{})", #expr,                \
                                             fmt::format(__VA_ARGS__), __FUNCTION__,                \
                                             zel::detail::srcFileText(__FILE__), __LINE__));        \
        }                                                                                           \
    } while (0)

#define ZEL_ASSERT(expr)                                                                            \
    do {                                                                                            \
        if (!(expr)) {                                                                              \
            throw zel::exception(fmt::format("ZEL_ASSERT({}) [{}] ({}:{})", #expr, __FUNCTION__,    \
                                             zel::detail::srcFileText(__FILE__), __LINE__));        \
        }                                                                                           \
    } while (0)

/// Throws ExceptionType (constructible from a std::string) with the message in
/// the "EXCEPTION: {} [{}] ({}:{})" frame.
#define ZEL_THROW_EXCEPTION(ExceptionType, ...)                                                     \
    throw ExceptionType(fmt::format("EXCEPTION: {} [{}] ({}:{})", fmt::format(__VA_ARGS__),         \
                                    __FUNCTION__, zel::detail::srcFileText(__FILE__), __LINE__))

#define ZEL_THROW(...) ZEL_THROW_EXCEPTION(zel::exception, __VA_ARGS__)
