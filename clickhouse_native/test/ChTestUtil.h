#pragma once
// Shared helpers of the client tests that talk to the local server.

#include <memory>
#include <string>

#include "clickhouse_native/client.h"
#include "testing/TestEnv.h"

namespace chtest {

inline clickhouse::ClientOptions localOptions() {
    auto ep = zel::testing::clickHouseEndpoint();
    return clickhouse::ClientOptions().SetHost(ep.host).SetPort(ep.port).SetUser("default");
}

inline std::unique_ptr<clickhouse::Client> connect() {
    return std::make_unique<clickhouse::Client>(localOptions());
}

}  // namespace chtest
