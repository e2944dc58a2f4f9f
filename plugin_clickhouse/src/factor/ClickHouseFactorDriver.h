#pragma once
// The process-wide factor store over the database of the host's K-data tables: factor
// definitions (factor_meta), sets (factor_set) and one wide value table per K type
// (factor_day, factor_week, ...), each reached through a pooled connection. Its sources, by job:
// ClickHouseFactorDriver.cpp the schema, table names, definitions and sets;
// ClickHouseFactorDriverWrites.cpp the value writes (a factor's save, key rows, the update of all
// values, special factors' tables); ClickHouseFactorDriverReads.cpp the value reads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common_clickhouse/ClickHouseConnect.h"
#include "plugin_clickhouse/src/factor/FactorStoreSupport.h"
#include "plugin_clickhouse/src/factor/WideTableClaim.h"
#include "utilities/ResourcePool.h"
#include "zelmar/indicator/Indicator.h"

#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/factor/FactorSet.h"

namespace zel {

class ClickHouseFactorDriver {
public:
    /// Reads "host", "usr", "pwd", "db" ("zel_data") and "port" (a text, "+9000" reads 9000)
    /// from the host's K-data driver parameters, opens a pool of at most
    /// poolSizeLimit(hardware threads) connections and creates the store's tables that are
    /// missing, once a wide table left only as "{}_old_{n}" by an unfinished swap is renamed back
    /// (under the table's claim). Parameter failures throw; a failing schema script is logged.
    ClickHouseFactorDriver();
    /// The same with a pool of at most maxPoolSize connections (0: no limit), so that tests
    /// run every operation on a pool of one.
    explicit ClickHouseFactorDriver(size_t maxPoolSize);
    virtual ~ClickHouseFactorDriver();

    /// min(hardwareThreads, 20); 0 (no limit) when the count is unknown (0).
    static size_t poolSizeLimit(size_t hardwareThreads);

    ClickHouseFactorDriver(const ClickHouseFactorDriver&) = delete;
    ClickHouseFactorDriver& operator=(const ClickHouseFactorDriver&) = delete;

    /// Not empty, a letter or '_' first, then letters, digits or '_', and not a reserved word.
    static bool isValidName(const std::string& name);

    /// A formula whose values are not computed per stock into a wide table: one without an
    /// implementation, or a price list.
    static bool isSpecialIndicator(const Indicator& formula);

    /// "factor_{ktype}" lower-cased; creates the wide table of a K type other than DAY when it
    /// is missing, under the table's claim and after a wide table that an unfinished swap left
    /// only as "{}_old_{n}" is renamed back (logged). Throws for an invalid K type, when a statement
    /// fails and when the claim's wait runs out.
    std::string _getFactorTableName(const KQuery::KType& ktype);

    /// Whether zel_data's table has the column; logs and answers false on failure.
    bool _columnExists(const std::string& table, const std::string& column);

    bool hasFactor(const std::string& name, const KQuery::KType& ktype);
    Factor getFactor(const std::string& name, const KQuery::KType& ktype);
    std::vector<Factor> getAllFactors();
    FactorSet getFactorSet(const std::string& name, const KQuery::KType& ktype);
    std::vector<FactorSet> getAllFactorSets();
    /// Deactivates the factor's stored versions, then drops its column under the wide table's
    /// claim; when the claim was taken over meanwhile, drops it again once the claim is back.
    void removeFactor(const std::string& name, const KQuery::KType& ktype);
    void removeFactorSet(const std::string& name, const KQuery::KType& ktype);
    void updateAllFactorsValues(const KQuery::KType& ktype);

    /// Stores a new version of the factor's definition and, for a persisted factor whose wide
    /// table has no column for it yet (or only the column of a removed definition: its stored
    /// versions were all inactive), computes its values for every stock on the host's pool
    /// and, under the wide table's claim, swaps a copy of the wide table with the new column in.
    /// Logs every failure; a save whose claim is refused at the chain's last generations takes
    /// its definition back (ClaimChainAtEnd).
    void saveFactor(const Factor& factor);

    /// Stores the set's members (name and position) in place of the set's earlier rows; a set
    /// without members, name or K type changes nothing.
    void saveFactorSet(const FactorSet& set);

    /// Seeds an empty wide table of the K type with one key row per stock and K record; a
    /// table that holds any row is left alone.
    void fillFactorTableIfEmpty(const KQuery::KType& ktype);

    /// Replaces the stored definition of the factor's (name, K type) by the factor as given
    /// (its block included): earlier versions deactivated, then the new one inserted.
    void _updateFactorBlock(const Factor& factor);

    // ---- special factors' own value tables, and stored values back as indicators ----

    /// Writes one stock's series of a special factor into its table "factor_{name}_{ktype}_values"
    /// (created when missing): with replace the stock's stored rows go first, without it only
    /// the dates after the last stored one are added. NaN and infinite values are stored as
    /// NaN. Failures are logged.
    void savePriceList(const Factor& factor, const std::string& market, const std::string& code,
                       const DatetimeList& dates, const PriceList& values, bool replace);

    /// One list per stock, one indicator per formula: the stored values of the formulas that
    /// have them (wide table or special table, selected by the formula's name), the others
    /// unchanged, all bound to each stock's K data for the query, aligned to `dates` (or the
    /// "SH" calendar) when `align` is set. A null stock throws; other failures are logged and
    /// the result is returned as far as it got.
    std::vector<std::vector<Indicator>> loadIndicatorValues(const std::vector<Indicator>& indicators,
                                                            const StockList& stocks, const KQuery& query, bool align,
                                                            bool fill_null, bool to_value, const DatetimeList& dates);

private:
    friend class ClickHouseFactorDriverTestPeer;

    /// Deletes the wide table's rows whose key has no K record in zel_data's K-data table of
    /// the K type; logs an unsupported K type and every failure.
    void _checkAndRemoveInvalidData(const KQuery::KType& ktype);

    /// The special factor's table name, lower-cased. Throws for a name that fails isValidName or
    /// an invalid K type.
    static std::string priceListTableName(const std::string& name, const KQuery::KType& ktype);

    /// The special factor's table name, lower-cased; creates the table when it is missing.
    /// Throws for a name that fails isValidName or an invalid K type, and when the CREATE fails.
    std::string _getPriceListTableName(const std::string& name, const KQuery::KType& ktype);

    /// The persisted factors of the K type that the update computes, once the blocks the host
    /// has changed are stored with their factors (_updateFactorBlock).
    std::vector<Factor> factorsToUpdate(const KQuery::KType& ktype);

    /// The update of a valid K type under the wide table's claim: the clean-up's count, the
    /// factors, and the copy with the deletion and the new rows, swapped in. Returns the claim's
    /// generation after the swap, 0 when there was nothing to do.
    uint64_t updateUnderClaim(const KQuery::KType& ktype, factorstore::WideTableClaim& claim);

    /// The stock's values of the dates after its last stored one (or after each factor's
    /// start) as the block of its new wide-table rows, one row per date with every factor's
    /// value; the update inserts the blocks of many stocks at once. Logs every failure and gives
    /// an empty block then: nothing of the stock is written.
    clickhouse::Block _updateAllFactorsValuesByStock(const std::vector<Factor>& factors, const Stock& stock,
                                                     const std::unordered_map<std::string, Datetime>& lastDates);

    /// After a failed save: drops the save's own copy (copy, empty when it made none), then, under
    /// the wide table's claim (held while it is still the save's own, or taken here in one
    /// attempt without waiting when the save held none; a live holder then mends the table
    /// itself), puts back a wide table that the swap had renamed away and drops the copies older
    /// generations left; gives the claim back (held is empty afterwards) and then drops the
    /// tables that swaps replaced. A clean-up that stops logs at error level what it may leave.
    void cleanUpFailedSave(const KQuery::KType& ktype, std::unique_ptr<factorstore::WideTableClaim>& held,
                           const std::string& copy);

    /// Waits for the claim of a wide table's rewrites (ClaimTimes::wait at most).
    factorstore::WideTableClaim claim(const std::string& table);

    /// The writers' rule for a wide table (a save, an update, a seeding, a failed save's
    /// clean-up): under the claim (held, or waited for here when held is empty) runs rewrite,
    /// which returns the generation whose older replaced tables are to go (the claim's
    /// generation after its swap; 0: none); then gives the claim back and only then drops those
    /// tables (dropReplacedTables), as a DROP waits for the queries still reading its table and
    /// no other writer may wait with it. When rewrite throws, held keeps the claim for the
    /// caller's clean-up.
    void rewriteUnderClaim(const std::string& table, std::unique_ptr<factorstore::WideTableClaim>& held,
                           const std::function<uint64_t(factorstore::WideTableClaim& claim)>& rewrite);

    /// Under the table's claim: puts back a table an unfinished swap renamed away, then creates
    /// the wide table of a K type other than DAY when it is missing. Returns the table's name.
    std::string prepareWideTable(ClickHouseConnect& conn, const KQuery::KType& ktype);

    // Runs at the named steps of a rewrite, with the name of its copy [test only]: in saveFactor
    // before it asks for the claim ("claim", its definition written and its values computed, no
    // copy yet), before the copy's ALTER ("alter"), its first INSERT ("insert") and the swap ("swap"), in
    // fillFactorTableIfEmpty before its inserts ("seed"), in updateAllFactorsValues before the
    // copy's deletion of the keys without a K record ("delete") and before the stocks' inserts
    // ("update"); in removeFactor before its DROP COLUMN ("drop", with the wide table's name).
    std::function<void(const std::string& step, const std::string& copy)> m_atStep;

    // The connection settings of the pool, for the claims' own connections.
    Parameter m_connectParam;
    factorstore::ClaimTimes m_claimTimes;  // changed by tests only

    // Every operation gives its connection back before it takes another one: the pool may
    // hold a single connection.
    std::unique_ptr<ResourcePool<ClickHouseConnect>> m_pool;
};

}  // namespace zel
