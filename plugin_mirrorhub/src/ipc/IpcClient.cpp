#include "plugin_mirrorhub/src/ipc/IpcClient.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <nng/protocol/reqrep0/req.h>

#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "zelmar/Log.h"

namespace zel::ipc {

namespace {

// How long close() waits for nng to release the socket.
constexpr auto kCloseWait = std::chrono::milliseconds(2000);
// How long a socket that may still be receiving a late reply is given to finish
// it before it is closed.
constexpr nng_duration kDrainWait = 10000;

// nng 1.5.2 never finishes closing a pipe that it closes between two reads of one
// message (its transport reader resubmits the read on the already closed aio), and
// from then on its one reaper thread waits for that pipe: every later close in the
// process hangs too, each keeping its thread and its partial reply. So a socket
// that may still be receiving a reply to a request given up at its time-out is
// asked one more, small question first. The server sends the replies of one
// connection one after another, so once the answer is in, the late reply has
// arrived whole (and req0 has dropped it) and nothing is being read any more.
void drainLateReply(nng_socket socket) {
    const std::vector<uint8_t> probe = encodeRequest(Cmd::getStatus, {});
    nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, kDrainWait);
    nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, kDrainWait);
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) {
        return;
    }
    if (nng_msg_append(msg, probe.data(), probe.size()) != 0 || nng_sendmsg(socket, msg, 0) != 0) {
        nng_msg_free(msg);
        return;
    }
    if (nng_recvmsg(socket, &msg, 0) == 0) {
        nng_msg_free(msg);
    }
}

}  // namespace

struct IpcClient::PeerCheck {
    bool enabled = false;                 // ipc:// only
    std::atomic<int64_t> refusedUid{-1};  // uid of the last server refused, -1 none
    std::atomic<bool> warned{false};
};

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
    if (m_connected.load()) {
        nng_socket_set_ms(m_socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>(ms));
        nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(ms));
    }
}

uint32_t IpcClient::defaultTimeout() const {
    return m_defaultTimeoutMs.load();
}

void IpcClient::_pipeAdding(nng_pipe pipe, nng_pipe_ev, void* check) {
    auto* peerCheck = static_cast<PeerCheck*>(check);
    if (!peerCheck->enabled) {
        return;
    }
    const uint64_t own = ::geteuid();
    uint64_t peer = 0;
    const bool known = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &peer) == 0;
    if (known && peer == own) {
        peerCheck->refusedUid.store(-1);
        return;
    }
    // A transport that cannot tell the peer's uid counts as a foreign peer, as on the server.
    const int64_t refused = known ? static_cast<int64_t>(peer) : int64_t(-2);
    peerCheck->refusedUid.store(refused);
    // The dialer retries every few milliseconds at first: one warning per dial.
    if (!peerCheck->warned.exchange(true)) {
        ZEL_WARN("Refused ipc server: peer uid {} is not this process's uid {}!",
                 refused == -2 ? std::string("unknown") : std::to_string(peer), own);
    }
    nng_pipe_close(pipe);
}

// The close, with the drain of a late reply before it (see drainLateReply), runs on
// a thread of its own; past kCloseWait it is left to finish there, with the
// socket's peer check, and the client goes on as closed.
void IpcClient::closeLocked() {
    if (!m_connected.load()) {
        return;
    }
    m_connected.store(false);
    const nng_socket socket = m_socket;
    m_socket = NNG_SOCKET_INITIALIZER;
    const bool replyOwed = m_replyOwed;
    m_replyOwed = false;
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([socket, replyOwed, peer = std::move(m_peer), closed = std::move(closed)]() mutable {
        if (replyOwed) {
            drainLateReply(socket);
        }
        nng_close(socket);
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
    if (nng_req0_open(&m_socket) != 0) {
        m_socket = NNG_SOCKET_INITIALIZER;
        return false;
    }
    m_connected.store(true);
    m_peer = std::make_shared<PeerCheck>();
    m_peer->enabled = m_addr.rfind("ipc://", 0) == 0;
    const auto timeout = static_cast<nng_duration>(m_defaultTimeoutMs.load());
    // Checked before the pipe joins the socket, so no request is ever sent on it.
    int rv = nng_pipe_notify(m_socket, NNG_PIPE_EV_ADD_PRE, &IpcClient::_pipeAdding, m_peer.get());
    if (rv == 0) {
        rv = nng_socket_set_ms(m_socket, NNG_OPT_RECONNMINT, 10);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(m_socket, NNG_OPT_RECONNMAXT, 15000);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(m_socket, NNG_OPT_SENDTIMEO, timeout);
    }
    if (rv == 0) {
        rv = nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, timeout);
    }
    if (rv == 0) {
        rv = nng_dial(m_socket, m_addr.c_str(), nullptr, 0);
    }
    // A synchronous dial has run the check of its first connection by now.
    if (rv != 0 || m_peer->refusedUid.load() != -1) {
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
    // Reconnected to another user's server since the dial: fail now rather than at the time-out.
    if (const int64_t refused = m_peer->refusedUid.load(); refused != -1) {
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
    const uint32_t defaultMs = m_defaultTimeoutMs.load();
    bool overridden = false;
    nng_msg* msg = nullptr;
    bool ok = false;
    try {
        if (nng_msg_alloc(&msg, 0) != 0) {
            return false;
        }
        if (nng_msg_append(msg, frame.data(), frame.size()) != 0) {
            nng_msg_free(msg);
            return false;
        }
        if (timeoutMs != defaultMs &&
            nng_socket_set_ms(m_socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>(timeoutMs)) == 0) {
            overridden = true;
            nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(timeoutMs));
        }
        int rv = nng_sendmsg(m_socket, msg, 0);
        if (rv != 0) {
            nng_msg_free(msg);
            msg = nullptr;
            if (m_logFailures) {
                ZEL_ERROR("Failed send ipc request! {}", nng_strerror(rv));
            }
        } else {
            msg = nullptr;  // nng owns it now
            rv = nng_recvmsg(m_socket, &msg, 0);
            m_replyOwed = rv != 0;
            if (rv != 0) {
                msg = nullptr;
                if (m_logFailures) {
                    ZEL_ERROR("Failed recv ipc response! {}", nng_strerror(rv));
                }
            } else {
                const auto* body = static_cast<const uint8_t*>(nng_msg_body(msg));
                reply.assign(body, body + nng_msg_len(msg));
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        if (m_logFailures) {
            ZEL_ERROR("Failed ipc request! {}", e.what());
        }
    } catch (...) {
        if (m_logFailures) {
            ZEL_ERROR("Failed ipc request! Unknown error!");
        }
    }
    if (msg) {
        nng_msg_free(msg);
    }
    if (overridden) {
        nng_socket_set_ms(m_socket, NNG_OPT_SENDTIMEO, static_cast<nng_duration>(defaultMs));
        nng_socket_set_ms(m_socket, NNG_OPT_RECVTIMEO, static_cast<nng_duration>(defaultMs));
    }
    return ok;
}

void IpcClient::close() {
    std::lock_guard lock(m_mutex);
    closeLocked();
}

}  // namespace zel::ipc
