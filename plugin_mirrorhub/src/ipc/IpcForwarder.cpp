/*
 * Lets the host's real-time calls reach the shm server through one process-wide connector that
 * registerRealtimeForwarder stores. Each forwarder copies the shared_ptr under a shared lock and
 * releases the lock before any I/O. It then encodes its request body and exchanges it with the
 * time-out requestTimeoutMs gives for that command. Finally it decodes the reply, and a failure at
 * any stage gives false or Datetime::min(). Holding its own copy keeps the connector alive through
 * the exchange even when another thread clears or replaces the registration meanwhile.
 */
#include "plugin_mirrorhub/src/ipc/IpcForwarder.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// Empty until registerRealtimeForwarder stores a connector; read only through forwardConnector.
std::shared_ptr<IpcConnector> g_forwardConnector;
std::shared_mutex g_forwardMutex;
// A server that has gone away costs one warning per process, not one per update.
std::atomic<bool> g_realtimeForwardWarned{false};

// Readers share the lock and do not block each other; only a registration waits for them. The
// returned copy is the caller's own reference for the whole exchange.
std::shared_ptr<IpcConnector> forwardConnector() {
    std::shared_lock lock(g_forwardMutex);
    return g_forwardConnector;
}

// Passes the per-command time-out from requestTimeoutMs instead of 0, which would use the request
// client's default.
bool exchangeFrames(const std::shared_ptr<IpcConnector>& connector, Cmd cmd, const std::vector<uint8_t>& body,
                    std::vector<uint8_t>& reply) {
    return connector->request(cmd, body, reply, requestTimeoutMs(cmd));
}

}  // namespace

void registerRealtimeForwarder(const std::shared_ptr<IpcConnector>& connector) {
    // Exclusive, so a registration waits for readers; calls that already copied the old connector
    // finish their exchange with it.
    std::unique_lock lock(g_forwardMutex);
    g_forwardConnector = connector;
}

bool ipcForwardRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    const std::shared_ptr<IpcConnector> connector = forwardConnector();
    if (!connector) {
        return false;
    }
    Encoder en;
    encodeRealtimeUpdateRequest(en, RealtimeUpdateRequest{market_code, ktype, record});
    std::vector<uint8_t> reply;
    if (!exchangeFrames(connector, Cmd::realtimeUpdate, en.bytes(), reply)) {
        // exchange(true) hands back the earlier value, so only the first failing call logs; later
        // failures stay silent for the life of the process, even after the server comes back.
        if (!g_realtimeForwardWarned.exchange(true)) {
            ZEL_WARN("Failed forward realtime update to shm server ({} {})!", market_code, ktype);
        }
        return false;
    }
    Reader rd(reply.data(), reply.size());
    const bool applied = decodeFlagReply(rd);
    // True only when the reply decoded in full and its flag reports the update applied.
    return rd.ok() && applied;
}

Datetime ipcForwardGetLastUpdateTime(const std::string& market_code, const std::string& ktype) {
    const std::shared_ptr<IpcConnector> connector = forwardConnector();
    if (!connector) {
        return Datetime::min();
    }
    Encoder en;
    encodeLastUpdateTimeRequest(en, LastUpdateTimeRequest{market_code, ktype});
    std::vector<uint8_t> reply;
    if (!exchangeFrames(connector, Cmd::getLastUpdateTime, en.bytes(), reply)) {
        // A failed exchange is not logged here, unlike the other two forwarders.
        return Datetime::min();
    }
    Reader rd(reply.data(), reply.size());
    // decodeDatetimeFull can throw for a tick count the host rejects, so the throw is turned into
    // the same failure value as a cut body.
    try {
        const Datetime dt = decodeDatetimeFull(rd);
        return rd.ok() ? dt : Datetime::min();
    } catch (const std::exception&) {
        // A tick count beyond the host's range is an undecodable body.
        return Datetime::min();
    }
}

bool ipcForwardPullFromBufferServer(const std::string& addr, const std::vector<std::string>& codes,
                                    const std::string& ktype) {
    const std::shared_ptr<IpcConnector> connector = forwardConnector();
    if (!connector) {
        return false;
    }
    Encoder en;
    // The encoder takes addr and ktype before codes, an order different from this function's
    // parameters.
    encodePullFromBufferServerRequest(en, addr, ktype, codes);
    std::vector<uint8_t> reply;
    if (!exchangeFrames(connector, Cmd::pullFromBufferServer, en.bytes(), reply)) {
        ZEL_WARN("Failed forward pull-from-buffer-server to shm server (ktype {}, {} codes)!", ktype, codes.size());
        return false;
    }
    Reader rd(reply.data(), reply.size());
    const bool done = decodeFlagReply(rd);
    return rd.ok() && done;
}

}  // namespace zel::ipc
