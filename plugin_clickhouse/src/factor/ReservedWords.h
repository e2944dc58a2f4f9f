#pragma once

#include <string>
#include <unordered_set>

namespace zel {

/// Filled while the library loads; never changed afterwards.
extern const std::unordered_set<std::string> g_reserved_words;

}  // namespace zel
