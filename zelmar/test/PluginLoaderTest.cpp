/*
 * Exercises PluginLoader against shared libraries built under ZELMAR_TEST_PLUGIN_DIR in the build
 * directory. It covers loading by short name, casting the plugin to interface types, passing host
 * objects in and out, and unloading. isMapped asks the dynamic loader, via RTLD_NOLOAD, whether a
 * library is still mapped. LogCapture counts the plugin's created and destroyed log lines. The
 * failure cases check that each failed load is logged once and leaves nothing loaded or mapped.
 */
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "zelmar/plugin/MirrorHubPluginInterface.h"
#include "zelmar/plugin/PeriodixPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "testing/TestEnv.h"

using namespace zel;

namespace {

std::string libPath(const std::string& name) {
    // String-literal concatenation joins "/" with ZELMAR_TEST_PLUGIN_DIR. A name such as
    // zeltestplugin becomes .../libzeltestplugin.so under the build directory.
    return (zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

// True while the library is mapped in the process (RTLD_NOLOAD opens nothing new).
bool isMapped(const std::string& name) {
    // RTLD_NOLOAD returns a handle only for a library already loaded. That handle adds a
    // reference, which dlclose drops again.
    void* handle = dlopen(libPath(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        return false;
    }
    dlclose(handle);
    return true;
}

}  // namespace

TEST(PluginLoaderTest, LoadsCastsAcrossTheBoundaryAndDeletesBeforeClosing) {
    standin::ScopedMarketReset reset;
    standin::LogCapture capture;
    {
        PluginLoader loader(zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR);
        ASSERT_TRUE(loader.load("zeltestplugin"));
        EXPECT_EQ(loader.path(), libPath("zeltestplugin"));
        EXPECT_TRUE(isMapped("zeltestplugin"));
        // The plug-in logs through the host's one logger.
        EXPECT_EQ(capture.count(spdlog::level::info, "test plugin created"), 1u);

        ASSERT_NE(loader.plugin(), nullptr);
        EXPECT_EQ(loader.plugin()->info(), R"({"name":"zeltestplugin","version":"1.0"})");
        // instance<T> gives the plugin as T, or nullptr when the plugin does not implement T.
        auto* periodix = loader.instance<PeriodixPluginInterface>();
        ASSERT_NE(periodix, nullptr);
        EXPECT_EQ(loader.instance<MirrorHubPluginInterface>(), nullptr);

        // Registering DAY3 with 3 makes it an extra K type that reports 3 minutes.
        periodix->registerKTypeExtra("DAY3", "DAY", 3, nullptr);
        EXPECT_TRUE(periodix->isExtraKType("DAY3"));
        EXPECT_EQ(periodix->getKTypeExtraMinutes("DAY3"), 3);

        // Host objects cross the boundary both ways.
        Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "pf"));
        stock.setKRecordList(KQuery::DAY, {KRecord(Datetime(20240102), 1, 2, 0.5, 1.5, 10, 100)});
        // The plugin builds K data for a host stock and returns a KDataPrivatedBufferImp holding
        // the one bar.
        auto imp = periodix->getKDataImp(stock, KQuery());
        ASSERT_NE(imp, nullptr);
        EXPECT_EQ(imp->size(), 1u);
        EXPECT_NE(dynamic_cast<KDataPrivatedBufferImp*>(imp.get()), nullptr);
        // Released before unload, so its destructor, whose code may live in the library, runs
        // while the library is still mapped.
        imp.reset();

        // After unload the instance is gone, the destroyed line is logged once and the library is
        // no longer mapped.
        loader.unload();
        EXPECT_FALSE(loader.isLoaded());
        EXPECT_EQ(loader.instance<PeriodixPluginInterface>(), nullptr);
        EXPECT_EQ(capture.count(spdlog::level::info, "test plugin destroyed"), 1u);
        EXPECT_FALSE(isMapped("zeltestplugin"));
        loader.unload();  // a second unload is harmless
    }
    // Leaving scope after unload does not destroy the plugin a second time.
    EXPECT_EQ(capture.count(spdlog::level::info, "test plugin destroyed"), 1u);
}

// A loader destroyed while loaded unloads: the plugin is destroyed and the library unmapped.
TEST(PluginLoaderTest, DestructorUnloads) {
    standin::LogCapture capture;
    {
        PluginLoader loader(zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR);
        ASSERT_TRUE(loader.load("zeltestplugin"));
    }
    EXPECT_EQ(capture.count(spdlog::level::info, "test plugin destroyed"), 1u);
    EXPECT_FALSE(isMapped("zeltestplugin"));
}

TEST(PluginLoaderTest, FailuresAreLoggedAndLeaveNothingLoaded) {
    struct Case {
        const char* name;
        const char* logged;  // part of the error line
    };
    const Case cases[] = {
        {"zeltestmissing", "Failed to load plugin"},          // no such file
        {"zeltestnoentry", "Failed to find createPlugin"},    // no entry symbol
        {"zeltestnull", "returned no object"},                // entry builds nothing
        {"zeltestunresolved", "Failed to load plugin"},       // RTLD_NOW: unresolved symbol fails at load
    };
    // Each failure is logged once at error level and leaves no plugin and nothing mapped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::LogCapture capture;
        PluginLoader loader(zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR);
        EXPECT_FALSE(loader.load(c.name));
        EXPECT_FALSE(loader.isLoaded());
        EXPECT_EQ(loader.plugin(), nullptr);
        EXPECT_EQ(capture.count(spdlog::level::err, c.logged), 1u);
        EXPECT_FALSE(isMapped(c.name));
    }
    // The unresolved-symbol error also names the symbol that could not be found.
    standin::LogCapture capture;
    PluginLoader loader(zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR);
    EXPECT_FALSE(loader.load("zeltestunresolved"));
    EXPECT_EQ(capture.count(spdlog::level::err, "zelTestSymbolNobodyDefines"), 1u);
}

TEST(PluginLoaderTest, LoadingAgainReplacesThePreviousPlugin) {
    standin::LogCapture capture;
    PluginLoader loader(zel::testing::buildDir() + "/" ZELMAR_TEST_PLUGIN_DIR);
    ASSERT_TRUE(loader.load("zeltestplugin"));
    // A failed load still destroys the previous plugin first, so the loader ends with none;
    // loading again afterwards works.
    EXPECT_FALSE(loader.load("zeltestnull"));
    EXPECT_EQ(capture.count(spdlog::level::info, "test plugin destroyed"), 1u);
    EXPECT_FALSE(loader.isLoaded());
    ASSERT_TRUE(loader.load("zeltestplugin"));
    EXPECT_NE(loader.instance<PeriodixPluginInterface>(), nullptr);
}
