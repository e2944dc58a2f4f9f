#pragma once
// The room a writer's file takes on its disk past its end: a call's, before its first write, and a
// standing room kept between calls for speed, with the process-wide rules of the standing rooms.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel {

/// The room of one file on its disk.
///
/// A call begins no write without room for it: the disk must hold the call's rows uncompressed plus
/// a margin for the metadata it adds (what the file holds past its end counting towards it), else
/// the call is refused. Where the file system can, that room is also taken for the file past its
/// end before the first write, so that another process filling the disk in between, or a quota,
/// makes the call refused instead of failing a write. What a call took goes back when it ends, on
/// every path, but for a standing room.
///
/// The standing room is kept for speed only, so that a call of a few rows takes and gives back no
/// room of its own. It comes only out of space the disk has to spare, and it is kept only while its
/// file is written: a call takes one only while the disk keeps a floor of free space beyond it and
/// the call's need; a call that finds less to spare gives the standing rooms of the process's files
/// on its disk back before its need is judged, and those on every disk before it is refused (two
/// mounts may share their space); and a keeper thread gives a file's standing room back once the
/// file's last call lies a second back, so that a process that stops writing gives its rooms back
/// by itself.
///
/// Invariants, with the process-wide state in `Shared` (`ms_shared`) and guarded by its mutex:
/// - Another thread than the writer's changes a file's room only under the mutex, or while it has
///   marked the room returning under the mutex, and only between the writer's calls (no call under
///   way). A call that begins while its room is returning waits until it is back, and a call that
///   finds its disk short gives back the other files' rooms it may and then waits for every room
///   under way back (`returning` counts them) before it judges its need.
/// - A file is among the standing rooms exactly while its m_standing is set; only an open file's.
/// - Between its calls a file keeps past its end at most kStandingRoom (128 KiB) and two margins
///   (1 MiB each) while it holds a standing room, and nothing otherwise.
/// - A standing room whose file has had no call for kIdle (a second) goes back, by the keeper when
///   no call of another file does it first.
/// - The keeper thread runs only while a file of the process is open (between open() and close())
///   and has held a standing room: the last close ends it, so it never outlives the writers, which
///   the host deletes before it unloads the library.
class FileRoom {
public:
    FileRoom() = default;
    /// Closes the room.
    ~FileRoom();

    FileRoom(const FileRoom&) = delete;
    FileRoom& operator=(const FileRoom&) = delete;

    /// The file at that path (which tells its disk's free space) is open under that descriptor; -1
    /// when it has none, and then its calls' room is checked, never taken.
    void open(const std::string& filename, int fd);
    /// Gives all of the file's room back and takes none any more; the last open file's close ends
    /// the keeper thread. Nothing when the room is not open.
    void close();

    /// A call that may write the file begins: from here to its end no other thread gives its room
    /// back. Waits while that is under way.
    void beginCall();
    /// The call ends: gives back what it took beyond the standing room, and all of it when the file
    /// keeps no standing room.
    void endCall();

    /// Throws unless the file's disk has room for that many bytes of rows and the metadata a call
    /// adds. Where the file system can, the room is taken for the file beyond its end, with a
    /// standing room while the disk has space to spare.
    void require(uint64_t bytes);
    /// Gives back all that the file holds past its end; a standing room is taken again at its next
    /// call that needs room.
    void release();
    /// The file keeps no standing room from now on; its bytes go when the call ends.
    void dropStanding();

private:
    using Clock = std::chrono::steady_clock;

    /// What the files of the process share: one for the process, in ms_shared.
    struct Shared {
        std::mutex mutex;
        std::condition_variable returned;  ///< a room that was returning is back
        std::condition_variable wake;      ///< for the keeper: a first standing room, or its stop
        std::vector<FileRoom*> standing;   ///< the files that hold a standing room
        std::thread keeper;                ///< started with the first standing room
        size_t returning = 0;              ///< rooms marked returning, given back outside the mutex
        bool stopping = false;             ///< the keeper is asked to end
        // The open files are counted apart from the mutex: the last close ends the keeper and joins
        // it while it holds this one, so that no file opens and takes a standing room meanwhile.
        std::mutex lifecycle;
        size_t open = 0;

        /// A keeper still running (a writer that was never destroyed) ends before the library goes.
        ~Shared();
        /// The keeper thread: gives back each standing room whose file's last call lies kIdle back.
        void keep();
        /// Ends the keeper and waits for it; the caller holds the lifecycle mutex or is the last user.
        void stopKeeper();
    };

    /// The file keeps a standing room from now on, unless no keeper thread can be started: nothing
    /// would then give the room back while the process is idle.
    void claimStanding();
    /// Gives back the standing rooms of the process's other files that are not in a call, on this
    /// file's disk or on any, and waits for those that other threads are giving back; true when
    /// room may have come back.
    bool reclaim(bool anyDisk);
    /// Gives those rooms back; they were taken out of the standing rooms and marked returning.
    static bool giveBack(const std::vector<FileRoom*>& rooms);
    /// The bytes free on the file's disk; the largest number when that cannot be known.
    uint64_t freeSpace() const;

    static Shared ms_shared;

    std::string m_filename;
    int m_fd = -1;               ///< the open file's descriptor, -1 for none
    dev_t m_device = 0;          ///< the file's disk
    uint64_t m_reservedEnd = 0;  ///< the end of the room taken past the file's end, 0 for none
    bool m_open = false;         ///< counted among the process's open files
    // Guarded by the shared mutex.
    bool m_standing = false;   ///< the file holds a standing room
    bool m_returning = false;  ///< another thread gives the room back, outside the mutex
    int m_calls = 0;           ///< calls under way
    Clock::time_point m_lastCall{};  ///< when the last call began or ended
};

}  // namespace zel
