/*
 * Tracks which files had an HDF5 write fail. An HDF5 error handler sets a flag for the calling
 * thread, which begin clears and took reads and clears, so a call runs begin, its HDF5 work, then
 * took. A mutex-guarded process-wide set of device and inode pairs keeps the marked files.
 */
#include "plugin_arrayfeed/src/FailedWrites.h"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

namespace zel {

namespace {

// Per thread, so one thread's failure never shows in another thread's took.
thread_local bool t_writeFailed = false;

// The stack is walked top down, and only a minor code of H5E_WRITEERROR sets the flag. Returning 0
// without printing replaces HDF5's printing handler.
herr_t noteWriteFailure(hid_t stack, void*) {
    H5Ewalk2(
        stack, H5E_WALK_DOWNWARD,
        [](unsigned, const H5E_error2_t* error, void*) -> herr_t {
            if (error->min_num == H5E_WRITEERROR) {
                t_writeFailed = true;
            }
            return 0;
        },
        nullptr);
    return 0;
}

std::mutex g_failedMutex;
std::set<FileRoom::Identity> g_failed;

}  // namespace

void FailedWrites::watch() {
    H5Eset_auto2(H5E_DEFAULT, noteWriteFailure, nullptr);
}

void FailedWrites::begin() {
    watch();
    t_writeFailed = false;
}

bool FailedWrites::took() {
    return std::exchange(t_writeFailed, false);
}

bool FailedWrites::isFailed(const FileRoom::Identity& file) {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    return g_failed.count(file) > 0;
}

bool FailedWrites::isFailed(const std::string& filename) {
    // A path that cannot be stat'ed counts as not failed.
    struct stat file {};
    return ::stat(filename.c_str(), &file) == 0 && isFailed(FileRoom::Identity{file.st_dev, file.st_ino});
}

void FailedWrites::mark(const FileRoom::Identity& file) {
    std::lock_guard<std::mutex> lock(g_failedMutex);
    g_failed.insert(file);
}

int FailedWrites::divert(int fd, const char* name, const std::function<bool(int scratch)>& prepare) {
    const int scratch = ::memfd_create(name, MFD_CLOEXEC);
    // When memfd_create fails, -1 is returned untouched. When fd is negative, prepare returns
    // false, or dup3 fails, the scratch is closed and fd keeps its file. Otherwise dup3 makes fd
    // lead to the memory file.
    if (scratch >= 0 && (fd < 0 || (prepare && !prepare(scratch)) || ::dup3(scratch, fd, O_CLOEXEC) < 0)) {
        ::close(scratch);
        return -1;
    }
    return scratch;
}

std::string FailedWrites::refusal(const std::string& call, const std::string& filename) {
    return fmt::format("{} refused: an earlier write to {} failed in this process, which writes the file no more!",
                       call, filename);
}

}  // namespace zel
