// Preloaded into a helper process to make its disk misbehave at a chosen moment, so that the
// writer meets a failing write that its own free-space check could not foresee:
//
//   ZEL_TEST_H5_WRITES_FAIL_FROM=N   the Nth write to a ".h5" file, and every later one, fails
//                                    with EIO (writes are counted from the start of the process)
//   ZEL_TEST_H5_WRITE_FAILS=N        the Nth write to a ".h5" file fails with EIO, the writes
//                                    before and after it succeed
//   ZEL_TEST_H5_STORED_WRITES_FAIL=1 the first write into what a ".h5" file held when the process
//                                    first wrote it (its superblock aside), and every later
//                                    write to it, fail with EIO: the flush's metadata updates
//   ZEL_TEST_PUNCH_DELAY_MS=N        every hole punch waits N milliseconds first
//   ZEL_TEST_H5_KILLED_AT_WRITE=N    the process is killed (SIGKILL) just before its Nth write to a
//                                    file whose name holds ".h5"
//   ZEL_TEST_FILL_AT_STATVFS=PATH    the first statvfs of the process answers what the disk had,
//                                    but only after a second process (dd) has filled the disk
//                                    with PATH
//   ZEL_TEST_FILL_AT_ASKED_STATVFS=PATH  the first statvfs after the helper asked for it answers
//                                    what the disk had, but only after the disk was taken with
//                                    PATH, at once (fallocate) rather than written, so that it is
//                                    full within a moment on a busy machine too;
//                                    once it is full, what the other ".h5" files of PATH's
//                                    folder then hold past their ends is written to a file beside
//                                    that folder, off the full disk: the folder's name and ".kept"
//
// and, called by the helper at the moment it chooses (its "fail" and "fill" commands):
//
//   zelTestFailH5Writes()            every later write to a ".h5" file fails with EIO
//   zelTestSlowH5Writes(MS)          every later write to a ".h5" file waits MS milliseconds first
//   zelTestPauseMyNextTake()         the caller's thread's next fallocate that takes room (no
//                                    hole punch) waits, once it took it, until zelTestResume():
//                                    outside HDF5, whose lock would hold every other thread's call
//   zelTestTakePaused()              whether such a take waits now
//   zelTestFailScratchWrites(FROM)   the FROMth write into the scratch file of a file's close
//                                    ("arrayfeed-closing-file") and every later one fail with
//                                    ENOMEM, as when memory runs short
//   zelTestFillAtNextStatvfs()       asks for the fill of ZEL_TEST_FILL_AT_ASKED_STATVFS
//   zelTestTakeDisk(PATH)            takes what PATH's disk has left with PATH, at once
//   zelTestHoldNextPunch()           the next hole that a thread other than the caller's punches
//                                    waits until the caller's thread has asked a disk's free
//                                    space (statvfs) and had its answer: a room given back by
//                                    another thread is caught halfway (its "hold" command)
//   zelTestHoldNextPunchTillWrite()  the same, but the punch waits until the caller's thread
//                                    has written a ".h5" file, or two seconds at most: a thread
//                                    that waits for that punch to end, as it should when the
//                                    room is the file it writes, is not held for good
//   zelTestPunchHeld()               whether such a punch waits now (its "waitheld" command)
//   zelTestTouchedUnderPunch()       whether the caller's thread wrote a ".h5" file, or took or
//                                    punched room in it, while such a punch waited: a close or a
//                                    call that ran under another thread's give-back of the room
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// What the descriptor leads to.
std::string fdTarget(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool isH5File(int fd) {
    const std::string target = fdTarget(fd);
    return target.size() > 3 && target.compare(target.size() - 3, 3, ".h5") == 0;
}

void fillDisk(const char* path) {
    const std::string of = std::string("of=") + path;
    const char* argv[] = {"dd", "if=/dev/zero", of.c_str(), "bs=4096", "status=none", nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

// Takes what the disk has left with PATH, at once.
void takeDisk(const std::string& dir, const char* path, int (*real)(const char*, struct statvfs*)) {
    struct statvfs disk {};
    const int fd = ::open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0 || real(dir.c_str(), &disk) != 0) {
        return;
    }
    struct stat file {};
    off_t end = ::fstat(fd, &file) == 0 ? file.st_size : 0;
    if (::fallocate(fd, 0, end, static_cast<off_t>(disk.f_bavail * disk.f_frsize)) == 0) {
        end += static_cast<off_t>(disk.f_bavail * disk.f_frsize);
    }
    while (::fallocate(fd, 0, end, 4096) == 0) {
        end += 4096;
    }
    ::close(fd);
}

// The bytes the ".h5" files of the folder, but the one named, hold of their disk past their ends.
long long keptPastTheEnds(const std::string& dir, const char* except) {
    long long kept = 0;
    DIR* folder = ::opendir(dir.c_str());
    for (dirent* entry = folder ? ::readdir(folder) : nullptr; entry; entry = ::readdir(folder)) {
        const std::string name = dir + "/" + entry->d_name;
        struct stat file {};
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".h5") == 0 && name != except &&
            ::stat(name.c_str(), &file) == 0 && file.st_blocks * 512 > file.st_size) {
            kept += file.st_blocks * 512 - file.st_size;
        }
    }
    if (folder) {
        ::closedir(folder);
    }
    return kept;
}

std::atomic<long> g_writes{0};
std::atomic<long long> g_storedEnd{-1};
std::atomic<bool> g_storedFailing{false};
std::atomic<bool> g_filled{false};
std::atomic<bool> g_failing{false};
std::atomic<bool> g_fillAsked{false};
std::atomic<bool> g_holdArmed{false};
std::atomic<bool> g_punchHeld{false};
std::atomic<bool> g_punchGo{false};
std::atomic<long> g_holdingThread{0};
std::atomic<bool> g_holdTillWrite{false};
std::atomic<bool> g_touchedUnderPunch{false};
std::atomic<long> g_killWrites{0};
std::atomic<long> g_scratchWrites{0};
std::atomic<long> g_scratchFailFrom{0};
std::atomic<long> g_writeDelayMs{0};
std::atomic<bool> g_takePauseArmed{false};
std::atomic<bool> g_takePaused{false};
std::atomic<bool> g_resumed{false};
std::atomic<long> g_pausedThread{0};

long threadId() {
    return ::syscall(SYS_gettid);
}

// The holding thread changes a ".h5" file while the punch it holds waits.
void noteUnderPunch(int fd) {
    if (g_punchHeld && threadId() == g_holdingThread && isH5File(fd)) {
        g_touchedUnderPunch = true;
    }
}

}  // namespace

extern "C" int fallocate(int fd, int mode, off_t offset, off_t len) {
    using Fallocate = int (*)(int, int, off_t, off_t);
    static const auto real = reinterpret_cast<Fallocate>(::dlsym(RTLD_NEXT, "fallocate"));
    if (const char* delay = std::getenv("ZEL_TEST_PUNCH_DELAY_MS"); delay && (mode & FALLOC_FL_PUNCH_HOLE)) {
        ::usleep(static_cast<useconds_t>(std::atol(delay) * 1000));
    }
    noteUnderPunch(fd);
    if ((mode & FALLOC_FL_PUNCH_HOLE) && g_holdArmed && threadId() != g_holdingThread &&
        g_holdArmed.exchange(false)) {
        g_punchHeld = true;
        for (int waited = 0; !g_punchGo && (!g_holdTillWrite || waited < 2000); ++waited) {
            ::usleep(1000);
        }
        g_punchHeld = false;
    }
    const int rc = real(fd, mode, offset, len);
    if (!(mode & FALLOC_FL_PUNCH_HOLE) && g_takePauseArmed && threadId() == g_pausedThread &&
        g_takePauseArmed.exchange(false)) {
        g_takePaused = true;
        while (!g_resumed) {
            ::usleep(1000);
        }
        g_takePaused = false;
    }
    return rc;
}

extern "C" void zelTestHoldNextPunch() {
    g_holdingThread = threadId();
    g_punchGo = false;
    g_holdTillWrite = false;
    g_touchedUnderPunch = false;
    g_holdArmed = true;
}

extern "C" void zelTestHoldNextPunchTillWrite() {
    g_holdingThread = threadId();
    g_punchGo = false;
    g_holdTillWrite = true;
    g_touchedUnderPunch = false;
    g_holdArmed = true;
}

extern "C" bool zelTestTouchedUnderPunch() {
    return g_touchedUnderPunch;
}

extern "C" void zelTestSlowH5Writes(long ms) {
    g_writeDelayMs = ms;
}

extern "C" void zelTestPauseMyNextTake() {
    g_pausedThread = threadId();
    g_resumed = false;
    g_takePauseArmed = true;
}

extern "C" void zelTestResume() {
    g_resumed = true;
}

extern "C" bool zelTestTakePaused() {
    return g_takePaused;
}

extern "C" void zelTestFailScratchWrites(long from) {
    g_scratchWrites = 0;
    g_scratchFailFrom = from;
}

extern "C" bool zelTestPunchHeld() {
    return g_punchHeld;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const auto real = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
    if (const char* at = std::getenv("ZEL_TEST_H5_KILLED_AT_WRITE");
        at && fdTarget(fd).find(".h5") != std::string::npos && ++g_killWrites == std::atol(at)) {
        ::kill(::getpid(), SIGKILL);
    }
    noteUnderPunch(fd);
    if (g_scratchFailFrom > 0 && fdTarget(fd).find("memfd:arrayfeed-closing-file") != std::string::npos &&
        ++g_scratchWrites >= g_scratchFailFrom) {
        errno = ENOMEM;
        return -1;
    }
    if (g_writeDelayMs > 0 && isH5File(fd)) {
        ::usleep(static_cast<useconds_t>(g_writeDelayMs * 1000));
    }
    if (g_holdTillWrite && g_punchHeld && threadId() == g_holdingThread && isH5File(fd)) {
        const ssize_t written = real(fd, buf, count, offset);
        g_punchGo = true;  // the rows are past the end that the held give-back read
        return written;
    }
    if (g_failing && isH5File(fd)) {
        errno = EIO;
        return -1;
    }
    if (const char* from = std::getenv("ZEL_TEST_H5_WRITES_FAIL_FROM"); from && isH5File(fd)) {
        if (++g_writes >= std::atol(from)) {
            errno = EIO;
            return -1;
        }
    }
    if (const char* once = std::getenv("ZEL_TEST_H5_WRITE_FAILS"); once && isH5File(fd)) {
        if (++g_writes == std::atol(once)) {
            errno = EIO;
            return -1;
        }
    }
    if (std::getenv("ZEL_TEST_H5_STORED_WRITES_FAIL") && isH5File(fd)) {
        if (g_storedEnd < 0) {
            struct stat file {};
            g_storedEnd = ::fstat(fd, &file) == 0 ? file.st_size : 0;
        }
        if (g_storedFailing || (offset > 0 && offset < g_storedEnd)) {
            g_storedFailing = true;
            errno = EIO;
            return -1;
        }
    }
    return real(fd, buf, count, offset);
}

extern "C" void zelTestFailH5Writes() {
    g_failing = true;
}

extern "C" void zelTestFillAtNextStatvfs() {
    g_fillAsked = true;
}

extern "C" void zelTestTakeDisk(const char* path) {
    using Statvfs = int (*)(const char*, struct statvfs*);
    static const auto real = reinterpret_cast<Statvfs>(::dlsym(RTLD_NEXT, "statvfs"));
    const std::string dir = std::string(path).substr(0, std::string(path).rfind('/'));
    takeDisk(dir, path, real);
}

extern "C" int statvfs(const char* path, struct statvfs* buf) {
    using Statvfs = int (*)(const char*, struct statvfs*);
    static const auto real = reinterpret_cast<Statvfs>(::dlsym(RTLD_NEXT, "statvfs"));
    const int rc = real(path, buf);
    if (g_punchHeld && !g_holdTillWrite && threadId() == g_holdingThread) {
        g_punchGo = true;  // the answer is the disk's before the held room goes back
    }
    if (const char* filler = std::getenv("ZEL_TEST_FILL_AT_STATVFS"); filler && !g_filled.exchange(true)) {
        fillDisk(filler);
    }
    if (const char* filler = std::getenv("ZEL_TEST_FILL_AT_ASKED_STATVFS"); filler && g_fillAsked.exchange(false)) {
        const std::string dir = std::string(filler).substr(0, std::string(filler).rfind('/'));
        takeDisk(dir, filler, real);
        if (FILE* out = std::fopen((dir + ".kept").c_str(), "w")) {
            std::fprintf(out, "%lld\n", keptPastTheEnds(dir, path));
            std::fclose(out);
        }
    }
    return rc;
}
