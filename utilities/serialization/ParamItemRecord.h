#pragma once
// The archive record of one parameter entry. A boost::any cannot be archived, so each entry
// travels as its name, a type tag, a value text for the simple types and one typed field per
// other value type. Every record carries all fields, whatever its tag.

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>

#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"

namespace zel {

namespace archive_detail {

// Integer value texts are plain decimal digits in the classic locale, whatever the process's
// global locale: a grouped text ("1,234") written by one process is unreadable in another.

inline std::string integerText(int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

/// Accepts what boost::lexical_cast<int64_t> accepts in the classic locale: an optional sign
/// and decimal digits, nothing else, within range; anything else is a bad_lexical_cast.
inline int64_t parseInteger(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const bool plus = first != last && *first == '+';
    if (plus) {
        ++first;
    }
    // from_chars takes the minus sign itself; after a plus only digits may follow.
    if (first == last || (plus && (*first < '0' || *first > '9'))) {
        throw boost::bad_lexical_cast(typeid(std::string), typeid(int64_t));
    }
    int64_t value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last) {
        throw boost::bad_lexical_cast(typeid(std::string), typeid(int64_t));
    }
    return value;
}

// Double texts are classic too, whatever the process's C and C++ numeric locales: a decimal
// comma written or expected by one process would make another read "1,5" as 1 or fail.

/// The C locale, made once, for the parses below.
inline locale_t classicCLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

/// What std::to_string(double) writes in the classic locale: fixed, six decimals.
inline std::string fixedText(double value) {
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    return std::string(buffer, result.ptr);
}

/// What std::stod reads in the classic locale, with its errors: leading blanks skipped, the
/// rest after the number ignored, std::invalid_argument("stod") without a number and
/// std::out_of_range("stod") outside the double range.
inline double classicStod(const std::string& text) {
    const char* first = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double value = strtod_l(first, &end, classicCLocale());
    if (end == first) {
        errno = saved;
        throw std::invalid_argument("stod");
    }
    if (errno == ERANGE) {
        errno = saved;
        throw std::out_of_range("stod");
    }
    errno = saved;
    return value;
}

/// What boost::lexical_cast<std::string>(double) writes in the classic locale: 17 significant
/// digits, "nan", "-nan", "inf", "-inf".
inline std::string doubleText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

/// What boost::lexical_cast<double> accepts in the classic locale: the whole text one decimal
/// number (no blanks, no hexadecimal form), or nan / inf / infinity in any case with an
/// optional sign; anything else, and a value outside the double range, is a bad_lexical_cast.
inline double parseDouble(const std::string& text) {
    const auto fail = [] { return boost::bad_lexical_cast(typeid(std::string), typeid(double)); };
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) ||
        text.find_first_of("xX") != std::string::npos) {
        throw fail();
    }
    const char* first = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double value = strtod_l(first, &end, classicCLocale());
    // An underflow (a subnormal or zero result) reads as the cast reads it; an overflow fails.
    const bool range = errno == ERANGE && std::isinf(value);
    errno = saved;
    if (end != first + text.size() || range) {
        throw fail();
    }
    return value;
}

}  // namespace archive_detail

struct ParamItemRecord {
    ParamItemRecord() = default;

    /// The record of one entry; the value is identified by its exact held type.
    ParamItemRecord(const std::string& name_, const boost::any& value_) : name(name_) {
        const std::type_info& held = value_.type();
        if (held == typeid(bool)) {
            type = "bool";
            value = boost::any_cast<bool>(value_) ? "1" : "0";
        } else if (held == typeid(int)) {
            type = "int64";
            value = archive_detail::integerText(boost::any_cast<int>(value_));
        } else if (held == typeid(int64_t)) {
            type = "int64";
            value = archive_detail::integerText(boost::any_cast<int64_t>(value_));
        } else if (held == typeid(double)) {
            type = "double";
            value = archive_detail::doubleText(boost::any_cast<double>(value_));
        } else if (held == typeid(std::string)) {
            type = "string";
            value = boost::any_cast<std::string>(value_);
        } else if (held == typeid(Datetime)) {
            type = "Datetime";
            datetime = boost::any_cast<Datetime>(value_);
        } else if (held == typeid(Stock)) {
            type = "stock";
            value = "stock";
            stock = boost::any_cast<Stock>(value_);
        } else if (held == typeid(Block)) {
            type = "block";
            value = "block";
            block = boost::any_cast<Block>(value_);
        } else if (held == typeid(KQuery)) {
            type = "query";
            value = "query";
            query = boost::any_cast<KQuery>(value_);
        } else if (held == typeid(KData)) {
            type = "kdata";
            value = "kdata";
            kdata = boost::any_cast<KData>(value_);
        } else if (held == typeid(PriceList)) {
            type = "PriceList";
            value = "price_list";
            price_list = boost::any_cast<PriceList>(value_);
        } else if (held == typeid(DatetimeList)) {
            type = "DatetimeList";
            value = "date_list";
            date_list = boost::any_cast<DatetimeList>(value_);
        } else {
            type = "Unknown";
            value = "Unknown";
        }
    }

    std::string name;
    std::string type;
    std::string value;
    Datetime datetime;
    Stock stock;
    Block block;
    KQuery query;
    KData kdata;
    PriceList price_list;
    DatetimeList date_list;
};

}  // namespace zel
