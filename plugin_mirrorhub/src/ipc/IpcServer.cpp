#include "plugin_mirrorhub/src/ipc/IpcServer.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// nng's numbers for a closed object and a cancelled operation: the normal end of
// a context when the server stops.
constexpr int kNngClosed = NNG_ECLOSED;
constexpr int kNngCanceled = NNG_ECANCELED;

// Room for the protocol's routing header in front of a request frame.
constexpr size_t kRequestHeaderRoom = 64;

// How often the watch dials the listener, and how long a connection may take to
// come through on both ends; a healthy one takes well under a millisecond.
constexpr auto kListenerCheckPeriod = std::chrono::milliseconds(1000);
constexpr auto kListenerCheckWait = std::chrono::milliseconds(1000);

void putError(Encoder& reply, std::string_view text) {
    reply.clear();
    reply.putString(text);
}

// The peer's user id from the pipe the request came in on; false when the
// transport cannot tell, which the server treats as a foreign peer.
bool peerUid(nng_msg* msg, uint64_t& uid) {
    const nng_pipe pipe = nng_msg_get_pipe(msg);
    return nng_pipe_id(pipe) > 0 && nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) == 0;
}

// The reply's body is encoded straight into the request's message, which goes
// back as the reply, behind room for the frame's header: no buffer of ours holds
// the body and nothing copies it. Encoding into a vector and then copying put one
// more reply-sized block on the heap and one more pass over the bytes per request.
class ReplyRoom final : public Encoder::Room {
public:
    explicit ReplyRoom(nng_msg* msg) : m_msg(msg) { nng_msg_clear(msg); }

    uint8_t* grow(size_t, size_t capacity) override {
        ZEL_CHECK(capacity <= SIZE_MAX - kFrameHeaderSize && nng_msg_realloc(m_msg, kFrameHeaderSize + capacity) == 0,
                  "Failed nng_msg_realloc!");
        return body();
    }

    // The header in front of the body written; the message is the frame afterwards.
    void finish(RetCode code, size_t bodySize) {
        if (bodySize > kMaxFrameBodySize) {
            // encodeResponse turns it into an error frame of its own.
            const std::vector<uint8_t> frame = encodeResponse(code, {body(), bodySize});
            nng_msg_clear(m_msg);
            ZEL_CHECK(nng_msg_append(m_msg, frame.data(), frame.size()) == 0, "Failed nng_msg_append!");
            return;
        }
        const auto header = responseFrameHeader(code, static_cast<uint32_t>(bodySize));
        // Grows the message when nothing was written, cuts the doubling's spare room otherwise.
        ZEL_CHECK(nng_msg_realloc(m_msg, kFrameHeaderSize + bodySize) == 0, "Failed nng_msg_realloc!");
        std::memcpy(nng_msg_body(m_msg), header.data(), header.size());
    }

private:
    uint8_t* body() { return static_cast<uint8_t*>(nng_msg_body(m_msg)) + kFrameHeaderSize; }

    nng_msg* m_msg;
};

}  // namespace

IpcServer::IpcServer(const std::string& addr) : m_addr(addr) {}

IpcServer::~IpcServer() {
    stop();
}

void IpcServer::start(size_t contexts) {
    ZEL_CHECK(!m_addr.empty(), "You must set IpcServer's addr first!");
    ZEL_CHECK(static_cast<bool>(m_handler), "You must set IpcServer's handler first!");
    if (m_running.load()) {
        return;
    }
    int rv = nng_rep0_open(&m_socket);
    ZEL_CHECK(rv == 0, "Failed open ipc server socket! {}", nng_strerror(rv));

    bool listenerCreated = false;
    try {
        m_uid = ::geteuid();
        {
            std::lock_guard lock(m_watchMutex);
            m_watchStop = false;
            m_pipesAdded = 0;
        }
        rv = nng_pipe_notify(m_socket, NNG_PIPE_EV_ADD_POST, &IpcServer::pipeAdded, this);
        ZEL_CHECK(rv == 0, "Failed open ipc server socket! {}", nng_strerror(rv));
        rv = listenOn();
        listenerCreated = m_listener.id != 0;
        ZEL_CHECK(rv == 0, "Failed listen ipc server socket ({})! {}", m_addr, nng_strerror(rv));

        m_works.reserve(contexts);
        for (size_t i = 0; i < contexts; ++i) {
            m_works.push_back(std::make_unique<Work>());
            Work* work = m_works.back().get();
            rv = nng_aio_alloc(&work->aio, &IpcServer::_serverCallback, work);
            if (rv != 0) {
                work->aio = nullptr;
            }
            ZEL_CHECK(rv == 0, "Failed create ipc work {}! {}", i, nng_strerror(rv));
            rv = nng_ctx_open(&work->ctx, m_socket);
            ZEL_CHECK(rv == 0, "Failed open ipc ctx {}! {}", i, nng_strerror(rv));
            work->ctxOpen = true;
            work->state = WorkState::idle;
            work->server = this;
        }

        m_running.store(true);
        for (auto& work : m_works) {
            _serverCallback(work.get());
        }
        m_watch = std::thread(&IpcServer::watchListener, this);
        ZEL_INFO("Shm server started, listen: {}", m_addr);
    } catch (...) {
        if (m_running.load()) {
            stop();
        } else {
            releaseAfterFailedStart(listenerCreated);
        }
        throw;
    }
}

// Creates and starts the listener on m_addr; m_listener stays unset when it
// cannot be created.
int IpcServer::listenOn() {
    m_listener = NNG_LISTENER_INITIALIZER;
    int rv = nng_listener_create(&m_listener, m_socket, m_addr.c_str());
    if (rv != 0) {
        m_listener = NNG_LISTENER_INITIALIZER;
        return rv;
    }
    // Before the start, which creates the socket file.
    if (m_addr.rfind("ipc://", 0) == 0) {
        rv = nng_listener_set_int(m_listener, NNG_OPT_IPC_PERMISSIONS, 0600);
    }
    if (rv == 0) {
        rv = nng_listener_set_size(m_listener, NNG_OPT_RECVMAXSZ, kMaxRequestFrameSize + kRequestHeaderRoom);
        if (rv == NNG_ENOTSUP) {
            rv = 0;  // a transport without such a limit
        }
    }
    if (rv == 0) {
        rv = nng_listener_start(m_listener, 0);
    }
    return rv;
}

void IpcServer::pipeAdded(nng_pipe, nng_pipe_ev, void* self) {
    auto* server = static_cast<IpcServer*>(self);
    {
        std::lock_guard lock(server->m_watchMutex);
        ++server->m_pipesAdded;
    }
    server->m_watchWake.notify_all();
}

void IpcServer::probePipeAdded(nng_pipe, nng_pipe_ev, void* self) {
    auto* server = static_cast<IpcServer*>(self);
    {
        std::lock_guard lock(server->m_watchMutex);
        server->m_probeConnected = true;
    }
    server->m_watchWake.notify_all();
}

void IpcServer::watchListener() {
    for (;;) {
        {
            std::unique_lock lock(m_watchMutex);
            if (m_watchWake.wait_for(lock, kListenerCheckPeriod, [this] { return m_watchStop; })) {
                return;
            }
        }
        if (listenerHandsOverConnections()) {
            continue;
        }
        nng_listener_close(m_listener);
        const int rv = listenOn();
        if (rv != 0) {
            // Tried again at the next check.
            ZEL_ERROR("Failed listen ipc server socket ({})! {}", m_addr, nng_strerror(rv));
            if (m_listener.id != 0) {
                nng_listener_close(m_listener);
                m_listener = NNG_LISTENER_INITIALIZER;
            }
        } else {
            ZEL_WARN("Ipc server listener handed over no connection within {} ms; listening again on {}",
                     kListenerCheckWait.count(), m_addr);
        }
    }
}

// Dials the server's own address; true when a pipe reached the server's socket
// and the dial's own end is up too, or when the server is stopping. The probe is
// closed only once its own end is up (then the server's end is past the greeting
// as well, and closing it is an ordinary hang-up) or after the wait, when the
// listener is made afresh anyway: closing during the greeting is what wedges it.
bool IpcServer::listenerHandsOverConnections() {
    nng_socket probe = NNG_SOCKET_INITIALIZER;
    if (nng_req0_open(&probe) != 0) {
        return true;  // cannot tell; the next check tries again
    }
    uint64_t before = 0;
    {
        std::lock_guard lock(m_watchMutex);
        before = m_pipesAdded;
        m_probeConnected = false;
    }
    bool handedOver = true;
    if (nng_pipe_notify(probe, NNG_PIPE_EV_ADD_POST, &IpcServer::probePipeAdded, this) == 0 &&
        nng_dial(probe, m_addr.c_str(), nullptr, NNG_FLAG_NONBLOCK) == 0) {
        std::unique_lock lock(m_watchMutex);
        handedOver = m_watchWake.wait_for(lock, kListenerCheckWait,
                                          [&] { return m_watchStop || (m_pipesAdded > before && m_probeConnected); });
    }
    nng_close(probe);
    return handedOver;
}

void IpcServer::releaseAfterFailedStart(bool listenerCreated) {
    for (auto& work : m_works) {
        if (work->ctxOpen) {
            nng_ctx_close(work->ctx);
        }
        if (work->aio) {
            nng_aio_free(work->aio);
        }
    }
    m_works.clear();
    if (listenerCreated) {
        nng_listener_close(m_listener);
    }
    m_listener = NNG_LISTENER_INITIALIZER;
    nng_close(m_socket);
    m_socket = NNG_SOCKET_INITIALIZER;
}

void IpcServer::stop() {
    if (!m_running.load()) {
        return;
    }
    m_running.store(false);
    if (m_watch.joinable()) {
        {
            std::lock_guard lock(m_watchMutex);
            m_watchStop = true;
        }
        m_watchWake.notify_all();
        m_watch.join();
    }
    for (auto& work : m_works) {
        if (work->aio) {
            nng_aio_stop(work->aio);
            work->state = WorkState::stopped;
            work->server = nullptr;
            nng_msg* left = nng_aio_get_msg(work->aio);
            if (left) {
                nng_aio_set_msg(work->aio, nullptr);
                nng_msg_free(left);
            }
            nng_aio_free(work->aio);
            work->aio = nullptr;
            if (work->ctxOpen) {
                nng_ctx_close(work->ctx);
                work->ctxOpen = false;
            }
        }
        work.reset();
    }
    m_works.clear();
    nng_listener_close(m_listener);
    m_listener = NNG_LISTENER_INITIALIZER;
    nng_close(m_socket);
    m_socket = NNG_SOCKET_INITIALIZER;
    ZEL_INFO("Shm server stopped.");
}

void IpcServer::_serverCallback(void* arg) {
    auto* work = static_cast<Work*>(arg);
    switch (work->state) {
        case WorkState::idle:
            work->state = WorkState::receiving;
            nng_aio_set_timeout(work->aio, NNG_DURATION_INFINITE);
            nng_ctx_recv(work->ctx, work->aio);
            break;
        case WorkState::receiving:
            _processRequest(work);
            break;
        case WorkState::sending: {
            const int rv = nng_aio_result(work->aio);
            if (rv != 0 && rv != kNngClosed && rv != kNngCanceled) {
                ZEL_ERROR("Failed ipc server ctx send! {}", nng_strerror(rv));
            }
            if (rv == NNG_ETIMEDOUT) {
                // The peer is not reading what it asked for; the other contexts
                // waiting to send to it are released by the close.
                ZEL_WARN("Closed an ipc connection that took no reply within {} ms!", kReplySendTimeout);
                nng_pipe_close(work->peer);
            }
            _rearm(work);
            break;
        }
        case WorkState::stopped:
            break;
        default:
            ZEL_ERROR("Ipc server bad state!");
            break;
    }
}

void IpcServer::_processRequest(Work* work) {
    if (!work->server || !work->aio) {
        return;
    }
    const int rv = nng_aio_result(work->aio);
    if (rv == kNngClosed || rv == kNngCanceled) {
        _rearm(work);
        return;
    }
    if (rv != 0) {
        ZEL_ERROR("Failed nng_aio_result! {}", nng_strerror(rv));
        _rearm(work);
        return;
    }
    try {
        // The message stays attached to the aio until it goes out as the reply,
        // so _rearm frees it when anything below fails.
        nng_msg* msg = nng_aio_get_msg(work->aio);
        IpcServer* server = work->server;
        // The listener's limit leaves room for the routing header; the frame's own is exact.
        if (nng_msg_len(msg) > kMaxRequestFrameSize) {
            ZEL_WARN("Closed an ipc connection that sent a request of {} bytes (limit {})!", nng_msg_len(msg),
                     kMaxRequestFrameSize);
            nng_pipe_close(nng_msg_get_pipe(msg));
            _rearm(work);
            return;
        }
        work->peer = nng_msg_get_pipe(msg);
        uint64_t peer = 0;
        const bool known = peerUid(msg, peer);
        const bool refused = !known || peer != static_cast<uint64_t>(server->m_uid);
        // The request is decoded before its message makes way for the reply.
        Cmd cmd{};
        std::vector<uint8_t> body;
        const bool decoded =
            !refused && decodeRequest({static_cast<const uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg)}, cmd, body);

        RetCode code = RetCode::success;
        ReplyRoom room(msg);
        Encoder reply(room);
        if (refused) {
            const std::string who = known ? fmt::format("{}", peer) : std::string("unknown");
            ZEL_WARN("Refused ipc request from peer uid {}!", who);
            code = RetCode::error;
            putError(reply,
                      fmt::format("Ipc request refused: peer uid {} is not the server's uid {}!", who, server->m_uid));
        } else if (!decoded) {
            code = RetCode::error;
            putError(reply, "Invalid request frame!");
        } else {
            try {
                server->m_handler(cmd, std::move(body), code, reply);
            } catch (const std::exception& e) {
                code = RetCode::error;
                putError(reply, e.what());
            } catch (...) {
                code = RetCode::error;
                putError(reply, "Unknown error!");
            }
        }
        room.finish(code, reply.size());
        nng_aio_set_msg(work->aio, msg);
        work->state = WorkState::sending;
        nng_aio_set_timeout(work->aio, kReplySendTimeout);
        nng_ctx_send(work->ctx, work->aio);
    } catch (const std::exception& e) {
        ZEL_ERROR("Ipc server process request failed! {}", e.what());
        _rearm(work);
    } catch (...) {
        ZEL_ERROR("Ipc server process request failed! Unknown error!");
        _rearm(work);
    }
}

void IpcServer::_rearm(Work* work) {
    if (work->aio) {
        nng_msg* left = nng_aio_get_msg(work->aio);
        if (left) {
            nng_aio_set_msg(work->aio, nullptr);
            nng_msg_free(left);
        }
    }
    if (work->server && work->server->m_running.load() && work->ctxOpen) {
        work->state = WorkState::receiving;
        nng_aio_set_timeout(work->aio, NNG_DURATION_INFINITE);
        nng_ctx_recv(work->ctx, work->aio);
    } else {
        work->state = WorkState::stopped;
    }
}

}  // namespace zel::ipc
