#pragma once
// What the factor store's three sources share (definitions and sets, value writes, value reads:
// ClickHouseFactorDriver*.cpp): log texts, the wide tables' names and columns, and the statements
// that store a definition. The claim of the wide tables' rewrites is WideTableClaim.

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <fmt/format.h>

#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/KQuery.h"
#include "zelmar/factor/Factor.h"

namespace zel::factorstore {

/// The text of an exception, "Unknown error!" for one that is not a standard exception.
std::string exceptionText(const char* what);

/// "<operation> failed: <text>" for a standard exception, "Unknown error!" for any other.
inline auto failedText(const char* operation) {
    return [operation](const char* what) {
        return what ? fmt::format("{} failed: {}", operation, what) : std::string("Unknown error!");
    };
}

/// "factor_{ktype}" lower-cased: the K type's wide value table.
std::string wideTableName(const KQuery::KType& ktype);

/// The wide table's column names in the server's order, the keys market, code and date
/// included; none when the table does not exist.
std::vector<std::string> wideTableColumns(ClickHouseConnect& conn, const std::string& table);

/// Whether the connection's database has the table.
bool tableExists(ClickHouseConnect& conn, const std::string& table);

/// Whether a column name is one of the wide tables' keys (market, code, date).
bool isKeyColumn(const std::string& name);

/// "{table}_new_{generation}": the copy that a rewrite under the claim's generation builds. The
/// generation makes it this writer's own: a writer that lost the claim never writes into the
/// copy of the one that took it over.
std::string copyName(const std::string& table, uint64_t generation);

/// "{table}_old_{generation}": the name that the swap of that generation moves the replaced wide
/// table to, until it drops it.
std::string replacedName(const std::string& table, uint64_t generation);

/// The wide table whose replaced table the name is ("{t}_old_{n}", or "{t}_old" as builds that
/// named no generation left it); empty for any other name.
std::string replacedTableOf(const std::string& name);

// The server renames the swap's pairs one by one: a save that stopped between them left the
// values only in its "{}_old_{n}" (or "{}_old" of an older build). The newest goes back under the
// table's own name before anything creates an empty table there, which the next save would fill
// while it drops the leftovers. Runs only under the table's claim, so that it never meets
// another writer between its renames.
void restoreSwappedAway(ClickHouseConnect& conn, const std::string& table);

/// Drops the copies of the wide table that rewrites under generations older than `generation`
/// left ("{}_new_{n}") and the "{}_new" of older builds. Run under the claim of that generation:
/// the writers of those generations no longer hold the claim, so their swaps fail at their
/// first step.
void dropStaleCopies(ClickHouseConnect& conn, const std::string& table, uint64_t generation);

/// Drops the tables that swaps under generations older than `generation` replaced
/// ("{}_old_{n}", and the "{}_old" of older builds). Run by a writer of that generation once it
/// has given the claim back, after its swap or after the clean-up of its failed save put the
/// wide table back: a DROP waits for the queries still reading its table and for the table's
/// background work, and no other writer waits with it. Every later
/// swap has a later generation, and every holder of the claim restores a table that a swap left
/// only as "{}_old_{n}" before it writes (restoreSwappedAway), so none of these is needed any
/// more. Logs a table it could not drop; the next writer's drop tries it again.
void dropReplacedTables(ClickHouseConnect& conn, const std::string& table, uint64_t generation);

/// Deactivates every stored version of the definition (name, ktype).
std::string deactivateSql(const std::string& name, const KQuery::KType& ktype);

/// Deactivates the one stored version of (name, ktype) that a save wrote: the row with its
/// formula text, create_at and update_at (UTC seconds). A later save's version stays as it is.
std::string deactivateVersionSql(const std::string& name, const KQuery::KType& ktype, const std::string& formulaText,
                                 const std::string& createAt, uint64_t updateAt);

/// Inserts the factor's definition as the active version: the formula's archive text as given,
/// the block's archive text, createAt and updateAt as SQL expressions (UTC seconds or "now()")
/// and the start date's UTC seconds.
std::string insertDefinitionSql(const Factor& factor, const std::string& formulaText, const std::string& createAt,
                                int64_t startSeconds, const std::string& updateAt = "now()");

/// Boost's archive tokens follow the stream's locale: a grouping locale would break the texts.
template <typename T>
std::string toArchiveText(const T& value) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    {
        boost::archive::text_oarchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

}  // namespace zel::factorstore
