#pragma once
// The room an open file takes on its disk past its end: a call's, before its first write, and a
// standing room kept between calls for speed, with the process-wide rules of the standing rooms.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zel {

/// A writer's share of the room of its open file on its disk.
///
/// HDF5 shares one open file, and one descriptor, among every open of a file in a process, so the
/// room is the file's, not a writer's: every writer of the file in the process joins the same one
/// (`File`, found by the file's device and inode), and what one writer's call or give-back does to
/// what lies past the file's end touches what the others write.
///
/// A call begins no write without room for it: the disk must hold the call's rows uncompressed plus
/// a margin for the metadata it adds (what the disk holds for the file past its end counting towards
/// it), else the call is refused. Where the file system can, that room is also taken for the file
/// past its end before the first write, so that another process filling the disk in between, or a
/// quota, makes the call refused instead of failing a write. What the file holds past its end is
/// always read from the disk (its blocks against its size), never kept beside it: HDF5's own
/// truncate of the file at a flush drops the room, and the next call then takes it again. What a
/// call took goes back when it ends, on every path, but for a standing room.
///
/// The standing room is kept for speed only, so that a call of a few rows takes and gives back no
/// room of its own. It comes only out of space the disk has to spare, and it is kept only while its
/// file is written: a call takes one only while the disk keeps a floor of free space beyond it and
/// the call's need; a call that finds less to spare gives the standing rooms of the process's other
/// files on its disk back before its need is judged, and those on every disk before it is refused
/// (two mounts may share their space); and a keeper thread gives a file's standing room back once
/// the file's last call, of any of its writers, lies a second back, so that a process that stops
/// writing gives its rooms back by itself.
///
/// Invariants, with the process-wide state in `Shared` (`ms_shared`) and guarded by its mutex:
/// - A file is held by one thread at a time: a call of one of its writers (`beginCall` to
///   `endCall`), a give-back of its room by another thread (`returning`), or its last writer's
///   close (`closing`). Its calls take turns: a call waits while the file is held by another
///   thread; only the holder writes the file or changes what lies past its end, so a give-back,
///   which cuts the file to the size it reads, never cuts what a writer is writing.
/// - A call that finds its disk short gives back the other files' standing rooms that are not held
///   and then waits for every room under way back (`returning` counts them) before it judges its
///   need.
/// - A file is among the standing rooms exactly while its `standing` is set; only an open file's.
/// - Between its calls a file keeps past its end at most kStandingRoom (128 KiB) and two margins
///   (1 MiB each) while it holds a standing room, and nothing otherwise.
/// - A standing room whose file has had no call for kIdle (a second) goes back, by the keeper when
///   no call of another file does it first.
/// - A writer joins its file before HDF5 opens it and leaves it after HDF5 closed it; the last
///   writer's close holds the file, so a writer opening the file meanwhile waits until the close is
///   done and then opens the file afresh.
/// - The keeper thread runs only while a writer of the process has joined a file and a file has
///   held a standing room: the last writer's leave ends it, so it never outlives the writers,
///   which the host deletes before it unloads the library.
class FileRoom {
public:
    /// The file, as its disk knows it.
    using Identity = std::pair<dev_t, ino_t>;

    FileRoom() = default;
    /// Leaves the file, when the writer has not.
    ~FileRoom();

    FileRoom(const FileRoom&) = delete;
    FileRoom& operator=(const FileRoom&) = delete;

    /// Joins the room of the file at that path, before HDF5 opens it: waits while its last writer
    /// closes it. False when the file cannot be found.
    bool join(const std::string& filename);
    /// HDF5 opened the file under that descriptor, which the writers share; -1 when it has none,
    /// and then the calls' room is checked, never taken.
    void opened(int fd);
    /// The joined file.
    Identity identity() const;
    /// Leaves the file: `close` runs with the file held and is told whether this writer is the
    /// file's last in the process, whose room is given back before. The last writer's leave ends
    /// the keeper thread. Nothing when the writer has not joined.
    void leave(const std::function<void(bool last)>& close);

    /// A call that may write the file begins: from here to its end no other writer's call, no
    /// give-back and no close of the file runs. Waits while the file is held by another thread; a
    /// call on the thread that holds the file already is part of that call.
    void beginCall();
    /// The call ends: gives back what the file holds beyond the standing room, and all of it when
    /// the file keeps no standing room.
    void endCall();

    /// Within a call: throws unless the file's disk has room for that many bytes of rows and the
    /// metadata a call adds. Where the file system can, the room is taken for the file beyond its
    /// end, with a standing room while the disk has space to spare.
    void require(uint64_t bytes);
    /// Within a call: gives back all that the file holds past its end, and the file takes no room
    /// any more (its descriptor goes elsewhere); its calls' room is still checked.
    void giveUp();

private:
    using Clock = std::chrono::steady_clock;

    /// The room of one open file, shared by its writers: guarded by the shared mutex but for
    /// `reservedEnd`, which only the file's holder touches.
    struct File {
        Identity identity{};
        std::string filename;
        int fd = -1;                 ///< HDF5's descriptor of the file, -1 for none
        size_t writers = 0;          ///< the writers that joined it
        std::thread::id holder{};    ///< the thread whose call holds the file
        int depth = 0;               ///< that thread's calls under way
        bool returning = false;      ///< another thread gives the room back, outside the mutex
        bool closing = false;        ///< its last writer closes it
        bool standing = false;       ///< it holds a standing room
        bool givenUp = false;        ///< it takes no room any more (see giveUp)
        Clock::time_point lastCall{};  ///< when its last call began or ended
        uint64_t reservedEnd = 0;    ///< how far past its end room was taken, for the give-back

        bool held() const { return depth > 0 || returning || closing; }
    };

    /// What the files of the process share: one for the process, in ms_shared.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;  ///< a file was let go, or a room that was returning is back
        std::condition_variable wake;     ///< for the keeper: a first standing room, or its stop
        std::map<Identity, std::shared_ptr<File>> files;  ///< the joined files
        std::thread keeper;               ///< started with the first standing room
        size_t returning = 0;             ///< rooms marked returning, given back outside the mutex
        bool stopping = false;            ///< the keeper is asked to end
        // The joined writers are counted apart from the mutex: the last leave ends the keeper and
        // joins it while it holds this one, so that no file is joined and takes a standing room
        // meanwhile.
        std::mutex lifecycle;
        size_t writers = 0;

        /// A keeper still running (a writer that was never destroyed) ends before the library goes.
        ~Shared();
        /// The keeper thread: gives back each standing room whose file's last call lies kIdle back.
        void keep();
        /// Ends the keeper and waits for it; the caller holds the lifecycle mutex or is the last user.
        void stopKeeper();
    };

    /// The file keeps a standing room from now on, unless no keeper thread can be started: nothing
    /// would then give the room back while the process is idle. Under the shared mutex.
    static void claimStanding(File& file);
    /// Gives back the standing rooms of the process's other files that are not held, on this
    /// file's disk or on any, and waits for those that other threads are giving back; true when
    /// room may have come back.
    bool reclaim(bool anyDisk);
    /// Gives those rooms back; they were taken out of the standing rooms and marked returning.
    static bool giveBack(const std::vector<std::shared_ptr<File>>& files);
    /// Gives back all that the file holds past its end, cutting it at its size; by its holder.
    static void release(File& file);
    /// What the file holds of its disk past its end, as the disk tells it; 0 when it cannot be read.
    static uint64_t heldPastTheEnd(const struct stat& file);
    /// The bytes free on the file's disk; the largest number when that cannot be known.
    uint64_t freeSpace() const;

    static Shared ms_shared;

    std::shared_ptr<File> m_file;  ///< the joined file, null when none
    bool m_counted = false;        ///< counted among the process's joined writers
};

}  // namespace zel
