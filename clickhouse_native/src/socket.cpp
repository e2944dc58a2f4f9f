/*
 * Wraps a blocking TCP connection to the server over POSIX sockets. Connect resolves the host and
 * port and tries each address in turn within a connect time-out. It then applies no-delay,
 * keepalive and send and receive time-out options before storing the descriptor. Recv and SendAll
 * retry after interrupts and report an expired socket time-out as an ETIMEDOUT system_error.
 * SocketInput refills its buffer from Recv.
 */
#include "clickhouse_native/src/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace clickhouse {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

void setTimeout(int fd, int option, std::chrono::milliseconds ms) {
    timeval tv{};
    // Splits milliseconds for timeval: 2500 ms becomes 2 seconds and 500000 microseconds.
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Connects one address within the time-out; returns the socket or -1 with errno-like err.
int connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started through exec.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // The socket is non-blocking only during connect, so poll can bound the wait; the original
    // flags are restored before returning.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    if (rc < 0) {
        pollfd p{fd, POLLOUT, 0};
        // A zero or negative time-out passes -1 to poll, which waits without limit.
        int waitMs = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
        do {
            rc = ::poll(&p, 1, waitMs);
        } while (rc < 0 && errno == EINTR);
        // poll returning 0 means the time-out elapsed with no result.
        if (rc == 0) {
            err = ETIMEDOUT;
            ::close(fd);
            return -1;
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        // After the socket turns writable, SO_ERROR holds the connect outcome. err prefers poll's
        // errno, then the socket error.
        if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0 || soErr != 0) {
            err = rc < 0 ? errno : (soErr ? soErr : errno);
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

}  // namespace

void Socket::Connect(const ClientOptions& o) {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string where = o.host + ":" + std::to_string(o.port);
    int rc = ::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &list);
    if (rc != 0) {
        throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                                "cannot resolve " + where + ": " + ::gai_strerror(rc));
    }
    // err starts as ECONNREFUSED so an empty address list still reports an error; each failed
    // attempt overwrites it, so the last address's error is reported.
    int err = ECONNREFUSED;
    int fd = -1;
    // The loop stops at the first address that connects.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = connectOne(ai, o.connection_connect_timeout, err);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        throwErrno(err, "cannot connect to " + where);
    }
    int on = 1;
    if (o.tcp_nodelay) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (o.tcp_keepalive) {
        int idle = static_cast<int>(o.tcp_keepalive_idle.count());
        int intvl = static_cast<int>(o.tcp_keepalive_intvl.count());
        int cnt = static_cast<int>(o.tcp_keepalive_cnt);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    }
    // A zero or negative time-out leaves the socket without a receive time-out.
    if (o.connection_recv_timeout.count() > 0) {
        setTimeout(fd, SO_RCVTIMEO, o.connection_recv_timeout);
    }
    if (o.connection_send_timeout.count() > 0) {
        setTimeout(fd, SO_SNDTIMEO, o.connection_send_timeout);
    }
    // Close runs first, so a failed Connect leaves no descriptor stored.
    m_fd = fd;
}

void Socket::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Returns the bytes received, with 0 meaning the peer closed. EAGAIN here comes from an expired
// SO_RCVTIMEO and is reported as ETIMEDOUT.
size_t Socket::Recv(char* buf, size_t n) {
    if (m_fd < 0) {
        throwErrno(ENOTCONN, "receive on a closed connection");
    }
    for (;;) {
        ssize_t k = ::recv(m_fd, buf, n, 0);
        if (k >= 0) {
            return static_cast<size_t>(k);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            throwErrno(ETIMEDOUT, "receive from the server timed out");
        }
        throwErrno(errno, "receive from the server failed");
    }
}

// Loops until all n bytes are sent. MSG_NOSIGNAL turns a closed peer into an error return instead
// of SIGPIPE.
void Socket::SendAll(const char* p, size_t n) {
    if (m_fd < 0) {
        throwErrno(ENOTCONN, "send on a closed connection");
    }
    while (n) {
        ssize_t k = ::send(m_fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                throwErrno(ETIMEDOUT, "send to the server timed out");
            }
            throwErrno(errno, "send to the server failed");
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
}

// A zero-wait poll returns true on any reported event, including hang-up or error as well as
// pending data.
bool Socket::Readable() const {
    if (m_fd < 0) {
        return false;
    }
    pollfd p{m_fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// One Recv replaces the buffer contents. It returns false when the peer has closed, leaving the
// buffer empty.
bool SocketInput::refill() {
    size_t k = m_socket.Recv(m_buf.data(), m_buf.size());
    m_pos = m_buf.data();
    m_end = m_buf.data() + k;
    return k > 0;
}

}  // namespace clickhouse
