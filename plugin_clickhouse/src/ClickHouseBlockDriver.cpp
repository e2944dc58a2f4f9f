/*
 * Keeps block membership in a cache keyed by category, then by block name, and answers every read
 * from it under a shared lock without touching the server. load reads the left join of "block" and
 * "blockindex" on the one connection and merges the rows in afterwards. save and remove run their
 * statements while holding the client mutex and change the cache only after those statements
 * return, so a statement that throws leaves the cache as it was. save and remove take the client
 * mutex before the cache lock; load lets the client mutex go before it takes the cache lock.
 */
#include "plugin_clickhouse/src/ClickHouseBlockDriver.h"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common_clickhouse/ClickHouseDriverKit.h"
#include "common_clickhouse/ClickHouseSqlUtil.h"
#include "zelmar/Exception.h"

namespace zel {

using clickhouse::ColumnString;

ClickHouseBlockDriver::ClickHouseBlockDriver() : BlockInfoDriver("clickhouse") {}

ClickHouseBlockDriver::~ClickHouseBlockDriver() = default;

bool ClickHouseBlockDriver::_init() {
    ZEL_CHECK(!m_client, "Maybe repeat initialization!");
    m_client = std::make_unique<ClickHouseConnect>(chConnectParam(m_params, {"zel_base"}));
    return true;
}

void ClickHouseBlockDriver::load() {
    using Row = std::tuple<std::string, std::string, std::string, std::string>;
    // The rows are gathered before the cache lock is taken, so readers keep answering from the old
    // cache while the server sends its result.
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> clientLock(m_clientMutex);
        ZEL_CHECK(m_client, "The driver is not initialized!");
        m_client->select(
            "select a.category, a.name, a.market_code, b.index_code from `block` a left join `blockindex` b on "
            "a.category = b.category and a.name = b.name",
            [&](const clickhouse::Block& b) {
                // An empty block is skipped before any of its columns are looked up.
                if (b.GetRowCount() == 0) {
                    return;
                }
                auto category = column<ColumnString>(b, 0);
                auto name = column<ColumnString>(b, 1);
                auto code = column<ColumnString>(b, 2);
                auto index = column<ColumnString>(b, 3);
                for (size_t i = 0; i < b.GetRowCount(); i++) {
                    // The join starts from "block", so a block that has an index row but no member
                    // rows is never read back.
                    rows.emplace_back((*category)[i], (*name)[i], (*code)[i], (*index)[i]);
                }
            },
            [&] { rows.clear(); });
    }
    // The exclusive lock covers only the merge, not the network read above.
    std::unique_lock<std::shared_mutex> lock(m_cacheLock);
    for (const auto& [category, name, code, index] : rows) {
        auto& blocks = m_cache[category];
        auto it = blocks.find(name);
        if (it == blocks.end()) {
            // The first row of a name builds the Block and fixes its index code; later rows of
            // that name only add members. For example, rows (A, X, s1, i) and (A, X, s2, i) give
            // one block X with members s1 and s2.
            it = blocks.emplace(name, Block(category, name, index)).first;
        }
        it->second.add(code);
    }
}

std::vector<std::string> ClickHouseBlockDriver::getAllCategory() {
    std::shared_lock<std::shared_mutex> lock(m_cacheLock);
    std::vector<std::string> result;
    result.reserve(m_cache.size());
    for (const auto& [category, blocks] : m_cache) {
        result.push_back(category);
    }
    return result;
}

Block ClickHouseBlockDriver::getBlock(const std::string& category, const std::string& name) {
    std::shared_lock<std::shared_mutex> lock(m_cacheLock);
    auto c = m_cache.find(category);
    if (c == m_cache.end()) {
        // An unknown category or an unknown name both give a default Block; the found block is
        // returned as a copy.
        return Block();
    }
    auto b = c->second.find(name);
    return b == c->second.end() ? Block() : b->second;
}

BlockList ClickHouseBlockDriver::getBlockList(const std::string& category) {
    std::shared_lock<std::shared_mutex> lock(m_cacheLock);
    BlockList result;
    auto c = m_cache.find(category);
    if (c != m_cache.end()) {
        for (const auto& [name, block] : c->second) {
            result.push_back(block);
        }
    }
    return result;
}

// The order follows the unordered maps, so it is unspecified and can change between calls.
BlockList ClickHouseBlockDriver::getBlockList() {
    std::shared_lock<std::shared_mutex> lock(m_cacheLock);
    BlockList result;
    for (const auto& [category, blocks] : m_cache) {
        for (const auto& [name, block] : blocks) {
            result.push_back(block);
        }
    }
    return result;
}

// Both names are escaped before they go into the statements. The caller must hold m_clientMutex.
// The "block" rows are deleted before the "blockindex" rows, and if the second delete throws, the
// first has already run.
void ClickHouseBlockDriver::deleteRows(const std::string& category, const std::string& name) {
    const std::string c = escapeChString(category);
    const std::string n = escapeChString(name);
    m_client->execute(clickhouse::Query(fmt::format("delete from `block` where category = '{}' and name = '{}'", c, n)));
    m_client->execute(
        clickhouse::Query(fmt::format("delete from `blockindex` where category = '{}' and name = '{}'", c, n)));
}

void ClickHouseBlockDriver::save(const Block& block) {
    const std::string category = block.category();
    const std::string name = block.name();
    // Holding the connection through the cache update keeps the cache in the order of the
    // statements when two saves of one block race.
    std::lock_guard<std::mutex> clientLock(m_clientMutex);
    ZEL_CHECK(m_client, "The driver is not initialized!");
    // Deleting first is what makes a save replace the stored block rather than add to it.
    deleteRows(category, name);
    const Stock index = block.getIndexStock();
    // Only a block with an index stock gets a "blockindex" row.
    if (!index.isNull()) {
        auto c = std::make_shared<ColumnString>(), n = std::make_shared<ColumnString>(),
             code = std::make_shared<ColumnString>();
        c->Append(category);
        n->Append(name);
        code->Append(index.market_code());
        clickhouse::Block rows;
        rows.AppendColumn("category", c);
        rows.AppendColumn("name", n);
        rows.AppendColumn("index_code", code);
        m_client->insert("blockindex", rows);
    }
    // An empty block writes no member rows, but it is still put into the cache below.
    if (!block.empty()) {
        auto c = std::make_shared<ColumnString>(), n = std::make_shared<ColumnString>(),
             code = std::make_shared<ColumnString>();
        // Each member becomes one row, with the category and name repeated on every row.
        for (const Stock& stock : block) {
            c->Append(category);
            n->Append(name);
            code->Append(stock.market_code());
        }
        clickhouse::Block rows;
        rows.AppendColumn("category", c);
        rows.AppendColumn("name", n);
        rows.AppendColumn("market_code", code);
        m_client->insert("block", rows);
    }
    std::unique_lock<std::shared_mutex> lock(m_cacheLock);
    // insert_or_assign replaces any cached block of the same name, whatever load had merged into
    // it.
    m_cache[category].insert_or_assign(name, block);
}

void ClickHouseBlockDriver::remove(const std::string& category, const std::string& name) {
    std::lock_guard<std::mutex> clientLock(m_clientMutex);
    ZEL_CHECK(m_client, "The driver is not initialized!");
    deleteRows(category, name);
    std::unique_lock<std::shared_mutex> lock(m_cacheLock);
    auto c = m_cache.find(category);
    if (c != m_cache.end()) {
        c->second.erase(name);
        // A category left with no blocks is dropped, so getAllCategory stops listing it.
        if (c->second.empty()) {
            m_cache.erase(c);
        }
    }
}

}  // namespace zel
