/*
 * Exposes the plug-in interface by handing every call to one of two members: the MirrorHub server
 * for start, stop, running and addr, and the ShmClient for connect, serverAddr and the three
 * driver factories. A successful connect also registers, through ipc::registerShmClient, a record
 * of three lambdas. They capture this object and route real-time updates, last-update-time queries
 * and buffer-server pulls to the client. The destructor registers an empty record in its place.
 * ZEL_PLUGIN_ENTRY at the end exports the class as the library's plug-in.
 */
#include "plugin_mirrorhub/src/MirrorHubPlugin.h"

#include <exception>

#include "utilities/PluginEntry.h"
#include "zelmar/Log.h"
#include "zelmar/ipc/ShmHooks.h"

namespace zel {

MirrorHubPlugin::~MirrorHubPlugin() {
    // The forwarders registered by connect capture this object; once it is gone and the library
    // unloaded, a call through them would run freed code. An empty record withdraws them.
    ipc::registerShmClient(ipc::ShmClientForwarders{});
}

std::string MirrorHubPlugin::info() const {
    // A fixed JSON description in which the version is a number, not a string.
    return R"({"name":"mirrorhub","version":1.0,"description":"zelmar shm server","author":"zelmar"})";
}

bool MirrorHubPlugin::start(const std::string& addr, bool enableShm, bool startSpotAgent) {
    return m_server.start(addr, enableShm, startSpotAgent);
}

void MirrorHubPlugin::stop() {
    m_server.stop(false);
}

bool MirrorHubPlugin::running() const {
    return m_server.running();
}

const std::string& MirrorHubPlugin::addr() const {
    return m_server.addr();
}

bool MirrorHubPlugin::connect(const std::string& addr, size_t timeoutSeconds) {
    // A failed connect returns before anything is registered, so a forwarder record left by an
    // earlier successful connect stays as it was.
    if (!m_shmClient.connect(addr, timeoutSeconds)) {
        return false;
    }
    ipc::ShmClientForwarders forwarders;
    // Each lambda captures only this, so the record is usable only while this object lives; the
    // destructor withdraws it.
    forwarders.realtimeUpdate = [this](const std::string& market_code, const std::string& ktype,
                                       const KRecord& record) {
        return m_shmClient.forwardRealtimeUpdate(market_code, ktype, record);
    };
    forwarders.getLastUpdateTime = [this](const std::string& market_code, const std::string& ktype) {
        return m_shmClient.forwardGetLastUpdateTime(market_code, ktype);
    };
    forwarders.pullFromBufferServer = [this](const std::string& addr, const std::vector<std::string>& codes,
                                             const std::string& ktype) {
        return m_shmClient.forwardPullFromBufferServer(addr, codes, ktype);
    };
    ipc::registerShmClient(std::move(forwarders));
    return true;
}

std::string MirrorHubPlugin::serverAddr() const {
    return m_shmClient.serverAddr();
}

std::shared_ptr<KDataDriver> MirrorHubPlugin::createKDataDriver(
    const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool) {
    return m_shmClient.createKDataDriver(localPool);
}

std::shared_ptr<BaseInfoDriver> MirrorHubPlugin::createBaseInfoDriver(
    const std::shared_ptr<BaseInfoDriver>& localDriver) {
    return m_shmClient.createBaseInfoDriver(localDriver);
}

std::shared_ptr<BlockInfoDriver> MirrorHubPlugin::createBlockDriver(
    const std::shared_ptr<BlockInfoDriver>& localDriver) {
    return m_shmClient.createBlockDriver(localDriver);
}

}  // namespace zel

ZEL_PLUGIN_ENTRY(zel::MirrorHubPlugin)
