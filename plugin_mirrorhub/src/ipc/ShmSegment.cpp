#include "plugin_mirrorhub/src/ipc/ShmSegment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <boost/interprocess/exceptions.hpp>
#include <fmt/format.h>

#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/ShmLayout.h"
#include "zelmar/Log.h"

namespace bip = boost::interprocess;

namespace zel::ipc::shmseg {

std::string stateFilePath(const std::string& prefix) {
    return (std::filesystem::path(ipcRuntimeDir()) / (prefix + ".last")).string();
}

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::string();
    }
    return line;
}

bool isOwnSegmentName(const std::string& prefix, const std::string& name) {
    if (name.size() != prefix.size() + 17 || name.compare(0, prefix.size(), prefix) != 0 ||
        name[prefix.size()] != '_') {
        return false;
    }
    for (size_t i = prefix.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void removeStaleSegment(const std::string& prefix) {
    try {
        std::string name = readFirstLine(stateFilePath(prefix));
        if (name.empty()) {
            // The legacy copy sits in the shared temporary directory, where anyone
            // may have put a file of that name.
            const std::string legacy = (std::filesystem::temp_directory_path() / (prefix + ".last")).string();
            struct stat st {};
            if (::lstat(legacy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
                name = readFirstLine(legacy);
            }
        }
        if (!name.empty() && isOwnSegmentName(prefix, name)) {
            removeSegment(name);
        }
    } catch (const std::exception& e) {
        // The start goes on: a stale segment only holds memory until it is removed by hand.
        ZEL_WARN("Failed remove stale shm segment of {}: {}", prefix, e.what());
    }
}

void writeStateFile(const std::string& prefix, const std::string& name) {
    static std::atomic<unsigned> s_counter{0};
    try {
        const std::string path = stateFilePath(prefix);
        const std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), s_counter.fetch_add(1));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        bool ok = true;
        size_t done = 0;
        while (ok && done < name.size()) {
            const ssize_t n = ::write(fd, name.data() + done, name.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        ok = (::close(fd) == 0) && ok;
        std::error_code ec;
        if (ok) {
            std::filesystem::rename(tmp, path, ec);
        }
        if (!ok || ec) {
            ::unlink(tmp.c_str());
        }
    } catch (const std::exception& e) {
        // The segment serves regardless; only the next start cannot find it to remove it.
        ZEL_WARN("Failed write shm state file of {}: {}", prefix, e.what());
    }
}

void removeSegment(const std::string& name) {
    const std::string full = (!name.empty() && name[0] == '/') ? name : "/" + name;
    ::shm_unlink(full.c_str());
}

void createSegment(const std::string& name, uint64_t size, bip::shared_memory_object& shm,
                   bip::mapped_region& region, bool& created) {
    bip::permissions perm;
    perm.set_permissions(0644);
    bip::shared_memory_object obj(bip::create_only, name.c_str(), bip::read_write, perm);
    created = true;
    const int fd = obj.get_mapping_handle().handle;
    ::fchmod(fd, 0644);  // independent of the umask
    int rv;
    do {
        rv = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (rv == EINTR);
    if (rv != 0 && rv != EOPNOTSUPP && rv != ENODEV) {
        throw std::system_error(rv, std::generic_category(),
                                fmt::format("cannot reserve {} bytes for shm segment {}", size, name));
    }
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot size shm segment " + name);
        }
    }
    bip::mapped_region map(obj, bip::read_write);
    shm.swap(obj);
    region.swap(map);
}

void publishMagic(bip::mapped_region& region, uint32_t magic) {
    region.flush(0, 0, true);
    std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(region.get_address())).store(magic, std::memory_order_release);
    region.flush(0, kShmHeaderSize, true);
}

bool openSegment(const std::string& name, uint64_t minSize, bip::shared_memory_object& shm,
                 bip::mapped_region& region) {
    bip::shared_memory_object obj(bip::open_only, name.c_str(), bip::read_only);
    bip::offset_t size = 0;
    if (!obj.get_size(size) || size < 0 || static_cast<uint64_t>(size) < minSize) {
        return false;
    }
    bip::mapped_region map(obj, bip::read_only);
    shm.swap(obj);
    region.swap(map);
    return true;
}

uint64_t checkedAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) {
        throw std::length_error("shm segment size overflows 64 bits");
    }
    return r;
}

uint64_t checkedMul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::length_error("shm segment size overflows 64 bits");
    }
    return r;
}

}  // namespace zel::ipc::shmseg

namespace zel::ipc {

namespace {
// This many taken names in a row means something else is wrong.
constexpr unsigned kMaxNameTries = 1000;
// After a taken name the build goes on from a random later epoch: the next
// milliseconds' names are cheap to make ahead of time for any local user, names
// spread over 2^32 epochs are not. The epochs still only grow.
constexpr uint64_t kEpochJumpRange = uint64_t(1) << 32;

// A random epoch after epoch, or UINT64_MAX when none is left.
uint64_t laterEpoch(uint64_t epoch) {
    std::random_device random;
    const uint64_t jump = uint64_t(random()) % kEpochJumpRange + 1;
    return epoch > UINT64_MAX - jump ? UINT64_MAX : epoch + jump;
}
}  // namespace

ShmSegment::ShmSegment(const std::string& prefix) : m_prefix(prefix) {}

ShmSegment::~ShmSegment() {
    reset();
}

void ShmSegment::removeStaleBeforeFirstBuild() {
    if (m_name.empty()) {
        shmseg::removeStaleSegment(m_prefix);
    }
}

void ShmSegment::reset() {
    bip::mapped_region().swap(m_region);
    bip::shared_memory_object().swap(m_shm);
    if (!m_name.empty()) {
        shmseg::removeSegment(m_name);
        m_name.clear();
        m_epoch = 0;
    }
}

std::string ShmSegment::build(uint64_t epoch, uint32_t magic, uint32_t version, uint32_t rowCount,
                              const std::function<uint64_t()>& layout,
                              const std::function<void(unsigned char*)>& fill) {
    std::string name = fmt::format("{}_{:016x}", m_prefix, epoch);
    if (name.size() > kShmNameMaxLength) {
        ZEL_WARN("Shm segment name too long ({}), skip build!", name);
        return std::string();
    }
    bool created = false;
    try {
        const uint64_t size = layout();
        bip::shared_memory_object shm;
        bip::mapped_region region;
        // Object names are machine-wide: another server of the same prefix may
        // have published in the same millisecond, and its readers still map that
        // segment. Only our own live segment is replaced under its name; any
        // other holder of the name keeps it and this build takes the next epoch.
        if (name == m_name) {
            shmseg::removeSegment(name);
        }
        for (unsigned tries = 1;; ++tries) {
            try {
                shmseg::createSegment(name, size, shm, region, created);
                break;
            } catch (const bip::interprocess_exception& e) {
                if (created || e.get_error_code() != bip::already_exists_error || tries >= kMaxNameTries ||
                    epoch == UINT64_MAX) {
                    throw;
                }
            }
            ZEL_INFO("Shm segment {} exists already, trying a later epoch", name);
            epoch = laterEpoch(epoch);
            name = fmt::format("{}_{:016x}", m_prefix, epoch);
        }
        auto* base = static_cast<unsigned char*>(region.get_address());
        std::memset(base, 0, size);
        auto* header = reinterpret_cast<ShmKDataHeader*>(base);  // both kinds share this layout
        header->version = version;
        header->epoch = epoch;
        header->total_size = size;
        header->ktype_count = rowCount;
        fill(base);
        shmseg::publishMagic(region, magic);

        const std::string previous = m_name;
        m_shm.swap(shm);
        m_region.swap(region);
        m_name = name;
        m_epoch = epoch;
        bip::mapped_region().swap(region);  // the previous mapping goes now
        bip::shared_memory_object().swap(shm);

        shmseg::writeStateFile(m_prefix, name);
        if (!previous.empty() && previous != name) {
            shmseg::removeSegment(previous);
        }
        return name;
    } catch (...) {
        if (created && name != m_name) {
            shmseg::removeSegment(name);
        }
        throw;
    }
}

}  // namespace zel::ipc
