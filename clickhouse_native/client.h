#pragma once
// Client of the ClickHouse native TCP protocol: one connection, one request at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clickhouse_native/block.h"
#include "clickhouse_native/exceptions.h"

namespace clickhouse {

enum class CompressionMethod : int8_t {
    None = -1,
    LZ4 = 1,
    ZSTD = 2,
};

struct ClientOptions {
#define ZEL_CH_OPTION(type, name, setter, value) \
    type name = value;                           \
    ClientOptions& setter(const type& v) {       \
        name = v;                                \
        return *this;                            \
    }
    ZEL_CH_OPTION(std::string, host, SetHost, "localhost")
    ZEL_CH_OPTION(uint16_t, port, SetPort, 9000)
    ZEL_CH_OPTION(std::string, user, SetUser, "default")
    ZEL_CH_OPTION(std::string, password, SetPassword, "")
    /// Empty: the server's default database.
    ZEL_CH_OPTION(std::string, default_database, SetDefaultDatabase, "")
    /// Kept for interface compatibility: a server exception is always thrown, as there is
    /// no other way to report it to the caller.
    ZEL_CH_OPTION(bool, rethrow_exceptions, SetRethrowException, true)
    /// Number of connect attempts when the socket cannot be opened.
    ZEL_CH_OPTION(unsigned int, send_retries, SetSendRetries, 1)
    /// Before each request, check the connection with a ping and reconnect if it fails.
    ZEL_CH_OPTION(bool, ping_before_query, SetPingBeforeQuery, false)
    /// Pause between connect attempts.
    ZEL_CH_OPTION(std::chrono::seconds, retry_timeout, SetRetryTimeout, std::chrono::seconds(5))
    /// Only None is implemented.
    ZEL_CH_OPTION(CompressionMethod, compression_method, SetCompressionMethod, CompressionMethod::None)
    ZEL_CH_OPTION(bool, tcp_keepalive, TcpKeepAlive, false)
    ZEL_CH_OPTION(std::chrono::seconds, tcp_keepalive_idle, SetTcpKeepAliveIdle, std::chrono::seconds(60))
    ZEL_CH_OPTION(std::chrono::seconds, tcp_keepalive_intvl, SetTcpKeepAliveInterval, std::chrono::seconds(5))
    ZEL_CH_OPTION(unsigned int, tcp_keepalive_cnt, SetTcpKeepAliveCount, 3)
    ZEL_CH_OPTION(bool, tcp_nodelay, TcpNoDelay, true)
    ZEL_CH_OPTION(std::chrono::milliseconds, connection_connect_timeout, SetConnectionConnectTimeout,
                  std::chrono::milliseconds(5000))
    /// 0: no time-out.
    ZEL_CH_OPTION(std::chrono::milliseconds, connection_recv_timeout, SetConnectionRecvTimeout,
                  std::chrono::milliseconds(0))
    /// 0: no time-out.
    ZEL_CH_OPTION(std::chrono::milliseconds, connection_send_timeout, SetConnectionSendTimeout,
                  std::chrono::milliseconds(0))
#undef ZEL_CH_OPTION
};

/// What the server said about itself in its Hello.
struct ServerInfo {
    std::string name;
    std::string timezone;
    std::string display_name;
    uint64_t version_major = 0;
    uint64_t version_minor = 0;
    uint64_t version_patch = 0;
    uint64_t revision = 0;
};

/// The first word of a statement, upper-cased, after blanks and comments.
std::string FirstKeyword(const std::string& text);

class Query {
public:
    Query(const char* text) : m_text(text) {}
    Query(std::string text, std::string queryId = std::string()) : m_text(std::move(text)), m_id(std::move(queryId)) {}

    const std::string& GetText() const { return m_text; }
    /// Empty: the server makes one up.
    const std::string& GetQueryID() const { return m_id; }

private:
    std::string m_text;
    std::string m_id;
};

/// One connection. After any failure during a request (a server exception included: the
/// old server may leave unread bytes behind it) the client refuses further requests with
/// ProtocolError, unless ping_before_query is set; build a new client from GetOptions().
/// A new connection starts without the old one's SET, USE and temporary tables.
class Client {
public:
    using SelectCallback = std::function<void(const Block&)>;

    /// Connects and logs in; throws std::system_error when the server cannot be reached and
    /// ServerException when it refuses the login or the database.
    explicit Client(const ClientOptions& options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Calls cb once per Data packet of the reply, in arrival order, on this thread: the
    /// header block (no rows), the data blocks and the final empty block included. The block
    /// is valid during the call only: the next block may be loaded into the columns of this
    /// one. A column the callback keeps (a copy of the block or of a ColumnRef) stays its own.
    void Select(const Query& query, const SelectCallback& cb);
    /// Runs a statement whose result, if any, is dropped.
    void Execute(const Query& query);
    /// Inserts the block's rows into `table` (a name, optionally "db.name"). The block's
    /// columns are checked against the table's before any row is sent.
    void Insert(const std::string& table, const Block& block);
    /// The statement Insert begins with for the block: "INSERT INTO table (its columns) VALUES".
    /// A block that is wrong in itself is refused with ValidationError.
    static std::string InsertStatement(const std::string& table, const Block& block);

    /// Starts one INSERT whose blocks follow one by one, so that they land as one statement
    /// (the server squashes them into as few parts as one large block would make).
    /// `query` is "INSERT INTO table [(columns)] VALUES"; anything but an INSERT is refused
    /// with ValidationError. Returns the server's header: the columns it takes, no rows.
    /// Until EndInsert, any other request is refused with ValidationError.
    Block BeginInsert(const Query& query);
    /// Sends one block of the open INSERT. A block that is wrong in itself or whose columns
    /// do not match the header is refused with ValidationError before any of it is sent; the
    /// INSERT stays open. When the server has given up on the INSERT (a ServerException) or
    /// sending fails, the INSERT is over and the connection is unusable, as after any failed
    /// request.
    void SendInsertBlock(const Block& block);
    /// Ends the open INSERT and waits until the server has taken all its blocks.
    void EndInsert();

    void Ping();

    const ServerInfo& GetServerInfo() const;
    const ClientOptions& GetOptions() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace clickhouse
