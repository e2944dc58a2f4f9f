#pragma once
// Reaches the factor driver's private steps for the tests that drive them one by one.

#include <string>

#include "plugin_clickhouse/src/factor/ClickHouseFactorDriver.h"

namespace zel {

class ClickHouseFactorDriverTestPeer {
public:
    static void checkAndRemoveInvalidData(ClickHouseFactorDriver& driver, const KQuery::KType& ktype) {
        driver._checkAndRemoveInvalidData(ktype);
    }
};

}  // namespace zel
