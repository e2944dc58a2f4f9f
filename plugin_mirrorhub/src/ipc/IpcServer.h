#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nng/nng.h>

#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"

namespace zel::ipc {

// rep0 server with a fixed number of contexts; each context decodes one request
// frame at a time, hands the command to the handler and sends the framed reply.
// The handler runs on nng's threads, several at once, so it must be re-entrant.
//
// The socket file is created with mode 0600 and a request whose peer runs under
// another user id than the server's effective one is answered with
// RetCode::error: some commands change the host's state.
class IpcServer {
public:
    using Handler = std::function<std::vector<uint8_t>(Cmd, std::vector<uint8_t>&&, RetCode&)>;

    // What a context's aio is doing; the values are those the protocol's
    // description gives.
    enum class WorkState : int { idle = 0, receiving = 1, sending = 2, stopped = 3 };

    struct Work {
        WorkState state = WorkState::idle;
        nng_aio* aio = nullptr;
        nng_ctx ctx = NNG_CTX_INITIALIZER;
        bool ctxOpen = false;
        IpcServer* server = nullptr;
    };

    explicit IpcServer(const std::string& addr = std::string());
    ~IpcServer();

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Both before start().
    void setAddr(const std::string& addr) {
        m_addr = addr;
    }
    const std::string& addr() const {
        return m_addr;
    }
    void setHandler(Handler handler) {
        m_handler = std::move(handler);
    }

    // Throws zel::exception when the address or the handler is missing or the
    // socket, listener, an aio or a context cannot be set up; everything opened
    // so far is released first. Does nothing while running.
    void start(size_t contexts);
    void stop();
    bool running() const {
        return m_running.load();
    }

    static void _serverCallback(void* arg);
    static void _processRequest(Work* work);
    static void _rearm(Work* work);

private:
    void _releaseAfterFailedStart(bool listenerCreated);

    std::string m_addr;
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    nng_listener m_listener = NNG_LISTENER_INITIALIZER;
    std::vector<std::unique_ptr<Work>> m_works;
    Handler m_handler;
    std::atomic<bool> m_running{false};
    uid_t m_uid = 0;  // effective uid at start(); the only peer served
};

}  // namespace zel::ipc
