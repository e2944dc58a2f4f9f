#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "plugin_mirrorhub/src/MirrorHub.h"
#include "plugin_mirrorhub/src/ShmClient.h"
#include "zelmar/plugin/MirrorHubPluginInterface.h"

namespace zel {

// One object serves both roles: the server of a process that shares its market data, and the
// client facade of a process that reads it from such a server.
class MirrorHubPlugin : public MirrorHubPluginInterface {
public:
    MirrorHubPlugin() = default;
    ~MirrorHubPlugin() override;

    std::string info() const override;

    bool start(const std::string& addr, bool enableShm, bool startSpotAgent) override;
    void stop() override;
    bool running() const override;
    const std::string& addr() const override;

    bool connect(const std::string& addr, size_t timeoutSeconds) override;
    std::string serverAddr() const override;
    std::shared_ptr<KDataDriver> createKDataDriver(
        const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool) override;
    std::shared_ptr<BaseInfoDriver> createBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& localDriver) override;
    std::shared_ptr<BlockInfoDriver> createBlockDriver(const std::shared_ptr<BlockInfoDriver>& localDriver) override;

private:
    // Destroyed in reverse: the client first, then the server.
    ipc::MirrorHub m_server;
    ipc::ShmClient m_shmClient;
};

}  // namespace zel
