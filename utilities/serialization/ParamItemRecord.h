#pragma once
// The archive record of one parameter entry. A boost::any cannot be archived, so each entry
// travels as its name, a type tag, a value text for the simple types and one typed field per
// other value type. Every record carries all fields, whatever its tag.

#include <charconv>
#include <cstdint>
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

inline std::string _integerText(int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

/// Accepts what boost::lexical_cast<int64_t> accepts in the classic locale: an optional sign
/// and decimal digits, nothing else, within range; anything else is a bad_lexical_cast.
inline int64_t _parseInteger(const std::string& text) {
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
            value = archive_detail::_integerText(boost::any_cast<int>(value_));
        } else if (held == typeid(int64_t)) {
            type = "int64";
            value = archive_detail::_integerText(boost::any_cast<int64_t>(value_));
        } else if (held == typeid(double)) {
            type = "double";
            value = boost::lexical_cast<std::string>(boost::any_cast<double>(value_));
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
