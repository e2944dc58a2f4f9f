#pragma once
// Figures of this process: from /proc/self/status, and what its heap holds.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zel::testing {

/// A number of /proc/self/status ("Threads", "VmRSS"), -1 when it is missing.
inline long statusNumber(const std::string& key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    long value = -1;
    for (char line[256]; f && std::fgets(line, sizeof line, f);) {
        if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') {
            value = std::strtol(line + key.size() + 1, nullptr, 10);
        }
    }
    if (f) {
        std::fclose(f);
    }
    return value;
}

/// Bytes this process holds allocated on its heap (through malloc, as nng allocates too). Unlike the
/// resident size it leaves out what the allocator keeps of freed blocks, which a sanitizer's
/// quarantine makes hundreds of MiB.
inline size_t heapInUseBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

}  // namespace zel::testing
