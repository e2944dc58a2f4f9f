#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nng/nng.h>

namespace zel::ipc {

// Blocking request client over a raw req0 socket: one frame out, one frame back, one exchange
// at a time per client. It moves opaque bytes; framing belongs to the caller.
//
// A request given up at its time-out (or at a close() from another thread) is never sent again,
// and its reply is dropped when it comes. The next request goes out at once on the same
// connection and is answered by its own reply, whatever the server does with the ones given up;
// a reply still owed costs the client a count, not the request's bytes. A request still waited
// for when its connection drops goes out again on the next connection, unless its reply had
// arrived whole before the drop. A close keeps the socket open until the owed replies have
// arrived whole or the connection is gone (see IpcClient.cpp).
//
// Over ipc:// it talks only to a server running under its own effective user id:
// another local user who got to the socket's name first (the runtime directory
// can fall back to a shared one) would otherwise receive the requests and forge
// the answers. A connection to another user's server is closed before anything is
// sent on it, with a warning naming both user ids.
class IpcClient {
public:
    // Closes of this process that still wait in the background, past their own wait, for a
    // reply that one server address holds back, at most: dial() to that address fails while
    // that many wait. Dials to other addresses are not affected.
    static constexpr size_t kMaxBackgroundCloses = 16;

    explicit IpcClient(const std::string& addr = std::string());
    ~IpcClient();

    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // The address takes effect at the next dial().
    void setAddr(const std::string& addr);
    std::string addr() const;

    void setDefaultTimeout(uint32_t ms);
    uint32_t defaultTimeout() const;

    bool connected() const;

    // (Re)opens the socket and dials synchronously; a failure leaves the client
    // closed and is not logged (the caller decides whether to retry), except the
    // refusal of another user's server, which is warned about once per dial, and a
    // dial while kMaxBackgroundCloses closes wait for the same address, which is logged
    // as an error.
    bool dial();

    // A frame larger than the server reads (kMaxRequestFrameSize) fails at once with an
    // error, unsent.
    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply);
    // The time-out covers this exchange only; the default applies again afterwards.
    bool request(const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply, unsigned timeoutMs);
    // The reply read where it arrived, without a copy of its own: `read` runs on the
    // caller's thread with the reply's bytes, valid only during the call. An exception
    // from it fails the request, logged.
    using ReplyReader = std::function<void(std::span<const uint8_t>)>;
    bool request(const std::vector<uint8_t>& frame, const ReplyReader& read, unsigned timeoutMs);

    // Replies to given-up requests that the live connection still owes.
    size_t owedReplies() const;

    // Never blocks much longer than two seconds, whatever the server is sending; a
    // request waiting in another thread stops waiting and fails.
    void close();

private:
    // The dialled socket with its connection, its exchange and its close, shared with nng's
    // callbacks and with the socket's closer (IpcClient.cpp).
    struct Link;

    void closeLocked();
    static void pipeAdding(nng_pipe pipe, nng_pipe_ev event, void* link);
    static void pipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* link);
    static void replyArrived(void* link);

    // Held for a whole dial(), request() and close(); guards m_addr. The locks, in the one order
    // they are taken in: m_mutex, m_linkMutex, Link::mutex, the closer's own (SocketCloser).
    // Link::mutex is held over calls that begin or cancel an operation in nng, never over a wait.
    mutable std::mutex m_mutex;
    std::string m_addr;
    std::atomic<uint32_t> m_defaultTimeoutMs{10000};
    // The dialled socket, none while the client is closed. Changed under both mutexes; close()
    // and the other readers from any thread take m_linkMutex alone, to reach a waiting request's
    // socket. It may outlive the client, until its closer is done with it (see closeLocked).
    std::shared_ptr<Link> m_link;
    mutable std::mutex m_linkMutex;
};

}  // namespace zel::ipc
