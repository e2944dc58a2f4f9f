/*
 * Returns the library version as a fixed string literal.
 */
#include "zelmar/Version.h"

namespace zel {

const char* zelmarVersion() noexcept {
    return "1.0.0-standin";
}

}  // namespace zel
