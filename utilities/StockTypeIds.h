#pragma once
// The stock type ids that the host defines itself. An importer that adds a stock type to the
// base information refuses them, whichever store it writes, before it touches the store.

#include <cstdint>

#include "zelmar/Log.h"

namespace zel {

/// True when type may be added; false, with an error line naming it, for an id the host keeps:
/// 0 to 11 except 10 (crypto), and 999 (temporary).
inline bool checkNewStockTypeId(uint32_t type) {
    if ((type <= 11 && type != 10) || type == 999) {
        ZEL_ERROR("Invalid type_id {}: built-in types 0..11 (except 10=CRYPTO) and 999(TMP) are reserved!", type);
        return false;
    }
    return true;
}

}  // namespace zel
