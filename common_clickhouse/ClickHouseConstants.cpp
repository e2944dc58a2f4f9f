#include "common_clickhouse/ClickHouseConstants.h"

namespace zel {

// Built from plain field values only: the Datetime constructor is pure arithmetic, so these
// are ready whatever order the other static initialisers of the library run in.
const Datetime ClickHouseConstants::CLICKHOUSE_MIN_DATE(1970, 1, 2);
const Datetime ClickHouseConstants::CLICKHOUSE_MAX_DATE(2106, 2, 6);

}  // namespace zel
