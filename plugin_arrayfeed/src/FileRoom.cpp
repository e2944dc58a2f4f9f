#include "plugin_arrayfeed/src/FileRoom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "zelmar/Exception.h"

namespace zel {

namespace {

using namespace std::chrono_literals;

// What one call may add of metadata besides its rows: chunk-index nodes, a new table's header,
// a group's entries and the growth of its name heap.
constexpr uint64_t kRoomMargin = 1024 * 1024;
// What a file takes past its call's need when it takes a standing room: a call of a few rows then
// finds its need held already, and a file that grows takes room again only every so many calls.
// Between calls a file keeps at most this and two margins past its end (see endCall).
constexpr uint64_t kStandingRoom = 128 * 1024;
// A file takes a standing room only while its disk keeps this much free beyond it and the call's
// need: the rooms are kept for speed, out of space the disk has to spare.
constexpr uint64_t kSpareSpace = 64 * 1024 * 1024;
// A file's standing room goes back once its last call lies that long back: files written in turn
// keep theirs, those no longer written, and a process that stops writing, give them back soon.
constexpr std::chrono::steady_clock::duration kIdle = 1s;

}  // namespace

FileRoom::Shared FileRoom::ms_shared;

FileRoom::Shared::~Shared() {
    if (keeper.joinable()) {
        stopKeeper();
    }
}

void FileRoom::Shared::stopKeeper() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        ending = std::move(keeper);
    }
    wake.notify_all();
    if (ending.joinable()) {
        ending.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
}

void FileRoom::Shared::keep() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::shared_ptr<File>> idle;
        for (auto& [identity, file] : files) {
            if (!file->standing) {
                continue;
            }
            const Clock::time_point due = file->lastCall + kIdle;
            if (!file->held() && due <= now) {
                file->standing = false;
                file->returning = true;
                ++returning;
                idle.push_back(file);
            } else {
                // A file that is held is looked at again once its hold could have ended a while ago.
                next = std::min(next, file->held() ? now + kIdle : due);
            }
        }
        if (!idle.empty()) {
            // The system calls that give the rooms back run without the mutex, so that no other
            // file's call waits for them.
            lock.unlock();
            giveBack(idle);
            lock.lock();
            continue;
        }
        if (next == Clock::time_point::max()) {
            wake.wait(lock);
        } else {
            wake.wait_until(lock, next);
        }
    }
}

FileRoom::~FileRoom() {
    leave([](bool) {});
}

bool FileRoom::join(const std::string& filename) {
    struct stat found {};
    if (m_file || ::stat(filename.c_str(), &found) != 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(ms_shared.lifecycle);
        ++ms_shared.writers;
        m_counted = true;
    }
    const Identity identity{found.st_dev, found.st_ino};
    std::unique_lock<std::mutex> lock(ms_shared.mutex);
    for (;;) {
        auto it = ms_shared.files.find(identity);
        if (it == ms_shared.files.end()) {
            m_file = std::make_shared<File>();
            m_file->identity = identity;
            m_file->filename = filename;
            ms_shared.files.emplace(identity, m_file);
            break;
        }
        if (!it->second->closing) {
            m_file = it->second;
            break;
        }
        // Its last writer closes it: HDF5 opens it afresh once that is done.
        ms_shared.changed.wait(lock);
    }
    ++m_file->writers;
    return true;
}

void FileRoom::opened(int fd) {
    if (!m_file) {
        return;
    }
    std::lock_guard<std::mutex> lock(ms_shared.mutex);
    if (m_file->fd < 0 && !m_file->givenUp) {
        m_file->fd = fd;
    }
}

FileRoom::Identity FileRoom::identity() const {
    return m_file ? m_file->identity : Identity{};
}

void FileRoom::leave(const std::function<void(bool last)>& close) {
    if (m_file) {
        File& file = *m_file;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(ms_shared.mutex);
            ms_shared.changed.wait(lock, [&] { return !file.held(); });
            file.closing = true;
            last = --file.writers == 0;
            if (last) {
                file.standing = false;
            }
        }
        if (last) {
            release(file);
        }
        close(last);
        {
            std::lock_guard<std::mutex> lock(ms_shared.mutex);
            file.closing = false;
            if (last) {
                ms_shared.files.erase(file.identity);
            }
        }
        ms_shared.changed.notify_all();
        m_file.reset();
    }
    if (m_counted) {
        std::lock_guard<std::mutex> lock(ms_shared.lifecycle);
        m_counted = false;
        if (--ms_shared.writers == 0) {
            ms_shared.stopKeeper();
        }
    }
}

void FileRoom::beginCall() {
    if (!m_file) {
        return;
    }
    File& file = *m_file;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(ms_shared.mutex);
    if (file.depth == 0 || file.holder != self) {
        ms_shared.changed.wait(lock, [&] { return !file.held(); });
        file.holder = self;
    }
    ++file.depth;
    file.lastCall = Clock::now();
}

void FileRoom::endCall() {
    if (!m_file) {
        return;
    }
    File& file = *m_file;
    bool standing = false;
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        if (file.depth > 1) {
            --file.depth;
            return;
        }
        standing = file.standing;
    }
    struct stat stored {};
    if (file.reservedEnd != 0 && file.fd >= 0 && ::fstat(file.fd, &stored) == 0 &&
        (!standing || heldPastTheEnd(stored) > kStandingRoom + 2 * kRoomMargin)) {
        release(file);
    }
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        file.depth = 0;
        file.holder = {};
        file.lastCall = Clock::now();
    }
    ms_shared.changed.notify_all();
}

uint64_t FileRoom::heldPastTheEnd(const struct stat& file) {
    // The blocks the disk holds for the file beyond those its size covers. A file with holes shows
    // less than it holds past its end, which only makes a call take room again.
    const uint64_t block = file.st_blksize > 0 ? static_cast<uint64_t>(file.st_blksize) : 4096;
    const uint64_t covered = (static_cast<uint64_t>(file.st_size) + block - 1) / block * block;
    const uint64_t allocated = static_cast<uint64_t>(file.st_blocks) * 512;
    return allocated > covered ? allocated - covered : 0;
}

void FileRoom::require(uint64_t bytes) {
    ZEL_ASSERT(m_file);
    File& file = *m_file;
    // A write is only begun when the disk can take it, with the rows counted uncompressed: a
    // failed one costs the file for the rest of the process.
    const uint64_t needed = bytes + kRoomMargin;
    struct stat stored {};
    const bool keepsRoom = file.fd >= 0 && ::fstat(file.fd, &stored) == 0;
    const uint64_t end = keepsRoom ? static_cast<uint64_t>(stored.st_size) : 0;
    // What the file holds past its end is the call's already: what was taken there and the disk
    // still holds. HDF5 cuts the file to its end of allocation at a flush, which drops it.
    const uint64_t taken = keepsRoom && file.reservedEnd > end ? file.reservedEnd - end : 0;
    const uint64_t held = keepsRoom ? std::min(taken, heldPastTheEnd(stored)) : 0;
    const uint64_t extra = needed > held ? needed - held : 0;
    uint64_t left = freeSpace();
    // The standing rooms are kept for speed only: on a disk without space to spare they go back,
    // the other files' before the call is judged, this file's when the call ends.
    const bool spare = left >= extra + kStandingRoom + kSpareSpace;
    auto setStanding = [&](bool keep) {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        if (keep && !file.standing) {
            claimStanding(file);
        } else if (!keep) {
            file.standing = false;
        }
    };
    if (!spare) {
        setStanding(false);
        if (reclaim(false)) {
            left = freeSpace();
        }
    }
    // Before a refusal, those on every disk: two mounts may share their space.
    if (left < extra && reclaim(true)) {
        left = freeSpace();
    }
    if (left < extra) {
        ZEL_THROW("Not enough free space for {}: {} bytes needed, {} left!", file.filename, needed, left + held);
    }
    if (!keepsRoom || extra == 0) {
        return;  // the file holds that room already, or the file system has the check alone
    }
    // The check alone leaves a window in which another process fills the disk. HDF5's flush
    // writes in address order, so the metadata it updates in place over the stored rows would go
    // out and the new blocks it points to fail. So the room is taken beyond the file's end, where
    // the call's writes land, before any of them: with the standing room when the disk has it to
    // spare, else the call's own.
    auto take = [&](uint64_t room) {
        if (::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(room)) != 0) {
            return errno;
        }
        file.reservedEnd = std::max(file.reservedEnd, end + room);
        return 0;
    };
    int error = ENOSPC;
    if (spare) {
        setStanding(true);
        error = take(needed + kStandingRoom);
    }
    if (error != 0) {
        setStanding(false);
        error = take(needed);
    }
    if (error != 0 && error != ENOSPC && error != EDQUOT) {
        return;  // a file system that cannot keep room has the check alone
    }
    // A quota, or another process filled the disk since the check: the standing rooms of the
    // process's other files go back first.
    if (error != 0 && reclaim(true)) {
        error = take(needed);
    }
    if (error != 0) {
        ZEL_THROW("Not enough free space for {}: {} bytes could not be taken!", file.filename, needed);
    }
}

void FileRoom::giveUp() {
    if (!m_file) {
        return;
    }
    release(*m_file);
    std::lock_guard<std::mutex> lock(ms_shared.mutex);
    m_file->standing = false;
    m_file->givenUp = true;
    m_file->fd = -1;
}

void FileRoom::release(File& file) {
    struct stat stored {};
    if (file.reservedEnd == 0 || file.fd < 0 || ::fstat(file.fd, &stored) != 0) {
        return;
    }
    const uint64_t end = static_cast<uint64_t>(stored.st_size);
    if (file.reservedEnd > end) {
        // Some file systems punch no hole past the file's end but drop what was taken there when
        // the file is truncated, to the size it has, too; others only punch. The file is held, so
        // no writer extends it meanwhile.
        ::fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                    static_cast<off_t>(file.reservedEnd - end));
        static_cast<void>(::ftruncate(file.fd, static_cast<off_t>(end)));
    }
    file.reservedEnd = 0;
}

void FileRoom::claimStanding(File& file) {
    file.standing = true;
    if (ms_shared.keeper.joinable()) {
        ms_shared.wake.notify_all();  // the keeper waits without a time-out while none is held
        return;
    }
    try {
        ms_shared.keeper = std::thread([] { ms_shared.keep(); });
    } catch (const std::system_error&) {
        // Without a keeper nothing would give the room back while the process is idle: the call
        // takes its own room only.
        file.standing = false;
    }
}

bool FileRoom::reclaim(bool anyDisk) {
    std::vector<std::shared_ptr<File>> rooms;
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        for (auto& [identity, other] : ms_shared.files) {
            // A file held by another thread is being written, or its room is on its way back.
            if (other == m_file || !other->standing || other->held() ||
                (!anyDisk && identity.first != m_file->identity.first)) {
                continue;
            }
            other->standing = false;
            other->returning = true;
            ++ms_shared.returning;
            rooms.push_back(other);
        }
    }
    const bool released = !rooms.empty() && giveBack(rooms);
    // Rooms that the keeper or another call is giving back are space this call can count on: it
    // waits for them rather than being refused in the meantime. A room is given back with no lock
    // held but for the count at its end, so the wait ends.
    std::unique_lock<std::mutex> lock(ms_shared.mutex);
    if (ms_shared.returning == 0) {
        return released;
    }
    ms_shared.changed.wait(lock, [] { return ms_shared.returning == 0; });
    return true;
}

bool FileRoom::giveBack(const std::vector<std::shared_ptr<File>>& files) {
    bool released = false;
    for (const auto& file : files) {
        released = released || file->reservedEnd > 0;
        release(*file);
    }
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        for (const auto& file : files) {
            file->returning = false;
        }
        ms_shared.returning -= files.size();
    }
    ms_shared.changed.notify_all();
    return released;
}

uint64_t FileRoom::freeSpace() const {
    struct statvfs disk {};
    if (::statvfs(m_file->filename.c_str(), &disk) != 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace zel
