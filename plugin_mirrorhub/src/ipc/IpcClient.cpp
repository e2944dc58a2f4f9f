#include "plugin_mirrorhub/src/ipc/IpcClient.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// How long close() waits for nng to release the socket.
constexpr auto kCloseWait = std::chrono::milliseconds(2000);
// req0 sends a request again when its connection is lost, and also each time this
// passes without a reply; only the first is wanted (see Exchange), and turning the
// resends off altogether would fail the request at a lost connection instead.
constexpr nng_duration kResendAfter = 24 * 3600 * 1000;

}  // namespace

// nng 1.5.2 never finishes closing a pipe that it closes between two reads of one
// message (its transport reader resubmits the read on the already closed aio), and
// from then on its one reaper thread waits for that pipe: every later close in the
// process hangs too, each keeping its thread and its partial reply. A reply is
// therefore never given up inside nng: every exchange runs on a context of its own
// whose receive has no time-out, the caller stops waiting at its time-out and the
// exchange stays owed until its reply has been read whole (or the socket is closed).
// req0 sends a request again only on a new connection when its own is lost, so no
// second copy of a request can bring a reply that nothing waits for. A close keeps
// the socket until no reply is owed or no connection is left (a connection that the
// peer or a read error ended is not read from any more), and lets no new connection
// in meanwhile. This holds whatever order the server answers a connection's requests
// in.
struct IpcClient::Exchange {
    Link* link = nullptr;
    nng_ctx ctx = NNG_CTX_INITIALIZER;
    nng_aio* aio = nullptr;
    bool done = false;  // the aio has finished for the waiting caller
    bool owed = false;  // its caller gave up; the reply may still be arriving
};

struct IpcClient::Link {
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool peerCheck = false;               // ipc:// only
    std::atomic<int64_t> refusedUid{-1};  // uid of the last server refused, -1 none
    std::atomic<bool> warned{false};

    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint32_t> pipes;  // let in and not yet reaped
    bool closing = false;      // lets no new pipe in
    size_t owed = 0;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<Exchange*> idle;

    // After the socket is closed; nng_aio_free waits for a callback still running.
    ~Link() {
        for (auto& exchange : exchanges) {
            if (exchange->aio) {
                nng_aio_free(exchange->aio);
            }
        }
    }

    // An idle exchange, or a new one; null when nng cannot make one.
    Exchange* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Exchange* exchange = idle.back();
                idle.pop_back();
                return exchange;
            }
        }
        auto exchange = std::make_unique<Exchange>();
        exchange->link = this;
        if (nng_aio_alloc(&exchange->aio, &IpcClient::exchangeDone, exchange.get()) != 0) {
            return nullptr;
        }
        if (nng_ctx_open(&exchange->ctx, socket) != 0 ||
            nng_ctx_set_ms(exchange->ctx, NNG_OPT_REQ_RESENDTIME, kResendAfter) != 0) {
            nng_aio_free(exchange->aio);
            return nullptr;
        }
        std::lock_guard lock(mutex);
        exchanges.push_back(std::move(exchange));
        return exchanges.back().get();
    }

    void giveBack(Exchange* exchange) {
        std::lock_guard lock(mutex);
        exchange->done = false;
        idle.push_back(exchange);
    }

    // Waits for the step of the exchange started on its aio (a send or a receive), for
    // at most waitMs when given; false when that ran out, which leaves the exchange owed.
    bool await(Exchange* exchange, std::optional<std::chrono::milliseconds> waitMs) {
        std::unique_lock lock(mutex);
        const auto finished = [exchange] { return exchange->done; };
        if (!waitMs) {
            changed.wait(lock, finished);
        } else if (!changed.wait_for(lock, *waitMs, finished)) {
            exchange->owed = true;
            ++owed;
            return false;
        }
        exchange->done = false;
        return true;
    }
};

void IpcClient::exchangeDone(void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    Link& link = *exchange->link;
    std::lock_guard lock(link.mutex);
    if (exchange->owed) {
        // The late reply is in whole (or the socket is closed): nothing is read for it any more.
        if (nng_aio_result(exchange->aio) == 0) {
            nng_msg_free(nng_aio_get_msg(exchange->aio));
            nng_aio_set_msg(exchange->aio, nullptr);
        }
        exchange->owed = false;
        --link.owed;
        link.idle.push_back(exchange);
    } else {
        exchange->done = true;
    }
    link.changed.notify_all();
}

IpcClient::IpcClient(const std::string& addr) : m_addr(addr) {}

IpcClient::~IpcClient() {
    close();
}

void IpcClient::setAddr(const std::string& addr) {
    std::lock_guard lock(m_mutex);
    m_addr = addr;
}

std::string IpcClient::addr() const {
    std::lock_guard lock(m_mutex);
    return m_addr;
}

void IpcClient::setDefaultTimeout(uint32_t ms) {
    std::lock_guard lock(m_mutex);
    m_defaultTimeoutMs.store(ms);
}

uint32_t IpcClient::defaultTimeout() const {
    return m_defaultTimeoutMs.load();
}

void IpcClient::pipeAdding(nng_pipe pipe, nng_pipe_ev, void* arg) {
    auto* link = static_cast<Link*>(arg);
    if (link->peerCheck) {
        const uint64_t own = ::geteuid();
        uint64_t peer = 0;
        const bool known = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &peer) == 0;
        if (!known || peer != own) {
            // A transport that cannot tell the peer's uid counts as a foreign peer, as on the server.
            const int64_t refused = known ? static_cast<int64_t>(peer) : int64_t(-2);
            link->refusedUid.store(refused);
            // The dialer retries every few milliseconds at first: one warning per dial.
            if (!link->warned.exchange(true)) {
                ZEL_WARN("Refused ipc server: peer uid {} is not this process's uid {}!",
                         refused == -2 ? std::string("unknown") : std::to_string(peer), own);
            }
            nng_pipe_close(pipe);
            return;
        }
        link->refusedUid.store(-1);
    }
    bool closing = false;
    {
        std::lock_guard lock(link->mutex);
        closing = link->closing;
        if (!closing) {
            link->pipes.insert(nng_pipe_id(pipe));
        }
    }
    if (closing) {
        nng_pipe_close(pipe);  // before it has read anything
    }
}

void IpcClient::pipeRemoved(nng_pipe pipe, nng_pipe_ev, void* arg) {
    auto* link = static_cast<Link*>(arg);
    std::lock_guard lock(link->mutex);
    link->pipes.erase(nng_pipe_id(pipe));
    link->changed.notify_all();
}

// The close runs on a thread of its own, the one closer of this socket: it waits
// without limit until the owed replies are in or no connection is left (see
// Exchange), then closes. Past kCloseWait the client goes on as closed and leaves
// that thread, with the socket's link, to finish in the background.
void IpcClient::closeLocked() {
    if (!m_connected.load()) {
        return;
    }
    m_connected.store(false);
    std::shared_ptr<Link> link = std::move(m_link);
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([link = std::move(link), closed = std::move(closed)]() mutable {
        {
            std::unique_lock lock(link->mutex);
            link->closing = true;
            link->changed.wait(lock, [&] { return link->owed == 0 || link->pipes.empty(); });
        }
        nng_close(link->socket);
        link.reset();
        closed.set_value();
    });
    if (done.wait_for(kCloseWait) == std::future_status::ready) {
        closer.join();
    } else {
        closer.detach();
        ZEL_WARN("Ipc client socket not closed within {} ms; left to close in the background!", kCloseWait.count());
    }
}

bool IpcClient::dial() {
    std::lock_guard lock(m_mutex);
    if (m_addr.empty()) {
        return false;
    }
    closeLocked();
    auto link = std::make_shared<Link>();
    if (nng_req0_open(&link->socket) != 0) {
        return false;
    }
    m_link = link;
    m_connected.store(true);
    link->peerCheck = m_addr.rfind("ipc://", 0) == 0;
    const auto timeout = static_cast<nng_duration>(m_defaultTimeoutMs.load());
    // Checked before the pipe joins the socket, so no request is ever sent on it.
    int rv = nng_pipe_notify(link->socket, NNG_PIPE_EV_ADD_PRE, &IpcClient::pipeAdding, link.get());
    if (rv == 0) {
        rv = nng_pipe_notify(link->socket, NNG_PIPE_EV_REM_POST, &IpcClient::pipeRemoved, link.get());
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(link->socket, NNG_OPT_RECONNMINT, 10);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(link->socket, NNG_OPT_RECONNMAXT, 15000);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(link->socket, NNG_OPT_SENDTIMEO, timeout);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(link->socket, NNG_OPT_RECVTIMEO, timeout);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(link->socket, NNG_OPT_REQ_RESENDTIME, kResendAfter);
    }
    if (rv == 0) {
        rv = nng_dial(link->socket, m_addr.c_str(), nullptr, 0);
    }
    // A synchronous dial has run the check of its first connection by now.
    if (rv != 0 || link->refusedUid.load() != -1) {
        closeLocked();
        return false;
    }
    return true;
}

bool IpcClient::request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply) {
    return request(frame, reply, m_defaultTimeoutMs.load());
}

bool IpcClient::request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, unsigned timeoutMs) {
    std::lock_guard lock(m_mutex);
    if (!m_connected.load()) {
        return false;
    }
    Link& link = *m_link;
    // Reconnected to another user's server since the dial: fail now rather than at the time-out.
    if (const int64_t refused = link.refusedUid.load(); refused != -1) {
        if (m_logFailures) {
            ZEL_ERROR("Failed ipc request! The server's peer uid {} is not this process's uid {}.",
                      refused == -2 ? std::string("unknown") : std::to_string(refused), ::geteuid());
        }
        return false;
    }
    // The server would drop the connection without an answer.
    if (frame.size() > kMaxRequestFrameSize) {
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! The request of {} bytes is larger than the server reads ({} bytes).",
                      frame.size(), kMaxRequestFrameSize);
        }
        return false;
    }
    Exchange* exchange = link.take();
    nng_msg* msg = nullptr;
    if (!exchange || nng_msg_alloc(&msg, 0) != 0) {
        if (exchange) {
            link.giveBack(exchange);
        }
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(NNG_ENOMEM));
        }
        return false;
    }
    if (nng_msg_append(msg, frame.data(), frame.size()) != 0) {
        nng_msg_free(msg);
        link.giveBack(exchange);
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(NNG_ENOMEM));
        }
        return false;
    }
    nng_aio_set_msg(exchange->aio, msg);
    nng_aio_set_timeout(exchange->aio, static_cast<nng_duration>(timeoutMs));
    nng_ctx_send(exchange->ctx, exchange->aio);
    // The send ends at its own time-out; until it is handed to a pipe nothing is owed.
    link.await(exchange, std::nullopt);
    int rv = nng_aio_result(exchange->aio);
    if (rv != 0) {
        nng_msg_free(nng_aio_get_msg(exchange->aio));
        nng_aio_set_msg(exchange->aio, nullptr);
        link.giveBack(exchange);
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(rv));
        }
        return false;
    }
    nng_aio_set_timeout(exchange->aio, NNG_DURATION_INFINITE);
    nng_ctx_recv(exchange->ctx, exchange->aio);
    if (!link.await(exchange, std::chrono::milliseconds(timeoutMs))) {
        if (m_logFailures) {
            ZEL_ERROR("Failed recv ipc response! {}", nng_strerror(NNG_ETIMEDOUT));
        }
        return false;
    }
    rv = nng_aio_result(exchange->aio);
    bool ok = false;
    if (rv != 0) {
        if (m_logFailures) {
            ZEL_ERROR("Failed recv ipc response! {}", nng_strerror(rv));
        }
    } else {
        msg = nng_aio_get_msg(exchange->aio);
        nng_aio_set_msg(exchange->aio, nullptr);
        try {
            const auto* body = static_cast<const uint8_t*>(nng_msg_body(msg));
            reply.assign(body, body + nng_msg_len(msg));
            ok = true;
        } catch (const std::exception& e) {
            if (m_logFailures) {
                ZEL_ERROR("Failed ipc request! {}", e.what());
            }
        }
        nng_msg_free(msg);
    }
    link.giveBack(exchange);
    return ok;
}

void IpcClient::close() {
    std::lock_guard lock(m_mutex);
    closeLocked();
}

}  // namespace zel::ipc
