#pragma once
// Raw access to shared-memory objects by name, and a private runtime directory.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/IpcPaths.h"

namespace zel::shmtest {

inline bool segmentExists(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

inline std::vector<uint8_t> segmentBytes(const std::string& name) {
    std::vector<uint8_t> out;
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return out;
    }
    struct stat st {};
    ::fstat(fd, &st);
    out.resize(static_cast<size_t>(st.st_size));
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, out.size(), PROT_READ, MAP_SHARED, fd, 0);
        std::memcpy(out.data(), p, out.size());
        ::munmap(p, out.size());
    }
    ::close(fd);
    return out;
}

// Creates (or replaces) an object holding exactly these bytes.
inline void writeSegment(const std::string& name, const std::vector<uint8_t>& bytes) {
    ::shm_unlink(("/" + name).c_str());
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

template <typename T>
T at(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

inline std::string key(const std::vector<uint8_t>& b, size_t off) {
    return std::string(reinterpret_cast<const char*>(b.data() + off), strnlen(reinterpret_cast<const char*>(b.data() + off), 16));
}

// Each test gets its own runtime directory, prefix and clean segment names.
class ShmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::path(::testing::TempDir()) / fmt::format("shm_{}_{}", ::getpid(), ms_counter);
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        // An existing runtime directory is used only when it is private already.
        std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
        ipc::initIpcRuntimeDir(m_dir.string());
        m_prefix = fmt::format("zt{}_{}", ::getpid() % 100000, ms_counter++);
    }
    void TearDown() override {
        for (const auto& n : m_cleanup) {
            ::shm_unlink(("/" + n).c_str());
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string segName(uint64_t epoch) {
        std::string n = fmt::format("{}_{:016x}", m_prefix, epoch);
        m_cleanup.push_back(n);
        return n;
    }
    std::string stateFile() const {
        return (m_dir / (m_prefix + ".last")).string();
    }

    std::filesystem::path m_dir;
    std::string m_prefix;
    std::vector<std::string> m_cleanup;
    static inline int ms_counter = 0;
};

}  // namespace zel::shmtest

namespace zel::shmtest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace zel::shmtest

namespace zel::shmtest {

// FNV-1a over a segment's bytes: a fixed build input must keep giving the same
// segment, byte for byte, whatever the builders' code looks like.
inline uint64_t digest(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 1099511628211ull;
    }
    return h;
}

}  // namespace zel::shmtest
