// Archives from outside, damaged: every damage is an exception the loader's caller gets, never
// a crash, a terminate or an allocation the archive's bytes do not back. Each load runs in a
// child process, so a crash fails the test instead of ending it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/archive/archive_exception.hpp>

#include "utilities/serialization/CheckedTextIArchive.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "zelmar/Block.h"
#include "zelmar/indicator/Indicator.h"

namespace zel::testing {
namespace {

using boost::archive::archive_exception;

enum ChildExit { kRefused = 0, kLoaded = 3, kOtherError = 4 };

/// Runs `load` in a child process, whose address space may grow by at most `headroom` bytes
/// (0: no limit), and returns its wait status. The child exits kRefused when `load` throws an
/// `Exception`.
template <class Exception>
int inChild(const std::function<void()>& load, size_t headroom = 0) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (headroom != 0) {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
            const rlimit r{limit, limit};
            setrlimit(RLIMIT_AS, &r);
        }
        int code = kLoaded;
        try {
            load();
        } catch (const Exception&) {
            code = kRefused;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "refused with another exception: %s\n", e.what());
            code = kOtherError;
        } catch (...) {
            code = kOtherError;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string describe(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
}

#define EXPECT_REFUSED(status)                                                         \
    do {                                                                               \
        const int s_ = (status);                                                       \
        EXPECT_TRUE(WIFEXITED(s_) && WEXITSTATUS(s_) == kRefused) << describe(s_);     \
    } while (0)

class ArchiveDamageTest : public ArchiveMarketTest {};

TEST_F(ArchiveDamageTest, AStringLengthBeyondTheArchiveAllocatesNothingOfIt) {
    const size_t headroom = size_t(1) << 30;  // far below the 4 GiB the length states
    const std::string text =
        replaced(readFixture("block_three_members.txt"), " 5 SH_BK ", " 4294967295 SH_BK ");
    EXPECT_REFUSED(inChild<archive_exception>([&] { (void)loadArchive<Block>(ArchiveKind::Text, text); }, headroom));

    std::string binary = readFixture("block_three_members.bin");
    ASSERT_EQ(binary.substr(0x2d, 13), std::string("\x05\0\0\0\0\0\0\0SH_BK", 13));
    binary.replace(0x2d, 8, std::string("\xff\xff\xff\xff\0\0\0\0", 8));
    EXPECT_REFUSED(inChild<archive_exception>([&] { (void)loadArchive<Block>(ArchiveKind::Binary, binary); }, headroom));

    // Counts of lists the same way: stocks of a block, values of a result buffer.
    const std::string members = replaced(readFixture("block_three_members.txt"), " 3 0 0 0 8 SH600000", " 4294967295 0 0 0 8 SH600000");
    EXPECT_REFUSED(inChild<archive_exception>([&] { (void)loadArchive<Block>(ArchiveKind::Text, members); }, headroom));
    const std::string values = replaced(readFixture("indicator_shared_node.txt"), " 3 9 -0.000000 ", " 4294967295 9 -0.000000 ");
    EXPECT_REFUSED(inChild<archive_exception>([&] { (void)loadArchive<Indicator>(ArchiveKind::Text, values); }, headroom));
}

/// A chain of `depth` implementations, each the left operand of the next.
Indicator chain(int depth) {
    auto imp = plainImp({{1.0}});
    for (int i = 1; i < depth; ++i) {
        auto next = plainImp({{1.0}});
        next->m_left = imp;
        imp = next;
    }
    return Indicator(imp);
}

/// The text archive of chain(depth), made without the saver: the levels of a chain repeat, so
/// a chain deeper than any save allows is written from the archive of a chain of two.
std::string deepChainText(int depth) {
    const std::string two = saveArchive(ArchiveKind::Text, chain(2));
    const size_t levelAt = two.find("2\n1 5 PLAIN");
    const size_t leafAt = two.find("-1 -1 -1 ");
    const std::string close = " -1 -1 0 0 1 1 8 1.000000";
    EXPECT_EQ(two.substr(two.size() - close.size() - 1), close + "\n");
    const std::string level = two.substr(levelAt + 3, leafAt - levelAt - 3);  // after "2\n1"
    std::string text = two.substr(0, levelAt);
    for (int i = 1; i < depth; ++i) {
        text += "2\n" + std::to_string(i) + level;
    }
    text += two.substr(leafAt, two.size() - close.size() - 1 - leafAt);
    for (int i = 1; i < depth; ++i) {
        text += close;
    }
    return text + "\n";
}

TEST_F(ArchiveDamageTest, TreesDeeperThanAnyFormulaAreRefusedOnSaveAndLoad) {
    ASSERT_EQ(deepChainText(3), saveArchive(ArchiveKind::Text, chain(3)));
    // A tree far deeper than real formulas still goes both ways.
    const std::string allowed = saveArchive(ArchiveKind::Text, chain(900));
    EXPECT_EQ(allowed, deepChainText(900));
    Indicator loaded = loadArchive<Indicator>(ArchiveKind::Text, allowed);
    EXPECT_EQ(loaded.getImp()->m_name, "PLAIN");

    for (const ArchiveKind kind : kArchiveKinds) {
        SCOPED_TRACE(kindName(kind));
        EXPECT_REFUSED(inChild<std::length_error>([&] { (void)saveArchive(kind, chain(1001)); }));
        EXPECT_REFUSED(inChild<std::length_error>([&] { (void)saveArchive(kind, chain(10000)); }));
    }
    const std::string deep = deepChainText(10000);
    EXPECT_REFUSED(inChild<std::length_error>([&] { (void)loadArchive<Indicator>(ArchiveKind::Text, deep); }));
    EXPECT_REFUSED(
        inChild<std::length_error>([&] { (void)loadArchive<Indicator>(ArchiveKind::Text, deepChainText(1001)); }));
}

Indicator loadChecked(const std::string& text) {
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    CheckedTextIArchive ia(is);
    Indicator value;
    ia >> boost::serialization::make_nvp("value", value);
    return value;
}

// What the library reads before any archive body runs, checked by the text reader that loads
// archives from outside.
TEST_F(ArchiveDamageTest, TheCheckedTextReaderRefusesWhatTheLibraryReadsUnchecked) {
    const std::string golden = readFixture("indicator_shared_node.txt");
    EXPECT_EQ(saveArchive(ArchiveKind::Text, loadChecked(golden)), golden);

    const size_t headroom = size_t(1) << 30;
    struct Case {
        const char* what;
        std::string from, to;
        archive_exception::exception_code code;
    };
    for (const Case& c : {
             Case{"a negative class id other than the null pointer's", " -1 -1 -1 0 0 0 0 1 6 ", " -1 -1 -65 0 0 0 0 1 6 ",
                  archive_exception::input_stream_error},
             Case{"a signature length of 4 GiB", "22 serialization::archive", "4294967295 serialization::archive",
                  archive_exception::input_stream_error},
             Case{"another signature", "22 serialization::archive", "22 serialization::archivX",
                  archive_exception::invalid_signature},
             Case{"an export key length of 4 GiB", "9 zel::IAdd", "4294967295 zel::IAdd",
                  archive_exception::invalid_class_name},
         }) {
        SCOPED_TRACE(c.what);
        const std::string crafted = replaced(golden, c.from, c.to);
        EXPECT_REFUSED(inChild<archive_exception>(
            [&] {
                try {
                    (void)loadChecked(crafted);
                } catch (const archive_exception& e) {
                    if (e.code != c.code) {
                        throw std::runtime_error(e.what());
                    }
                    throw;
                }
            },
            headroom));
    }
}

}  // namespace
}  // namespace zel::testing
