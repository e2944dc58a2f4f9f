/*
 * Puts command framing on top of an IpcClient: request() frames a body with encodeRequest, sends
 * it, unframes the reply with decodeResponse and logs the server's error text. waitReady() polls
 * the status command until the server is ready, the time-out has passed or checkInterrupted()
 * reports an interrupt. mapSessionShm() asks the server, once per connector, for its shared-memory
 * cache segments, opens readers for them and stores the result as a SessionShm. m_mutex guards the
 * address, the mapped flag and the session; session() and the reader-copy methods hand out shared
 * copies under it.
 */
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"

#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "utilities/TextEscape.h"
#include "zelmar/Log.h"
#include "zelmar/ipc/ShmHooks.h"

namespace zel::ipc {

namespace {

// mapSessionShm tries up to three times, 50 ms apart, when the request fails and also when an
// announced segment fails to open.
constexpr int kShmCacheInfoAttempts = 3;
constexpr auto kShmCacheInfoRetryDelay = std::chrono::milliseconds(50);
// With a time-out of 5 seconds, waitReady polls about once a second and gives up at the first
// check that finds 5 whole seconds gone.
constexpr auto kReadyPollInterval = std::chrono::seconds(1);

}  // namespace

IpcConnector::IpcConnector(const std::string& addr) {
    // Whether the first dial worked is read from the client's connected flag.
    init(addr);
}

IpcConnector::~IpcConnector() = default;

// The address is stored under m_mutex and given to the client; it takes effect at the dial that
// follows, whose result is returned.
bool IpcConnector::init(const std::string& addr) {
    {
        std::lock_guard lock(m_mutex);
        m_addr = addr;
    }
    m_client.setAddr(addr);
    return m_client.dial();
}

std::string IpcConnector::addr() const {
    std::lock_guard lock(m_mutex);
    return m_addr;
}

// Returns true only for RetCode::success. An error code logs the server's text; any other code,
// notReady for instance, fails without a log.
bool IpcConnector::request(Cmd cmd, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply, unsigned timeoutMs) {
    const std::vector<uint8_t> frame = encodeRequest(cmd, body);
    if (frame.empty()) {
        return false;  // a body the frame cannot carry; encodeRequest logged it
    }
    RetCode code = RetCode::error;
    bool framed = false;
    // The body is copied once, from the message it arrived in into the caller's reply.
    const auto readReply = [&](std::span<const uint8_t> raw) { framed = decodeResponse(raw, code, reply); };
    // 0 is not a time-out to hand to the client: it means the client's default.
    if (!m_client.request(frame, readReply, timeoutMs != 0 ? timeoutMs : m_client.defaultTimeout())) {
        return false;
    }
    // framed stays false when decodeResponse rejected the message, which is told apart from a
    // transport failure.
    if (!framed) {
        ZEL_ERROR("Invalid ipc response frame!");
        return false;
    }
    if (code == RetCode::success) {
        return true;
    }
    if (code == RetCode::error) {
        // reply now holds the body that decodeResponse wrote; escapeControlBytes keeps the
        // server's text from putting control bytes into the log.
        Reader rd(reply.data(), reply.size());
        ZEL_ERROR("Ipc server error: {}", escapeControlBytes(decodeErrorReply(rd)));
    }
    return false;
}

bool IpcConnector::waitReady(size_t timeoutSeconds, std::function<void(size_t, size_t)>&& progress) {
    const auto start = std::chrono::steady_clock::now();
    // Built once and sent on every poll; each poll uses the client's default time-out.
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getStatus, {});
    bool first = true;
    for (;;) {
        std::vector<uint8_t> raw;
        // A failed request still goes through the time-out and interrupt checks below, so a lost
        // server ends the wait only at its time-out.
        if (!m_client.request(frame, raw)) {
            ZEL_WARN("Shm server connection lost while waiting ready!");
        } else {
            // The status body comes with RetCode::notReady as well as with
            // success, so the code is not looked at.
            RetCode code = RetCode::error;
            std::vector<uint8_t> body;
            if (decodeResponse(raw, code, body)) {
                Reader rd(body.data(), body.size());
                const StatusReply status = decodeStatusReply(rd);
                // A status body that does not decode is skipped like a failed request; first stays
                // true, so the waiting message comes with the first status that decodes.
                if (rd.ok()) {
                    if (status.ready) {
                        return true;
                    }
                    if (first) {
                        ZEL_INFO("Waiting for the zelmar shm server to finish loading data ...");
                    }
                    if (progress) {
                        progress(status.progressCurrent, status.progressTotal);
                    }
                    first = false;
                }
            }
        }
        // 0 means wait without a limit, ended only by readiness or checkInterrupted().
        if (timeoutSeconds != 0) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            if (static_cast<size_t>(elapsed.count()) >= timeoutSeconds) {
                ZEL_WARN("Wait zelmar shm server ready timeout ({} seconds)!", timeoutSeconds);
                return false;
            }
        }
        if (checkInterrupted()) {
            ZEL_WARN("Wait zelmar shm server ready interrupted!");
            return false;
        }
        std::this_thread::sleep_for(kReadyPollInterval);
    }
}

void IpcConnector::mapSessionShm() {
    // Returns without setting m_sessionMapped, so a call made after a later successful dial can
    // still map the session.
    if (!m_client.connected()) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // The flag is set before the work, under the lock: of concurrent callers only the first
        // fetches, and the others return before its session is stored.
        if (m_sessionMapped) {
            return;
        }
        m_sessionMapped = true;
    }

    auto session = std::make_shared<SessionShm>();
    const std::vector<uint8_t> frame = encodeRequest(Cmd::getShmCacheInfo, {});
    for (int attempt = 1; attempt <= kShmCacheInfoAttempts; ++attempt) {
        const bool last = attempt == kShmCacheInfoAttempts;
        std::vector<uint8_t> raw;
        std::vector<uint8_t> body;
        RetCode code = RetCode::error;
        bool answered = false;
        if (m_client.request(frame, raw, requestTimeoutMs(Cmd::getShmCacheInfo))) {
            if (!decodeResponse(raw, code, body)) {
                ZEL_ERROR("Invalid ipc response frame!");
            } else {
                // A reply with any code but success counts as no answer and is retried like a
                // transport failure.
                answered = code == RetCode::success;
            }
        }
        if (!answered) {
            if (last) {
                ZEL_WARN(
                    "Failed fetch shm cache info from zelmar shm server, this session will fallback to ipc/local "
                    "query!");
                break;
            }
            std::this_thread::sleep_for(kShmCacheInfoRetryDelay);
            continue;
        }

        // Fields after a cut decode as 0 and empty: a part that is missing or
        // cut short reads as not announced.
        Reader rd(body.data(), body.size());
        const ShmCacheInfoReply info = decodeShmCacheInfoReply(rd);
        const bool kdataAnnounced = info.kdataEpoch != 0 && !info.kdataName.empty();
        const bool baseInfoAnnounced = info.baseInfoEpoch != 0 && !info.baseInfoName.empty();
        // With nothing announced there is no retry; the empty session is stored below.
        if (!kdataAnnounced && !baseInfoAnnounced) {
            break;
        }

        bool allOpened = true;
        if (kdataAnnounced) {
            auto reader = std::make_shared<KDataShmReader>();
            if (reader->open(info.kdataName)) {
                ZEL_INFO("Mapped zelmar kdata shm cache: {} (epoch: {}, covered stock entries: {})", info.kdataName,
                         reader->epoch(), reader->coveredCount());
                session->kdataEpoch = reader->epoch();
                session->kdata = std::move(reader);
            } else {
                ZEL_WARN("Failed map zelmar kdata shm cache: {}, fallback to ipc query!", info.kdataName);
                allOpened = false;
            }
        }
        if (baseInfoAnnounced) {
            auto reader = std::make_shared<BaseInfoShmReader>();
            if (reader->open(info.baseInfoName)) {
                ZEL_INFO(
                    "Mapped zelmar base info shm cache: {} (epoch: {}, covered stock entries: {}, finance fields: {})",
                    info.baseInfoName, reader->epoch(), reader->coveredCount(), reader->financeValueCount());
                session->baseInfoEpoch = reader->epoch();
                session->financeFieldCount = reader->financeValueCount();
                session->baseInfo = std::move(reader);
            } else {
                ZEL_WARN("Failed map zelmar base info shm cache: {}, fallback to ipc query!", info.baseInfoName);
                allOpened = false;
            }
        }
        // When a segment failed to open, the request is repeated for fresh names; a reader opened
        // in an earlier attempt stays in the session unless a later attempt replaces it.
        if (allOpened || last) {
            break;
        }
        std::this_thread::sleep_for(kShmCacheInfoRetryDelay);
    }
    // Stored in every case, also without a reader: the drivers then use the
    // server and their local drivers.
    storeSession(std::move(session));
}

void IpcConnector::storeSession(std::shared_ptr<SessionShm> session) {
    std::lock_guard lock(m_mutex);
    m_session = std::move(session);
    // Published after m_session is set, with release ordering; the raw pointer stays valid as long
    // as m_session holds that session.
    m_sessionView.store(m_session.get(), std::memory_order_release);
}

// The shared copy keeps the session alive even when storeSession replaces it later.
std::shared_ptr<SessionShm> IpcConnector::session() const {
    std::lock_guard lock(m_mutex);
    return m_session;
}

// The reader-taking rule: the session under the connector's lock, then the
// reader under the session's shared lock, and only an open one.
template <typename ReaderT>
std::shared_ptr<ReaderT> IpcConnector::readerCopy(std::shared_ptr<ReaderT> SessionShm::*field) const {
    std::shared_ptr<SessionShm> s = session();
    if (!s) {
        return nullptr;
    }
    // The session's shared lock guards its reader fields while the pointer is copied.
    std::shared_lock lock(s->mutex);
    const std::shared_ptr<ReaderT>& reader = (*s).*field;
    // A reader that is missing or not open comes back as null, so callers need only test for null.
    return reader && reader->isOpen() ? reader : nullptr;
}

std::shared_ptr<KDataShmReader> IpcConnector::kdataReaderCopy() const {
    return readerCopy(&SessionShm::kdata);
}

std::shared_ptr<BaseInfoShmReader> IpcConnector::baseInfoReaderCopy() const {
    return readerCopy(&SessionShm::baseInfo);
}

}  // namespace zel::ipc
