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
        std::vector<FileRoom*> idle;
        for (auto it = standing.begin(); it != standing.end();) {
            FileRoom* room = *it;
            const Clock::time_point due = room->m_lastCall + kIdle;
            if (room->m_calls == 0 && due <= now) {
                room->m_standing = false;
                room->m_returning = true;
                ++returning;
                idle.push_back(room);
                it = standing.erase(it);
            } else {
                // A room in a call is looked at again once the call could have ended a while ago.
                next = std::min(next, room->m_calls == 0 ? due : now + kIdle);
                ++it;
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
    close();
}

void FileRoom::open(const std::string& filename, int fd) {
    m_filename = filename;
    m_fd = fd;
    struct stat file {};
    if (m_fd >= 0 && ::fstat(m_fd, &file) == 0) {
        m_device = file.st_dev;
    }
    std::lock_guard<std::mutex> lock(ms_shared.lifecycle);
    ++ms_shared.open;
    m_open = true;
}

void FileRoom::close() {
    if (!m_open) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(ms_shared.mutex);
        ms_shared.returned.wait(lock, [this] { return !m_returning; });
        if (m_standing) {
            auto& standing = ms_shared.standing;
            standing.erase(std::find(standing.begin(), standing.end(), this));
            m_standing = false;
        }
    }
    release();
    m_fd = -1;
    std::lock_guard<std::mutex> lock(ms_shared.lifecycle);
    m_open = false;
    if (--ms_shared.open == 0) {
        ms_shared.stopKeeper();
    }
}

void FileRoom::beginCall() {
    std::unique_lock<std::mutex> lock(ms_shared.mutex);
    ms_shared.returned.wait(lock, [this] { return !m_returning; });
    ++m_calls;
    m_lastCall = Clock::now();
}

void FileRoom::endCall() {
    struct stat file {};
    if (m_reservedEnd != 0 && m_fd >= 0 && ::fstat(m_fd, &file) == 0 &&
        (!m_standing || m_reservedEnd > static_cast<uint64_t>(file.st_size) + kStandingRoom + 2 * kRoomMargin)) {
        release();
    }
    std::lock_guard<std::mutex> lock(ms_shared.mutex);
    --m_calls;
    m_lastCall = Clock::now();
}

void FileRoom::require(uint64_t bytes) {
    // A write is only begun when the disk can take it, with the rows counted uncompressed: a
    // failed one costs the file for the rest of the process.
    const uint64_t needed = bytes + kRoomMargin;
    struct stat file {};
    const bool keepsRoom = m_fd >= 0 && ::fstat(m_fd, &file) == 0;
    const uint64_t end = keepsRoom ? static_cast<uint64_t>(file.st_size) : 0;
    // What the file holds past its end is the call's already.
    const uint64_t held = keepsRoom && m_reservedEnd > end ? m_reservedEnd - end : 0;
    const uint64_t extra = needed > held ? needed - held : 0;
    uint64_t left = freeSpace();
    // The standing rooms are kept for speed only: on a disk without space to spare they go back,
    // the other files' before the call is judged, this file's when the call ends.
    const bool spare = left >= extra + kStandingRoom + kSpareSpace;
    if (!spare) {
        dropStanding();
        if (reclaim(false)) {
            left = freeSpace();
        }
    }
    // Before a refusal, those on every disk: two mounts may share their space.
    if (left < extra && reclaim(true)) {
        left = freeSpace();
    }
    if (left < extra) {
        ZEL_THROW("Not enough free space for {}: {} bytes needed, {} left!", m_filename, needed, left + held);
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
        if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(room)) != 0) {
            return errno;
        }
        m_reservedEnd = std::max(m_reservedEnd, end + room);
        return 0;
    };
    int error = ENOSPC;
    if (spare) {
        claimStanding();
        error = take(needed + kStandingRoom);
    }
    if (error != 0) {
        dropStanding();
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
        ZEL_THROW("Not enough free space for {}: {} bytes could not be taken!", m_filename, needed);
    }
}

void FileRoom::release() {
    struct stat file {};
    if (m_reservedEnd == 0 || m_fd < 0 || ::fstat(m_fd, &file) != 0) {
        return;
    }
    const uint64_t end = static_cast<uint64_t>(file.st_size);
    if (m_reservedEnd > end) {
        // Some file systems punch no hole past the file's end but drop what was taken there when
        // the file is truncated, to the size it has, too; others only punch.
        ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end),
                    static_cast<off_t>(m_reservedEnd - end));
        static_cast<void>(::ftruncate(m_fd, static_cast<off_t>(end)));
    }
    m_reservedEnd = 0;
}

void FileRoom::claimStanding() {
    std::lock_guard<std::mutex> lock(ms_shared.mutex);
    if (m_standing) {
        return;
    }
    m_standing = true;
    ms_shared.standing.push_back(this);
    if (ms_shared.keeper.joinable()) {
        if (ms_shared.standing.size() == 1) {
            ms_shared.wake.notify_all();  // the keeper waits without a time-out while none is held
        }
        return;
    }
    try {
        ms_shared.keeper = std::thread([] { ms_shared.keep(); });
    } catch (const std::system_error&) {
        // Without a keeper nothing would give the room back while the process is idle: the call
        // takes its own room only.
        ms_shared.standing.pop_back();
        m_standing = false;
    }
}

void FileRoom::dropStanding() {
    std::lock_guard<std::mutex> lock(ms_shared.mutex);
    if (m_standing) {
        auto& standing = ms_shared.standing;
        standing.erase(std::find(standing.begin(), standing.end(), this));
        m_standing = false;
    }
}

bool FileRoom::reclaim(bool anyDisk) {
    std::vector<FileRoom*> rooms;
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        auto& standing = ms_shared.standing;
        for (auto it = standing.begin(); it != standing.end();) {
            FileRoom* other = *it;
            // A file in a call, on another thread, is writing into its room.
            if (other == this || other->m_calls > 0 || (!anyDisk && other->m_device != m_device)) {
                ++it;
                continue;
            }
            other->m_standing = false;
            other->m_returning = true;
            ++ms_shared.returning;
            rooms.push_back(other);
            it = standing.erase(it);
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
    ms_shared.returned.wait(lock, [] { return ms_shared.returning == 0; });
    return true;
}

bool FileRoom::giveBack(const std::vector<FileRoom*>& rooms) {
    bool released = false;
    for (FileRoom* room : rooms) {
        released = released || room->m_reservedEnd > 0;
        room->release();
    }
    {
        std::lock_guard<std::mutex> lock(ms_shared.mutex);
        for (FileRoom* room : rooms) {
            room->m_returning = false;
        }
        ms_shared.returning -= rooms.size();
    }
    ms_shared.returned.notify_all();
    return released;
}

uint64_t FileRoom::freeSpace() const {
    struct statvfs disk {};
    if (::statvfs(m_filename.c_str(), &disk) != 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace zel
