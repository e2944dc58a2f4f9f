#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/any.hpp>
#include <fmt/core.h>

namespace zel {

/// A set of named values of several types, names in ascending byte order.
/// The typed get/set are the repository's own templates (utilities/Parameter.h,
/// included at the end of this header so every unit sees one definition).
class Parameter {
public:
    using container_type = std::map<std::string, boost::any>;
    using const_iterator = container_type::const_iterator;

    Parameter();
    Parameter(const Parameter& other);
    Parameter(Parameter&& other) noexcept;
    Parameter& operator=(const Parameter& other);
    Parameter& operator=(Parameter&& other) noexcept;
    ~Parameter();

    /// Whether a parameter set may hold the type that value holds: exactly
    /// std::string, int, int64_t, bool, double, Datetime, Block, KQuery, KData,
    /// Stock, PriceList or DatetimeList.
    static bool support(const boost::any& value);

    bool have(const std::string& name) const noexcept {
        return m_params.find(name) != m_params.end();
    }

    size_t size() const noexcept {
        return m_params.size();
    }

    bool empty() const noexcept {
        return m_params.empty();
    }

    /// Names in key order.
    std::vector<std::string> getNameList() const;

    const_iterator begin() const noexcept {
        return m_params.begin();
    }
    const_iterator end() const noexcept {
        return m_params.end();
    }

    /// Same names and equal values (int and int64_t count as one integer kind).
    bool operator==(const Parameter& other) const;
    bool operator!=(const Parameter& other) const {
        return !(*this == other);
    }

    template <typename T>
    T get(const std::string& name) const;

    template <typename T>
    void set(const std::string& name, const T& value);

    template <typename T>
    void set(const std::string& name, T&& value);

    /// The entries. The typed access and the archive loader use it directly.
    container_type m_params;
};

/// "params[key=value, ...]" in key order.
std::ostream& operator<<(std::ostream& os, const Parameter& param);
std::string toString(const Parameter& param);

}  // namespace zel

template <>
struct fmt::formatter<zel::Parameter> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const zel::Parameter& p, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(zel::toString(p), ctx);
    }
};

// The typed get/set bodies are shared with the plug-ins, which compile them from utilities/.
#include "utilities/Parameter.h"
