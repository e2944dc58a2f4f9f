/*
 * Parameter holds named boost::any values. It gives them text and equality for a fixed set of
 * supported types. Rendering and comparison try the types one by one, in a fixed order. int and
 * int64_t compare by value across the two types, and NaN matches NaN. A value of a type outside
 * the set prints as its typeid name and equals only another empty value.
 */
#include "zelmar/Parameter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"

namespace zel {

namespace {

// The pointer form of any_cast gives null on a type mismatch instead of throwing.
template <typename T>
const T* as(const boost::any& v) {
    return boost::any_cast<T>(&v);
}

std::string valueText(const boost::any& v) {
    if (const auto* p = as<std::string>(v)) {
        return *p;
    }
    if (const auto* p = as<int>(v)) {
        return std::to_string(*p);
    }
    if (const auto* p = as<int64_t>(v)) {
        return std::to_string(*p);
    }
    if (const auto* p = as<bool>(v)) {
        return *p ? "true" : "false";
    }
    if (const auto* p = as<double>(v)) {
        return fmt::format("{}", *p);
    }
    if (const auto* p = as<Datetime>(v)) {
        return p->str();
    }
    if (const auto* p = as<KQuery>(v)) {
        return toString(*p);
    }
    if (const auto* p = as<Stock>(v)) {
        std::ostringstream os;
        os << *p;
        return os.str();
    }
    if (const auto* p = as<Block>(v)) {
        std::ostringstream os;
        os << *p;
        return os.str();
    }
    if (const auto* p = as<KData>(v)) {
        std::ostringstream os;
        os << "KData(" << p->getStock() << ", " << p->getQuery() << ")";
        return os.str();
    }
    if (const auto* p = as<PriceList>(v)) {
        return fmt::format("PriceList[{}]", fmt::join(*p, ", "));
    }
    if (const auto* p = as<DatetimeList>(v)) {
        std::string s = "DatetimeList[";
        for (size_t i = 0; i < p->size(); ++i) {
            s += (i ? ", " : "") + (*p)[i].str();
        }
        return s + "]";
    }
    // The typeid name is implementation-defined text.
    return fmt::format("<{}>", v.type().name());
}

// Two NaNs are the same setting (a NaN default, say), though not equal as numbers.
bool sameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Returns true when a holds T, with result telling whether b also holds T and equals it. False
// tells the caller to try the next type.
template <typename T>
bool sameAs(const boost::any& a, const boost::any& b, bool& result) {
    const T* x = as<T>(a);
    if (!x) {
        return false;
    }
    const T* y = as<T>(b);
    result = y && *x == *y;
    return true;
}

// Both integer types widen to int64_t, so int 3 and int64_t 3 are equal.
std::optional<int64_t> integerOf(const boost::any& v) {
    if (const auto* p = as<int>(v)) {
        return *p;
    }
    if (const auto* p = as<int64_t>(v)) {
        return *p;
    }
    return std::nullopt;
}

bool valueEqual(const boost::any& a, const boost::any& b) {
    const auto ia = integerOf(a);
    const auto ib = integerOf(b);
    // If either side is an integer, both must be: int 3 and double 3.0 are unequal.
    if (ia || ib) {
        return ia && ib && *ia == *ib;
    }
    if (const auto* x = as<double>(a)) {
        const auto* y = as<double>(b);
        return y && sameNumber(*x, *y);
    }
    if (const auto* x = as<PriceList>(a)) {
        const auto* y = as<PriceList>(b);
        // Compared element by element, with NaN equal to NaN. Lists of different lengths are
        // unequal.
        return y && std::equal(x->begin(), x->end(), y->begin(), y->end(), sameNumber);
    }
    bool result = false;
    if (sameAs<std::string>(a, b, result) || sameAs<bool>(a, b, result) ||
        sameAs<Datetime>(a, b, result) || sameAs<KQuery>(a, b, result) || sameAs<Stock>(a, b, result) ||
        sameAs<Block>(a, b, result) || sameAs<KData>(a, b, result) ||
        sameAs<DatetimeList>(a, b, result)) {
        return result;
    }
    // Neither side holds a supported type: only two empty values are equal.
    return a.empty() && b.empty();
}

}  // namespace

Parameter::Parameter() = default;
Parameter::Parameter(const Parameter& other) = default;
Parameter::Parameter(Parameter&& other) noexcept = default;
Parameter& Parameter::operator=(const Parameter& other) = default;
Parameter& Parameter::operator=(Parameter&& other) noexcept = default;
Parameter::~Parameter() = default;

// The type must match exactly, so float or const char* is not supported.
bool Parameter::support(const boost::any& value) {
    const std::type_info& t = value.type();
    return t == typeid(std::string) || t == typeid(int) || t == typeid(int64_t) || t == typeid(bool) ||
           t == typeid(double) || t == typeid(Datetime) || t == typeid(Block) || t == typeid(KQuery) ||
           t == typeid(KData) || t == typeid(Stock) || t == typeid(PriceList) || t == typeid(DatetimeList);
}

std::vector<std::string> Parameter::getNameList() const {
    std::vector<std::string> names;
    names.reserve(m_params.size());
    for (const auto& [name, value] : m_params) {
        names.push_back(name);
    }
    return names;
}

// Walks both containers side by side, so it relies on both listing names in the same order. The
// size check keeps b from running past its end.
bool Parameter::operator==(const Parameter& other) const {
    if (m_params.size() != other.m_params.size()) {
        return false;
    }
    for (auto a = m_params.begin(), b = other.m_params.begin(); a != m_params.end(); ++a, ++b) {
        if (a->first != b->first || !valueEqual(a->second, b->second)) {
            return false;
        }
    }
    return true;
}

// For example, a Parameter holding a=1 and b=true gives "params[a=1, b=true]".
std::string toString(const Parameter& param) {
    std::string s = "params[";
    bool first = true;
    for (const auto& [name, value] : param) {
        s += first ? "" : ", ";
        s += name + "=" + valueText(value);
        first = false;
    }
    return s + "]";
}

std::ostream& operator<<(std::ostream& os, const Parameter& param) {
    return os << toString(param);
}

}  // namespace zel
