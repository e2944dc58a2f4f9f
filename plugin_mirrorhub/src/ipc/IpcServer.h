#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nng/nng.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"

namespace zel::ipc {

// rep0 server with a fixed number of contexts; each context decodes one request
// frame at a time, hands the command to the handler and sends the framed reply.
// The handler runs on nng's threads, several at once, so it must be re-entrant.
//
// The socket file is created with mode 0600 and a request whose peer runs under
// another user id than the server's effective one is answered with
// RetCode::error: some commands change the host's state.
//
// nng's listener stops handing accepted connections to the socket after one
// connection dies during the transport's greeting (it takes the error for its
// own closing): from then on every new client waits in vain. A watch thread
// therefore dials the server's own address every second and listens afresh when
// no connection comes through; pipes already made are kept.
//
// The handler writes the reply body into an encoder that comes in empty and writes
// straight into the message that carries the reply back (Encoder::Room), so what it
// wrote reads back through view(), not bytes().
//
// One peer can hold no more than what it owns: a request frame larger than
// kMaxRequestFrameSize closes its connection, and so does a reply that cannot be
// handed to the peer's connection within kReplySendTimeout (a peer that sends
// requests and never reads would otherwise keep every context waiting to send).
class IpcServer {
public:
    using Handler = std::function<void(Cmd, std::vector<uint8_t>&&, RetCode&, Encoder& reply)>;

    // What a context's aio is doing; the values are those the protocol's
    // description gives.
    enum class WorkState : int { idle = 0, receiving = 1, sending = 2, stopped = 3 };

    struct Work {
        WorkState state = WorkState::idle;
        nng_aio* aio = nullptr;
        nng_ctx ctx = NNG_CTX_INITIALIZER;
        bool ctxOpen = false;
        IpcServer* server = nullptr;
        nng_pipe peer = NNG_PIPE_INITIALIZER;  // the connection the reply goes to
    };

    // Well below the request client's default time-out of 10 s, so that the
    // clients queued behind a peer that does not read are still answered.
    static constexpr nng_duration kReplySendTimeout = 2000;

    explicit IpcServer(const std::string& addr = std::string());
    ~IpcServer();

    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Both before start().
    void setAddr(const std::string& addr) { m_addr = addr; }
    const std::string& addr() const { return m_addr; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Throws zel::exception when the address or the handler is missing or the
    // socket, listener, an aio or a context cannot be set up; everything opened
    // so far is released first. Does nothing while running.
    void start(size_t contexts);
    void stop();
    bool running() const { return m_running.load(); }

    static void _serverCallback(void* arg);
    static void _processRequest(Work* work);
    static void _rearm(Work* work);

private:
    void releaseAfterFailedStart(bool listenerCreated);
    int listenOn();
    void watchListener();
    bool listenerHandsOverConnections();
    static void pipeAdded(nng_pipe pipe, nng_pipe_ev event, void* self);
    static void probePipeAdded(nng_pipe pipe, nng_pipe_ev event, void* self);

    std::string m_addr;
    nng_socket m_socket = NNG_SOCKET_INITIALIZER;
    nng_listener m_listener = NNG_LISTENER_INITIALIZER;
    std::vector<std::unique_ptr<Work>> m_works;
    Handler m_handler;
    std::atomic<bool> m_running{false};
    uid_t m_uid = 0;  // effective uid at start(); the only peer served

    // The listener's watch. nng calls the pipe callbacks on its own threads; no nng
    // function is called with m_watchMutex held, since nng_close waits for them.
    std::thread m_watch;
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    uint64_t m_pipesAdded = 0;      // pipes the listener handed to the socket
    bool m_probeConnected = false;  // the watch's own dial got its pipe
};

}  // namespace zel::ipc
