#pragma once
// The segment life cycle that the K-data and base-information builders share:
// the state file, the removal of a stale segment, creation with the space
// reserved up front, and the magic written last.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace zel::ipc::shmseg {

// "{runtime dir}/{prefix}.last".
std::string stateFilePath(const std::string& prefix);
// First line of a text file; empty when it cannot be read.
std::string readFirstLine(const std::string& path);
// prefix + "_" + 16 lower-case hex digits: the only names a builder unlinks on
// the word of a state file.
bool isOwnSegmentName(const std::string& prefix, const std::string& name);
// The name a builder of this prefix left in its state file (or, when that is
// missing or empty, in the legacy copy in the temporary directory, read only when
// it is a regular file of the effective user) is unlinked, if it has our form.
void removeStaleSegment(const std::string& prefix);
// Replaces the state file through a new temporary file and a rename; errors ignored.
void writeStateFile(const std::string& prefix, const std::string& name);
// shm_unlink; every error ignored.
void removeSegment(const std::string& name);

// Creates the object exclusively with mode 0644, reserves size bytes of backing
// store (so that a full /dev/shm fails here and not as SIGBUS in a reader), sets
// the size and maps it read-write. created is set once the object exists.
// Throws on failure.
void createSegment(const std::string& name, uint64_t size, boost::interprocess::shared_memory_object& shm,
                   boost::interprocess::mapped_region& region, bool& created);

// Flushes the mapping, stores the magic with release ordering, flushes the header.
void publishMagic(boost::interprocess::mapped_region& region, uint32_t magic);

// Opens an existing segment read-only and maps it whole; throws on failure.
// Returns false (nothing mapped) when the object is smaller than minSize.
bool openSegment(const std::string& name, uint64_t minSize, boost::interprocess::shared_memory_object& shm,
                 boost::interprocess::mapped_region& region);

// a + b and a * b that throw std::length_error instead of wrapping around.
uint64_t checkedAdd(uint64_t a, uint64_t b);
uint64_t checkedMul(uint64_t a, uint64_t b);

}  // namespace zel::ipc::shmseg

namespace zel::ipc {

// The live segment of one builder: "{prefix}_{epoch:016x}", mapped read-write.
// A new build replaces it only once it is complete (magic stored last), records
// its name in the prefix's state file and unlinks the one it replaces. A name
// held by anything but this object's live segment is never unlinked: the build
// moves on to a free random later epoch instead. Not locked: the builder's owner
// serialises builds, reset and destruction.
class ShmSegment {
public:
    explicit ShmSegment(const std::string& prefix);
    ~ShmSegment();

    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    // Before the first build only: unlinks what a builder of this prefix left
    // behind (state file).
    void removeStaleBeforeFirstBuild();

    // layout() gives the size in bytes; the header (version, epoch, total size,
    // row count) is written here and fill(base) writes the rest but the magic
    // into the zero-filled mapping. The epoch used (and written to the header)
    // is the given one when its name is free or is this object's live segment,
    // else a random later one whose name is free. Returns the new name, or empty after
    // the warning for a name too long. Rethrows what layout, fill or the system
    // throws, after unlinking the half-built object; the live segment then stays.
    std::string build(uint64_t epoch, uint32_t magic, uint32_t version, uint32_t rowCount,
                      const std::function<uint64_t()>& layout,
                      const std::function<void(unsigned char*)>& fill);

    // Unmaps and unlinks the live segment.
    void reset();

    const std::string& name() const {
        return m_name;
    }
    // The live segment's epoch; 0 when there is none.
    uint64_t epoch() const {
        return m_epoch;
    }

private:
    std::string m_prefix;
    std::string m_name;
    uint64_t m_epoch = 0;
    boost::interprocess::shared_memory_object m_shm;
    boost::interprocess::mapped_region m_region;
};

}  // namespace zel::ipc
