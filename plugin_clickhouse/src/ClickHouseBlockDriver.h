#pragma once
// The host's block driver over the tables "block" (one row per member) and "blockindex" (one
// row per block with an index stock). Queries answer from a cache that load fills.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/driver/BlockInfoDriver.h"

namespace zel {

class ClickHouseBlockDriver : public BlockInfoDriver {
public:
    ClickHouseBlockDriver();
    ~ClickHouseBlockDriver() override;

    /// Merges every stored block into the cache; removes nothing from it.
    void load() override;
    /// Reads "host", "usr", "pwd", "db" ("zel_base") and "port" (text) and connects;
    /// "recv_timeout" and "send_timeout" reach the connection when given. A second call throws.
    bool _init() override;
    std::vector<std::string> getAllCategory() override;
    Block getBlock(const std::string& category, const std::string& name) override;
    BlockList getBlockList(const std::string& category) override;
    BlockList getBlockList() override;
    /// Replaces the block's rows; the cache changes only once the statements succeeded.
    void save(const Block& block) override;
    /// Deletes the block's rows, then takes it out of the cache.
    void remove(const std::string& category, const std::string& name) override;

private:
    void deleteRows(const std::string& category, const std::string& name);

    std::unique_ptr<ClickHouseConnect> m_client;
    std::unordered_map<std::string, std::unordered_map<std::string, Block>> m_cache;
    std::shared_mutex m_cacheLock;
    /// The one connection serves one statement at a time; a lock of its own keeps cached reads
    /// free while load, save or remove talk to the server.
    std::mutex m_clientMutex;
};

}  // namespace zel
