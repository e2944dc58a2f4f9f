/*
 * Connects this process to a server located through the runtime directory and keeps the resulting
 * connector for the client drivers. connect resolves the directory from the "shm_ipc_dir" main
 * parameter and derives the server address. It makes one immediate attempt, then up to twenty more
 * at half-second intervals, each one re-initialising the connector and waiting for readiness
 * within the remaining time. Once ready, it maps the session segment, stores the connector and
 * registers it as the real-time forwarder; disconnect withdraws the forwarder before dropping the
 * connector. The forward methods call free ipc functions, and the three factories share one
 * template.
 */
#include "plugin_mirrorhub/src/ShmClient.h"

#include <chrono>
#include <exception>
#include <thread>

#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcBlockDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcForwarder.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "zelmar/Log.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"

namespace zel::ipc {

namespace {

// With timeoutSeconds of 0 only this count bounds the wait: 20 retries at 500 ms is at least 10
// seconds of sleeping.
constexpr int kConnectRetries = 20;
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(500);

std::string configuredRuntimeDir() {
    try {
        return StockManager::instance().getMainParameter().get<std::string>("shm_ipc_dir");
    } catch (const std::exception&) {
        return std::string();  // absent or of another type: the default directory
    }
}

// The three factories: null with a log line when not connected or when the
// driver cannot be built; `kind` names it in "Failed create ipc {} driver: ...".
template <typename Driver, typename Local>
std::shared_ptr<Driver> createDriver(const std::shared_ptr<IpcConnector>& connector, const Local& local,
                                      const char* kind) {
    // The connector pointer is passed to each driver by value, so a driver keeps its connector
    // after the client drops its own.
    if (!connector) {
        ZEL_ERROR("Shm client is not connected!");
        return nullptr;
    }
    try {
        return std::make_shared<Driver>(connector, local);
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed create ipc {} driver: {}", kind, e.what());
    } catch (...) {
        ZEL_ERROR("Failed create ipc {} driver: unknown error!", kind);
    }
    return nullptr;
}

}  // namespace

ShmClient::~ShmClient() {
    disconnect();
}

bool ShmClient::connect(const std::string& /*addr*/, size_t timeoutSeconds) {
    initIpcRuntimeDir(configuredRuntimeDir());
    std::string serverAddr;
    std::string lockPath;
    makeIpcServerPaths(serverAddr, lockPath, "");

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&start] {
        return static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    };
    // A timeout of 0 switches off the time check. Elapsed time is counted in whole seconds: with a
    // limit of 3 and 1.9 s spent, elapsed is 1 and remaining is 2.
    auto timeSpent = [&] { return timeoutSeconds != 0 && elapsed() >= timeoutSeconds; };
    auto remaining = [&]() -> size_t { return timeoutSeconds != 0 ? timeoutSeconds - elapsed() : 0; };

    auto connector = std::make_shared<IpcConnector>(serverAddr);
    bool ready = false;
    // The first attempt needs no sleep or re-initialisation, because constructing the connector
    // already tried the address.
    if (connector->connected() && !timeSpent()) {
        ready = connector->waitReady(remaining(), {});
    }
    for (int retry = 0; !ready && retry < kConnectRetries; ++retry) {
        if (timeSpent()) {
            break;
        }
        // An interrupt ends the retries early, and connect then fails.
        if (checkInterrupted()) {
            ZEL_WARN("Connect to zelmar shm server interrupted!");
            break;
        }
        std::this_thread::sleep_for(kConnectRetryDelay);
        // A failed init or a connector that is still not connected uses up one retry.
        if (!connector->init(serverAddr) || !connector->connected()) {
            continue;
        }
        // The sleep may have spent the last of the limit: nothing left to wait.
        if (timeSpent()) {
            continue;
        }
        ready = connector->waitReady(remaining(), {});
    }
    if (!ready) {
        // A connector of an earlier connect goes too; the forwarder connector stays.
        m_connector.reset();
        return false;
    }
    // The session segment is mapped before the connector is stored and registered.
    connector->mapSessionShm();
    m_connector = connector;
    registerRealtimeForwarder(m_connector);
    return true;
}

void ShmClient::disconnect() {
    // With no connector, it returns without touching the registered forwarder.
    if (!m_connector) {
        return;
    }
    // The forwarder is cleared before the connector is released.
    registerRealtimeForwarder(nullptr);
    m_connector.reset();
}

std::string ShmClient::serverAddr() const {
    // Empty while not connected.
    return m_connector ? m_connector->addr() : std::string();
}

bool ShmClient::forwardRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    return ipcForwardRealtimeUpdate(market_code, ktype, record);
}

Datetime ShmClient::forwardGetLastUpdateTime(const std::string& market_code, const std::string& ktype) {
    return ipcForwardGetLastUpdateTime(market_code, ktype);
}

bool ShmClient::forwardPullFromBufferServer(const std::string& addr, const std::vector<std::string>& codes,
                                            const std::string& ktype) {
    return ipcForwardPullFromBufferServer(addr, codes, ktype);
}

std::shared_ptr<KDataDriver> ShmClient::createKDataDriver(
    const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool) {
    return createDriver<IpcKDataDriver>(m_connector, localPool, "kdata");
}

std::shared_ptr<BaseInfoDriver> ShmClient::createBaseInfoDriver(const std::shared_ptr<BaseInfoDriver>& localDriver) {
    return createDriver<IpcBaseInfoDriver>(m_connector, localDriver, "base info");
}

std::shared_ptr<BlockInfoDriver> ShmClient::createBlockDriver(const std::shared_ptr<BlockInfoDriver>& localDriver) {
    return createDriver<IpcBlockDriver>(m_connector, localDriver, "block");
}

}  // namespace zel::ipc
