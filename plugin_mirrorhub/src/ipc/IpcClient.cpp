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

using Clock = std::chrono::steady_clock;

// How long close() waits for nng to release the socket.
constexpr auto kCloseWait = std::chrono::milliseconds(2000);
// req0 sends a request again when its connection is lost, and also each time this
// passes without a reply; only the first is wanted (see Exchange), and turning the
// resends off altogether would fail the request at a lost connection instead.
constexpr nng_duration kResendAfter = 24 * 3600 * 1000;
// The dynamic loader unloads no library while a thread still has to run the destructor of
// a thread_local object the library defines (the C++ runtime registers it against the
// library). A closer touches this first, so this library stays mapped until the closer has
// left its code, even when the host unloads the plug-in meanwhile.
struct LibraryHold {
    ~LibraryHold() { released.store(true, std::memory_order_relaxed); }
    std::atomic<bool> released{false};
};

void holdLibraryWhileThisThreadRuns() {
    static thread_local LibraryHold hold;
    hold.released.store(false, std::memory_order_relaxed);
}

}  // namespace

// nng 1.5.2 never finishes closing a pipe that it closes between two reads of one
// message (its transport reader resubmits the read on the already closed aio), and
// from then on its one reaper thread waits for that pipe: every later close in the
// process hangs too, each keeping its thread and its partial reply. A reply is
// therefore never given up inside nng: every exchange runs on a context of its own
// whose receive has no time-out, the caller stops waiting at its time-out and the
// exchange stays owed until its reply has been read whole or its connection is gone.
//
// Owed exchanges do not hold up later ones: req0 tells the replies apart by their request
// ids, so the next request goes out at once on the same connection, and a late reply is
// read whole by the receive its owed exchange still has open and freed there (no pipe is
// closed for it, whatever order the server answers in).
//
// Each owed exchange keeps its request message (req0 holds it for a resend) and its context
// until its reply comes, so a server that reads requests and never answers them would cost an
// open client one more at every time-out: past kMaxOwedReplies owed on the live connection a
// request fails unsent instead. Exchanges cancelled with their connection no longer count.
//
// A given-up request is never sent again: req0 would send an owed request again on the
// next connection once its own is lost, so the owed exchange is cancelled when its
// connection goes and, at the latest, before a new connection joins the socket (nothing
// is being read then). A cancelled context is not used again. A close keeps the socket
// until nothing is owed or no connection is left, and lets no new connection in meanwhile.
struct IpcClient::Exchange {
    Link* link = nullptr;
    nng_ctx ctx = NNG_CTX_INITIALIZER;
    nng_aio* aio = nullptr;
    bool done = false;       // the aio has finished for the waiting caller
    bool owed = false;       // its caller gave up; the reply may still be arriving
    bool cancelling = false; // a pipe callback is cancelling it: not to be freed yet
    bool cancelled = false;  // its cancel was asked for: its connection owes it nothing any more
    bool retired = false;    // never used again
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
    bool woken = false;        // close() was called: no one waits any more
    size_t owed = 0;      // owed exchanges whose aio has not finished
    size_t owedLive = 0;  // of them, those not cancelled: what the live connection may still owe
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<Exchange*> idle;

    // The closer still waits for the server (an owed reply over a live connection), and
    // whether its close() gave up on it and counts it among the lingering closes of addr.
    std::string addr;
    bool closerWaits = false;
    bool lingering = false;
    Link* nextLingering = nullptr;
    // The lingering closes of this process: a bare list of their links, so that nothing here
    // has a destructor that could run (at the library's unload or at exit) while a closer
    // that waits in the background still uses it.
    static std::mutex lingeringMutex;
    static Link* lingeringLinks;

    // After the socket is closed; nng_aio_free waits for a callback still running.
    ~Link() {
        for (auto& exchange : exchanges) {
            if (exchange->aio) {
                nng_aio_free(exchange->aio);
            }
        }
    }

    // An idle exchange, or a new one; null when nng cannot make one. Frees the retired
    // exchanges first; only the caller of a request does either.
    Exchange* take() {
        std::vector<std::unique_ptr<Exchange>> retired;
        {
            std::lock_guard lock(mutex);
            for (auto it = exchanges.begin(); it != exchanges.end();) {
                if ((*it)->retired && !(*it)->cancelling) {
                    retired.push_back(std::move(*it));
                    it = exchanges.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& exchange : retired) {
            nng_ctx_close(exchange->ctx);
            nng_aio_free(exchange->aio);
        }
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

    // Back for the next request; one whose step was cancelled is retired instead, as req0
    // may still act once on what that context held.
    void giveBack(Exchange* exchange, bool reusable) {
        std::lock_guard lock(mutex);
        exchange->done = false;
        if (reusable) {
            idle.push_back(exchange);
        } else {
            exchange->retired = true;
        }
    }

    // Waits for the step of the exchange started on its aio: a send until it ends (its own
    // time-out, or a cancel when close() is called), a receive until the deadline or
    // close(); false when the receive was given up, which leaves the exchange owed.
    bool awaitSend(Exchange* exchange) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return exchange->done || woken; });
        if (!exchange->done) {
            lock.unlock();
            nng_aio_cancel(exchange->aio);  // a send not yet handed to a connection is dropped
            lock.lock();
            changed.wait(lock, [&] { return exchange->done; });
        }
        exchange->done = false;
        return true;
    }
    bool awaitReply(Exchange* exchange, Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        if (!changed.wait_until(lock, deadline, [&] { return exchange->done || woken; }) || !exchange->done) {
            exchange->owed = true;
            ++owed;
            ++owedLive;
            const bool unconnected = pipes.empty();
            lock.unlock();
            if (unconnected) {
                cancelOwed();  // no connection is reading it
            }
            return false;
        }
        exchange->done = false;
        return true;
    }

    // Cancels the owed exchanges: req0 drops their requests, so none is sent again.
    void cancelOwed() {
        std::vector<Exchange*> owedNow;
        {
            std::lock_guard lock(mutex);
            for (auto& exchange : exchanges) {
                if (exchange->owed && !exchange->cancelled) {
                    exchange->cancelled = true;
                    exchange->cancelling = true;
                    --owedLive;
                    owedNow.push_back(exchange.get());
                }
            }
        }
        for (Exchange* exchange : owedNow) {
            nng_aio_cancel(exchange->aio);
        }
        std::lock_guard lock(mutex);
        for (Exchange* exchange : owedNow) {
            exchange->cancelling = false;
        }
    }

    // What the live connection still owes; none without a connection, whose pipe callback
    // cancels the owed exchanges if it has not yet.
    size_t owedOnLiveConnection() {
        std::lock_guard lock(mutex);
        return pipes.empty() ? 0 : owedLive;
    }

    bool wasWoken() {
        std::lock_guard lock(mutex);
        return woken;
    }

    void wake() {
        std::lock_guard lock(mutex);
        woken = true;
        changed.notify_all();
    }

    // Called by close() when it stops waiting: a closer still waiting for the server counts
    // from now on toward the bound of its address.
    void startLingering() {
        std::lock_guard lock(mutex);
        if (closerWaits) {
            std::lock_guard listLock(lingeringMutex);
            nextLingering = lingeringLinks;
            lingeringLinks = this;
            lingering = true;
        }
    }
    // Called by the closer once it waits no more.
    void stopWaiting() {
        std::lock_guard lock(mutex);
        closerWaits = false;
        if (lingering) {
            std::lock_guard listLock(lingeringMutex);
            for (Link** at = &lingeringLinks; *at; at = &(*at)->nextLingering) {
                if (*at == this) {
                    *at = nextLingering;
                    break;
                }
            }
            lingering = false;
        }
    }
    static size_t lingeringFor(const std::string& address) {
        std::lock_guard listLock(lingeringMutex);
        size_t n = 0;
        for (const Link* link = lingeringLinks; link; link = link->nextLingering) {
            n += link->addr == address ? 1 : 0;
        }
        return n;
    }
};

std::mutex IpcClient::Link::lingeringMutex;
IpcClient::Link* IpcClient::Link::lingeringLinks = nullptr;

void IpcClient::exchangeDone(void* arg) {
    auto* exchange = static_cast<Exchange*>(arg);
    Link& link = *exchange->link;
    std::lock_guard lock(link.mutex);
    if (exchange->owed) {
        // The late reply is in whole, or the exchange was cancelled: nothing is read for it any more.
        if (nng_aio_result(exchange->aio) == 0) {
            nng_msg_free(nng_aio_get_msg(exchange->aio));
            nng_aio_set_msg(exchange->aio, nullptr);
        }
        exchange->owed = false;
        exchange->retired = true;
        --link.owed;
        if (!exchange->cancelled) {
            --link.owedLive;
        }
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
    // An exchange owed on a connection that is gone is cancelled before this one can carry it again.
    link->cancelOwed();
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
    {
        std::lock_guard lock(link->mutex);
        link->pipes.erase(nng_pipe_id(pipe));
        link->changed.notify_all();
    }
    // Its connection cannot bring an owed reply any more.
    link->cancelOwed();
}

// The close runs on a thread of its own, the one closer of this socket: it waits
// without limit until the owed replies are in or no connection is left (see Exchange),
// then closes. Past kCloseWait the client goes on as closed and leaves that thread,
// with the socket's link, to finish in the background; it keeps this library mapped
// until it is done. Only a closer still waiting for the server then counts toward the
// bound of that server's address: one that ends within the wait counts for nothing.
void IpcClient::closeLocked() {
    if (!m_connected.load()) {
        return;
    }
    m_connected.store(false);
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_linkMutex);
        link = std::move(m_link);
    }
    {
        std::lock_guard lock(link->mutex);
        link->closing = true;
        link->closerWaits = true;
    }
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([link, closed = std::move(closed)]() mutable {
        holdLibraryWhileThisThreadRuns();
        {
            std::unique_lock lock(link->mutex);
            link->changed.wait(lock, [&] { return link->owed == 0 || link->pipes.empty(); });
        }
        link->stopWaiting();
        nng_close(link->socket);
        link.reset();
        closed.set_value();
    });
    if (done.wait_for(kCloseWait) == std::future_status::ready) {
        closer.join();
    } else {
        closer.detach();
        link->startLingering();
        ZEL_WARN("Ipc client socket not closed within {} ms; left to close in the background!", kCloseWait.count());
    }
}

bool IpcClient::dial() {
    std::lock_guard lock(m_mutex);
    if (m_addr.empty()) {
        return false;
    }
    closeLocked();
    if (const size_t waiting = Link::lingeringFor(m_addr); waiting >= kMaxBackgroundCloses) {
        ZEL_ERROR(
            "Failed dial ipc server {}! {} closed sockets of this process still wait for a reply this server holds "
            "back, the most kept for one server.",
            m_addr, waiting);
        return false;
    }
    auto link = std::make_shared<Link>();
    link->addr = m_addr;
    if (nng_req0_open(&link->socket) != 0) {
        return false;
    }
    {
        std::lock_guard linkLock(m_linkMutex);
        m_link = link;
    }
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
    return request(frame, [&reply](std::span<const uint8_t> bytes) { reply.assign(bytes.begin(), bytes.end()); },
                   timeoutMs);
}

bool IpcClient::request(const std::vector<uint8_t>& frame, const ReplyReader& read, unsigned timeoutMs) {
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
    if (const size_t owed = link.owedOnLiveConnection(); owed >= kMaxOwedReplies) {
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {} replies to earlier requests are still owed.", owed);
        }
        return false;
    }
    const auto sendStart = Clock::now();
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    Exchange* exchange = link.take();
    nng_msg* msg = nullptr;
    if (!exchange || nng_msg_alloc(&msg, 0) != 0) {
        if (exchange) {
            link.giveBack(exchange, true);
        }
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(NNG_ENOMEM));
        }
        return false;
    }
    if (nng_msg_append(msg, frame.data(), frame.size()) != 0) {
        nng_msg_free(msg);
        link.giveBack(exchange, true);
        if (m_logFailures) {
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(NNG_ENOMEM));
        }
        return false;
    }
    const auto sendLeft = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - sendStart));
    nng_aio_set_msg(exchange->aio, msg);
    nng_aio_set_timeout(exchange->aio, static_cast<nng_duration>(std::max<int64_t>(sendLeft.count(), 0)));
    nng_ctx_send(exchange->ctx, exchange->aio);
    // Until the request is handed to a connection nothing is owed.
    link.awaitSend(exchange);
    int rv = nng_aio_result(exchange->aio);
    if (rv != 0) {
        nng_msg_free(nng_aio_get_msg(exchange->aio));
        nng_aio_set_msg(exchange->aio, nullptr);
        link.giveBack(exchange, rv != NNG_ECANCELED);
        if (m_logFailures) {
            // A send that close() cancelled failed because the client closed.
            ZEL_ERROR("Failed send ipc request! {}", nng_strerror(link.wasWoken() ? NNG_ECLOSED : rv));
        }
        return false;
    }
    nng_aio_set_timeout(exchange->aio, NNG_DURATION_INFINITE);
    nng_ctx_recv(exchange->ctx, exchange->aio);
    if (!link.awaitReply(exchange, Clock::now() + timeout)) {
        if (m_logFailures) {
            ZEL_ERROR("Failed recv ipc response! {}", nng_strerror(link.wasWoken() ? NNG_ECLOSED : NNG_ETIMEDOUT));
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
            read(std::span<const uint8_t>(static_cast<const uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg)));
            ok = true;
        } catch (const std::exception& e) {
            if (m_logFailures) {
                ZEL_ERROR("Failed ipc request! {}", e.what());
            }
        }
        nng_msg_free(msg);
    }
    link.giveBack(exchange, rv != NNG_ECANCELED);
    return ok;
}

size_t IpcClient::owedReplies() const {
    std::lock_guard lock(m_linkMutex);
    return m_link ? m_link->owedOnLiveConnection() : 0;
}

void IpcClient::close() {
    // A request waiting on the socket stops waiting, so the close need not wait for its time-out.
    {
        std::lock_guard lock(m_linkMutex);
        if (m_link) {
            m_link->wake();
        }
    }
    std::lock_guard lock(m_mutex);
    closeLocked();
}

}  // namespace zel::ipc
