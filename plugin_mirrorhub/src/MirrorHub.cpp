// The server's life cycle and its request handler, one function per command or command group
// (the commands' bodies are in ipc/IpcCommands). Publishing the segments and mirroring
// real-time updates into them is in MirrorHubPublish.cpp.
#include "plugin_mirrorhub/src/MirrorHub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcPaths.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "utilities/AsciiCase.h"
#include "utilities/WidenedInteger.h"
#include "utilities/TextEscape.h"
#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Stock.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"

namespace zel::ipc {

namespace {

// Name of the instance lock file, which takeInstanceLock opens inside ipcRuntimeDir(). Only one
// process per runtime directory can hold the write lock on it.
constexpr char kInstanceLockFile[] = "zelmar_mirrorhub.lock";
// The end date (YYYYMMDD) of a stock whose last date is not known: it has not ended.
constexpr uint32_t kOpenEndDate = 99999999;

// Copies one host stock into the wire record. Dates are cut from number() by dividing by 10000,
// which drops its last four digits: 202401021500 gives 20240102. A null start gives 0, and a null
// last date gives kOpenEndDate.
StockInfo stockInfoOf(const Stock& stk) {
    StockInfo info;
    info.market = stk.market();
    info.code = stk.code();
    info.name = stk.name();
    info.type = stk.type();
    info.valid = stk.valid() ? 1 : 0;
    const Datetime start = stk.startDatetime();
    const Datetime last = stk.lastDatetime();
    info.startDate = start.isNull() ? 0 : start.number() / 10000;
    info.endDate = last.isNull() ? kOpenEndDate : last.number() / 10000;
    info.precision = static_cast<uint32_t>(stk.precision());
    info.tick = stk.tick();
    info.tickValue = stk.tickValue();
    info.minTradeNumber = stk.minTradeNumber();
    info.maxTradeNumber = stk.maxTradeNumber();
    return info;
}

// Runs one step of start that has no handling of its own: a failure is logged
// and the start goes on, since the reply server already answers.
template <typename F>
void startStep(const char* what, F&& f) {
    // Both std::exception and any other throw are caught, so a failed step never ends start.
    try {
        f();
    } catch (const std::exception& e) {
        ZEL_ERROR("Shm server start step failed ({}): {}", what, e.what());
    } catch (...) {
        ZEL_ERROR("Shm server start step failed ({}): unknown error!", what);
    }
}

// The checks of a command's request. The peer receives a failed check's text, which names the
// operation that answers requests, _handle, whichever command function makes the check: it is
// ZEL_CHECK's text with that name in place of the function's own.
#define HANDLER_CHECK(expr, ...)                                                                                    \
    do {                                                                                                            \
        if (!(expr)) {                                                                                              \
            throw zel::exception(fmt::format("ZEL_CHECK({}) {} [_handle] ({}:{})", #expr, fmt::format(__VA_ARGS__), \
                                             zel::detail::srcFileText(__FILE__), __LINE__));                        \
        }                                                                                                           \
    } while (0)

// ---- the commands that answer from the host's market data -------------------

void replyAllStockInfo(Encoder& en) {
    // The list keeps the order in which getStockList returns the stocks; stocks are not filtered.
    std::vector<StockInfo> infos;
    for (const Stock& s : StockManager::instance().getStockList()) {
        infos.push_back(stockInfoOf(s));
    }
    encodeStockInfoList(en, infos);
}

void replyStockInfo(Reader& rd, Encoder& en) {
    // Every decoder here reads first and only then checks rd.ok(), so a truncated or malformed
    // body is reported once, as kErrInvalidRequestBody.
    const std::string market_code = rd.getString();
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const Stock stk = StockManager::instance().getStock(market_code);
    // An unknown market_code is not an error: the reply carries a default-constructed StockInfo.
    encodeStockInfo(en, stk.isNull() ? StockInfo() : stockInfoOf(stk));
}

void replyAllMarketInfo(Encoder& en) {
    StockManager& sm = StockManager::instance();
    std::vector<MarketInfo> markets;
    for (const std::string& market : sm.getAllMarket()) {
        markets.push_back(sm.getMarketInfo(market));
    }
    encodeMarketInfoListReply(en, markets);
}

void replyAllHolidays(Encoder& en) {
    const auto driver = StockManager::instance().getBaseInfoDriver();
    // Without a base-info driver the check throws, and no reply body is encoded.
    HANDLER_CHECK(driver, kErrBaseInfoDriverNull);
    encodeHolidaySet(en, driver->getAllHolidays());
}

void replyStockWeightList(Reader& rd, Encoder& en) {
    const StockRangeRequest req = decodeStockRangeRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    // The lookup key is market and code joined: market "SH" with code "600000" gives "SH600000".
    // An unknown stock throws with both parts in the message.
    const Stock stk = StockManager::instance().getStock(req.market + req.code);
    HANDLER_CHECK(!stk.isNull(), kErrNotFoundStockByMarketAndCode, req.market, req.code);
    encodeStockWeightList(en, stk.getWeight(req.start, req.end));
}

void replyAllStockWeightList(Encoder& en) {
    StockWeightEntries entries;
    for (const Stock& s : StockManager::instance().getStockList()) {
        // Each stock gets its whole weight history, from Datetime::min() with a null end, keyed by
        // market_code().
        entries.emplace_back(s.market_code(), s.getWeight(Datetime::min(), Datetime()));
    }
    encodeAllStockWeightReply(en, entries);
}

void replyHistoryFinance(Reader& rd, Encoder& en) {
    const StockRangeRequest req = decodeStockRangeRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const Stock stk = StockManager::instance().getStock(req.market + req.code);
    HANDLER_CHECK(!stk.isNull(), kErrNotFoundStockByMarketAndCode, req.market, req.code);
    std::vector<HistoryFinanceInfo> result;
    // When start is not before end, the reply is an empty list. A null start widens to
    // Datetime::min(), and a null end to Datetime::max().
    if (req.start < req.end) {
        const uint64_t lo = (req.start.isNull() ? Datetime::min() : req.start).ymd();
        const uint64_t hi = (req.end.isNull() ? Datetime::max() : req.end).ymd();
        for (auto& f : stk.getHistoryFinance()) {
            const uint64_t day = f.reportDate.ymd();
            // Reports are compared by day only, over the half-open range [lo, hi). With start
            // 20240101 and end 20240401, a report of 20240331 is kept and one of 20240401 is not.
            if (day >= lo && day < hi) {
                result.push_back(std::move(f));
            }
        }
    }
    encodeHistoryFinanceList(en, result);
}

void replyFinanceInfo(Reader& rd, Encoder& en) {
    const StockNameRequest req = decodeStockNameRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const auto driver = StockManager::instance().getBaseInfoDriver();
    HANDLER_CHECK(driver, kErrBaseInfoDriverNull);
    encodeParamMap(en, financeParamMap(driver->getFinanceInfo(req.market, req.code)));
}

// getCount, getIndexRangeByDate, getKRecordList, getTimeLineList and getTransList: one request.
void replyKData(Cmd cmd, Reader& rd, Encoder& en) {
    // The five K-data commands share one request layout: a market_code and a KQuery. The query's
    // kType alone drives getCount.
    const KDataRequest req = decodeKDataRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const Stock stk = StockManager::instance().getStock(req.market_code);
    HANDLER_CHECK(!stk.isNull(), kErrNotFoundStock, req.market_code);
    if (cmd == Cmd::getCount) {
        encodeCountReply(en, stk.getCount(req.query.kType()));
    } else if (cmd == Cmd::getIndexRangeByDate) {
        // Both indexes start at 0, so the reply carries set values whatever getIndexRange does
        // with them.
        size_t start = 0, end = 0;
        const bool ok = stk.getIndexRange(req.query, start, end);
        encodeIndexRangeReply(en, IndexRangeReply{ok, start, end});
    } else if (cmd == Cmd::getKRecordList) {
        encodeKRecordList(en, stk.getKRecordList(req.query));
    } else if (cmd == Cmd::getTimeLineList) {
        encodeTimeLineList(en, stk.getTimeLineList(req.query));
    } else {
        // _handle routes only the five K-data commands here, so this branch answers getTransList
        // alone.
        encodeTransList(en, stk.getTransList(req.query));
    }
}

void replyRealtimeUpdate(Reader& rd, Encoder& en) {
    const RealtimeUpdateRequest req = decodeRealtimeUpdateRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const std::string& ktype = req.ktype;
    // The K type is checked before getKTypeEnum uses it. The rejected text is echoed with its
    // control bytes escaped.
    HANDLER_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
    Stock stk = StockManager::instance().getStock(req.market_code);
    // An unknown stock is skipped without error and the reply flag stays false. Otherwise the flag
    // tells whether the stock buffers that K type after the update.
    bool buffered = false;
    if (!stk.isNull()) {
        const KQuery::KType kt = KQuery::getKTypeEnum(ktype);
        stk.realtimeUpdate(req.record, kt);
        buffered = stk.isBuffer(kt);
    }
    encodeFlagReply(en, buffered);
}

void replyLastUpdateTime(Reader& rd, Encoder& en) {
    const LastUpdateTimeRequest req = decodeLastUpdateTimeRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const std::string& ktype = req.ktype;
    HANDLER_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
    const Stock stk = StockManager::instance().getStock(req.market_code);
    // An unknown stock answers Datetime::min() instead of failing.
    encodeDatetimeFull(en, stk.isNull() ? Datetime::min() : stk.getLastUpdateTime(KQuery::getKTypeEnum(ktype)));
}

void replyPullFromBufferServer(Reader& rd, Encoder& en) {
    // The request is decoded in two passes. The head (ktype and address) is validated before the
    // code list is read, so a bad head is refused without decoding the codes.
    PullFromBufferServerRequest req = decodePullFromBufferServerHead(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const std::string& ktype = req.ktype;
    HANDLER_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
    const std::string& addr = req.addr;
    // "tcp://" and at least one more character, at most 256 in all. The bounds stay written out:
    // the check's expression text reaches the peer and is part of the protocol.
    HANDLER_CHECK(addr.size() >= 7 && addr.size() <= 256 && addr.starts_with("tcp://"), kErrInvalidBufferServerAddr,
                  escapeControlBytes(addr));
    // The codes are appended to req, which is why req is not const.
    decodePullFromBufferServerCodes(rd, req);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    StockManager& sm = StockManager::instance();
    StockList stocks;
    // Codes that name no stock are dropped silently. An empty resulting list is still passed on.
    for (const std::string& code : req.codes) {
        Stock s = sm.getStock(code);
        if (!s.isNull()) {
            stocks.push_back(std::move(s));
        }
    }
    pullFromBufferServerLocal(addr, stocks, KQuery::getKTypeEnum(ktype));
    // The reply is true whenever pullFromBufferServerLocal returns. Anything it throws propagates
    // instead.
    encodeFlagReply(en, true);
}

}  // namespace

// ---- the request handler ----------------------------------------------------

void MirrorHub::_handle(Cmd cmd, std::vector<uint8_t>&& body, RetCode& ret, Encoder& en) {
    // The Reader points into body, which stays alive for the whole call. ret is changed only for
    // getStatus (notReady) and unknown commands (error). A failed HANDLER_CHECK throws out of this
    // function.
    Reader rd(body.data(), body.size());
    StockManager& sm = StockManager::instance();
    // Commands with no request body and a single host call are encoded inline. The rest go to the
    // reply functions above or to the member functions below.
    switch (cmd) {
        case Cmd::getStatus:
            replyStatus(en, ret);
            break;
        case Cmd::getAllStockInfo:
            replyAllStockInfo(en);
            break;
        case Cmd::getStockInfo:
            replyStockInfo(rd, en);
            break;
        case Cmd::getAllMarketInfo:
            replyAllMarketInfo(en);
            break;
        case Cmd::getAllStockTypeInfo:
            encodeStockTypeInfoListReply(en, sm.getStockTypeInfoList());
            break;
        case Cmd::getAllHolidays:
            replyAllHolidays(en);
            break;
        case Cmd::getAllZhBond10:
            encodeZhBond10List(en, sm.getZhBond10());
            break;
        case Cmd::getStockWeightList:
            replyStockWeightList(rd, en);
            break;
        case Cmd::getAllStockWeightList:
            replyAllStockWeightList(en);
            break;
        case Cmd::getHistoryFinanceField:
            encodeFinanceField(en, sm.getHistoryFinanceAllFields());
            break;
        case Cmd::getHistoryFinance:
            replyHistoryFinance(rd, en);
            break;
        case Cmd::getFinanceInfo:
            replyFinanceInfo(rd, en);
            break;
        case Cmd::getCount:
        case Cmd::getIndexRangeByDate:
        case Cmd::getKRecordList:
        case Cmd::getTimeLineList:
        case Cmd::getTransList:
            replyKData(cmd, rd, en);
            break;
        case Cmd::realtimeUpdate:
            replyRealtimeUpdate(rd, en);
            break;
        case Cmd::getLastUpdateTime:
            replyLastUpdateTime(rd, en);
            break;
        case Cmd::pullFromBufferServer:
            replyPullFromBufferServer(rd, en);
            break;
        case Cmd::getBlockList:
            replyBlockList(en);
            break;
        case Cmd::saveBlock:
            saveBlock(rd);
            break;
        case Cmd::removeBlock:
            removeBlock(rd);
            break;
        case Cmd::getShmCacheInfo:
            replyShmCacheInfo(en);
            break;
        default:
            // The unknown command's number is logged, and the peer gets kErrUnknownCmd with
            // RetCode::error.
            ZEL_ERROR(kLogUnknownCmd, static_cast<uint16_t>(cmd));
            ret = RetCode::error;
            encodeErrorReply(en, kErrUnknownCmd);
            break;
    }
}

// ---- the commands that answer from the server's own state -------------------

void MirrorHub::replyStatus(Encoder& en, RetCode& ret) const {
    // When the server is not ready the code becomes notReady, but the body is still encoded, so
    // the peer gets the load progress as current and total.
    const bool ready = m_ready.load();
    if (!ready) {
        ret = RetCode::notReady;
    }
    encodeStatusReply(en, StatusReply{ready, m_progressCurrent.load(), m_progressTotal.load()});
}

void MirrorHub::replyBlockList(Encoder& en) {
    // A shared lock lets block-list replies run alongside each other; only saveBlock, removeBlock
    // and _refreshBlocks take it exclusively.
    std::shared_lock lock(m_blockMutex);
    encodeBlockList(en, m_blocks);
}

void MirrorHub::saveBlock(Reader& rd) {
    // Category and name identify a block. Both must be non-empty before the host is asked to save
    // it.
    const Block block = decodeBlock(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    HANDLER_CHECK(!block.category().empty(), kErrBlockCategoryEmpty);
    HANDLER_CHECK(!block.name().empty(), kErrBlockNameEmpty);
    // The host saves first, outside m_blockMutex, as the header's lock rules require. If that call
    // throws, the local copy stays unchanged.
    StockManager::instance().saveBlock(block);
    std::unique_lock lock(m_blockMutex);
    // A block with the same category and name is replaced in place; otherwise the new block is
    // appended, so the list never holds two blocks under one key.
    auto it = std::find_if(m_blocks.begin(), m_blocks.end(), [&](const Block& b) {
        return b.category() == block.category() && b.name() == block.name();
    });
    if (it != m_blocks.end()) {
        *it = block;
    } else {
        m_blocks.push_back(block);
    }
}

void MirrorHub::removeBlock(Reader& rd) {
    const RemoveBlockRequest req = decodeRemoveBlockRequest(rd);
    HANDLER_CHECK(rd.ok(), kErrInvalidRequestBody);
    const std::string& category = req.category;
    const std::string& name = req.name;
    HANDLER_CHECK(!category.empty() && !name.empty(), kErrBlockCategoryOrNameEmpty);
    // The host removes first. erase_if then drops every local match; a block that is absent is a
    // no-op.
    StockManager::instance().removeBlock(category, name);
    std::unique_lock lock(m_blockMutex);
    std::erase_if(m_blocks, [&](const Block& b) { return b.category() == category && b.name() == name; });
}

void MirrorHub::replyShmCacheInfo(Encoder& en) const {
    ShmCacheInfoReply reply;
    // The two name locks are taken in the header's order, kdata first, so the reply pairs each
    // epoch with its name from one consistent view.
    std::shared_lock kdataLock(m_kdataInfoMutex);
    std::shared_lock baseInfoLock(m_baseInfoMutex);
    reply.kdataEpoch = m_kdataShmEpoch;
    reply.kdataName = m_kdataShmName;
    reply.baseInfoEpoch = m_baseInfoShmEpoch;
    reply.baseInfoName = m_baseInfoShmName;
    encodeShmCacheInfoReply(en, reply);
}

// Closing the descriptor releases the fcntl write lock. A negative descriptor has nothing to
// close.
MirrorHub::InstanceLock::~InstanceLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

MirrorHub::MirrorHub() = default;

MirrorHub::~MirrorHub() {
    // stop returns at once unless start succeeded, so destroying a hub that never started does
    // nothing.
    stop(false);
}

void MirrorHub::_refreshBlocks() {
    // The host list is fetched before the lock is taken, so no host call runs under m_blockMutex.
    // Readers see either the old list or the new one whole.
    BlockList fresh = StockManager::instance().getBlockList("");
    {
        std::unique_lock lock(m_blockMutex);
        m_blocks.swap(fresh);
    }
    // fresh now holds the previous copy; it goes here, outside the lock.
}

// ---- life cycle -------------------------------------------------------------

bool MirrorHub::takeInstanceLock() {
    // The path depends on ipcRuntimeDir(), which start sets with initIpcRuntimeDir before it calls
    // this function.
    const std::string path = (std::filesystem::path(ipcRuntimeDir()) / kInstanceLockFile).string();
    int fd;
    do {
        // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported on its own below.
        // The open is retried while a signal interrupts it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) {
            ZEL_ERROR("Failed acquire mirrorhub instance lock! {}", "lock file is a symbolic link: " + path);
        } else {
            ZEL_ERROR("Can't create mirrorhub instance lock file: {}!", path);
        }
        return false;
    }
    // The descriptor is owned from here on, so each early return below closes it through
    // ~InstanceLock.
    auto lock = std::make_unique<InstanceLock>(fd);
    struct stat st {};
    // fstat checks the file that was actually opened rather than the path, which could have been
    // replaced after open.
    if (::fstat(fd, &st) != 0) {
        ZEL_ERROR("Failed acquire mirrorhub instance lock! {}", std::strerror(errno));
        return false;
    }
    // In a shared directory another user could have planted the file: only a
    // regular file of our own, writable by us alone, can hold our lock.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ZEL_ERROR("Failed acquire mirrorhub instance lock! {}",
                  "lock file is not a regular file of the current user: " + path);
        return false;
    }
    ::fchmod(fd, 0600);
    // l_len 0 with SEEK_SET and start 0 covers the whole file. F_SETLK does not wait, so a lock
    // held by another process fails at once.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rv;
    do {
        rv = ::fcntl(fd, F_SETLK, &fl);
    } while (rv != 0 && errno == EINTR);
    if (rv != 0) {
        // EAGAIN or EACCES means another process holds the lock. The log is flushed before
        // _exit(1), because _exit skips destructors and normal exit handlers.
        if (errno == EAGAIN || errno == EACCES) {
            ZEL_CRITICAL("Another mirrorhub instance is already running on this host (lock file: {}), exit now!", path);
            getZelmarLogger()->flush();
            ::_exit(1);
        }
        ZEL_ERROR("Failed acquire mirrorhub instance lock! {}", std::strerror(errno));
        return false;
    }
    // Keeping the lock object keeps the descriptor, and with it the lock, open for the hub's
    // lifetime. Later starts skip taking it again.
    m_instanceLock = std::move(lock);
    return true;
}

// The addr argument is not used: m_addr comes from makeIpcServerPaths. A second call while running
// returns true without doing anything.
bool MirrorHub::start(const std::string&, bool enableShm, bool startSpotAgent) {
    if (m_running.load()) {
        return true;
    }
    StockManager& sm = StockManager::instance();
    if (sm.isIpcClientMode()) {
        ZEL_ERROR("Current process is in shm client mode, refuse to start shm server!");
        return false;
    }
    std::string dir;
    try {
        // When the parameter is missing or cannot be read as a string, dir is left empty.
        dir = sm.getMainParameter().get<std::string>("shm_ipc_dir");
    } catch (const std::exception&) {
        dir.clear();
    }
    initIpcRuntimeDir(dir);

    if (!m_instanceLock && !takeInstanceLock()) {
        return false;
    }

    const Parameter preload = sm.getPreloadParameter();
    bool anyPreload = false;
    // The loop only decides whether to warn. An empty preload set still starts the server.
    for (const auto& ktype : KQuery::getBaseKTypeList()) {
        anyPreload = anyPreload || preloadEnabled(preload, ktype);
    }
    if (!anyPreload) {
        ZEL_WARN(
            "No K-type enabled in [preload]; K-line shm snapshot will be empty, but dividends/rights and "
            "history finance are still loaded and published!");
    }

    std::string unusedLockPath;
    makeIpcServerPaths(m_addr, unusedLockPath, "");
    m_enableShm = enableShm;
    m_startSpotAgent = startSpotAgent;
    ZEL_INFO(
        "zelmar shm server ipc config: addr={}, socket_path={}, runtime_dir={}, "
        "shm_segment_prefix=['{}','{}'] (posix: /dev/shm/<prefix>_<epoch>)",
        m_addr, m_addr.substr(6), ipcRuntimeDir(), m_kdataPrefix, m_baseInfoPrefix);

    try {
        m_server.setAddr(m_addr);
        // The handler captures this. stop, which the destructor also calls, stops the server
        // before the hub's state is released.
        m_server.setHandler(std::bind_front(&MirrorHub::_handle, this));
        m_server.start(128);
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed start ipc shm server! {}", e.what());
        // After a failed start addr() returns an empty string, and m_started stays false, so stop
        // does nothing.
        m_addr.clear();
        return false;
    } catch (...) {
        ZEL_ERROR("Failed start ipc shm server! Unknown error!");
        m_addr.clear();
        return false;
    }

    // The flags are set only after the server listens. Both published flags are cleared so the end
    // of start can tell whether a load event has already published.
    m_running = true;
    m_started = true;
    m_kdataPublished = false;
    m_baseInfoPublished = false;

    startStep("load-event registration", [this] {
        // The callback is registered before the preload join, so load events that arrive during
        // the wait already publish and refresh blocks through _onLoadEvent.
        m_loadEventCallbackId = registerLoadEventCallback([this](LoadEvent event) { _onLoadEvent(event); });
    });
    startStep("block refresh", [this] { _refreshBlocks(); });
    if (m_enableShm) {
        startStep("mirror-sink registration", [this] { registerShmMirrorSink(this); });
    }
    if (m_startSpotAgent) {
        startStep("spot agent", [] { zel::startSpotAgent(true, 1, ""); });
    }
    if (m_enableShm) {
        // The first base-information segment is published incomplete (false) before ready is set.
        _publishBaseInfoShm(false);
    }
    // Ready is set before the preload join, so status replies succeed while K-data is still
    // loading.
    m_ready = true;
    ZEL_INFO("Started zelmar shm server, listening on: {}", m_addr);
    // Waits for the host's preload thread. Its load events may have published already, which the
    // flags below record.
    startStep("preload", [&sm] { sm.joinPreloadThread(); });
    if (m_enableShm) {
        // Publishing is redone here only for segments that no load event has published yet. The
        // base-information one is now published complete (true).
        if (!m_baseInfoPublished.load()) {
            _publishBaseInfoShm(true);
        }
        if (!m_kdataPublished.load()) {
            _publishKDataShm();
        }
    }
    return true;
}

// m_started makes stop run its body once per successful start. Callbacks and the mirror sink are
// unhooked first, so no new publish or mirror update starts while the state is torn down.
void MirrorHub::stop(bool) {
    if (!m_started) {
        return;
    }
    m_started = false;
    try {
        if (m_loadEventCallbackId != 0) {
            unregisterLoadEventCallback(m_loadEventCallbackId);
            m_loadEventCallbackId = 0;
        }
        registerShmMirrorSink(nullptr);
        if (m_startSpotAgent) {
            stopSpotAgent();
        }
        m_running = false;
        m_server.stop();
        {
            // m_mirrorMutex is taken before m_stagingMutex, following the header's lock order.
            // Swapping with an empty vector frees the staged updates' storage, not just their
            // elements.
            std::unique_lock mirrorLock(m_mirrorMutex);
            std::lock_guard stagingLock(m_stagingMutex);
            m_kdataBuilder.reset();
            m_mirrorEnabled = false;
            m_staging = false;
            std::vector<StagedUpdate>().swap(m_staged);
        }
        {
            std::lock_guard lock(m_baseInfoBuildMutex);
            m_baseInfoBuilder.reset();
        }
        {
            std::unique_lock lock(m_kdataInfoMutex);
            m_kdataShmName.clear();
        }
        {
            std::unique_lock lock(m_baseInfoMutex);
            m_baseInfoShmName.clear();
        }
        // Ready is cleared last, after the segment names are cleared, so ready is never true
        // alongside cleared segment names.
        m_ready = false;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed stop shm server! {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed stop shm server! Unknown error!");
    }
}

void MirrorHub::_onLoadEvent(LoadEvent event) {
    switch (event) {
        case LoadEvent::baseInfoLoaded:
            if (m_enableShm) {
                _publishBaseInfoShm(false);
            }
            break;
        case LoadEvent::blocksLoaded:
            _refreshBlocks();
            break;
        case LoadEvent::kdataLoaded:
            // Ready is set after a kdataLoaded event even when shm is disabled or the publish
            // fails. Only a successful publish marks the K-data as published.
            if (m_enableShm && _publishKDataShm()) {
                m_kdataPublished = true;
            }
            m_ready = true;
            break;
        case LoadEvent::baseInfoReleasable:
            // A releasable event publishes the base information complete. On success the flag
            // stops start from publishing it a second time.
            if (m_enableShm && _publishBaseInfoShm(true)) {
                m_baseInfoPublished = true;
            }
            break;
        default:
            break;
    }
}

}  // namespace zel::ipc
