#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin_mirrorhub/src/ipc/IpcProtocol.h"
#include "zelmar/driver/DriverConnectPool.h"
#include "zelmar/driver/KDataDriver.h"

namespace zel::ipc {

class IpcConnector;
class KDataShmReader;

// Whether time-line and transaction prices of this stock are divided by 0.1
// when they come from the server or the segment: only for the K types
// TIMELINE and TRANS, and stock types 3, 4 and 5 of this process's stock
// manager.
bool needPriceScale(const std::string& ktype, const std::string& market, const std::string& code);

// K-data driver of a client process: the session's segment first, the
// process's own drivers where the segment lacks the K type, then the server,
// then the own drivers again after a warning. Time lines and transactions are
// not in the segment and come from the own drivers first.
class IpcKDataDriver : public KDataDriver {
public:
    IpcKDataDriver(const std::shared_ptr<IpcConnector>& connector,
                   const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool);
    ~IpcKDataDriver() override;

    std::shared_ptr<KDataDriver> _clone() override;
    bool isIndexFirst() override { return true; }
    bool canParallelLoad() override { return false; }

    size_t getCount(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    bool getIndexRangeByDate(const std::string& market, const std::string& code, const KQuery& query, size_t& start,
                             size_t& end) override;
    KRecordList getKRecordList(const std::string& market, const std::string& code, const KQuery& query) override;
    bool tryGetKRecordView(const std::string& market, const std::string& code, const KQuery::KType& ktype, size_t start,
                           size_t end, KRecordView& view) override;
    TimeLineList getTimeLineList(const std::string& market, const std::string& code, const KQuery& query) override;
    TransList getTransList(const std::string& market, const std::string& code, const KQuery& query) override;

    const std::shared_ptr<IpcConnector>& connector() const { return m_connector; }
    const std::shared_ptr<DriverConnectPool<KDataDriverConnect>>& localPool() const { return m_localPool; }

private:
    // Valid for the call: the connector keeps its session's readers.
    const KDataShmReader* _shmReader() const;
    bool _preferLocalDriver(const KDataShmReader* reader, const std::string& ktype) const;
    bool request(Cmd cmd, const std::string& key, const KQuery& query, std::vector<uint8_t>& reply) const;
    std::shared_ptr<KDataDriverConnect> localConnect() const;

    std::shared_ptr<IpcConnector> m_connector;
    std::shared_ptr<DriverConnectPool<KDataDriverConnect>> m_localPool;
};

}  // namespace zel::ipc
