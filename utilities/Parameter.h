#pragma once

// Typed access to host parameter sets. Compiled into every deliverable that
// reads or writes parameters, so the rules and texts below are the same in
// all of them. The accessors throw plain standard exceptions, never
// zel::exception: callers that want a default catch these themselves.

#include "zelmar/Parameter.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zel {

namespace detail {

/// The platform's run-time type name, one leading '*' dropped.
inline std::string parameterTypeName(const std::type_info& type) {
    const char* name = type.name();
    return std::string(name[0] == '*' ? name + 1 : name);
}

template <typename T>
inline constexpr bool isParameterInteger = std::is_same_v<T, int> || std::is_same_v<T, int64_t>;

inline bool holdsParameterInteger(const boost::any& value) {
    return value.type() == typeid(int) || value.type() == typeid(int64_t);
}

}  // namespace detail

template <typename T>
T Parameter::get(const std::string& name) const {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        throw std::out_of_range("out_of_range in Parameter::get : " + name);
    }
    if constexpr (std::is_same_v<T, int>) {
        // Readers do not see which integer width an entry holds.
        if (const int64_t* wide = boost::any_cast<int64_t>(&it->second)) {
            return static_cast<int>(*wide);
        }
    }
    const T* held = boost::any_cast<T>(&it->second);
    if (!held) {
        throw std::runtime_error("failed conversion param: " + name);
    }
    return *held;
}

template <typename T>
void Parameter::set(const std::string& name, const T& value) {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        // The probe only asks support(); the stored value is made separately.
        if (!support(boost::any(value))) {
            throw std::logic_error("Unsuport Type! input valut type: " + detail::parameterTypeName(typeid(T)));
        }
        m_params.emplace(name, boost::any(value));
        return;
    }
    const std::type_info& heldType = it->second.type();
    if (heldType != typeid(T) && !(detail::isParameterInteger<T> && detail::holdsParameterInteger(it->second))) {
        throw std::logic_error("Mismatching type! need type " + detail::parameterTypeName(heldType) +
                               " but value type is " + detail::parameterTypeName(typeid(T)));
    }
    it->second = boost::any(value);
}

template <typename T>
void Parameter::set(const std::string& name, T&& value) {
    if constexpr (std::is_lvalue_reference_v<T>) {
        // A named non-const lvalue binds here (T deduced as U&); it is a copy,
        // so it follows the copying form's rules.
        using U = std::remove_cv_t<std::remove_reference_t<T>>;
        set<U>(name, static_cast<const U&>(value));
    } else {
        using U = std::remove_cv_t<T>;
        auto it = m_params.find(name);
        if (it == m_params.end()) {
            if (!support(boost::any(static_cast<const U&>(value)))) {
                throw std::logic_error("Unsuport Type! input valut type: " + detail::parameterTypeName(typeid(U)));
            }
            m_params.emplace(name, boost::any(std::move(value)));
            return;
        }
        const std::type_info& heldType = it->second.type();
        if (heldType != typeid(U) &&
            !(detail::isParameterInteger<U> && detail::holdsParameterInteger(it->second))) {
            throw std::logic_error("Mismatching type! need type " + detail::parameterTypeName(heldType) +
                                   " but value type is " + detail::parameterTypeName(typeid(U)));
        }
        it->second = boost::any(std::move(value));
    }
}

// int has rules of its own: a new name skips support(); the copying form
// stores a new name as int64_t, the moving form as int; a replacement always
// stores int64_t.

template <>
inline void Parameter::set<int>(const std::string& name, const int& value) {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        m_params.emplace(name, boost::any(static_cast<int64_t>(value)));
        return;
    }
    if (!detail::holdsParameterInteger(it->second)) {
        throw std::logic_error("Mismatching type! need type int or int64_t, but value type is " +
                               detail::parameterTypeName(typeid(int)));
    }
    it->second = boost::any(static_cast<int64_t>(value));
}

template <>
inline void Parameter::set<int>(const std::string& name, int&& value) {
    auto it = m_params.find(name);
    if (it == m_params.end()) {
        m_params.emplace(name, boost::any(static_cast<int>(value)));
        return;
    }
    if (!detail::holdsParameterInteger(it->second)) {
        throw std::logic_error("Mismatching type! need type int or int64_t, but value type is " +
                               detail::parameterTypeName(typeid(int)));
    }
    it->second = boost::any(static_cast<int64_t>(value));
}

}  // namespace zel
