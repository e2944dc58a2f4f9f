#include "zelmar/thread/FuncWrapper.h"

namespace zel {

// Out of line so that the vtable and typeinfo of the task base live in the host only.
FuncWrapper::impl_base::~impl_base() = default;

}  // namespace zel
