#pragma once

// The number query of the host's database layer, compiled into the
// deliverables that use it.

#include "zelmar/db/DBConnectBase.h"

#include <type_traits>

#include "zelmar/Exception.h"
#include "zelmar/Null.h"

namespace zel {

template <typename NumberType>
NumberType DBConnectBase::queryNumber(const std::string& sql, NumberType default_val) {
    static_assert(std::is_arithmetic_v<NumberType>, "queryNumber reads numbers");
    SQLStatementPtr st = getStatement(sql);
    st->exec();
    bool exactlyOne = false;
    NumberType result = default_val;
    if (st->moveNext() && st->getNumColumns() == 1) {
        if constexpr (std::is_floating_point_v<NumberType>) {
            result = static_cast<NumberType>(st->getColumnDouble(0));
        } else if constexpr (std::is_unsigned_v<NumberType>) {
            result = static_cast<NumberType>(st->getColumnUInt64(0));
        } else {
            result = static_cast<NumberType>(st->getColumnInt64(0));
        }
        exactlyOne = !st->moveNext();
    }
    if (!exactlyOne) {
        // A null default cannot stand for a missing answer.
        result = default_val;
        ZEL_CHECK(default_val != Null<NumberType>(), "query doesn't result in exactly 1 element");
    }
    return result;
}

}  // namespace zel
