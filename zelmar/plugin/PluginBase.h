#pragma once
// Base of every plug-in object and the C entry each plug-in library exports.

#include <string>

namespace zel {

class PluginBase {
public:
    virtual ~PluginBase();
    virtual std::string info() const = 0;
};

using CreatePluginFunc = PluginBase* (*)();

}  // namespace zel

/// Builds a new plug-in object; the host deletes it through PluginBase before unloading.
extern "C" zel::PluginBase* createPlugin();
