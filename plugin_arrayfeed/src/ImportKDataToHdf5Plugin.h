#pragma once
// The object through which the host imports into HDF5: one writer per market and data kind in
// the data directory, and markets and stock types in the SQLite base-information database.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin_arrayfeed/src/ImportKDataToHdf5Impl.h"
#include "zelmar/db/SQLiteConnect.h"
#include "zelmar/plugin/ImportKDataToHdf5PluginInterface.h"

namespace zel {

class ImportKDataToHdf5Plugin : public ImportKDataToHdf5PluginInterface {
public:
    ImportKDataToHdf5Plugin() = default;
    /// Releases the connection, then closes every file.
    ~ImportKDataToHdf5Plugin() override;

    std::string info() const override;
    bool setConfig(const std::string& datapath, const std::vector<std::string>& markets,
                   const std::vector<std::string>& ktypes, const std::string& baseinfo_path) override;
    Datetime getLastDatetime(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    void addKRecordList(const std::string& market, const std::string& code, const KRecordList& records,
                        const KQuery::KType& ktype) override;
    void addTimeLineList(const std::string& market, const std::string& code, const TimeLineList& records) override;
    void addTransList(const std::string& market, const std::string& code, const TransList& records) override;
    void updateIndex(const std::string& market, const std::string& code, const KQuery::KType& ktype) override;
    void remove(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                Datetime datetime) override;
    bool addMarket(const std::string& market, const std::string& name, const std::string& description,
                   const std::string& code, uint64_t openTime1, uint64_t closeTime1, uint64_t openTime2,
                   uint64_t closeTime2) override;
    bool addStockType(uint32_t type, const std::string& description, uint32_t precision, double tick, double tickValue,
                      double minTradeNumber, double maxTradeNumber) override;

    /// The writer of a call (not owned); null, with a log line, when there is none.
    ImportKDataToHdf5Impl* getWriter(const std::string& market, const std::string& code, const KQuery::KType& ktype);

    /// The base-information connection, opened on first use; null when none can be had.
    std::shared_ptr<SQLiteConnect> getBaseInfoConnect();

private:
    std::unordered_map<std::string, std::unique_ptr<ImportKDataToHdf5Impl>> m_writers;
    std::string m_baseinfo_path;
    std::shared_ptr<SQLiteConnect> m_baseinfo_conn;
};

}  // namespace zel
