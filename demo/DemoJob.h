#pragma once
// One main job per plug-in, each in its own file (demo/<plug-in>.cpp), registered with
// ZEL_DEMO_JOB. The demo host runs the job of every plug-in it loads; a plug-in without a job
// only says what it is.

#include <string>
#include <vector>

#include "zelmar/plugin/PluginLoader.h"

namespace zel::demo {

struct DemoEnv {
    std::string pluginDir;
    std::string clickHouseHost = "127.0.0.1";
    int clickHousePort = 9000;
    std::string workDir;  ///< a scratch folder of this run, removed afterwards
};

/// Prints what it does and throws on failure; reaches its interface with loader.instance<T>().
using DemoJob = void (*)(PluginLoader& loader, const DemoEnv& env);

/// Registers the job of plug-in `name`; returns true so that it can initialise a static.
bool registerJob(const char* name, DemoJob job);

/// The job registered for `name`, or null.
DemoJob findJob(const std::string& name);

/// A second process of the demo host that a job starts: `zelmar_demo --role <name> <args>`
/// runs the role registered under name with the arguments after it (argv[0] is the name) and
/// exits with what it returns.
using DemoRole = int (*)(int argc, char** argv);

bool registerRole(const char* name, DemoRole role);

/// Starts this program again as `role`, with the given arguments; returns the child's pid
/// (throws when it cannot be started). The child inherits the standard streams and every
/// descriptor not marked close-on-exec.
int startRole(const char* role, const std::vector<std::string>& args);

}  // namespace zel::demo

#define ZEL_DEMO_JOB(name, job) static const bool zel_demo_job_registered_##job = ::zel::demo::registerJob(name, job)

#define ZEL_DEMO_ROLE(name, role) \
    static const bool zel_demo_role_registered_##role = ::zel::demo::registerRole(name, role)
