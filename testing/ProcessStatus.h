#pragma once
// Figures of this process from /proc/self/status.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace zel::testing
