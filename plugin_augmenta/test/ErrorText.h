#pragma once
// The text of the exception a call throws, so a test compares the whole message.

#include <exception>
#include <functional>
#include <string>

namespace zel::testing {

/// "" when `f` returns normally.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace zel::testing
