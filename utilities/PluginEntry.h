#pragma once
// The C entry every plug-in exports, which the host resolves by name and calls once. It builds
// the plug-in object; a standard exception is logged at error level with its text, anything else
// thrown gives null without a log. Written once in the plug-in's entry file:
//     ZEL_PLUGIN_ENTRY(zel::PeriodixPlugin)
// The log line's source location is that file's and the function's name is createPlugin.

#include <exception>

#include "zelmar/Log.h"
#include "zelmar/plugin/PluginBase.h"

#define ZEL_PLUGIN_ENTRY(PluginClass)            \
    extern "C" zel::PluginBase* createPlugin() { \
        try {                                    \
            return new PluginClass();            \
        } catch (const std::exception& e) {      \
            ZEL_ERROR("{}", e.what());           \
            return nullptr;                      \
        } catch (...) {                          \
            return nullptr;                      \
        }                                        \
    }
