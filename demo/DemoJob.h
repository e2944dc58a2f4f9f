#pragma once
// One main job per plug-in, each in its own file (demo/<plug-in>.cpp), registered with
// ZEL_DEMO_JOB. The demo host runs the job of every plug-in it loads; a plug-in without a job
// only says what it is.

#include <string>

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

}  // namespace zel::demo

#define ZEL_DEMO_JOB(name, job) \
    static const bool zel_demo_job_registered_##job = ::zel::demo::registerJob(name, job)
