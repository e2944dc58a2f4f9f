// Prints the source names a build compiles in: __FILE__ of this file and of a header, and the
// frames of a check failed in each. scripts/check-source-paths builds it in several layouts.
#include <cstdio>

#include "testing/test/SourcePathProbe.h"
#include "zelmar/Exception.h"

namespace {

void failInProbeSource() {
    ZEL_CHECK(false, "in a source");
}

void printFrame(void (*fail)()) {
    try {
        fail();
        std::puts("no throw");
    } catch (const zel::exception& e) {
        std::puts(e.what());
    }
}

}  // namespace

int main() {
    std::puts(__FILE__);
    std::puts(zel::testing::probeHeaderFile());
    printFrame(failInProbeSource);
    printFrame(zel::testing::failInProbeHeader);
    return 0;
}
