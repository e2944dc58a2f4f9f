#pragma once
// Base of every K-data driver. The virtual slots after the destructor keep this order: plug-in
// drivers are built against it and the host calls them by slot.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"

namespace zel {

class KDataDriver {
public:
    explicit KDataDriver(const std::string& name);
    virtual ~KDataDriver();

    const std::string& name() const noexcept {
        return m_name;
    }
    const Parameter& getParameter() const noexcept {
        return m_params;
    }
    /// Stores the parameters, then returns _init().
    bool init(const Parameter& params);
    /// A new driver from _clone(), initialised with this driver's parameters, so the clone
    /// opens its own connection.
    std::shared_ptr<KDataDriver> clone();

    virtual std::shared_ptr<KDataDriver> _clone() = 0;
    virtual bool _init();
    virtual bool isIndexFirst();
    virtual bool canParallelLoad();
    virtual size_t getCount(const std::string& market, const std::string& code, const KQuery::KType& ktype);
    virtual bool getIndexRangeByDate(const std::string& market, const std::string& code, const KQuery& query,
                                     size_t& start, size_t& end);
    virtual KRecordList getKRecordList(const std::string& market, const std::string& code, const KQuery& query);
    virtual bool tryGetKRecordView(const std::string& market, const std::string& code, const KQuery::KType& ktype,
                                   size_t start, size_t end, KRecordView& view);
    virtual TimeLineList getTimeLineList(const std::string& market, const std::string& code, const KQuery& query);
    virtual TransList getTransList(const std::string& market, const std::string& code, const KQuery& query);
    virtual bool isColumnFirst();
    /// Keyed by market_code.
    virtual std::unordered_map<std::string, KRecordList> getAllKRecordList(const KQuery::KType& ktype,
                                                                          const Datetime& start,
                                                                          const std::atomic<bool>& stop);

protected:
    std::string m_name;
    Parameter m_params;
};

using KDataDriverPtr = std::shared_ptr<KDataDriver>;

}  // namespace zel
