#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "plugin_mirrorhub/src/ipc/BaseInfoShmReader.h"
#include "plugin_mirrorhub/src/ipc/IpcClient.h"
#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"

namespace zel::ipc {

// The segments a client session mapped. Filled completely before it is
// published and never changed afterwards.
struct SessionShm {
    std::shared_mutex mutex;
    std::shared_ptr<KDataShmReader> kdata;
    uint64_t kdataEpoch = 0;
    std::shared_ptr<BaseInfoShmReader> baseInfo;
    uint64_t baseInfoEpoch = 0;
    uint64_t financeFieldCount = 0;
};

// One connection to the shm server: frames commands, interprets the return
// codes, waits for the server to finish loading and maps its segments once.
// Always held by std::shared_ptr; several threads may use one connector, and
// its request client lets one exchange through at a time.
class IpcConnector {
public:
    explicit IpcConnector(const std::string& addr);
    ~IpcConnector();

    IpcConnector(const IpcConnector&) = delete;
    IpcConnector& operator=(const IpcConnector&) = delete;

    // Sets the address and dials; a second call re-dials this connector.
    bool init(const std::string& addr);

    // True only for RetCode::success, with reply holding the body. RetCode::error
    // logs the server's message; other codes fail silently, reply still holding
    // the body. timeoutMs 0 uses the request client's default time-out.
    bool request(Cmd cmd, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply, unsigned timeoutMs = 0);

    // Polls the status once a second until the server is ready; timeoutSeconds
    // 0 waits without limit (until ready or the host is interrupted).
    bool waitReady(size_t timeoutSeconds, std::function<void(size_t, size_t)>&& progress);

    // Asks for the published segments and maps them into the session; only the
    // first call on a connected client does anything.
    void mapSessionShm();

    bool connected() const { return m_client.connected(); }
    std::string addr() const;

    // The session, null until mapSessionShm stored it.
    std::shared_ptr<SessionShm> session() const;

    // The session's open readers, or null. The session is stored once and never
    // replaced or changed, and a driver holds its connector for as long as it
    // can be called, so a call may read through these pointers without copying
    // them: the reader and its mapping live as long as this connector.
    const KDataShmReader* kdataReader() const {
        const SessionShm* s = m_sessionView.load(std::memory_order_acquire);
        return s && s->kdata && s->kdata->isOpen() ? s->kdata.get() : nullptr;
    }
    const BaseInfoShmReader* baseInfoReader() const {
        const SessionShm* s = m_sessionView.load(std::memory_order_acquire);
        return s && s->baseInfo && s->baseInfo->isOpen() ? s->baseInfo.get() : nullptr;
    }
    // Owning copies, for what must outlive the call (a record view) or the
    // connector.
    std::shared_ptr<KDataShmReader> kdataReaderCopy() const;
    std::shared_ptr<BaseInfoShmReader> baseInfoReaderCopy() const;

private:
    void storeSession(std::shared_ptr<SessionShm> session);
    template <typename ReaderT>
    std::shared_ptr<ReaderT> readerCopy(std::shared_ptr<ReaderT> SessionShm::*field) const;

    std::string m_addr;
    IpcClient m_client;
    mutable std::mutex m_mutex;  // guards m_addr, m_session and m_sessionMapped
    std::shared_ptr<SessionShm> m_session;
    bool m_sessionMapped = false;
    // m_session's pointer, published with release once it is stored.
    std::atomic<const SessionShm*> m_sessionView{nullptr};
};

}  // namespace zel::ipc
