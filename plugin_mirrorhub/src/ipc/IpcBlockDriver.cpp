/*
 * Client-side block driver that keeps a cached block list. load() asks the server for the list and
 * decodes it; if there is no connector, the request fails or the decode fails, it loads the
 * process's local driver and copies that list instead. Either way the result replaces the cache.
 * Lookups only scan the cache under a shared lock. save and remove send the change to the server
 * first, throw if it is not confirmed, and touch the cache only afterwards.
 */
#include "plugin_mirrorhub/src/ipc/IpcBlockDriver.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"

namespace zel::ipc {

IpcBlockDriver::IpcBlockDriver(const std::shared_ptr<IpcConnector>& connector,
                               const std::shared_ptr<BlockInfoDriver>& local)
    : BlockInfoDriver("ipc"), m_connector(connector), m_localDriver(local) {}

IpcBlockDriver::~IpcBlockDriver() = default;

// Always succeeds: a missing connection only warns, because load() falls back to the local driver
// by itself.
bool IpcBlockDriver::_init() {
    if (!m_connector || !m_connector->connected()) {
        ZEL_WARN("Ipc connection is unavailable, IpcBlockDriver will fallback to local!");
    }
    return true;
}

void IpcBlockDriver::load() {
    BlockList blocks;
    bool loaded = false;
    std::vector<uint8_t> reply;
    // A null connector skips the request and goes straight to the fallback.
    if (m_connector && m_connector->request(Cmd::getBlockList, {}, reply)) {
        Reader rd(reply.data(), reply.size());
        blocks = decodeBlockList(rd);
        if (rd.ok()) {
            loaded = true;
        } else {
            ZEL_ERROR("Failed decode block list from ipc server!");
            // A partly decoded list is dropped, so the fallback starts from empty instead of
            // mixing sources.
            blocks.clear();
        }
    }
    if (!loaded) {
        ZEL_WARN("Fallback to local driver: load blocks");
        // Without a local driver, a failed load leaves the cache empty.
        if (m_localDriver) {
            m_localDriver->load();
            blocks = m_localDriver->getBlockList();
        }
    }
    // The exclusive lock is taken only after the request and the local calls, so lookups are never
    // held up by them.
    std::unique_lock lock(m_mutex);
    m_blocks = std::move(blocks);  // the old blocks die under the lock, as the swap needs
}

std::vector<std::string> IpcBlockDriver::getAllCategory() {
    std::shared_lock lock(m_mutex);
    std::vector<std::string> result;
    for (const Block& block : m_blocks) {
        // The linear search keeps each category once, in the order of its first block, at a cost
        // quadratic in the number of blocks.
        if (std::find(result.begin(), result.end(), block.category()) == result.end()) {
            result.push_back(block.category());
        }
    }
    return result;
}

Block IpcBlockDriver::getBlock(const std::string& category, const std::string& name) {
    std::shared_lock lock(m_mutex);
    for (const Block& block : m_blocks) {
        if (block.category() == category && block.name() == name) {
            return block;
        }
    }
    // An unknown category and name yields a default-constructed Block, not an error.
    return Block();
}

BlockList IpcBlockDriver::getBlockList(const std::string& category) {
    std::shared_lock lock(m_mutex);
    // An empty category returns every block, like getBlockList().
    if (category.empty()) {
        return m_blocks;
    }
    BlockList result;
    for (const Block& block : m_blocks) {
        if (block.category() == category) {
            result.push_back(block);
        }
    }
    return result;
}

BlockList IpcBlockDriver::getBlockList() {
    std::shared_lock lock(m_mutex);
    return m_blocks;
}

void IpcBlockDriver::save(const Block& block) {
    Encoder en;
    encodeBlock(en, block);
    std::vector<uint8_t> reply;
    // Throwing here leaves the cache unchanged, so it never shows a block the server did not
    // store.
    if (!m_connector || !m_connector->request(Cmd::saveBlock, en.bytes(), reply)) {
        ZEL_THROW("Failed save block {}:{} via ipc server, the block was not saved!",
                  escapeControlBytes(block.category()), escapeControlBytes(block.name()));
    }
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_blocks.begin(), m_blocks.end(), [&](const Block& b) {
        return b.category() == block.category() && b.name() == block.name();
    });
    // A block with the same category and name is replaced in place and keeps its position;
    // otherwise the block is appended.
    if (it != m_blocks.end()) {
        *it = block;
    } else {
        m_blocks.push_back(block);
    }
}

void IpcBlockDriver::remove(const std::string& category, const std::string& name) {
    Encoder en;
    encodeRemoveBlockRequest(en, RemoveBlockRequest{category, name});
    std::vector<uint8_t> reply;
    if (!m_connector || !m_connector->request(Cmd::removeBlock, en.bytes(), reply)) {
        ZEL_THROW("Failed remove block {}:{} via ipc server, the block was not removed!",
                  escapeControlBytes(category), escapeControlBytes(name));
    }
    std::unique_lock lock(m_mutex);
    // Erases every matching entry; when nothing matches, the call is not an error.
    std::erase_if(m_blocks, [&](const Block& b) { return b.category() == category && b.name() == name; });
}

}  // namespace zel::ipc
