#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "zelmar/Services.h"
#include "zelmar/standin/LogCapture.h"

namespace zel::ipc {
namespace {

namespace fs = std::filesystem;

// The runtime directory is process-wide and never cleared, so every case runs in
// a child process of its own and reports through its exit code.
#define CHILD_EXPECT(cond)                                                              \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
            std::_Exit(1);                                                              \
        }                                                                               \
    } while (0)

#define CHILD_EXPECT_EQ(a, b)                                                                          \
    do {                                                                                               \
        const auto& va_ = (a);                                                                         \
        const auto& vb_ = (b);                                                                         \
        if (!(va_ == vb_)) {                                                                           \
            std::fprintf(stderr, "child check failed: %s == %s: '%s' vs '%s' (line %d)\n", #a, #b,     \
                         fmt::format("{}", va_).c_str(), fmt::format("{}", vb_).c_str(), __LINE__);    \
            std::_Exit(1);                                                                             \
        }                                                                                              \
    } while (0)

#define IN_CHILD(...) EXPECT_EXIT(([&] { __VA_ARGS__ }(), std::_Exit(0)), ::testing::ExitedWithCode(0), "")

class IpcPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::path(::testing::TempDir()) / fmt::format("ipc_paths_{}_{}", ::getpid(), ms_counter++);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    std::string path(const std::string& rel) const {
        return (m_root / rel).string();
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0xFFFF;
    }
    static void clearEnv() {
        ::unsetenv("ZELMAR_IPC_DIR");
        ::unsetenv("TMPDIR");
        standin::setUserDir("");
    }

    fs::path m_root;
    static inline int ms_counter = 0;
};

TEST_F(IpcPathsTest, ResolutionOrderOfInit) {
    const std::string env = path("run/app/ipc");
    const std::string conf = path("srv/ipc");
    const std::string user = path("home/u");

    // The environment wins over the configuration; trailing slashes go.
    IN_CHILD({
        clearEnv();
        ::setenv("ZELMAR_IPC_DIR", (env + "/").c_str(), 1);
        initIpcRuntimeDir(conf);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), env);
        CHILD_EXPECT_EQ(mode(env), 0700u);
        CHILD_EXPECT(!fs::exists(conf));
    });
    // An empty environment variable counts as unset.
    IN_CHILD({
        clearEnv();
        ::setenv("ZELMAR_IPC_DIR", "", 1);
        initIpcRuntimeDir(conf);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), conf);
    });
    // Neither: the user directory's form, created with its parents.
    IN_CHILD({
        clearEnv();
        standin::setUserDir(user);
        initIpcRuntimeDir("");
        CHILD_EXPECT_EQ(ipcRuntimeDir(), user + "/.zelmar/ipc");
        CHILD_EXPECT_EQ(mode(user + "/.zelmar/ipc"), 0700u);
    });
    // A trailing backslash is cut like a slash.
    IN_CHILD({
        clearEnv();
        initIpcRuntimeDir(conf + "\\");
        CHILD_EXPECT_EQ(ipcRuntimeDir(), conf);
    });
    // "/" and "//" leave nothing: the per-user temporary directory is used.
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", path("tmp").c_str(), 1);
        fs::create_directories(path("tmp"));
        initIpcRuntimeDir("//");
        CHILD_EXPECT_EQ(ipcRuntimeDir(), fmt::format("{}/zelmar-ipc-{}", path("tmp"), ::geteuid()));
    });
}

TEST_F(IpcPathsTest, InitKeepsTheEarlierDirectoryWhenTheNewOneFails) {
    const std::string good = path("good");
    const std::string file = path("plainfile");
    std::ofstream(file) << "x";
    IN_CHILD({
        clearEnv();
        initIpcRuntimeDir(good);
        standin::LogCapture logs;
        initIpcRuntimeDir(file);  // a regular file where the directory should be
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Failed create ipc runtime dir: " + file), 1u);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), good);
    });
    // With nothing before it, the failure stores nothing.
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", path("").c_str(), 1);
        initIpcRuntimeDir(file);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), fmt::format("{}/zelmar-ipc-{}", path(""), ::geteuid()));
    });
}

// A configured directory that someone else owns is not used, even when chmod
// works on it (it does for root): the socket and the state files would be theirs.
TEST_F(IpcPathsTest, ConfiguredDirectoryOfAnotherOwnerIsUntrusted) {
    const std::string good = path("good");
    const std::string foreign = path("foreign");
    fs::create_directories(foreign);
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can hand a directory to another user";
    }
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    IN_CHILD({
        clearEnv();
        initIpcRuntimeDir(good);
        standin::LogCapture logs;
        initIpcRuntimeDir(foreign);
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Ipc runtime dir is untrusted (owner/mode): " + foreign +
                                                            ", fallback to legacy temp dir!"),
                        1u);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), good);
    });
}

// A link to the runtime directory is followed once and the directory used by its own path: a
// listener made afresh later must not land wherever the link points by then. A link of another
// user is refused outright, whatever it points to, and so is the per-user temporary directory
// when another user made it a link: server and client then meet in the same fallback.
TEST_F(IpcPathsTest, LinksAreFollowedOnceAndOnlyWhenTheyAreTheUsers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a link to another user";
    }
    const uid_t nobody = 65534;
    const std::string own = path("own");  // private to this user
    fs::create_directories(own);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    const std::string other = path("other");  // another user's
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), nobody, nobody), 0);
    auto link = [&](const std::string& name, const std::string& target, uid_t owner) {
        const std::string at = path(name);
        fs::create_symlink(target, at);
        EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
        return at;
    };
    const std::string mine = link("mine", own, ::geteuid());
    const std::string theirs = link("theirs", own, nobody);
    const std::string base = path("tmp");
    fs::create_directories(base);
    const std::string perUser = fmt::format("{}/zelmar-ipc-{}", base, ::geteuid());

    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        initIpcRuntimeDir(mine);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), own);
        fs::remove(mine);
        fs::create_symlink(other, mine);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), own);
    });
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        standin::LogCapture logs;
        initIpcRuntimeDir(theirs);
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Ipc runtime dir is untrusted (owner/mode): " + theirs), 1u);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), perUser);
        std::string addr, lock;
        makeIpcServerPaths(addr, lock, "");
        CHILD_EXPECT_EQ(addr, "ipc://" + perUser + "/zelmar_shm_server.ipc");
    });
    fs::remove_all(perUser);
    link(fmt::format("tmp/zelmar-ipc-{}", ::geteuid()), own, nobody);
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        standin::LogCapture logs;
        CHILD_EXPECT_EQ(ipcRuntimeDir(), base);
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Ipc runtime dir is untrusted (owner/mode): " + perUser), 1u);
    });
}

// A directory that exists already is never re-moded: a shared one (1777) would lose its
// sticky bit and everyone else's access. It must already be private to be used.
TEST_F(IpcPathsTest, AnExistingDirectoryKeepsItsModeAndMustAlreadyBePrivate) {
    const std::string good = path("good");
    struct Case {
        unsigned mode;
        bool used;
    };
    for (const Case& c : {Case{01777, false}, Case{0755, false}, Case{0710, false}, Case{0700, true}}) {
        const std::string dir = path(fmt::format("existing_{:o}", c.mode));
        fs::create_directories(dir);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        IN_CHILD({
            clearEnv();
            initIpcRuntimeDir(good);
            standin::LogCapture logs;
            initIpcRuntimeDir(dir);
            CHILD_EXPECT_EQ(ipcRuntimeDir(), c.used ? dir : good);
            CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Ipc runtime dir is untrusted (owner/mode): " + dir),
                            c.used ? 0u : 1u);
        });
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << dir;
    }
}

TEST_F(IpcPathsTest, PerUserTemporaryDirectoryAndItsFallbacks) {
    const std::string base = path("tmp");
    fs::create_directories(base);
    const std::string dir = fmt::format("{}/zelmar-ipc-{}", base, ::geteuid());
    // Absent: created 0700 and returned, every call again (nothing is stored).
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), dir);
        CHILD_EXPECT_EQ(mode(dir), 0700u);
        fs::remove(dir);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), dir);
        CHILD_EXPECT(fs::is_directory(dir));
    });
    // Open to others: untrusted, the bare temporary directory.
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        ::chmod(dir.c_str(), 0755);
        standin::LogCapture logs;
        CHILD_EXPECT_EQ(ipcRuntimeDir(), base);
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Ipc runtime dir is untrusted (owner/mode): " + dir), 1u);
    });
    // Owned by another user.
    if (::geteuid() == 0) {
        IN_CHILD({
            clearEnv();
            ::setenv("TMPDIR", base.c_str(), 1);
            ::chmod(dir.c_str(), 0700);
            CHILD_EXPECT(::chown(dir.c_str(), 65534, 65534) == 0);
            CHILD_EXPECT_EQ(ipcRuntimeDir(), base);
        });
    }
    // A regular file of that name is no directory.
    fs::remove_all(dir);
    std::ofstream(dir) << "x";
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", base.c_str(), 1);
        CHILD_EXPECT_EQ(ipcRuntimeDir(), base);
    });
    // Cannot be created at all (the base does not exist).
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", path("missing").c_str(), 1);
        standin::LogCapture logs;
        CHILD_EXPECT_EQ(ipcRuntimeDir(), path("missing"));
        CHILD_EXPECT_EQ(logs.count(spdlog::level::warn, "Failed create ipc runtime dir: "), 1u);
    });
    // A trailing slash of TMPDIR stays and doubles.
    fs::remove(dir);
    IN_CHILD({
        clearEnv();
        ::setenv("TMPDIR", (base + "/").c_str(), 1);
        CHILD_EXPECT_EQ(ipcRuntimeDir().substr(0, base.size() + 2), base + "//");
    });
}

TEST_F(IpcPathsTest, ServerPathsFromTheRuntimeDirectory) {
    const std::string dir = path("run/u/ipc");
    IN_CHILD({
        clearEnv();
        initIpcRuntimeDir(dir);
        std::string addr, lock;
        makeIpcServerPaths(addr, lock, "");
        CHILD_EXPECT_EQ(addr, "ipc://" + dir + "/zelmar_shm_server.ipc");
        CHILD_EXPECT_EQ(lock, dir + "/zelmar_shm_server.lock");
        makeIpcServerPaths(addr, lock, "2");
        CHILD_EXPECT_EQ(addr, "ipc://" + dir + "/zelmar_shm_server2.ipc");
        CHILD_EXPECT_EQ(lock, dir + "/zelmar_shm_server2.lock");
    });
}

}  // namespace
}  // namespace zel::ipc
