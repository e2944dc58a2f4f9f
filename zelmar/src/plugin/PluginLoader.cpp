/*
 * Loads one plug-in shared library from its directory, creates the plug-in object through the
 * library's exported createPlugin function, and owns both until unload or destruction. load always
 * unloads first, so a loader holds at most one library and one object. Every failure is logged,
 * closes the library again and returns false, leaving the loader empty.
 */
#include "zelmar/plugin/PluginLoader.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "zelmar/Log.h"

namespace zel {

namespace {

std::string dlErrorText() {
    const char* err = dlerror();
    return err ? err : "unknown error";
}

}  // namespace

PluginLoader::PluginLoader(std::string dir) : m_dir(std::move(dir)) {}

PluginLoader::~PluginLoader() {
    unload();
}

bool PluginLoader::load(const std::string& name) {
    unload();
    // For directory "plugins" and name "foo", the path is "plugins/libfoo.so".
    m_path = fmt::format("{}/lib{}.so", m_dir, name);

    // RTLD_NOW: a symbol the process does not provide fails here, not at its first call.
    dlerror();
    void* handle = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ZEL_ERROR("Failed to load plugin {}: {}", m_path, dlErrorText());
        return false;
    }

    // Clears any earlier error, so that dlErrorText after dlsym reports this lookup's error rather
    // than a stale one.
    dlerror();
    auto create = reinterpret_cast<CreatePluginFunc>(dlsym(handle, "createPlugin"));
    if (!create) {
        ZEL_ERROR("Failed to find createPlugin in {}: {}", m_path, dlErrorText());
        dlclose(handle);
        return false;
    }

    PluginBase* plugin = nullptr;
    // An exception thrown by createPlugin is logged and then treated like a null result, so the
    // library is still closed and load returns false.
    try {
        plugin = create();
    } catch (const std::exception& e) {
        ZEL_ERROR("createPlugin of {} failed: {}", m_path, e.what());
    } catch (...) {
        ZEL_ERROR("createPlugin of {} failed: unknown exception", m_path);
    }
    if (!plugin) {
        ZEL_ERROR("createPlugin of {} returned no object", m_path);
        dlclose(handle);
        return false;
    }

    // Both members are set only after every step has succeeded, so a failed load never leaves a
    // handle without an object.
    m_handle = handle;
    m_plugin = plugin;
    return true;
}

void PluginLoader::unload() {
    // The object's destructor is code of the library: delete first, close after.
    if (m_plugin) {
        delete m_plugin;
        m_plugin = nullptr;
    }
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

}  // namespace zel
