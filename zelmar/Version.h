#pragma once

namespace zel {

/// Version text of the host library stand-in.
const char* zelmarVersion() noexcept;

}  // namespace zel
