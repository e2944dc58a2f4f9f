#pragma once
// Adapts statements to what the connected server's SQL accepts. New servers get every
// statement unchanged; older ones (the 18.16 of our test server) lack some forms that the
// drivers write, and this is the one place that rewrites them:
//
//   DELETE FROM t WHERE c            ALTER TABLE t DELETE WHERE c, then waits until
//                                    system.mutations reports it done (a synchronous
//                                    delete, as on new servers)
//   x T CODEC(...)                   x T
//   LowCardinality(T)                T
//   ADD COLUMN IF NOT EXISTS c ...   ADD COLUMN c ..., or nothing when system.columns has c
//   DROP COLUMN IF EXISTS c          DROP COLUMN c, or nothing when system.columns lacks c
//   INSERT ... VALUES (r1), (r2)     INSERT ... SELECT r1; INSERT ... SELECT r2 (the old
//                                    server ignores inline rows sent over the native protocol)
//
// And on every server version:
//
//   ALTER TABLE t UPDATE ...         the same, then waits until system.mutations reports it
//                                    done (the server returns before the rows change)
//
// Forms that no plain rewrite keeps right (SELECT t.* EXCEPT (...), the comma join
// FROM a, b WHERE a.k = b.k) are written by the call sites in a form every server accepts.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse_native/client.h"

namespace zel {

class SqlDialect {
public:
    /// One statement to run, with what must follow it.
    struct Step {
        std::string sql;
        /// When set: after sql, wait until the table has no unfinished mutation.
        bool waitForMutations = false;
        std::string database;  ///< empty: the connection's current database
        std::string table;
    };

    /// Whether a table has a column; database empty means the current database.
    using ColumnExists =
        std::function<bool(const std::string& database, const std::string& table, const std::string& column)>;

    explicit SqlDialect(const clickhouse::ServerInfo& server,
                        std::chrono::milliseconds mutationTimeout = std::chrono::seconds(300));

    /// The steps that carry out `sql` on this server; no step when nothing is to be done.
    std::vector<Step> adapt(std::string_view sql, const ColumnExists& columnExists) const;

    /// Runs one statement through client.Execute, adapted to the client's server.
    void execute(clickhouse::Client& client, const clickhouse::Query& query) const;

    /// Waits until the table has no unfinished mutation; throws after the time-out, naming the
    /// table and its unfinished mutations (a failed mutation stays unfinished on old servers
    /// and holds back later ones).
    void waitForMutations(clickhouse::Client& client, const std::string& database, const std::string& table) const;

    /// True when the server lacks the forms above and statements are rewritten.
    bool rewritesDelete() const { return m_oldDelete; }

private:
    bool m_oldDelete;      // no DELETE FROM
    bool m_oldDdl;         // no CODEC, no plain LowCardinality, no IF [NOT] EXISTS for columns
    bool m_oldInsertData;  // inline INSERT rows ignored over the native protocol
    std::chrono::milliseconds m_mutationTimeout;
};

}  // namespace zel
