#include "plugin_mirrorhub/src/ipc/IpcPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "zelmar/Log.h"
#include "zelmar/Services.h"

namespace zel::ipc {

std::string g_ipcRuntimeDir;
std::mutex g_ipcRuntimeDirMutex;

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The socket and the state files live here, and a state file names segments that
// the builder unlinks: nobody but the effective user may be able to plant them. A
// link of another user (root aside) is refused whatever it points to: its owner can
// re-point it at any time.
bool isPrivateDir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode) && (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        return false;
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The directory's path without links, when it is private; empty otherwise. The
// server keeps its socket's address for good and listens there again when its
// listener fails, so a link on the way must not be followed anew each time.
std::string privateRealDir(const std::string& dir) {
    if (!isPrivateDir(dir)) {
        return std::string();
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
        return std::string();
    }
    const std::string resolved(real);
    std::free(real);
    return isPrivateDir(resolved) ? resolved : std::string();
}

}  // namespace

void initIpcRuntimeDir(const std::string& configured) {
    std::string dir = envValue("ZELMAR_IPC_DIR");
    if (dir.empty()) {
        dir = configured;
    }
    if (dir.empty()) {
        const std::string user = getUserDir();
        if (user.empty()) {
            return;
        }
        dir = fmt::format("{}/.zelmar/ipc", user);
    }
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) {
        dir.pop_back();
    }
    if (dir.empty()) {
        return;
    }

    try {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
        if (!parent.empty()) {
            std::filesystem::create_directories(parent, ec);
        }
        bool created = false;
        if (!ec) {
            created = ::mkdir(dir.c_str(), 0700) == 0;
            if (!created && errno != EEXIST) {
                ec = std::error_code(errno, std::generic_category());
            }
        }
        if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
            ec = std::make_error_code(std::errc::not_a_directory);
        }
        if (ec) {
            ZEL_WARN("Failed create ipc runtime dir: {} ({}), fallback to legacy temp dir!", dir, ec.message());
            return;
        }
        // Only a directory made here is ours to set (the umask may have narrowed it); one that
        // was there already may be shared, such as a sticky 1777 one, and keeps its mode.
        if (created) {
            (void)::chmod(dir.c_str(), 0700);
        }
        const std::string resolved = privateRealDir(dir);
        if (resolved.empty()) {
            ZEL_WARN("Ipc runtime dir is untrusted (owner/mode): {}, fallback to legacy temp dir!", dir);
            return;
        }
        std::lock_guard lock(g_ipcRuntimeDirMutex);
        g_ipcRuntimeDir = resolved;
    } catch (const std::exception& e) {
        ZEL_WARN("Failed create ipc runtime dir: {} ({}), fallback to legacy temp dir!", dir, e.what());
    }
}

std::string ipcRuntimeDir() {
    {
        std::lock_guard lock(g_ipcRuntimeDirMutex);
        if (!g_ipcRuntimeDir.empty()) {
            return g_ipcRuntimeDir;
        }
    }
    std::string base = envValue("TMPDIR");
    if (base.empty()) {
        base = "/tmp";
    }
    try {
        const std::string dir = fmt::format("{}/zelmar-ipc-{}", base, ::geteuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            ZEL_WARN("Failed create ipc runtime dir: {} ({}), fallback to legacy temp dir!", dir, std::strerror(err));
            return base;
        }
        if (!isPrivateDir(dir)) {
            ZEL_WARN("Ipc runtime dir is untrusted (owner/mode): {}, fallback to legacy temp dir!", dir);
            return base;
        }
        return dir;
    } catch (const std::exception& e) {
        ZEL_WARN("Failed resolve ipc runtime dir ({}), fallback to legacy temp dir!", e.what());
        return base;
    }
}

void makeIpcServerPaths(std::string& addr, std::string& lockPath, const std::string& suffix) {
    const std::string dir = ipcRuntimeDir();
    addr = fmt::format("ipc://{}/zelmar_shm_server{}.ipc", dir, suffix);
    lockPath = fmt::format("{}/zelmar_shm_server{}.lock", dir, suffix);
}

}  // namespace zel::ipc
