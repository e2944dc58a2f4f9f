#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/IpcServer.h"
#include "plugin_mirrorhub/src/ipc/KDataShmBuilder.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "zelmar/Block.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"
#include "zelmar/Services.h"
#include "zelmar/ipc/ShmHooks.h"

namespace zel::ipc {

// The market-data server of a host process: answers the IPC commands from the
// host's in-memory market, publishes the K-data and base-information segments on
// the host's load events and mirrors real-time bars into the live K-data segment.
class MirrorHub : public ShmMirrorSink {
public:
    struct StagedUpdate {
        std::string market_code;
        std::string ktype;
        KRecord record;
    };

    // The per-process instance lock: a descriptor holding a POSIX write lock,
    // released when the descriptor is closed.
    class InstanceLock {
    public:
        explicit InstanceLock(int fd) : m_fd(fd) {}
        ~InstanceLock();
        InstanceLock(const InstanceLock&) = delete;
        InstanceLock& operator=(const InstanceLock&) = delete;

    private:
        int m_fd;
    };

    MirrorHub();
    ~MirrorHub() override;

    MirrorHub(const MirrorHub&) = delete;
    MirrorHub& operator=(const MirrorHub&) = delete;
    MirrorHub(MirrorHub&&) = delete;
    MirrorHub& operator=(MirrorHub&&) = delete;

    void onRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) override;

    bool start(const std::string& addr, bool enableShm, bool startSpotAgent);
    void stop(bool);

    bool running() const {
        return m_running.load();
    }
    const std::string& addr() const {
        return m_addr;
    }

    // Writes the reply body of one request into `reply`, which comes in empty.
    void _handle(Cmd cmd, std::vector<uint8_t>&& body, RetCode& ret, Encoder& reply);
    void _refreshBlocks();
    bool _publishKDataShm();
    bool _publishBaseInfoShm(bool complete);
    void _mirrorUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record);
    void _onLoadEvent(LoadEvent event);

    // Extra record slots a K type gets for real-time appends, by its minutes.
    static uint64_t reserveFor(const std::string& ktype, int32_t minutes);
    // The epoch after last: now when later, else last + 1.
    static uint64_t nextEpoch(uint64_t now, uint64_t last);

    // Read by tests and the server helper.
    std::string kdataShmName() const;
    std::string baseInfoShmName() const;

    static constexpr size_t kStagingLimit = 2000000;
    static constexpr size_t kEntryWriterLocks = 64;

private:
    std::string m_addr;
    std::string m_kdataPrefix{"zelmar_ks"};
    std::string m_baseInfoPrefix{"zelmar_bi"};
    bool m_enableShm = true;
    bool m_startSpotAgent = false;
    bool m_started = false;
    std::unique_ptr<InstanceLock> m_instanceLock;
    IpcServer m_server;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ready{false};
    std::atomic<uint64_t> m_progressCurrent{0};
    std::atomic<uint64_t> m_progressTotal{0};
    std::atomic<bool> m_kdataPublished{false};
    std::atomic<bool> m_baseInfoPublished{false};

    // Lock order, outer first: m_kdataPublishMutex; m_mirrorMutex; then
    // m_kdataInfoMutex or m_stagingMutex, or (m_mirrorMutex held shared) one of
    // m_entryWriters; m_warnMutex innermost. m_baseInfoBuildMutex before
    // m_baseInfoMutex. Command 23 takes m_kdataInfoMutex before m_baseInfoMutex,
    // both shared. No host call for market data is made under a server lock,
    // except the release of the host's base-information cache under
    // m_baseInfoBuildMutex.
    std::shared_mutex m_blockMutex;
    std::vector<Block> m_blocks;
    mutable std::shared_mutex m_kdataInfoMutex;
    std::string m_kdataShmName;
    uint64_t m_kdataShmEpoch = 0;
    std::unique_ptr<KDataShmBuilder> m_kdataBuilder;
    mutable std::shared_mutex m_baseInfoMutex;
    std::mutex m_baseInfoBuildMutex;
    std::string m_baseInfoShmName;
    uint64_t m_baseInfoShmEpoch = 0;
    std::unique_ptr<BaseInfoShmBuilder> m_baseInfoBuilder;
    std::shared_mutex m_mirrorMutex;
    std::mutex m_stagingMutex;
    std::atomic<bool> m_mirrorEnabled{false};
    std::atomic<bool> m_staging{false};
    std::vector<StagedUpdate> m_staged;
    std::mutex m_warnMutex;
    std::unordered_set<std::string> m_warnedKeys;
    bool m_stagingOverflowWarned = false;
    uint64_t m_loadEventCallbackId = 0;

    // One K-data publish at a time, from its collection to its replay, so no
    // update falls between a collection and the segment built from it.
    std::mutex m_kdataPublishMutex;
    // One writer per segment entry: updates of one entry on two host threads
    // would otherwise interleave their stores under the shared m_mirrorMutex.
    std::array<std::mutex, kEntryWriterLocks> m_entryWriters;

    // The answers from the server's own state (the handler's other commands are file-local).
    void replyStatus(Encoder& en, RetCode& ret) const;
    void replyBlockList(Encoder& en);
    void saveBlock(Reader& rd);
    void removeBlock(Reader& rd);
    void replyShmCacheInfo(Encoder& en) const;

    // Whether the preload parameters enable the K type ("day", "min5", ...).
    static bool preloadEnabled(const Parameter& preload, const std::string& ktype);

    bool takeInstanceLock();
    // After a K-data publish that took the staging and built nothing: the queued
    // updates go into the live segment; while the mirror is off they stay queued
    // for the next publish that succeeds (or stop).
    void abandonStaging();
    void replayStaged();
};

}  // namespace zel::ipc
