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

constexpr size_t kShmKeyMaxLength = 15;
constexpr char kInstanceLockFile[] = "zelmar_mirrorhub.lock";

bool preloadEnabled(const Parameter& preload, const std::string& ktype) {
    try {
        return preload.get<bool>(toAsciiLower(ktype));
    } catch (const std::exception&) {
        return false;
    }
}

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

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
    info.endDate = last.isNull() ? 99999999 : last.number() / 10000;
    info.precision = static_cast<uint32_t>(stk.precision());
    info.tick = stk.tick();
    info.tickValue = stk.tickValue();
    info.minTradeNumber = stk.minTradeNumber();
    info.maxTradeNumber = stk.maxTradeNumber();
    return info;
}

template <typename Entry>
void sortByMarketCode(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.market_code < b.market_code; });
}

// Runs one step of start that has no handling of its own: a failure is logged
// and the start goes on, since the reply server already answers.
template <typename F>
void startStep(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        ZEL_ERROR("Shm server start step failed ({}): {}", what, e.what());
    } catch (...) {
        ZEL_ERROR("Shm server start step failed ({}): unknown error!", what);
    }
}

}  // namespace

MirrorHub::InstanceLock::~InstanceLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

MirrorHub::MirrorHub() = default;

MirrorHub::~MirrorHub() {
    stop(false);
}

uint64_t MirrorHub::reserveFor(const std::string& ktype, int32_t minutes) {
    if (ktype == KQuery::TRANS) {
        return 2;
    }
    if (minutes >= 1 && minutes <= 240) {
        return static_cast<uint64_t>(240 / minutes + 1);
    }
    return 2;
}

uint64_t MirrorHub::nextEpoch(uint64_t now, uint64_t last) {
    return now > last ? now : last + 1;
}

std::string MirrorHub::kdataShmName() const {
    std::shared_lock lock(m_kdataInfoMutex);
    return m_kdataShmName;
}

std::string MirrorHub::baseInfoShmName() const {
    std::shared_lock lock(m_baseInfoMutex);
    return m_baseInfoShmName;
}

void MirrorHub::_refreshBlocks() {
    BlockList fresh = StockManager::instance().getBlockList("");
    {
        std::unique_lock lock(m_blockMutex);
        m_blocks.swap(fresh);
    }
    // fresh now holds the previous copy; it goes here, outside the lock.
}

void MirrorHub::_handle(Cmd cmd, std::vector<uint8_t>&& body, RetCode& ret, Encoder& en) {
    Reader rd(body.data(), body.size());
    StockManager& sm = StockManager::instance();
    switch (cmd) {
        case Cmd::getStatus: {
            const bool ready = m_ready.load();
            if (!ready) {
                ret = RetCode::notReady;
            }
            encodeStatusReply(en, StatusReply{ready, m_progressCurrent.load(), m_progressTotal.load()});
            break;
        }
        case Cmd::getAllStockInfo: {
            std::vector<StockInfo> infos;
            for (const Stock& s : sm.getStockList()) {
                infos.push_back(stockInfoOf(s));
            }
            encodeStockInfoList(en, infos);
            break;
        }
        case Cmd::getStockInfo: {
            const std::string market_code = rd.getString();
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const Stock stk = sm.getStock(market_code);
            encodeStockInfo(en, stk.isNull() ? StockInfo() : stockInfoOf(stk));
            break;
        }
        case Cmd::getAllMarketInfo: {
            std::vector<MarketInfo> markets;
            for (const std::string& market : sm.getAllMarket()) {
                markets.push_back(sm.getMarketInfo(market));
            }
            encodeMarketInfoListReply(en, markets);
            break;
        }
        case Cmd::getAllStockTypeInfo:
            encodeStockTypeInfoListReply(en, sm.getStockTypeInfoList());
            break;
        case Cmd::getAllHolidays: {
            const auto driver = sm.getBaseInfoDriver();
            ZEL_CHECK(driver, kErrBaseInfoDriverNull);
            encodeHolidaySet(en, driver->getAllHolidays());
            break;
        }
        case Cmd::getAllZhBond10:
            encodeZhBond10List(en, sm.getZhBond10());
            break;
        case Cmd::getStockWeightList: {
            const StockRangeRequest req = decodeStockRangeRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const Stock stk = sm.getStock(req.market + req.code);
            ZEL_CHECK(!stk.isNull(), kErrNotFoundStockByMarketAndCode, req.market, req.code);
            encodeStockWeightList(en, stk.getWeight(req.start, req.end));
            break;
        }
        case Cmd::getAllStockWeightList: {
            StockWeightEntries entries;
            for (const Stock& s : sm.getStockList()) {
                entries.emplace_back(s.market_code(), s.getWeight(Datetime::min(), Datetime()));
            }
            encodeAllStockWeightReply(en, entries);
            break;
        }
        case Cmd::getHistoryFinanceField:
            encodeFinanceField(en, sm.getHistoryFinanceAllFields());
            break;
        case Cmd::getHistoryFinance: {
            const StockRangeRequest req = decodeStockRangeRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const Stock stk = sm.getStock(req.market + req.code);
            ZEL_CHECK(!stk.isNull(), kErrNotFoundStockByMarketAndCode, req.market, req.code);
            std::vector<HistoryFinanceInfo> result;
            if (req.start < req.end) {
                const uint64_t lo = (req.start.isNull() ? Datetime::min() : req.start).ymd();
                const uint64_t hi = (req.end.isNull() ? Datetime::max() : req.end).ymd();
                for (auto& f : stk.getHistoryFinance()) {
                    const uint64_t day = f.reportDate.ymd();
                    if (day >= lo && day < hi) {
                        result.push_back(std::move(f));
                    }
                }
            }
            encodeHistoryFinanceList(en, result);
            break;
        }
        case Cmd::getFinanceInfo: {
            const StockNameRequest req = decodeStockNameRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const auto driver = sm.getBaseInfoDriver();
            ZEL_CHECK(driver, kErrBaseInfoDriverNull);
            encodeParamMap(en, financeParamMap(driver->getFinanceInfo(req.market, req.code)));
            break;
        }
        case Cmd::getCount:
        case Cmd::getIndexRangeByDate:
        case Cmd::getKRecordList:
        case Cmd::getTimeLineList:
        case Cmd::getTransList: {
            const KDataRequest req = decodeKDataRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const Stock stk = sm.getStock(req.market_code);
            ZEL_CHECK(!stk.isNull(), kErrNotFoundStock, req.market_code);
            if (cmd == Cmd::getCount) {
                encodeCountReply(en, stk.getCount(req.query.kType()));
            } else if (cmd == Cmd::getIndexRangeByDate) {
                size_t start = 0, end = 0;
                const bool ok = stk.getIndexRange(req.query, start, end);
                encodeIndexRangeReply(en, IndexRangeReply{ok, start, end});
            } else if (cmd == Cmd::getKRecordList) {
                encodeKRecordList(en, stk.getKRecordList(req.query));
            } else if (cmd == Cmd::getTimeLineList) {
                encodeTimeLineList(en, stk.getTimeLineList(req.query));
            } else {
                encodeTransList(en, stk.getTransList(req.query));
            }
            break;
        }
        case Cmd::realtimeUpdate: {
            const RealtimeUpdateRequest req = decodeRealtimeUpdateRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const std::string& ktype = req.ktype;
            ZEL_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
            Stock stk = sm.getStock(req.market_code);
            bool buffered = false;
            if (!stk.isNull()) {
                const KQuery::KType kt = KQuery::getKTypeEnum(ktype);
                stk.realtimeUpdate(req.record, kt);
                buffered = stk.isBuffer(kt);
            }
            encodeFlagReply(en, buffered);
            break;
        }
        case Cmd::getLastUpdateTime: {
            const LastUpdateTimeRequest req = decodeLastUpdateTimeRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const std::string& ktype = req.ktype;
            ZEL_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
            const Stock stk = sm.getStock(req.market_code);
            encodeDatetimeFull(en, stk.isNull() ? Datetime::min()
                                                : stk.getLastUpdateTime(KQuery::getKTypeEnum(ktype)));
            break;
        }
        case Cmd::pullFromBufferServer: {
            PullFromBufferServerRequest req = decodePullFromBufferServerHead(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const std::string& ktype = req.ktype;
            ZEL_CHECK(KQuery::isValidKType(ktype), kErrInvalidKType, escapeControlBytes(ktype));
            const std::string& addr = req.addr;
            ZEL_CHECK(addr.size() >= 7 && addr.size() <= 256 && addr.starts_with("tcp://"),
                      kErrInvalidBufferServerAddr, escapeControlBytes(addr));
            decodePullFromBufferServerCodes(rd, req);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            StockList stocks;
            for (const std::string& code : req.codes) {
                Stock s = sm.getStock(code);
                if (!s.isNull()) {
                    stocks.push_back(std::move(s));
                }
            }
            pullFromBufferServerLocal(addr, stocks, KQuery::getKTypeEnum(ktype));
            encodeFlagReply(en, true);
            break;
        }
        case Cmd::getBlockList: {
            std::shared_lock lock(m_blockMutex);
            encodeBlockList(en, m_blocks);
            break;
        }
        case Cmd::saveBlock: {
            const Block block = decodeBlock(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            ZEL_CHECK(!block.category().empty(), kErrBlockCategoryEmpty);
            ZEL_CHECK(!block.name().empty(), kErrBlockNameEmpty);
            sm.saveBlock(block);
            std::unique_lock lock(m_blockMutex);
            auto it = std::find_if(m_blocks.begin(), m_blocks.end(), [&](const Block& b) {
                return b.category() == block.category() && b.name() == block.name();
            });
            if (it != m_blocks.end()) {
                *it = block;
            } else {
                m_blocks.push_back(block);
            }
            break;
        }
        case Cmd::removeBlock: {
            const RemoveBlockRequest req = decodeRemoveBlockRequest(rd);
            ZEL_CHECK(rd.ok(), kErrInvalidRequestBody);
            const std::string& category = req.category;
            const std::string& name = req.name;
            ZEL_CHECK(!category.empty() && !name.empty(), kErrBlockCategoryOrNameEmpty);
            sm.removeBlock(category, name);
            std::unique_lock lock(m_blockMutex);
            std::erase_if(m_blocks, [&](const Block& b) { return b.category() == category && b.name() == name; });
            break;
        }
        case Cmd::getShmCacheInfo: {
            ShmCacheInfoReply reply;
            std::shared_lock kdataLock(m_kdataInfoMutex);
            std::shared_lock baseInfoLock(m_baseInfoMutex);
            reply.kdataEpoch = m_kdataShmEpoch;
            reply.kdataName = m_kdataShmName;
            reply.baseInfoEpoch = m_baseInfoShmEpoch;
            reply.baseInfoName = m_baseInfoShmName;
            encodeShmCacheInfoReply(en, reply);
            break;
        }
        default:
            ZEL_ERROR(kLogUnknownCmd, static_cast<uint16_t>(cmd));
            ret = RetCode::error;
            encodeErrorReply(en, kErrUnknownCmd);
            break;
    }
}

// ---- publishing -------------------------------------------------------------

void MirrorHub::_replayStaged() {
    for (;;) {
        std::vector<StagedUpdate> batch;
        {
            std::lock_guard lock(m_stagingMutex);
            batch.swap(m_staged);
            if (batch.empty()) {
                std::vector<StagedUpdate>().swap(m_staged);
                return;
            }
        }
        for (const auto& u : batch) {
            _mirrorUpdate(u.market_code, u.ktype, u.record);
        }
    }
}

void MirrorHub::_abandonStaging() {
    {
        std::lock_guard lock(m_stagingMutex);
        m_staging = false;
    }
    if (m_mirrorEnabled.load()) {
        _replayStaged();
    }
}

bool MirrorHub::_publishKDataShm() {
    std::lock_guard publishLock(m_kdataPublishMutex);
    std::unique_lock mirrorLock(m_mirrorMutex, std::defer_lock);
    bool ownsStaging = false;
    // Updates that arrive while the host data is collected are queued and
    // replayed into the new segment (or into the live one when nothing is built).
    auto abandon = [&] {
        if (ownsStaging) {
            if (!mirrorLock.owns_lock()) {
                mirrorLock.lock();
            }
            _abandonStaging();
        }
        return false;
    };
    try {
        bool expected = false;
        ownsStaging = m_staging.compare_exchange_strong(expected, true);

        StockManager& sm = StockManager::instance();
        const Parameter preload = sm.getPreloadParameter();
        std::vector<std::string> ktypes;
        for (const auto& name : KQuery::getBaseKTypeList()) {
            if (name.size() > kShmKeyMaxLength) {
                ZEL_WARN("Ktype {} too long for shm cache, skip publish it!", name);
                continue;
            }
            if (preloadEnabled(preload, name)) {
                ktypes.push_back(name);
            }
        }
        if (ktypes.empty()) {
            return abandon();
        }
        const StockList stocks = sm.getStockList();
        if (stocks.empty()) {
            return abandon();
        }
        std::vector<KDataShmBuildKType> build;
        uint64_t total = 0;
        bool warnedLongCode = false;
        for (const std::string& ktype : ktypes) {
            const int64_t limit = getWidenedInt64(preload, toAsciiLower(ktype) + "_max");
            const uint64_t reserve = reserveFor(ktype, KQuery::getKTypeInMin(ktype));
            KDataShmBuildKType kt{ktype, {}};
            for (const Stock& stk : stocks) {
                if (stk.market_code().size() > kShmKeyMaxLength) {
                    if (!warnedLongCode) {
                        warnedLongCode = true;
                        ZEL_WARN("Stock {} market_code too long for shm cache, skip publish it!", stk.market_code());
                    }
                    continue;
                }
                KRecordList records = stk.getKRecordListFromBuffer(ktype);
                if (records.empty() || static_cast<int64_t>(records.size()) >= limit) {
                    continue;
                }
                total += records.size();
                kt.entries.push_back(KDataShmBuildEntry{stk.market_code(), std::move(records), reserve});
            }
            sortByMarketCode(kt.entries);
            build.push_back(std::move(kt));
        }
        if (total == 0) {
            return abandon();
        }

        mirrorLock.lock();
        uint64_t epoch;
        {
            std::shared_lock lock(m_kdataInfoMutex);
            epoch = nextEpoch(nowMs(), m_kdataShmEpoch);
        }
        if (!m_kdataBuilder) {
            m_kdataBuilder = std::make_unique<KDataShmBuilder>(m_kdataPrefix);
        }
        const std::string name = m_kdataBuilder->build(epoch, build);
        if (name.empty()) {
            return abandon();
        }
        {
            std::unique_lock lock(m_kdataInfoMutex);
            m_kdataShmName = name;
            m_kdataShmEpoch = m_kdataBuilder->epoch();
        }
        if (ownsStaging) {
            std::lock_guard lock(m_stagingMutex);
            m_staging = false;
        }
        _replayStaged();
        {
            std::lock_guard lock(m_warnMutex);
            m_warnedKeys.clear();
            m_stagingOverflowWarned = false;
        }
        m_mirrorEnabled = true;
        m_progressCurrent = total;
        m_progressTotal = total;
        ZEL_INFO("Published kdata shm cache: {} ({} records)", name, total);
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed publish kdata shm cache: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed publish kdata shm cache: unknown error!");
    }
    return abandon();
}

bool MirrorHub::_publishBaseInfoShm(bool complete) {
    try {
        std::vector<BaseInfoShmBuildWeightEntry> weights;
        std::vector<BaseInfoShmBuildFinanceEntry> finances;
        for (const Stock& stk : StockManager::instance().getStockList()) {
            StockWeightList w = stk.getWeight(Datetime::min(), Datetime());
            if (!w.empty()) {
                weights.push_back({stk.market_code(), std::move(w)});
            }
            if (complete) {
                std::vector<HistoryFinanceInfo> f = stk.getHistoryFinance();
                if (!f.empty()) {
                    finances.push_back({stk.market_code(), std::move(f)});
                }
            }
        }
        sortByMarketCode(weights);
        sortByMarketCode(finances);
        std::vector<BaseInfoShmBuildTable> tables;
        const size_t weightCount = weights.size(), financeCount = finances.size();
        if (!weights.empty()) {
            BaseInfoShmBuildTable t;
            t.name = "WEIGHT";
            t.weight_entries = std::move(weights);
            tables.push_back(std::move(t));
        }
        if (!finances.empty()) {
            BaseInfoShmBuildTable t;
            t.name = "FINANCE";
            t.width = static_cast<uint32_t>(finances.front().finances.front().values.size());
            t.finance_entries = std::move(finances);
            tables.push_back(std::move(t));
        }
        if (tables.empty()) {
            return false;
        }
        std::lock_guard buildLock(m_baseInfoBuildMutex);
        uint64_t epoch;
        {
            std::shared_lock lock(m_baseInfoMutex);
            epoch = nextEpoch(nowMs(), m_baseInfoShmEpoch);
        }
        if (!m_baseInfoBuilder) {
            m_baseInfoBuilder = std::make_unique<BaseInfoShmBuilder>(m_baseInfoPrefix);
        }
        const std::string name = m_baseInfoBuilder->build(epoch, tables);
        if (name.empty()) {
            return false;
        }
        {
            std::unique_lock lock(m_baseInfoMutex);
            m_baseInfoShmName = name;
            m_baseInfoShmEpoch = m_baseInfoBuilder->epoch();
        }
        ZEL_INFO("Published base info shm cache: {} (stock weight: {} entries, history finance: {} entries)", name,
                 weightCount, financeCount);
        if (complete) {
            StockManager::instance().releaseMirrorHubBaseInfoCache();
        }
        return true;
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed publish base info shm cache: {}", e.what());
    } catch (...) {
        ZEL_ERROR("Failed publish base info shm cache: unknown error!");
    }
    return false;
}

void MirrorHub::onRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    if (m_staging.load()) {
        std::unique_lock lock(m_stagingMutex);
        if (m_staging.load()) {
            if (m_staged.size() >= kStagingLimit) {
                lock.unlock();
                std::lock_guard warnLock(m_warnMutex);
                if (!m_stagingOverflowWarned) {
                    m_stagingOverflowWarned = true;
                    ZEL_WARN("Shm cache staging overflow (publish window too long?), drop updates!");
                }
            } else {
                m_staged.push_back(StagedUpdate{market_code, ktype, record});
            }
            return;
        }
    } else if (!m_mirrorEnabled.load()) {
        return;
    }
    std::shared_lock lock(m_mirrorMutex);
    if (m_mirrorEnabled.load()) {
        _mirrorUpdate(market_code, ktype, record);
    }
}

void MirrorHub::_mirrorUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    if (!m_kdataBuilder || record.datetime.isNull()) {
        return;
    }
    ShmStockEntry* entry = nullptr;
    KRecord* records = nullptr;
    if (!m_kdataBuilder->getMirrorTarget(market_code, ktype, entry, records)) {
        return;
    }
    bool full = false;
    {
        std::lock_guard writer(m_entryWriters[(reinterpret_cast<uintptr_t>(entry) / sizeof(ShmStockEntry)) %
                                              kEntryWriterLocks]);
        const uint64_t count = shmseq::loadCount(entry);
        if (count == 0) {
            return;
        }
        KRecord last = shmseq::loadRecord(records + count - 1);
        const int64_t lastTicks = last.datetime.ticks(), ticks = record.datetime.ticks();
        if (lastTicks > ticks) {
            return;
        }
        if (lastTicks == ticks) {
            if (record.high > last.high) {
                last.high = record.high;
            }
            if (record.low < last.low) {
                last.low = record.low;
            }
            last.close = record.close;
            last.amount = record.amount;
            last.volume = record.volume;
            const uint32_t c = shmseq::beginWrite(entry);
            shmseq::storeRecord(records + count - 1, last);
            shmseq::endWrite(entry, c);
            return;
        }
        if (count >= shmseq::loadCapacity(entry)) {
            full = true;
        } else {
            const uint32_t c = shmseq::beginWrite(entry);
            shmseq::storeRecord(records + count, record);
            shmseq::storeCount(entry, count + 1);
            shmseq::endWrite(entry, c);
        }
    }
    if (full) {
        const std::string upper = upperShmKey(ktype);
        std::lock_guard warnLock(m_warnMutex);
        if (m_warnedKeys.insert(market_code + "|" + upper).second) {
            ZEL_WARN("Shm cache reserved area is full for {} {}, stop mirror append!", market_code, upper);
        }
    }
}

// ---- life cycle -------------------------------------------------------------

bool MirrorHub::_takeInstanceLock() {
    const std::string path = (std::filesystem::path(ipcRuntimeDir()) / kInstanceLockFile).string();
    int fd;
    do {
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
    auto lock = std::make_unique<InstanceLock>(fd);
    struct stat st {};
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
        if (errno == EAGAIN || errno == EACCES) {
            ZEL_CRITICAL("Another mirrorhub instance is already running on this host (lock file: {}), exit now!",
                         path);
            getZelmarLogger()->flush();
            ::_exit(1);
        }
        ZEL_ERROR("Failed acquire mirrorhub instance lock! {}", std::strerror(errno));
        return false;
    }
    m_instanceLock = std::move(lock);
    return true;
}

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
        dir = sm.getMainParameter().get<std::string>("shm_ipc_dir");
    } catch (const std::exception&) {
        dir.clear();
    }
    initIpcRuntimeDir(dir);

    if (!m_instanceLock && !_takeInstanceLock()) {
        return false;
    }

    const Parameter preload = sm.getPreloadParameter();
    bool anyPreload = false;
    for (const auto& ktype : KQuery::getBaseKTypeList()) {
        anyPreload = anyPreload || preloadEnabled(preload, ktype);
    }
    if (!anyPreload) {
        ZEL_WARN("No K-type enabled in [preload]; K-line shm snapshot will be empty, but dividends/rights and "
                 "history finance are still loaded and published!");
    }

    std::string unusedLockPath;
    makeIpcServerPaths(m_addr, unusedLockPath, "");
    m_enableShm = enableShm;
    m_startSpotAgent = startSpotAgent;
    ZEL_INFO("zelmar shm server ipc config: addr={}, socket_path={}, runtime_dir={}, "
             "shm_segment_prefix=['{}','{}'] (posix: /dev/shm/<prefix>_<epoch>)",
             m_addr, m_addr.substr(6), ipcRuntimeDir(), m_kdataPrefix, m_baseInfoPrefix);

    try {
        m_server.setAddr(m_addr);
        m_server.setHandler(std::bind_front(&MirrorHub::_handle, this));
        m_server.start(128);
    } catch (const std::exception& e) {
        ZEL_ERROR("Failed start ipc shm server! {}", e.what());
        m_addr.clear();
        return false;
    } catch (...) {
        ZEL_ERROR("Failed start ipc shm server! Unknown error!");
        m_addr.clear();
        return false;
    }

    m_running = true;
    m_started = true;
    m_kdataPublished = false;
    m_baseInfoPublished = false;

    startStep("load-event registration", [this] {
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
        _publishBaseInfoShm(false);
    }
    m_ready = true;
    ZEL_INFO("Started zelmar shm server, listening on: {}", m_addr);
    startStep("preload", [&sm] { sm.joinPreloadThread(); });
    if (m_enableShm) {
        if (!m_baseInfoPublished.load()) {
            _publishBaseInfoShm(true);
        }
        if (!m_kdataPublished.load()) {
            _publishKDataShm();
        }
    }
    return true;
}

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
            if (m_enableShm && _publishKDataShm()) {
                m_kdataPublished = true;
            }
            m_ready = true;
            break;
        case LoadEvent::baseInfoReleasable:
            if (m_enableShm && _publishBaseInfoShm(true)) {
                m_baseInfoPublished = true;
            }
            break;
        default:
            break;
    }
}

}  // namespace zel::ipc
