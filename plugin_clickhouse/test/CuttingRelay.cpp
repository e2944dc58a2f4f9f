/*
 * Relays TCP between clients and a server on loopback, so that a test can make that server look
 * cut off, dead or hung at a chosen byte or message. One background thread polls the listener and
 * every client/server socket pair and copies bytes each way. The control calls only set atomics,
 * and the thread reads them on its next pass: a byte budget for server data, a point after which
 * server sockets stop being polled, and a message whose answer is dropped. The destructor stops
 * the thread within one 20 ms poll timeout.
 */
#include "plugin_clickhouse/test/CuttingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel::tabulon_test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Loops because send may write less than asked. MSG_NOSIGNAL turns a write to a closed peer into a
// false return instead of SIGPIPE. With n = 0 it returns true without sending, which a cut that
// forwards nothing relies on.
bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

CuttingRelay::CuttingRelay(uint16_t target) : m_target(target) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    sockaddr_in a = loopback(0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 16) != 0) {
        throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // The thread starts last, so it never sees an unbound listener.
    m_thread = std::thread([this] { run(); });
}

// The thread sees m_stop within one poll timeout, and the listener is closed only after the thread
// no longer polls it.
CuttingRelay::~CuttingRelay() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

void CuttingRelay::pass() {
    m_budget = UINT64_MAX;
    m_holdAt = UINT64_MAX;
    m_served = 0;
    m_cut = false;
    m_down = false;
    m_hold = false;
}

// The threshold is only compared after a whole chunk is forwarded, so the hold can begin past
// `bytes`, at the end of the read they end in.
void CuttingRelay::holdAfter(uint64_t bytes) {
    m_served = 0;
    m_holdAt = bytes;
}

// m_served restarts at 0, so the budget counts from this call: after cutAfter(100), a 150-byte
// server chunk forwards 100 bytes and closes the pair.
void CuttingRelay::cutAfter(uint64_t bytes, bool stayDown) {
    m_stayDown = stayDown;
    m_served = 0;
    m_cut = false;
    m_budget = bytes;
}

void CuttingRelay::run() {
    struct Pair {
        int client;
        int server;
        uint64_t countedSince = 0;  // the cutTheAnswerTo() call its messages are counted from
        uint64_t messages = 0;
        bool clientLast = false;  // the last bytes relayed came from the client
    };
    std::vector<Pair> pairs;
    std::vector<char> buf(1 << 16);
    while (!m_stop) {
        // Index 0 is the listener, and pair i's client and server sit at 1 + 2i and 2 + 2i; the
        // revents lookup below depends on this order.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            // While holding, the server socket asks for no events, so its data stays unread in the
            // kernel; POLLHUP or POLLERR can still be reported.
            fds.push_back({p.server, short(m_hold ? 0 : POLLIN), 0});
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        // Pairs are only marked here and erased after the loop, so indices into fds stay aligned
        // with pairs.
        std::vector<bool> closed(pairs.size(), false);
        for (size_t i = 0; i < pairs.size(); i++) {
            for (int side = 0; side < 2 && !closed[i]; side++) {
                if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) {
                    continue;
                }
                const int from = side ? pairs[i].server : pairs[i].client;
                const int to = side ? pairs[i].client : pairs[i].server;
                // 0 (peer closed) or -1 makes ok false, and that closes both ends of the pair.
                const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
                bool ok = n > 0;
                size_t forward = ok ? size_t(n) : 0;
                Pair& pair = pairs[i];
                // A newer cutTheAnswerTo() makes each pair count its messages from zero again.
                if (pair.countedSince != m_messagesSince) {
                    pair.countedSince = m_messagesSince;
                    pair.messages = 0;
                    pair.clientLast = false;
                }
                // A client chunk starts a new message only when server bytes came in between. An
                // insert counts 1 for its statement and 2 for its rows.
                if (ok && !side && !pair.clientLast) {
                    pair.messages++;
                }
                if (ok) {
                    pair.clientLast = !side;
                }
                // Drops the whole server chunk. Setting m_message to 0 ensures that only the first
                // pair to reach the message is cut.
                if (ok && side && m_message != 0 && pair.messages >= m_message) {
                    // The answer to the message: dropped with its connection.
                    m_message = 0;
                    m_cut = true;
                    forward = 0;
                    ok = false;
                }
                if (ok && side) {
                    // The min keeps the subtraction from wrapping when m_served already passed the
                    // budget. With a budget of UINT64_MAX, left is never below n.
                    const uint64_t left = m_budget - std::min<uint64_t>(m_served, m_budget);
                    if (uint64_t(n) > left) {
                        // The cut falls inside this chunk: its head still reaches the client.
                        forward = size_t(left);
                        ok = false;
                        m_cut = true;
                        // Staying down makes the accept path refuse every new connection.
                        // Otherwise the budget is lifted, so a reconnect relays in full.
                        if (m_stayDown) {
                            m_down = true;
                        } else {
                            m_budget = UINT64_MAX;
                        }
                    }
                    m_served += forward;
                    if (m_served >= m_holdAt) {
                        m_hold = true;
                    }
                }
                const bool written = writeAll(to, buf.data(), forward);
                if (!ok || !written) {
                    ::close(pairs[i].client);
                    ::close(pairs[i].server);
                    closed[i] = true;
                }
            }
        }
        // Erasing from the back keeps the indices of the pairs not yet looked at valid.
        for (size_t i = pairs.size(); i-- > 0;) {
            if (closed[i]) {
                pairs.erase(pairs.begin() + long(i));
            }
        }
        // A new pair joins the fds of the next poll.
        if (fds[0].revents & POLLIN) {
            const int c = ::accept(m_listener, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // A small fixed window: what a held server has written stays on its own side,
            // instead of in a receive buffer the kernel grows to many megabytes.
            const int window = 1 << 18;
            ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in a = loopback(m_target);
            // When down, the accepted client is closed at once, which the client sees as a dropped
            // connection.
            if (m_down || s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                if (s >= 0) {
                    ::close(s);
                }
                continue;
            }
            pairs.push_back({c, s});
            ++m_accepted;
        }
    }
    // Connections still open when the thread stops are closed here.
    for (const auto& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
}

}  // namespace zel::tabulon_test
