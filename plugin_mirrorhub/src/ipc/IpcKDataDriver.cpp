/*
 * Serves K-data queries of a client process over an IpcConnector. Each query first tries the
 * connector's mapped K-data segment through _shmReader. When the segment lacks the K type and a
 * local pool exists, the process's own driver from localConnect answers. Otherwise the request
 * goes to the server, and a failed exchange or decode falls back to the local driver after a
 * warning. Time-line and transaction lists skip the segment and try the local driver before the
 * server. Prices read from the segment or the server are divided by 0.1 when needPriceScale says
 * so; results of the local driver are returned as they are.
 */
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"

#include <exception>
#include <optional>
#include <utility>

#include "plugin_mirrorhub/src/ipc/Encoder.h"
#include "plugin_mirrorhub/src/ipc/IpcCommands.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/KDataShmReader.h"
#include "plugin_mirrorhub/src/ipc/Reader.h"
#include "plugin_mirrorhub/src/ipc/RecordCodec.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/StockManager.h"

namespace zel::ipc {

namespace {

// A floating-point division by 0.1, not a multiplication by 10: results must
// match the server's own scaling bit for bit (0.01 gives 0.09999999999999999).
constexpr double kPriceScaleDivisor = 0.1;

template <typename Record>
void scalePrices(std::vector<Record>& list, double Record::*field) {
    for (Record& r : list) {
        r.*field = r.*field / kPriceScaleDivisor;
    }
}

// A list reply decoded whole, or nothing: a cut reply, or a date-time number
// the host rejects (its decoders throw for those), is undecodable alike.
template <typename List>
std::optional<List> decodeListReply(const std::vector<uint8_t>& reply, List (*decode)(Reader&)) {
    // The Reader is bounded by the reply, so a decoder that runs short leaves rd.ok() false rather
    // than reading past the body.
    Reader rd(reply.data(), reply.size());
    try {
        List list = decode(rd);
        if (rd.ok()) {
            return list;
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the caller logs the decode error
    }
}

}  // namespace

bool needPriceScale(const std::string& ktype, const std::string& market, const std::string& code) {
    // The cheap K type test comes first, so the stock manager is consulted only for TIMELINE and
    // TRANS queries.
    if (ktype != KQuery::TIMELINE && ktype != KQuery::TRANS) {
        return false;
    }
    const Stock stock = StockManager::instance().getStock(market + code);
    // A stock this process does not know is never scaled.
    if (stock.isNull()) {
        return false;
    }
    const uint32_t type = stock.type();
    return type == 3 || type == 4 || type == 5;
}

IpcKDataDriver::IpcKDataDriver(const std::shared_ptr<IpcConnector>& connector,
                               const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool)
    : KDataDriver("ipc"), m_connector(connector), m_localPool(localPool) {}

IpcKDataDriver::~IpcKDataDriver() = default;

// The clone shares the connector and pool, so every clone uses the same connection and mapped
// segment.
std::shared_ptr<KDataDriver> IpcKDataDriver::_clone() {
    return std::make_shared<IpcKDataDriver>(m_connector, m_localPool);
}

const KDataShmReader* IpcKDataDriver::_shmReader() const {
    return m_connector ? m_connector->kdataReader() : nullptr;
}

bool IpcKDataDriver::_preferLocalDriver(const KDataShmReader* reader, const std::string& ktype) const {
    // Local is preferred only when a pool exists, a segment is mapped and it lacks this K type.
    // With no segment mapped, callers ask the server instead.
    return m_localPool && reader && !reader->coversKType(ktype);
}

std::shared_ptr<KDataDriverConnect> IpcKDataDriver::localConnect() const {
    if (!m_localPool) {
        return nullptr;
    }
    std::shared_ptr<KDataDriverConnect> connect = m_localPool->getConnect();
    // A connection without a driver counts as none, so callers may call getDriver() without
    // checking it.
    return connect && connect->getDriver() ? connect : nullptr;
}

bool IpcKDataDriver::request(Cmd cmd, const std::string& key, const KQuery& query, std::vector<uint8_t>& reply) const {
    // Without a connector this returns false, and every caller then falls back to the local
    // driver.
    if (!m_connector) {
        return false;
    }
    Encoder en;
    encodeKDataRequest(en, KDataRequest{key, query});
    // No time-out is given, so the request client's default applies.
    return m_connector->request(cmd, en.bytes(), reply);
}

size_t IpcKDataDriver::getCount(const std::string& market, const std::string& code, const KQuery::KType& ktype) {
    const std::string key = market + code;
    const KDataShmReader* reader = _shmReader();
    uint64_t n = 0;
    // A segment hit answers without any exchange.
    if (reader && reader->tryGetCount(key, ktype, n)) {
        return n;
    }
    auto local = [&]() -> size_t {
        auto connect = localConnect();
        return connect ? connect->getDriver()->getCount(market, code, ktype) : 0;
    };
    if (_preferLocalDriver(reader, ktype)) {
        return local();
    }
    std::vector<uint8_t> reply;
    // A count request still travels as the common K-data request body, so a query from 0 to a null
    // end is built around the K type alone.
    if (request(Cmd::getCount, key, KQuery(0, Null<int64_t>(), ktype, KQuery::NO_RECOVER), reply)) {
        Reader rd(reply.data(), reply.size());
        const uint64_t count = decodeCountReply(rd);
        if (rd.ok()) {
            return count;
        }
        // The decode error is logged, then control falls through to the warning and the local
        // driver like a failed exchange.
        ZEL_ERROR("Failed decode kdata count from ipc server!");
    }
    ZEL_WARN("Fallback to local driver: getCount");
    // Gives 0 when no local driver is available.
    return local();
}

bool IpcKDataDriver::getIndexRangeByDate(const std::string& market, const std::string& code, const KQuery& query,
                                         size_t& start, size_t& end) {
    const std::string key = market + code;
    const KDataShmReader* reader = _shmReader();
    if (reader) {
        uint64_t a = 0, b = 0;
        // The reader writes u64 values, so temporaries take them before they go into the size_t
        // outputs.
        if (reader->tryGetIndexRangeByDate(key, query, a, b)) {
            start = a;
            end = b;
            return true;
        }
        // The segment holds this stock and K type, just nothing in the dates
        // asked: that is the answer, nobody else is asked.
        uint64_t n = 0;
        // Checked only after the range lookup failed: a count found here means the segment holds
        // the stock and K type.
        if (reader->tryGetCount(key, query.kType(), n)) {
            start = 0;
            end = 0;
            return false;
        }
    }
    auto local = [&]() -> bool {
        auto connect = localConnect();
        return connect ? connect->getDriver()->getIndexRangeByDate(market, code, query, start, end) : false;
    };
    // Reached with no segment, or with a segment lacking the key or K type.
    if (_preferLocalDriver(reader, query.kType())) {
        return local();
    }
    std::vector<uint8_t> reply;
    if (request(Cmd::getIndexRangeByDate, key, query, reply)) {
        Reader rd(reply.data(), reply.size());
        const IndexRangeReply range = decodeIndexRangeReply(rd);
        if (rd.ok()) {
            start = range.start;
            end = range.end;
            // start and end are set from the reply even when found is false.
            return range.found;
        }
        ZEL_ERROR("Failed decode kdata index range from ipc server!");
    }
    ZEL_WARN("Fallback to local driver: getIndexRangeByDate");
    return local();
}

KRecordList IpcKDataDriver::getKRecordList(const std::string& market, const std::string& code, const KQuery& query) {
    const std::string key = market + code;
    // Decided once up front, but applied only to results from the segment or the server, never to
    // the local driver's.
    const bool scale = needPriceScale(query.kType(), market, code);
    auto scaled = [scale](KRecordList&& list) {
        if (scale) {
            scalePrices(list, &KRecord::close);
        }
        return std::move(list);
    };

    const KDataShmReader* reader = _shmReader();
    KRecordList list;
    // A segment hit is scaled just as a server reply is.
    if (reader && reader->tryGetKRecordList(key, query, list)) {
        return scaled(std::move(list));
    }
    auto local = [&]() -> KRecordList {
        auto connect = localConnect();
        return connect ? connect->getDriver()->getKRecordList(market, code, query) : KRecordList();
    };
    // Local results return unscaled through this path and the fallback below.
    if (_preferLocalDriver(reader, query.kType())) {
        return local();
    }
    std::vector<uint8_t> reply;
    if (request(Cmd::getKRecordList, key, query, reply)) {
        // An empty optional covers both a cut reply and a decoder that threw.
        if (auto decoded = decodeListReply(reply, &decodeKRecordList)) {
            return scaled(std::move(*decoded));
        }
        ZEL_ERROR("Failed decode krecord list from ipc server!");
    }
    ZEL_WARN("Fallback to local driver: getKRecordList");
    return local();
}

bool IpcKDataDriver::tryGetKRecordView(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                       size_t start, size_t end, KRecordView& view) {
    // The caller reads through getKRecordList instead, which scales.
    if (needPriceScale(ktype, market, code) || !m_connector) {
        return false;
    }
    const KDataShmReader* reader = _shmReader();
    if (!reader) {
        return false;
    }
    const KRecord* records = nullptr;
    uint64_t count = 0;
    // On success records points into the shared mapping, and no copy is made.
    if (!reader->tryGetKRecordView(market + code, ktype, start, end, records, count)) {
        return false;
    }
    // The view owns a copy of the reader, so the mapping outlives this driver
    // and its connector while the view lives.
    view.data = records;
    view.count = count;
    // The owning copy keeps the reader alive as long as the view holds it, even after this driver
    // and its connector are gone.
    view.owner = m_connector->kdataReaderCopy();
    return true;
}

TimeLineList IpcKDataDriver::getTimeLineList(const std::string& market, const std::string& code, const KQuery& query) {
    // These lists are not in the segment, so a local driver, when present, answers before the
    // server is asked.
    if (auto connect = localConnect()) {
        return connect->getDriver()->getTimeLineList(market, code, query);
    }
    std::vector<uint8_t> reply;
    if (request(Cmd::getTimeLineList, market + code, query, reply)) {
        if (auto list = decodeListReply(reply, &decodeTimeLineList)) {
            // Only server data reaches this point, so only it is scaled.
            if (needPriceScale(KQuery::TIMELINE, market, code)) {
                scalePrices(*list, &TimeLineRecord::price);
            }
            return std::move(*list);
        }
        ZEL_ERROR("Failed decode timeline list from ipc server!");
    }
    ZEL_WARN("Failed get timeline list from local driver and ipc server!");
    // An empty list when both the local driver and the server fail.
    return {};
}

TransList IpcKDataDriver::getTransList(const std::string& market, const std::string& code, const KQuery& query) {
    // Same order as getTimeLineList: local driver first, then the server.
    if (auto connect = localConnect()) {
        return connect->getDriver()->getTransList(market, code, query);
    }
    std::vector<uint8_t> reply;
    if (request(Cmd::getTransList, market + code, query, reply)) {
        if (auto list = decodeListReply(reply, &decodeTransList)) {
            // Scales transaction prices the same way, for server data only.
            if (needPriceScale(KQuery::TRANS, market, code)) {
                scalePrices(*list, &TransRecord::price);
            }
            return std::move(*list);
        }
        ZEL_ERROR("Failed decode trans list from ipc server!");
    }
    ZEL_WARN("Failed get trans list from local driver and ipc server!");
    // An empty list after both sources failed.
    return {};
}

}  // namespace zel::ipc
