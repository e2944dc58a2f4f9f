#pragma once

#include <mutex>
#include <string>

namespace zel::ipc {

// The runtime directory fixed by initIpcRuntimeDir; empty until a call succeeds.
extern std::string g_ipcRuntimeDir;
extern std::mutex g_ipcRuntimeDirMutex;

// ZELMAR_IPC_DIR (when set and not empty), else the configured directory, else
// "{user dir}/.zelmar/ipc". A directory created here gets mode 0700; one that exists
// keeps its mode. It is kept only when it is a directory of the effective user closed
// to group and others and not a link of another user, and it is kept as its path
// without links; every problem is a warning and leaves the earlier choice in place.
void initIpcRuntimeDir(const std::string& configured);

// The directory to use now: the one fixed by initIpcRuntimeDir, else the per-user
// "{TMPDIR}/zelmar-ipc-{euid}" when it is private to the user (and not a link of
// another user), else TMPDIR itself.
// Never empty, never throws.
std::string ipcRuntimeDir();

// addr = "ipc://{dir}/zelmar_shm_server{suffix}.ipc", lockPath =
// "{dir}/zelmar_shm_server{suffix}.lock", both from one ipcRuntimeDir() call.
void makeIpcServerPaths(std::string& addr, std::string& lockPath, const std::string& suffix);

}  // namespace zel::ipc
