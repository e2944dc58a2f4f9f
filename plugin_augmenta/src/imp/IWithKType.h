#pragma once
// WITHKTYPE: a reference indicator evaluated on another K type of the context's stock and
// laid onto the context's bars.

#include <memory>
#include <string>
#include <vector>

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IWithKType : public IndicatorImp {
public:
    IWithKType();
    /// Keeps `ref` itself (sharing its implementation); "ktype" is stored upper-cased.
    IWithKType(const Indicator& ref, bool fill_null, const std::string& ktype);
    ~IWithKType() override;

    std::string formula() const override;
    std::string str() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
    bool selfAlike(const IndicatorImp& other) const override;
    void getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const override;

    Indicator m_ref_ind;
};

}  // namespace zel
