#include "plugin_mirrorhub/src/ipc/IpcClient.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/SocketCloser.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// How long close() waits for its socket to be closed.
constexpr auto kCloseWait = std::chrono::milliseconds(2000);
// A request id is 31 bits with the top bit set: req0 ends a request's backtrace with it, and the
// reply carries it back.
constexpr uint32_t kIdEnd = 0x80000000u;

// The time left until the deadline as an nng time-out, rounded up: nng's clock counts whole
// milliseconds, and a time-out rounded down would fire before the deadline.
nng_duration msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<nng_duration>(std::clamp<int64_t>(left, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// nng 1.5.2 never finishes closing a pipe that it closes between two reads of one
// message (its transport reader resubmits the read on the already closed aio), and
// from then on its one reaper thread waits for that pipe: every later close in the
// process hangs too, each keeping its thread and its partial reply. So nothing here
// closes a connection that may be in the middle of a reply: a reply given up is read
// whole and dropped, and the socket is closed only once it is quiet, with nothing owed
// on its connection or no connection left (SocketCloser waits for that).
//
// The socket is raw: req0 would keep a given-up request, and its bytes, in a context until
// its reply came, and send it again on the next connection. Here the client puts the
// request's id in front of it and matches the replies by that id: the reply a caller waits for
// goes to it, any other one answers a request that ended and is dropped. A request that ended
// without its reply therefore keeps nothing but a count on its connection, `owed`, which the
// socket's close waits for; the connection's loss sets it to nothing, as no reply can come over
// a connection that is gone. Only the request a caller still waits for goes out again on the
// next connection, as req0 would send it, and only once the replies that the lost connection read
// whole before it went (they wait in the socket's receive queue) did not hold its own.
//
// While a caller waits, it receives the replies itself, on an aio without a callback that nng
// wakes it from directly (a callback would cost a hop through one of nng's threads on every
// reply). Between requests, while replies are owed, the drain's aio takes them and drops them
// as they come, so no late reply is held in memory; a request stops the drain as it begins.
//
// nng 1.5.2's expire thread takes an expiring operation off its list and drops its lock before it
// runs the operation's cancel, so a time-out that fires just as the operation completes fails the
// next operation begun on that aio: another request's send or receive. A time-out seen before the
// request's own deadline is therefore such a late one, and the send or receive begins again.
//
// A copy of a request counts toward the connection that took it. nng does not tell which one that
// was, and the sender may wake from the send only after that connection was lost and the next one
// let in. So a send begins under the lock, and a lost connection (pipeRemoved, which nng runs before
// it dials the next one) marks the send under way and cancels it if no connection took it yet: a
// sender that wakes with the mark sends the request again, and one without it was taken by the
// live connection.
struct IpcClient::Link final : SocketCloser::Closable {
    // Set by dial() before the first connection, constant after.
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    bool peerCheck = false;  // ipc:// only
    std::string addr;
    nng_aio* sendAio = nullptr;   // no callback: the requester waits on it
    nng_aio* askAio = nullptr;    // no callback: the requester receives on it
    nng_aio* drainAio = nullptr;  // replyArrived: owed replies between requests

    // The peer check's findings: set by pipeAdding, read by dial() and request().
    std::atomic<int64_t> refusedUid{-1};  // uid of the last server refused, -1 none
    std::atomic<bool> warned{false};      // its warning was given for this dial

    // Everything below is under `mutex`.
    std::mutex mutex;

    // The connection (one dialer: nng lets in one at a time).
    uint32_t pipe = 0;     // the connection let in: set by pipeAdding, cleared by pipeRemoved
    uint64_t owed = 0;     // the replies it still owes to requests that ended: end() adds the asked
                           // request's, take() counts one off as it comes, pipeRemoved clears it
    bool draining = false;  // drainAio is posted: set by drainWhileOwed() and replyArrived, which
                            // posts it again under the lock and clears it once none is owed or a
                            // request began

    // The exchange: the one request a caller waits for.
    uint32_t lastId = 0;      // the last request id given, by begin()
    uint32_t asked = 0;       // that request's id, 0 between requests: set by begin(), cleared by end()
    bool taken = false;       // the live connection took it and owes its reply: set by send(), cleared
                              // by its reply (take()), by end() (it goes to `owed`) and pipeRemoved
    bool resend = false;      // it went out on a connection that is gone, or no connection took it:
                              // set by send() and pipeRemoved, cleared by begin(), end() and
                              // awaitReply() as it sends it again
    bool lostInSend = false;  // a connection was lost since the last send began: set by pipeRemoved,
                              // cleared by send() as it begins

    // The close.
    bool closing = false;  // close() or dial() closes the socket: no connection is let in any more and
                           // no caller waits; set by wake(), never cleared
    bool closed = false;   // the socket is closed or closing in nng: nothing is posted on it any
                           // more; set by shut()

    // After the socket is closed; nng_aio_free waits for a callback still running.
    ~Link() override {
        for (nng_aio* aio : {sendAio, askAio, drainAio}) {
            if (aio) {
                nng_aio_free(aio);
            }
        }
    }

    // Under mutex, after a change that may have made the socket quiet.
    void settle() {
        if (closing && (pipe == 0 || owed == 0)) {
            SocketCloser::nudge();
        }
    }

    // A new request id, never 0 and never the last one; the request takes the receiving over.
    uint32_t begin() {
        bool stopDrain = false;
        uint32_t id = 0;
        {
            std::lock_guard lock(mutex);
            lastId = lastId + 1 == kIdEnd ? 1 : lastId + 1;
            id = asked = kIdEnd | lastId;
            taken = false;
            resend = false;
            stopDrain = draining;
        }
        if (stopDrain) {
            nng_aio_cancel(drainAio);  // its callback posts it no more while a request is asked
        }
        return id;
    }

    // Sends the frame under the id, waiting until a connection took it, the deadline or close();
    // the nng result. The send's aio has no callback: the caller is woken by nng itself, with no
    // thread of nng's in between.
    int send(uint32_t id, const std::vector<uint8_t>& frame, Clock::time_point deadline) {
        nng_msg* msg = nullptr;
        if (nng_msg_alloc(&msg, 0) != 0) {
            return NNG_ENOMEM;
        }
        if (nng_msg_header_append_u32(msg, id) != 0 || nng_msg_append(msg, frame.data(), frame.size()) != 0) {
            nng_msg_free(msg);
            return NNG_ENOMEM;
        }
        for (;;) {
            {
                // Begun under the lock, so that a lost connection (pipeRemoved) either finds the send
                // under way or comes after it ended, and close() finds it begun or none to begin.
                std::lock_guard lock(mutex);
                if (closing) {
                    nng_msg_free(msg);
                    return NNG_ECANCELED;
                }
                lostInSend = false;
                nng_aio_set_msg(sendAio, msg);
                nng_aio_set_timeout(sendAio, msLeft(deadline));
                nng_send_aio(socket, sendAio);
            }
            nng_aio_wait(sendAio);
            int rv = nng_aio_result(sendAio);
            std::lock_guard lock(mutex);
            if (rv != 0) {
                msg = nng_aio_get_msg(sendAio);  // no connection took it
                nng_aio_set_msg(sendAio, nullptr);
                if (rv == NNG_ETIMEDOUT && Clock::now() < deadline) {
                    continue;  // the late time-out of the send before
                }
                nng_msg_free(msg);
            }
            if (rv == 0 && !lostInSend && pipe != 0) {
                taken = true;  // by the live connection: no other came in while it was sent
            } else if (rv == 0) {
                resend = true;  // taken by a connection that is gone by now
            } else if (rv == NNG_ECANCELED && !closing) {
                resend = true;  // no connection took it before the live one was lost
                rv = 0;
            }
            return rv;
        }
    }

    enum class Outcome { replied, resend, gaveUp };
    // Receives until the asked request's reply, the deadline or close(); the reply comes out in
    // msg. A request that ends here (replied or given up) leaves its copy on the live connection
    // owed.
    Outcome awaitReply(Clock::time_point deadline, nng_msg*& msg) {
        for (;;) {
            bool resending = false;
            {
                std::lock_guard lock(mutex);
                if (closing) {
                    end();
                    return Outcome::gaveUp;
                }
                resending = resend;
            }
            if (resending) {
                if (takeQueued(msg)) {
                    return Outcome::replied;
                }
                std::lock_guard lock(mutex);
                if (Clock::now() < deadline) {
                    resend = false;
                    return Outcome::resend;
                }
                end();
                return Outcome::gaveUp;
            }
            nng_aio_set_timeout(askAio, msLeft(deadline));
            nng_recv_aio(socket, askAio);
            if (wakeAsker()) {
                nng_aio_cancel(askAio);  // close() or a lost connection may have looked before it began
            }
            nng_aio_wait(askAio);
            const int rv = nng_aio_result(askAio);
            nng_msg* got = rv == 0 ? nng_aio_get_msg(askAio) : nullptr;
            nng_aio_set_msg(askAio, nullptr);
            std::lock_guard lock(mutex);
            if (got && take(got)) {
                msg = got;
                end();
                return Outcome::replied;
            }
            if (got) {
                nng_msg_free(got);
            } else if (rv != NNG_ECANCELED && !(rv == NNG_ETIMEDOUT && Clock::now() < deadline)) {
                end();  // the deadline
                return Outcome::gaveUp;
            }
        }
    }
    // After a lost connection: the replies it read whole before it went wait in the socket's
    // receive queue, and nng runs pipeRemoved only after they are there. True with the asked
    // request's reply in msg, which ends the request; the others count toward nothing.
    bool takeQueued(nng_msg*& msg) {
        for (nng_msg* got = nullptr; nng_recvmsg(socket, &got, NNG_FLAG_NONBLOCK) == 0;) {
            std::lock_guard lock(mutex);
            if (take(got)) {
                msg = got;
                end();
                return true;
            }
            nng_msg_free(got);
        }
        return false;
    }
    // Under mutex: true for the reply to the asked request; a reply to a request that ended
    // counts off what its connection owes.
    bool take(nng_msg* msg) {
        uint32_t id = 0;
        const bool hasId = nng_msg_header_len(msg) >= sizeof id && nng_msg_header_chop_u32(msg, &id) == 0;
        // A reply that a connection which is gone read before it went counts toward nothing.
        const bool live = static_cast<uint32_t>(nng_pipe_id(nng_msg_get_pipe(msg))) == pipe;
        if (hasId && id == asked && asked != 0) {
            taken = taken && !live;
            return true;
        }
        if (live && owed > 0) {
            --owed;
            settle();
        }
        return false;
    }
    bool wakeAsker() {
        std::lock_guard lock(mutex);
        return closing || resend;
    }
    // Under mutex: the asked request has ended.
    void end() {
        owed += pipe != 0 && taken ? 1 : 0;
        taken = false;
        asked = 0;
        resend = false;
    }
    // After a request: while replies are owed, the drain takes them as they come.
    void drainWhileOwed() {
        {
            std::lock_guard lock(mutex);
            // A drain stopped by the request whose callback has not run yet posts itself again.
            if (owed == 0 || draining || closed) {
                return;
            }
            draining = true;
        }
        nng_recv_aio(socket, drainAio);
    }
    void endRequest() {
        std::lock_guard lock(mutex);
        end();
    }

    size_t owedOnLiveConnection() {
        std::lock_guard lock(mutex);
        return pipe != 0 ? owed : 0;
    }

    bool wasWoken() {
        std::lock_guard lock(mutex);
        return closing;
    }

    // No connection is let in any more, and a request waiting on the socket stops waiting.
    void wake() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        // A request no connection took yet is dropped. The aios are missing only when dial() failed
        // to make them.
        for (nng_aio* aio : {sendAio, askAio}) {
            if (aio) {
                nng_aio_cancel(aio);
            }
        }
    }

    // SocketCloser: nothing owed on the live connection, or none left.
    bool quiet() override {
        std::lock_guard lock(mutex);
        return pipe == 0 || owed == 0;
    }
    // SocketCloser. The receives stop first: nng 1.5.2 lets a receive started while the socket
    // closes wait on its freed queue.
    void shut() override {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        for (nng_aio* aio : {askAio, drainAio}) {
            if (aio) {
                nng_aio_stop(aio);
            }
        }
        nng_close(socket);
    }
};

void IpcClient::replyArrived(void* arg) {
    auto& link = *static_cast<Link*>(arg);
    const int rv = nng_aio_result(link.drainAio);
    nng_msg* msg = rv == 0 ? nng_aio_get_msg(link.drainAio) : nullptr;
    nng_aio_set_msg(link.drainAio, nullptr);
    {
        std::lock_guard lock(link.mutex);
        if (msg) {
            link.take(msg);  // never the asked one: no request was sent while the drain was posted
        }
        link.draining = rv != NNG_ECLOSED && link.asked == 0 && link.owed > 0 && !link.closed;
        // Posted again under the lock: a request that begins meanwhile either finds the drain posted
        // and stops it, or is seen here and the drain stays stopped. Posted after the lock, it could
        // wait in line before the request's own receive and take that request's reply. nng completes
        // it on one of its threads, never within this call.
        if (link.draining) {
            nng_recv_aio(link.socket, link.drainAio);
        }
    }
    if (msg) {
        nng_msg_free(msg);
    }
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
            link->pipe = static_cast<uint32_t>(nng_pipe_id(pipe));
        }
    }
    if (closing) {
        nng_pipe_close(pipe);  // before it has read anything
    }
}

void IpcClient::pipeRemoved(nng_pipe pipe, nng_pipe_ev, void* arg) {
    auto* link = static_cast<Link*>(arg);
    bool wakeAsker = false;
    {
        std::lock_guard lock(link->mutex);
        if (link->pipe != static_cast<uint32_t>(nng_pipe_id(pipe))) {
            return;  // one refused before it was let in
        }
        link->pipe = 0;
        // Its replies can come no more: a request still asked for goes out again on the next one.
        link->owed = 0;
        wakeAsker = link->asked != 0 && link->taken;
        link->resend = link->resend || wakeAsker;
        link->taken = false;
        // A send under way was taken by this connection, or is cancelled here before the next one
        // can come in (its dial starts after this callback): either way its sender counts it toward
        // no connection and sends it again. Under the lock, so that the cancel meets this send.
        link->lostInSend = true;
        nng_aio_cancel(link->sendAio);
        link->settle();
    }
    if (wakeAsker) {
        nng_aio_cancel(link->askAio);
    }
}

// The socket goes to the process's closer (SocketCloser), which closes it once it is quiet. Past
// kCloseWait the client goes on as closed and the socket counts toward the bound of its address
// until the closer has closed it.
void IpcClient::closeLocked() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(m_linkMutex);
        link = std::move(m_link);
    }
    if (!link) {
        return;
    }
    link->wake();
    const std::string addr = link->addr;
    if (!SocketCloser::close(std::move(link), addr, kCloseWait)) {
        ZEL_WARN("Ipc client socket not closed within {} ms; left to close in the background!", kCloseWait.count());
    }
}

bool IpcClient::connected() const {
    std::lock_guard lock(m_linkMutex);
    return m_link != nullptr;
}

bool IpcClient::dial() {
    std::lock_guard lock(m_mutex);
    if (m_addr.empty()) {
        return false;
    }
    closeLocked();
    if (const size_t waiting = SocketCloser::lingeringFor(m_addr); waiting >= kMaxBackgroundCloses) {
        ZEL_ERROR(
            "Failed dial ipc server {}! {} closed sockets of this process still wait for a reply this server holds "
            "back, the most kept for one server.",
            m_addr, waiting);
        return false;
    }
    auto link = std::make_shared<Link>();
    link->addr = m_addr;
    if (nng_req0_open_raw(&link->socket) != 0) {
        return false;
    }
    {
        std::lock_guard linkLock(m_linkMutex);
        m_link = link;
    }
    link->peerCheck = m_addr.rfind("ipc://", 0) == 0;
    const auto timeout = static_cast<nng_duration>(m_defaultTimeoutMs.load());
    int rv = nng_aio_alloc(&link->sendAio, nullptr, nullptr);
    if (rv == 0) {
        rv = nng_aio_alloc(&link->askAio, nullptr, nullptr);
    }
    if (rv == 0) {
        rv = nng_aio_alloc(&link->drainAio, &IpcClient::replyArrived, link.get());
    }
    // Checked before the pipe joins the socket, so no request is ever sent on it.
    if (rv == 0) {
        rv = nng_pipe_notify(link->socket, NNG_PIPE_EV_ADD_PRE, &IpcClient::pipeAdding, link.get());
    }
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
        // Without a time-out of its own it would take the socket's.
        nng_aio_set_timeout(link->drainAio, NNG_DURATION_INFINITE);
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
    if (!m_link) {
        return false;
    }
    Link& link = *m_link;
    // Reconnected to another user's server since the dial: fail now rather than at the time-out.
    if (const int64_t refused = link.refusedUid.load(); refused != -1) {
        ZEL_ERROR("Failed ipc request! The server's peer uid {} is not this process's uid {}.",
                  refused == -2 ? std::string("unknown") : std::to_string(refused), ::geteuid());
        return false;
    }
    // The server would drop the connection without an answer.
    if (frame.size() > kMaxRequestFrameSize) {
        ZEL_ERROR("Failed send ipc request! The request of {} bytes is larger than the server reads ({} bytes).",
                  frame.size(), kMaxRequestFrameSize);
        return false;
    }
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    const uint32_t id = link.begin();
    // However the request ends, the replies still owed are drained again.
    struct DrainAfter {
        Link& link;
        ~DrainAfter() { link.drainWhileOwed(); }
    } drainAfter{link};
    // Until a connection took the request nothing is owed.
    if (const int rv = link.send(id, frame, Clock::now() + timeout); rv != 0) {
        link.endRequest();
        // A send that close() cancelled failed because the client closed.
        ZEL_ERROR("Failed send ipc request! {}", nng_strerror(link.wasWoken() ? NNG_ECLOSED : rv));
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    nng_msg* msg = nullptr;
    Link::Outcome outcome = Link::Outcome::resend;
    while ((outcome = link.awaitReply(deadline, msg)) == Link::Outcome::resend) {
        if (link.send(id, frame, deadline) != 0) {
            // No connection took it again before the deadline, or close() was called.
            link.endRequest();
            outcome = Link::Outcome::gaveUp;
            break;
        }
    }
    if (outcome == Link::Outcome::gaveUp) {
        ZEL_ERROR("Failed recv ipc response! {}", nng_strerror(link.wasWoken() ? NNG_ECLOSED : NNG_ETIMEDOUT));
        return false;
    }
    bool ok = false;
    try {
        read(std::span<const uint8_t>(static_cast<const uint8_t*>(nng_msg_body(msg)), nng_msg_len(msg)));
        ok = true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed ipc request! {}", e.what());
    }
    nng_msg_free(msg);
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
