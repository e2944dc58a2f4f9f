#pragma once

#include "zelmar/Datetime.h"

namespace zel {

/// Bounds for date-times written into SQL as DateTime seconds or YYYYMMDD days: one day
/// inside what a ClickHouse DateTime (unsigned 32-bit seconds since 1970-01-01 UTC) holds.
struct ClickHouseConstants {
    /// 1970-01-02 00:00:00
    static const Datetime CLICKHOUSE_MIN_DATE;
    /// 2106-02-06 00:00:00
    static const Datetime CLICKHOUSE_MAX_DATE;
};

}  // namespace zel
