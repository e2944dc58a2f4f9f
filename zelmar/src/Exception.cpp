/*
 * Keeps the message text for zel::exception and trims the extension from a source file path for
 * use in messages. A null message or a null file name gives an empty string.
 */
#include "zelmar/Exception.h"

#include <cstring>

namespace zel {

exception::exception() = default;

exception::exception(const std::string& msg) : m_msg(msg) {}

exception::exception(const char* msg) : m_msg(msg ? msg : "") {}

exception::~exception() = default;

const char* exception::what() const noexcept {
    return m_msg.c_str();
}

namespace detail {

// Drops only an extension in the last path part, so "src/KData.cpp" gives "src/KData". "a.d/x" and
// "dir/.hidden" stay whole, because their dot is not past the first character after the last
// slash.
std::string srcFileText(const char* file) {
    if (!file) {
        return {};
    }
    std::string text(file);
    const auto slash = text.find_last_of('/');
    const auto dot = text.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        text.erase(dot);
    }
    return text;
}

}  // namespace detail
}  // namespace zel
