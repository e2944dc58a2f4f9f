#pragma once
// The object through which the host creates augmenta's indicator kinds by name, and the two
// adapters around a caller's function.

#include <string>
#include <unordered_map>

#include "zelmar/indicator/Indicator.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"

namespace zel {

class ExtendIndicatorsPlugin : public ExtendIndicatorsPluginInterface {
public:
    ExtendIndicatorsPlugin();
    ~ExtendIndicatorsPlugin() override;

    std::string info() const override;
    /// A kind built from parameters alone: uncalculated, on an empty context.
    Indicator getIndicator(const std::string& name, const Parameter& params) const override;
    /// A kind built on `ref`, on the reference's context and calculated.
    Indicator getIndicator(const std::string& name, const Indicator& ref, const Parameter& params) const override;
    Indicator getAggFuncIndicator(const Indicator& ref, AggFunc func, const Parameter& params) const override;
    Indicator getGroupFuncIndicator(const Indicator& ref, GroupFunc func, const Parameter& params) const override;

private:
    using Factory = Indicator (*)(const Parameter&);
    using FactoryWithRef = Indicator (*)(const Indicator&, const Parameter&);

    template <class T>
    void reg_ext_ind(const std::string& name);
    template <class T>
    void reg_ext_ind_with_ref_need_calculate(const std::string& name);

    std::unordered_map<std::string, Factory> m_ext_inds;
    std::unordered_map<std::string, FactoryWithRef> m_ext_inds_with_ref;
};

}  // namespace zel
