/*
 * Implements the K data part indicators, which copy one field (close, open, high, low, amount or
 * volume) from each record of the K data context. The part name is both the indicator's name and
 * its "kpart" parameter, and it is validated on construction.
 */
#include "zelmar/indicator/imp/IKDataPart.h"

namespace zel {

namespace {

// This is the only check on part names, so kpartField can rely on it and treat every other name as
// volume.
bool isKPart(const std::string& part) {
    return part == "CLOSE" || part == "OPEN" || part == "HIGH" || part == "LOW" || part == "AMO" || part == "VOL";
}

// The record field a part names, chosen once per calculation rather than per record.
double KRecord::*kpartField(const std::string& part) {
    if (part == "CLOSE") {
        return &KRecord::close;
    }
    if (part == "OPEN") {
        return &KRecord::open;
    }
    if (part == "HIGH") {
        return &KRecord::high;
    }
    if (part == "LOW") {
        return &KRecord::low;
    }
    if (part == "AMO") {
        return &KRecord::amount;
    }
    // Any name not matched above falls through to volume, which is correct only because
    // _checkParam has already rejected unknown parts.
    return &KRecord::volume;
}

}  // namespace

// The default constructor reads the CLOSE field.
IKDataPart::IKDataPart() : IKDataPart("CLOSE") {}

IKDataPart::IKDataPart(const std::string& part) : IndicatorImp(part, 1) {
    m_need_context = true;
    m_params.set<std::string>("kpart", part);
    _checkParam("kpart");
}

IKDataPart::~IKDataPart() = default;

void IKDataPart::_checkParam(const std::string& name) const {
    if (name == "kpart") {
        const std::string part = getParam<std::string>("kpart");
        ZEL_CHECK(isKPart(part), "Invalid kpart {}!", part);
    }
}

void IKDataPart::_calculate(const Indicator&) {
    const std::string part = getParam<std::string>("kpart");
    const size_t total = m_context.size();
    _readyBuffer(total, 1);
    double* dst = data(0);
    const double KRecord::*field = kpartField(part);
    // data() is reached only when there are records, so an empty context never dereferences the
    // pointer.
    const KRecord* records = total ? m_context.getImp()->data() : nullptr;
    for (size_t i = 0; i < total; ++i) {
        dst[i] = records[i].*field;
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IKDataPart::_clone() {
    return std::make_shared<IKDataPart>();
}

}  // namespace zel
