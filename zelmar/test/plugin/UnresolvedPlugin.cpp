// A plug-in that needs a symbol no one provides: loading it must fail at once, not at the
// first call.

#include "zelmar/plugin/PluginBase.h"

extern "C" int zelTestSymbolNobodyDefines();

extern "C" zel::PluginBase* createPlugin() {
    zelTestSymbolNobodyDefines();
    return nullptr;
}
