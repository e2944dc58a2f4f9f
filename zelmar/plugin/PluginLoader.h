#pragma once
// Loads one plug-in library "{dir}/lib{name}.so" and keeps the object its createPlugin built.

#include <string>

#include "zelmar/plugin/PluginBase.h"

namespace zel {

class PluginLoader {
public:
    explicit PluginLoader(std::string dir);
    /// Deletes the object, then closes the library.
    ~PluginLoader();

    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    /// Opens the library, resolves createPlugin and calls it once. Any failure (open, symbol,
    /// null object) is logged at error level, leaves nothing loaded and returns false. A plug-in
    /// loaded before is unloaded first.
    bool load(const std::string& name);
    /// Deletes the object through PluginBase's virtual destructor, then closes the library: the
    /// destructor's code lives in the library.
    void unload();

    bool isLoaded() const noexcept {
        return m_plugin != nullptr;
    }
    const std::string& dir() const noexcept {
        return m_dir;
    }
    /// Path of the library loaded last, "" when none.
    const std::string& path() const noexcept {
        return m_path;
    }
    PluginBase* plugin() const noexcept {
        return m_plugin;
    }

    /// The object as interface T; null when nothing is loaded or the interface does not match.
    template <class T>
    T* instance() const {
        return dynamic_cast<T*>(m_plugin);
    }

private:
    std::string m_dir;
    std::string m_path;
    void* m_handle = nullptr;
    PluginBase* m_plugin = nullptr;
};

}  // namespace zel
