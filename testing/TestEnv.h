#pragma once
// Where tests find the built plug-ins and the local ClickHouse server.
//
// The server is started by the CTest fixture "clickhouse" (scripts/clickhouse-local-server),
// which writes host and port into a small KEY=VALUE file. ZEL_CLICKHOUSE_HOST and
// ZEL_CLICKHOUSE_PORT in the environment take precedence, so a test can also be pointed at a
// server started by hand. A test that needs the server and cannot find it fails.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zel::testing {

// Test executables live in {build}/bin. Paths are found from there at run time rather than
// compiled in, so that the object files of two checkouts are the same and the compiler cache
// serves both.
inline std::string buildDir() {
    static const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    return dir;
}

/// An executable built beside the running test.
inline std::string binPath(const std::string& name) {
    return buildDir() + "/bin/" + name;
}

inline std::string pluginDir() {
    if (const char* dir = std::getenv("ZEL_PLUGIN_DIR"); dir && *dir) {
        return dir;
    }
    return buildDir() + "/" ZEL_TEST_PLUGIN_DIR;
}

/// The checkout the build was configured from (test data), as the configure step wrote it down.
inline std::string sourceDir() {
    static const std::string dir = [] {
        const std::string file = buildDir() + "/" ZEL_TEST_SOURCE_DIR_FILE;
        std::ifstream in(file);
        std::string line;
        if (!std::getline(in, line) || line.empty()) {
            throw std::runtime_error("no source folder in " + file + "; configure the build again");
        }
        return line;
    }();
    return dir;
}

struct ClickHouseEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string client;  ///< path of clickhouse-client
};

inline ClickHouseEndpoint clickHouseEndpoint() {
    ClickHouseEndpoint ep{"127.0.0.1", 0, "clickhouse-client"};
    const char* host = std::getenv("ZEL_CLICKHOUSE_HOST");
    const char* port = std::getenv("ZEL_CLICKHOUSE_PORT");
    if (port && *port) {
        if (host && *host) {
            ep.host = host;
        }
        ep.port = static_cast<uint16_t>(std::stoul(port));
        return ep;
    }
    const std::string envFile = buildDir() + "/" ZEL_TEST_CLICKHOUSE_ENV_FILE;
    std::ifstream in(envFile);
    if (!in) {
        throw std::runtime_error(std::string("local ClickHouse server is not running (no ") + envFile +
                                 "); run the test through ctest or set ZEL_CLICKHOUSE_PORT");
    }
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        auto key = line.substr(0, eq);
        auto val = line.substr(eq + 1);
        if (key == "ZEL_CLICKHOUSE_HOST") {
            ep.host = val;
        } else if (key == "ZEL_CLICKHOUSE_PORT") {
            ep.port = static_cast<uint16_t>(std::stoul(val));
        }
    }
    if (ep.port == 0) {
        throw std::runtime_error("no port in the local ClickHouse server file");
    }
    return ep;
}

}  // namespace zel::testing
