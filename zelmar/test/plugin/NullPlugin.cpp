// createPlugin that builds nothing: the host must report it and close the library.

#include "zelmar/plugin/PluginBase.h"

extern "C" zel::PluginBase* createPlugin() {
    return nullptr;
}
