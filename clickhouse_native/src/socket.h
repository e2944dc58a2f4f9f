#pragma once
// A blocking TCP connection with the time-outs and keep-alive of ClientOptions.

#include <cstddef>
#include <string>

#include "clickhouse_native/client.h"
#include "clickhouse_native/src/wire.h"

namespace clickhouse {

class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    /// std::system_error when no address of the host accepts within the connect time-out.
    void Connect(const ClientOptions& options);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    /// Up to n bytes; 0 at the end of the stream. std::system_error on errors and time-outs.
    size_t Recv(char* buf, size_t n);
    void SendAll(const char* p, size_t n);
    /// True when a read would not block: bytes have arrived, or the peer closed or failed.
    bool Readable() const;

private:
    int m_fd = -1;
};

class SocketInput final : public wire::InputStream {
public:
    explicit SocketInput(Socket& socket) : m_socket(socket), m_buf(kBufferSize, '\0') {}
    void Reset() { m_pos = m_end = nullptr; }

protected:
    bool refill() override;

private:
    static constexpr size_t kBufferSize = size_t(256) << 10;
    Socket& m_socket;
    std::string m_buf;
};

class SocketOutput final : public wire::OutputStream {
public:
    explicit SocketOutput(Socket& socket) : m_socket(socket) {}

protected:
    void writeOut(const char* p, size_t n) override { m_socket.SendAll(p, n); }

private:
    Socket& m_socket;
};

}  // namespace clickhouse
