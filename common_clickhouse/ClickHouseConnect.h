#pragma once
// One ClickHouse connection with one retry: an operation that fails for any reason rebuilds
// the client from the kept options and, when that works, runs once more. Rows that went out are
// the exception: the server may have stored them before the answer was lost, so an insert (and
// a statement that is an INSERT) is retried only when it failed before its rows were sent. Every
// statement passes through SqlDialect here, so callers write one SQL for every server version.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clickhouse_native/client.h"
#include "zelmar/Parameter.h"

namespace zel {

/// An insert whose connection failed after its rows went out: the server may have stored all of
/// them, some of them or none, so they are not sent again. The caller decides what its target is
/// worth now (a copy of its own is dropped).
class InsertOutcomeUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ClickHouseConnect {
public:
    using SelectCallback = std::function<void(const clickhouse::Block&)>;
    using RestartCallback = std::function<void()>;

    /// Once: the retry above. Never: no operation is run again on a new connection, for a
    /// connection whose session holds what a new one would not have (a temporary table): a
    /// failure is the caller's, and every later operation fails with the client's "the
    /// connection is unusable after an earlier error".
    enum class Retry { Once, Never };

    /// Reads "host" ("localhost"), "port" (9000), "usr" ("default"), "pwd" (""), "db"
    /// ("zel_base"), "recv_timeout" and "send_timeout" (ms, 0 for none) and connects; a
    /// missing key or one of another type takes its default. Throws when the server cannot
    /// be reached or refuses the log-in or the database.
    explicit ClickHouseConnect(const Parameter& param, Retry retry = Retry::Once);
    ~ClickHouseConnect();

    ClickHouseConnect(const ClickHouseConnect&) = delete;
    ClickHouseConnect& operator=(const ClickHouseConnect&) = delete;

    /// Runs a SELECT; callback gets every block in arrival order (the header and the final
    /// empty block included). A retried select hands its whole result again from the first
    /// block, so a caller that collects rows must pass onRestart and drop in it what the
    /// callback collected: it runs once, after the reconnect and before the second attempt
    /// (whether or not the first attempt had delivered blocks); what it throws propagates.
    void select(const std::string& sql, const SelectCallback& callback, const RestartCallback& onRestart = {});

    /// Runs a statement. An INSERT goes out once, after a ping that rebuilds a broken
    /// connection: a failure after it went out throws InsertOutcomeUnknown (the server's own
    /// refusal stays its ServerException).
    void execute(const clickhouse::Query& query);

    /// Inserts the block's rows into table; the block's column names must be the table's. A
    /// failure before the server asked for the rows is retried; once they went out, a lost
    /// connection throws InsertOutcomeUnknown and the server's refusal its ServerException.
    void insert(const std::string& table, const clickhouse::Block& block);

    /// Runs the statements of script (see splitScript) in order, each with the retry rule;
    /// the first that fails ends the script with its exception.
    void executeScript(const std::string& script);

    /// Replaces the client with a new one built from the kept options; false (and the old
    /// client kept) when building it fails.
    bool reconnect() noexcept;

    /// For work not covered above; nothing done through it is retried or adapted.
    clickhouse::Client& getClient() {
        return *m_client;
    }

    /// The client options the constructor uses for param.
    static clickhouse::ClientOptions makeOptions(const Parameter& param);

    /// The statements of a script: the parts between ";" separators, each with blanks
    /// (spaces) trimmed on both sides, then a trailing run of carriage returns and a trailing
    /// run of line feeds removed; parts left empty are dropped.
    static std::vector<std::string> splitScript(const std::string& script);

private:
    template <typename Op>
    void retryOnce(Op&& op, const RestartCallback& beforeRetry = {});
    template <typename Op>
    void sendRowsOnce(const std::string& what, Op&& op);

    clickhouse::ClientOptions m_options;
    Retry m_retry;
    std::unique_ptr<clickhouse::Client> m_client;
};

}  // namespace zel
