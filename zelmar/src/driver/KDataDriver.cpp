/*
 * Default K-data driver: it stores a name and init parameters, reports no parallel loading and no
 * index-first or column-first layout, and returns zero counts and empty record, time-line and
 * trade lists.
 */
#include "zelmar/driver/KDataDriver.h"

namespace zel {

KDataDriver::KDataDriver(const std::string& name) : m_name(name) {}

KDataDriver::~KDataDriver() = default;

bool KDataDriver::init(const Parameter& params) {
    m_params = params;
    return _init();
}

// _clone supplies the new object, which is then initialised with this driver's parameters so it
// can serve queries at once. A null from _clone is passed back unchanged.
std::shared_ptr<KDataDriver> KDataDriver::clone() {
    auto driver = _clone();
    if (driver) {
        driver->init(m_params);
    }
    return driver;
}

bool KDataDriver::_init() {
    return true;
}

bool KDataDriver::isIndexFirst() {
    return false;
}

bool KDataDriver::canParallelLoad() {
    return false;
}

size_t KDataDriver::getCount(const std::string&, const std::string&, const KQuery::KType&) {
    return 0;
}

bool KDataDriver::getIndexRangeByDate(const std::string&, const std::string&, const KQuery&, size_t& start,
                                      size_t& end) {
    // Both bounds are zeroed even though false is returned, so the outputs hold no stale indices.
    start = 0;
    end = 0;
    return false;
}

KRecordList KDataDriver::getKRecordList(const std::string&, const std::string&, const KQuery&) {
    return {};
}

bool KDataDriver::tryGetKRecordView(const std::string&, const std::string&, const KQuery::KType&, size_t, size_t,
                                    KRecordView&) {
    return false;
}

TimeLineList KDataDriver::getTimeLineList(const std::string&, const std::string&, const KQuery&) {
    return {};
}

TransList KDataDriver::getTransList(const std::string&, const std::string&, const KQuery&) {
    return {};
}

bool KDataDriver::isColumnFirst() {
    return false;
}

std::unordered_map<std::string, KRecordList> KDataDriver::getAllKRecordList(const KQuery::KType&, const Datetime&,
                                                                           const std::atomic<bool>&) {
    return {};
}

}  // namespace zel
