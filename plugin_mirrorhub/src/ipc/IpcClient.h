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
// The client gives each request an id and matches the replies to it itself. A request given up
// at its time-out (or at a close() from another thread) leaves its reply owed: that reply is
// dropped when it comes, and the request is never sent again. The next request goes out at once
// on the same connection and is answered by its own reply, whatever the server does with the
// ones given up; an owed reply costs the client a count, not the request's bytes. A close keeps
// the socket open until the owed replies have arrived whole or the connection is gone, so nng
// never closes a pipe half way through reading a message (see IpcClient.cpp).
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

    bool connected() const { return m_connected.load(); }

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
    // The socket with its state, shared with nng's callbacks (IpcClient.cpp). What it keeps under
    // Link::mutex:
    //
    //   state       what it holds                         set by                cleared by
    //   pipe        the connection let in (one dialer:    pipeAdding            pipeRemoved
    //               one at a time)
    //   closing     no connection is let in any more      closeLocked           -
    //   woken       close() was called: nobody waits      close()               -
    //   lastId      the last request id given             request()             -
    //   asked       id of the request a caller waits for  request()             request() as it ends
    //   inRequest   that request receives the replies     request()             request() as it ends
    //   sending     its send is under way                 request()             request(), woken
    //                                                                           from the send
    //   lostInSend  `pipe` was lost during that send: it  pipeRemoved           request(), as the
    //               went to no live connection                                  send begins
    //   awaiting    its receive is under way              request()             request(), woken
    //                                                                           from the receive
    //   copies      its copies that `pipe` took and that  request(), woken      its reply (-1); the
    //               may still bring a reply               from its send (+1)    rest go to `owed` as it
    //                                                                           ends; pipeRemoved (0)
    //   resend      it went out on a connection that is   request(),            request(), sending it
    //               gone, or no connection took it: it    pipeRemoved           again
    //               goes out again
    //   owed        replies `pipe` still owes to          request() as it ends  a reply not asked for
    //               requests that ended                   (+ copies)            (-1); pipeRemoved (0)
    //   draining    the drain takes replies between       request() as it ends  replyArrived, once none
    //               requests; replyArrived posts it       while some are owed   is owed or a request began
    //               again under the lock
    //   closed      the socket is closed or closing       closeSocket           -
    //   lingering   close() stopped waiting: the socket   close()               closeSocket
    //               counts toward its address's bound
    //
    // and under Link::lingeringMutex, with the process's list of lingering sockets (put on it with
    // `lingering`, taken off by closeSocket) and whether the waiting closes' one thread runs (set
    // by the closer thread that starts it, cleared by that thread as it ends):
    //
    //   handedOver  the waiting closes' one thread will   the closer thread     that thread, as it
    //               close it once it is quiet (and keeps                        closes it
    //               it alive till then: `self`)
    //   quietHandedOver  ...and it is quiet now           a reply taken,        -
    //                                                     pipeRemoved
    //
    // The socket is quiet, and may be closed, once nothing is owed or no connection is left. Where
    // both locks are taken, Link::mutex is taken first.
    struct Link;

    void closeLocked();
    static void pipeAdding(nng_pipe pipe, nng_pipe_ev event, void* link);
    static void pipeRemoved(nng_pipe pipe, nng_pipe_ev event, void* link);
    static void replyArrived(void* link);

    mutable std::mutex m_mutex;
    std::string m_addr;
    std::atomic<bool> m_connected{false};
    bool m_logFailures = true;
    std::atomic<uint32_t> m_defaultTimeoutMs{10000};
    // The dialled socket with its peer check and its exchange, shared with nng's
    // callbacks; it lives as long as the socket, which may outlive the client (see
    // closeLocked).
    std::shared_ptr<Link> m_link;
    // Guards m_link besides m_mutex, for close() to reach a waiting request's link.
    mutable std::mutex m_linkMutex;
};

}  // namespace zel::ipc
