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

    bool connected() const {
        return m_connected.load();
    }

    // (Re)opens the socket and dials synchronously; a failure leaves the client
    // closed and is not logged (the caller decides whether to retry).
    bool dial();

    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply);
    // The time-out covers this exchange only; the default applies again afterwards.
    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, unsigned timeoutMs);

    void close();

private:
    void _closeLocked();

    mutable std::mutex m_mutex;
    std::string m_addr;
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    std::atomic<bool> m_connected{false};
    bool m_logFailures = true;
    std::atomic<uint32_t> m_defaultTimeoutMs{10000};
};

}  // namespace zel::ipc
