#include "zelmar/indicator/imp/IKDataPart.h"

namespace zel {

namespace {

bool isKPart(const std::string& part) {
    return part == "CLOSE" || part == "OPEN" || part == "HIGH" || part == "LOW" || part == "AMO" || part == "VOL";
}

double kpartValue(const KRecord& r, const std::string& part) {
    if (part == "CLOSE") {
        return r.close;
    }
    if (part == "OPEN") {
        return r.open;
    }
    if (part == "HIGH") {
        return r.high;
    }
    if (part == "LOW") {
        return r.low;
    }
    if (part == "AMO") {
        return r.amount;
    }
    return r.volume;
}

}  // namespace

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
    for (size_t i = 0; i < total; ++i) {
        dst[i] = kpartValue(m_context[i], part);
    }
    updateDiscard(true);
}

std::shared_ptr<IndicatorImp> IKDataPart::_clone() {
    return std::make_shared<IKDataPart>();
}

}  // namespace zel
