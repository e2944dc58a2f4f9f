#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KRecord.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/driver/BlockInfoDriver.h"
#include "zelmar/driver/DriverConnectPool.h"
#include "zelmar/driver/KDataDriver.h"

namespace zel::ipc {

class IpcConnector;

// The client side of the plug-in: connects to the server found in the runtime
// directory, waits for it with retries, maps its segments, installs the
// process-wide forwarder connector and builds the three client drivers on the
// connector. Drivers keep their own copy of the connector, so they outlive a
// disconnect.
class ShmClient {
public:
    ShmClient() = default;
    ~ShmClient();

    ShmClient(const ShmClient&) = delete;
    ShmClient& operator=(const ShmClient&) = delete;

    // The address argument is not used: the runtime directory decides.
    bool connect(const std::string& addr, size_t timeoutSeconds);
    void disconnect();
    std::string serverAddr() const;

    // Through the process-wide forwarder connector, not this client's.
    bool forwardRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record);
    Datetime forwardGetLastUpdateTime(const std::string& market_code, const std::string& ktype);
    bool forwardPullFromBufferServer(const std::string& addr, const std::vector<std::string>& codes,
                                     const std::string& ktype);

    std::shared_ptr<KDataDriver> createKDataDriver(
        const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool);
    std::shared_ptr<BaseInfoDriver> createBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& localDriver);
    std::shared_ptr<BlockInfoDriver> createBlockDriver(const std::shared_ptr<BlockInfoDriver>& localDriver);

private:
    std::shared_ptr<IpcConnector> m_connector;
};

}  // namespace zel::ipc
