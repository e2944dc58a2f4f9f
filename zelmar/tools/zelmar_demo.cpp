// Demo host: loads every plug-in found in the plug-in directory (argv[1]) through the host's
// loader, prints what each one says about itself and runs its main job.
//
// Environment: ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT (a ClickHouse server the jobs may
// use) and ZEL_DEMO_WORK_DIR (a scratch folder for files). A plug-in that is not built is
// reported and skipped; one that is built but fails to load, or whose job fails, makes the
// demo exit with 1.
//
// To show a plug-in's main job, fill in its run* function below: it receives the loaded
// plug-in and the demo environment, prints what it does, and throws on failure.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "zelmar/zelmar.h"

namespace {

struct DemoEnv {
    std::string pluginDir;
    std::string clickHouseHost = "127.0.0.1";
    int clickHousePort = 9000;
    std::string workDir;
};

DemoEnv readEnv(int argc, char** argv) {
    DemoEnv env;
    env.pluginDir = argc > 1 ? argv[1] : "plugins";
    if (const char* host = std::getenv("ZEL_CLICKHOUSE_HOST"); host && *host) {
        env.clickHouseHost = host;
    }
    if (const char* port = std::getenv("ZEL_CLICKHOUSE_PORT"); port && *port) {
        env.clickHousePort = std::atoi(port);
    }
    if (const char* dir = std::getenv("ZEL_DEMO_WORK_DIR"); dir && *dir) {
        env.workDir = dir;
    } else {
        env.workDir = std::filesystem::temp_directory_path().string();
    }
    return env;
}

using DemoJob = void (*)(zel::PluginLoader& loader, const DemoEnv& env);

// One main job per plug-in; each reaches its interface with loader.instance<Interface>().
void runTabulon(zel::PluginLoader&, const DemoEnv&) {}
void runAugmenta(zel::PluginLoader&, const DemoEnv&) {}
void runFeedcol(zel::PluginLoader&, const DemoEnv&) {}
void runMirrorhub(zel::PluginLoader&, const DemoEnv&) {}
void runArrayfeed(zel::PluginLoader&, const DemoEnv&) {}
void runPeriodix(zel::PluginLoader&, const DemoEnv&) {}
void runLedgerlens(zel::PluginLoader&, const DemoEnv&) {}

struct DemoPlugin {
    const char* name;
    DemoJob job;
};

const DemoPlugin kPlugins[] = {
    {"tabulon", runTabulon},     {"augmenta", runAugmenta}, {"feedcol", runFeedcol},
    {"mirrorhub", runMirrorhub}, {"arrayfeed", runArrayfeed}, {"periodix", runPeriodix},
    {"ledgerlens", runLedgerlens},
};

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so the demo's lines and the log lines on stderr keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const DemoEnv env = readEnv(argc, argv);
    std::printf("zelmar host %s, plug-in directory %s\n", zel::zelmarVersion(), env.pluginDir.c_str());
    std::printf("ClickHouse %s:%d, work directory %s\n", env.clickHouseHost.c_str(), env.clickHousePort,
                env.workDir.c_str());

    int failures = 0;
    for (const auto& plugin : kPlugins) {
        const std::string path = env.pluginDir + "/lib" + plugin.name + ".so";
        if (!std::filesystem::exists(path)) {
            std::printf("%-10s not built\n", plugin.name);
            continue;
        }
        zel::PluginLoader loader(env.pluginDir);
        if (!loader.load(plugin.name)) {
            std::printf("%-10s FAILED to load (see the log)\n", plugin.name);
            ++failures;
            continue;
        }
        std::printf("%-10s %s\n", plugin.name, loader.plugin()->info().c_str());
        try {
            plugin.job(loader, env);
        } catch (const std::exception& e) {
            std::printf("%-10s FAILED: %s\n", plugin.name, e.what());
            ++failures;
        }
        // The loader deletes the plug-in object, then closes its library.
    }
    return failures == 0 ? 0 : 1;
}
