/*
 * Declares the abstract interface for serving the market model and reaching a server. start and
 * stop run the server side, and connect attaches to an address with a timeout in seconds. The
 * create methods build drivers from the host's local sources.
 */
#pragma once
// Plug-in that serves the market model to other processes and reaches such a server.

#include <cstddef>
#include <memory>
#include <string>

#include "zelmar/driver/DriverConnectPool.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

class KDataDriver;
class BaseInfoDriver;
class BlockInfoDriver;

class MirrorHubPluginInterface : public PluginBase {
public:
    ~MirrorHubPluginInterface() override;

    virtual bool start(const std::string& addr, bool enableShm, bool startSpotAgent) = 0;
    virtual void stop() = 0;
    virtual bool running() const = 0;
    virtual const std::string& addr() const = 0;
    virtual bool connect(const std::string& addr, size_t timeoutSeconds) = 0;
    virtual std::string serverAddr() const = 0;
    // The K data factory takes a connection pool, while the base-info and block factories each
    // take a single driver.
    virtual std::shared_ptr<KDataDriver> createKDataDriver(
        const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool) = 0;
    virtual std::shared_ptr<BaseInfoDriver> createBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& localDriver) = 0;
    virtual std::shared_ptr<BlockInfoDriver> createBlockDriver(const std::shared_ptr<BlockInfoDriver>& localDriver) = 0;
};

}  // namespace zel
