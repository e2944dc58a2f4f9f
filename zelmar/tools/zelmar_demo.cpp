// Demo host: finds the plug-ins in the plug-in directory and runs their main jobs.
#include <cstdio>
#include <filesystem>
#include <string>

#include "zelmar/Version.h"

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "plugins";
    std::printf("zelmar host %s, plug-in directory %s\n", zel::zelmarVersion(), dir.c_str());
    static const char* names[] = {"tabulon", "augmenta", "feedcol", "mirrorhub",
                                  "arrayfeed", "periodix", "ledgerlens"};
    for (const char* name : names) {
        auto path = dir + "/lib" + name + ".so";
        std::printf("  %-10s %s\n", name, std::filesystem::exists(path) ? "present" : "not built");
    }
    return 0;
}
