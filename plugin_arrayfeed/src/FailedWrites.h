#pragma once
// What a write that did not reach the disk costs: its file, for the rest of the process, and only
// that file.

#include <functional>
#include <string>

#include "plugin_arrayfeed/src/FileRoom.h"

namespace zel {

/// The failed-write policy of the writers' files.
///
/// Invariants:
/// - A file is failed from the moment a write or flush of it fails, or its close did not reach its
///   disk, until the process ends: it is known by its device and inode (`FileRoom::Identity`), so
///   every writer of it in the process sees it failed, a writer opened on it later too (HDF5 would
///   share the failed file's state with it), and only that file is.
/// - Only a write that did not reach the disk fails a file: HDF5 reports why a call failed on its
///   error stack, which the handler installed by `watch` reads as the failing call returns (the
///   unwinding of the C++ objects clears the stack before any catch runs), and notes on the calling
///   thread; a table of the wrong kind, say, fails no file.
/// - A failed file's descriptor leads to a scratch file in memory from its failure on (`divert`):
///   nothing HDF5 still holds for it (its failed call's metadata, written at every later flush and
///   at the close, in place over the stored tables and pointing to blocks that never reached the
///   disk) reaches the disk, so the file keeps what its last good flush stored, and HDF5 can still
///   flush and close it.
/// - A failed file takes no further call: each is refused with an error naming the file
///   (`refusal`), also one that began before another writer's call failed the file and waited
///   for it.
class FailedWrites {
public:
    /// Installs, for the calling thread, HDF5's error handler that notes the writes that failed; it
    /// prints nothing, as HDF5's own handler is kept from doing.
    static void watch();
    /// A write call begins on this thread: what was noted before is forgotten.
    static void begin();
    /// Whether a write failed on this thread since `begin`; forgets it.
    static bool took();

    /// Whether the file failed in this process.
    static bool isFailed(const FileRoom::Identity& file);
    /// Whether the file at that path failed in this process.
    static bool isFailed(const std::string& filename);
    /// The file failed: it is known failed from now on.
    static void mark(const FileRoom::Identity& file);
    /// Puts a scratch file in memory under the descriptor, which from then on leads to it, once
    /// `prepare` readied it: its own descriptor, which the caller closes, or -1 when it could not be
    /// made, readied or put there, and then the descriptor leads where it did. The failed file's
    /// and the close's scratch files (see ImportKDataToHdf5Impl::closeFile) are made so.
    static int divert(int fd, const char* name, const std::function<bool(int scratch)>& prepare = {});

    /// The text of a call refused for its file's earlier failure.
    static std::string refusal(const std::string& call, const std::string& filename);
};

}  // namespace zel
