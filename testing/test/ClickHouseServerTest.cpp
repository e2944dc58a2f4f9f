// The fixture's server answers on the port it wrote, and it is the 18.16 server the suite
// adapts its SQL to.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/TestEnv.h"

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, p)) {
        out += buf;
    }
    ::pclose(p);
    return out;
}

}  // namespace

TEST(ClickHouseServer, AnswersVersionOnItsPort) {
    auto ep = zel::testing::clickHouseEndpoint();
    ASSERT_GT(ep.port, 0);
    auto version = run(ep.client + " --host " + ep.host + " --port " + std::to_string(ep.port) +
                       " -q 'SELECT version()' 2>&1");
    EXPECT_EQ(version.rfind("18.16", 0), 0u) << version;
}
