#pragma once
// The host's K-data driver over the K-data tables of one ClickHouse database: one table per
// K type for every stock ("day_k" ... "hour2_k"), plus "timeline" and "transdata".

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "common_clickhouse/ClickHouseConnect.h"
#include "zelmar/driver/KDataDriver.h"

namespace zel {

class ClickHouseKDataDriver : public KDataDriver {
public:
    ClickHouseKDataDriver();
    ~ClickHouseKDataDriver() override;

    /// A new driver without parameters or connection: parallel loading opens one connection
    /// per clone.
    std::shared_ptr<KDataDriver> _clone() override;
    /// Reads "host", "usr", "pwd", "db" ("zel_data") and "port" (text), setting missing ones to
    /// their defaults, and opens the connection; "recv_timeout" and "send_timeout" reach it when
    /// given. A second call throws.
    bool _init() override;

    bool isIndexFirst() override {
        return false;
    }
    bool canParallelLoad() override {
        return true;
    }
    bool isColumnFirst() override {
        return true;
    }

    size_t getCount(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    bool getIndexRangeByDate(const std::string& market, const std::string& code, const KQuery& query,
                             size_t& start, size_t& end) override;
    KRecordList getKRecordList(const std::string& market, const std::string& code, const KQuery& query) override;
    TimeLineList getTimeLineList(const std::string& market, const std::string& code, const KQuery& query) override;
    TransList getTransList(const std::string& market, const std::string& code, const KQuery& query) override;
    std::unordered_map<std::string, KRecordList> getAllKRecordList(const KQuery::KType& ktype, const Datetime& start,
                                                                  const std::atomic<bool>& stop) override;

    /// "timeline", "transdata" or the lower-cased "{ktype}_k"; throws for a K type whose name
    /// is not a plain identifier.
    static std::string _getTableName(const KQuery::KType& ktype);

    /// Records start .. end-1; end SIZE_MAX runs to the last record.
    KRecordList _getKRecordList(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                size_t start, size_t end);
    /// Records with start <= date < end; a null end is open.
    KRecordList _getKRecordList(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                const Datetime& start, const Datetime& end);

    KRecordList _getTimeLineListAsKRecord(const std::string& market, const std::string& code, const KQuery& query);
    KRecordList _getTransListAsKRecord(const std::string& market, const std::string& code, const KQuery& query);

    TimeLineList _getTimeLineListByDate(const std::string& market, const std::string& code, const KQuery& query);
    TimeLineList _getTimeLineListByIndex(const std::string& market, const std::string& code, const KQuery& query);
    KRecordList _getTimeLineListByDateAsKRecord(const std::string& market, const std::string& code,
                                                const KQuery& query);
    KRecordList _getTimeLineListByIndexAsKRecord(const std::string& market, const std::string& code,
                                                 const KQuery& query);
    TransList _getTransListByDate(const std::string& market, const std::string& code, const KQuery& query);
    TransList _getTransListByIndex(const std::string& market, const std::string& code, const KQuery& query);
    KRecordList _getTransListByDateAsKRecord(const std::string& market, const std::string& code,
                                             const KQuery& query);
    KRecordList _getTransListByIndexAsRecord(const std::string& market, const std::string& code,
                                             const KQuery& query);

    std::unordered_map<std::string, KRecordList> _getAllKRecordList(const KQuery::KType& ktype,
                                                                   const Datetime& start,
                                                                   const std::atomic<bool>& stop);
    std::unordered_map<std::string, KRecordList> _getAllTimeLineAsKRecordList(const KQuery::KType& ktype,
                                                                             const Datetime& start,
                                                                             const std::atomic<bool>& stop);
    std::unordered_map<std::string, KRecordList> _getAllTransAsKRecordList(const KQuery::KType& ktype,
                                                                          const Datetime& start,
                                                                          const std::atomic<bool>& stop);

private:
    std::unique_ptr<ClickHouseConnect> m_client;
};

}  // namespace zel
