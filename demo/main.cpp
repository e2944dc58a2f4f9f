// Demo host: loads every plug-in found in the plug-in directory (argv[1]) through the host's
// loader, prints what each one says about itself and runs its main job (demo/<plug-in>.cpp).
//
// Environment: ZEL_CLICKHOUSE_HOST / ZEL_CLICKHOUSE_PORT (a ClickHouse server the jobs may
// use) and ZEL_DEMO_WORK_DIR (a scratch folder for files). A plug-in that is not built is
// reported and skipped; one that is built but fails to load, or whose job fails, makes the
// demo exit with 1. `zelmar_demo --role <name> ...` is a second process that a job started
// (see DemoJob.h).

#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/DemoArchive.h"
#include "demo/DemoJob.h"
#include "zelmar/zelmar.h"

extern char** environ;

namespace zel::demo {

namespace {

std::map<std::string, DemoJob>& jobs() {
    static std::map<std::string, DemoJob> registered;
    return registered;
}

std::map<std::string, DemoRole>& roles() {
    static std::map<std::string, DemoRole> registered;
    return registered;
}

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

// The suite's plug-ins, in the order the demo shows them: feedcol fills zel_data and the
// base-information database that tabulon then reads.
const char* const kPlugins[] = {"feedcol", "tabulon", "augmenta", "mirrorhub", "arrayfeed", "periodix", "ledgerlens"};

}  // namespace

bool registerJob(const char* name, DemoJob job) {
    jobs()[name] = job;
    return true;
}

DemoJob findJob(const std::string& name) {
    auto it = jobs().find(name);
    return it == jobs().end() ? nullptr : it->second;
}

bool registerRole(const char* name, DemoRole role) {
    roles()[name] = role;
    return true;
}

int startRole(const char* role, const std::vector<std::string>& args) {
    std::vector<std::string> words{"zelmar_demo", "--role", role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        throw std::runtime_error(std::string("cannot start the demo's ") + role + " process: " + std::strerror(rc));
    }
    return pid;
}

}  // namespace zel::demo

int main(int argc, char** argv) {
    using namespace zel::demo;
    // Line-buffered, so the demo's lines and the log lines on stderr keep their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 2 && std::strcmp(argv[1], "--role") == 0) {
        auto it = roles().find(argv[2]);
        if (it == roles().end()) {
            std::fprintf(stderr, "unknown demo role %s\n", argv[2]);
            return 2;
        }
        try {
            return it->second(argc - 2, argv + 2);
        } catch (const std::exception& e) {
            std::printf("%-10s FAILED: %s\n", argv[2], e.what());
            return 1;
        }
    }
    const DemoEnv env = readEnv(argc, argv);
    std::printf("zelmar host %s, plug-in directory %s\n", zel::zelmarVersion(), env.pluginDir.c_str());
    std::printf("ClickHouse %s:%d, work directory %s\n", env.clickHouseHost.c_str(), env.clickHousePort,
                env.workDir.c_str());

    runHostArchives();

    int failures = 0;
    for (const char* name : kPlugins) {
        const std::string path = env.pluginDir + "/lib" + name + ".so";
        if (!std::filesystem::exists(path)) {
            std::printf("%-10s not built\n", name);
            continue;
        }
        zel::PluginLoader loader(env.pluginDir);
        if (!loader.load(name)) {
            std::printf("%-10s FAILED to load (see the log)\n", name);
            ++failures;
            continue;
        }
        std::printf("%-10s %s\n", name, loader.plugin()->info().c_str());
        if (DemoJob job = findJob(name)) {
            try {
                job(loader, env);
            } catch (const std::exception& e) {
                std::printf("%-10s FAILED: %s\n", name, e.what());
                ++failures;
            }
        }
        // The loader deletes the plug-in object, then closes its library.
    }
    return failures == 0 ? 0 : 1;
}
