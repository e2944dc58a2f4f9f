#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nng/nng.h>

namespace zel::ipc {

// Blocking req0 client: one frame out, one frame back, one exchange at a time.
// It moves opaque bytes; framing belongs to the caller.
//
// Over ipc:// it talks only to a server running under its own effective user id:
// another local user who got to the socket's name first (the runtime directory
// can fall back to a shared one) would otherwise receive the requests and forge
// the answers. A connection to another user's server is closed before anything is
// sent on it, with a warning naming both user ids.
class IpcClient {
public:
    explicit IpcClient(const std::string& addr = std::string());
    ~IpcClient();

    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // The address takes effect at the next dial().
    void setAddr(const std::string& addr);
    std::string addr() const;

    void setDefaultTimeout(uint32_t ms);
    uint32_t defaultTimeout() const;

    bool connected() const { return m_connected.load(); }

    // (Re)opens the socket and dials synchronously; a failure leaves the client
    // closed and is not logged (the caller decides whether to retry), except the
    // refusal of another user's server, which is warned about once per dial.
    bool dial();

    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply);
    // The time-out covers this exchange only; the default applies again afterwards.
    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, unsigned timeoutMs);

    void close();

private:
    void _closeLocked();
    static void _pipeAdding(nng_pipe pipe, nng_pipe_ev event, void* self);

    mutable std::mutex m_mutex;
    std::string m_addr;
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    std::atomic<bool> m_connected{false};
    bool m_logFailures = true;
    std::atomic<uint32_t> m_defaultTimeoutMs{10000};
    bool m_checkPeer = false;                   // ipc:// only; set before dialling
    std::atomic<int64_t> m_refusedPeerUid{-1};  // uid of the last server refused, -1 none
    std::atomic<bool> m_refusalWarned{false};
};

}  // namespace zel::ipc
