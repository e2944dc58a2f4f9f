#pragma once
// A check that fails in a header: the frame names the header as the build compiled it.

#include "zelmar/Exception.h"

namespace zel::testing {

inline const char* probeHeaderFile() {
    return __FILE__;
}

inline void failInProbeHeader() {
    ZEL_CHECK(false, "in a header");
}

}  // namespace zel::testing
