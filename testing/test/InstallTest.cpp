// What cmake --install gives a host: the seven plug-ins in one folder, nothing of the host library
// beside them, and each one loads from there through the host's loader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/TestEnv.h"
#include "zelmar/plugin/PluginLoader.h"

namespace {

namespace fs = std::filesystem;

// The test expects exactly one file, lib<name>.so, for each of these names.
const std::set<std::string> kPlugins{"arrayfeed", "augmenta", "feedcol", "ledgerlens", "mirrorhub", "periodix",
                                     "tabulon"};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the path of the
        // folder it created.
        std::string pattern = (fs::path(::testing::TempDir()) / "zel_install_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_prefix = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(m_prefix, ignored);
    }

    // cmake --install of this test's own build folder; its output in the failure message.
    void install() {
        const fs::path log = m_prefix / "install.log";
        const std::string command =
            "cmake --install '" + zel::testing::buildDir() + "' --prefix '" + (m_prefix / "root").string() + "' > '" +
            log.string() + "' 2>&1";
        // Output goes to the log file so a failure can show it. A failed ASSERT returns only from
        // install(); the test's next check of the root folder is what stops it.
        const int rc = std::system(command.c_str());
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_EQ(rc, 0) << command << "\n" << text.str();
    }

    fs::path m_prefix;
};

TEST_F(InstallTest, PutsEveryPluginAndNothingElseIntoOneFolderThatLoads) {
    install();
    ASSERT_TRUE(fs::exists(m_prefix / "root")) << "cmake --install installed nothing";
    std::set<fs::path> folders;
    std::set<std::string> names;
    // Only files are counted. Collecting each file's parent means a single entry in folders shows
    // that all files share one folder.
    for (const auto& entry : fs::recursive_directory_iterator(m_prefix / "root")) {
        if (entry.is_directory()) {
            continue;
        }
        folders.insert(entry.path().parent_path());
        names.insert(entry.path().filename().string());
    }
    std::set<std::string> expected;
    for (const auto& name : kPlugins) {
        expected.insert("lib" + name + ".so");
    }
    EXPECT_EQ(names, expected);
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = *folders.begin();
    // The installed folder's last path component must be "plugins", whatever lies above it; for
    // example, lib/plugins passes.
    EXPECT_EQ(fs::relative(folder, m_prefix / "root").filename(), "plugins");

    for (const auto& name : kPlugins) {
        // A new loader for each plugin, unloaded at the end of the loop, so every plugin is loaded
        // from the installed folder on its own.
        zel::PluginLoader loader(folder.string());
        ASSERT_TRUE(loader.load(name)) << name;
        EXPECT_EQ(fs::path(loader.path()).parent_path(), folder);
        // The plugin's info text must contain its name in quoted key form, for example
        // "name":"augmenta".
        EXPECT_NE(loader.plugin()->info().find("\"name\":\"" + name + "\""), std::string::npos)
            << loader.plugin()->info();
        loader.unload();
    }
}

}  // namespace
