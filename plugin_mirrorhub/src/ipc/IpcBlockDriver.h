#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zelmar/driver/BlockInfoDriver.h"

namespace zel::ipc {

class IpcConnector;

// Block driver of a client process: a cache filled by load() from the server
// (or the process's own driver when the server cannot answer); lookups come
// from the cache; save and remove go through the server and change the cache
// only once the server confirmed, throwing otherwise.
class IpcBlockDriver : public BlockInfoDriver {
public:
    IpcBlockDriver(const std::shared_ptr<IpcConnector>& connector, const std::shared_ptr<BlockInfoDriver>& local);
    ~IpcBlockDriver() override;

    void load() override;
    bool _init() override;
    std::vector<std::string> getAllCategory() override;
    Block getBlock(const std::string& category, const std::string& name) override;
    BlockList getBlockList(const std::string& category) override;
    BlockList getBlockList() override;
    void save(const Block& block) override;
    void remove(const std::string& category, const std::string& name) override;

private:
    std::shared_ptr<IpcConnector> m_connector;
    std::shared_ptr<BlockInfoDriver> m_localDriver;
    // Lookups share it; only the swap of load() and the confirmed changes take
    // it exclusively. No request and no local call runs under it.
    std::shared_mutex m_mutex;
    std::vector<Block> m_blocks;
};

}  // namespace zel::ipc
