#pragma once
// Plug-in that builds extra indicators by name. Overloads keep their declaration order: each
// takes a vtable slot in that order.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/Parameter.h"
#include "zelmar/plugin/Forward.h"
#include "zelmar/plugin/PluginBase.h"

namespace zel {

class ExtendIndicatorsPluginInterface : public PluginBase {
public:
    using AggFunc = std::function<double(const std::vector<Datetime>&, const double*, size_t, size_t)>;
    using GroupFunc = std::function<void(double*, const std::vector<Datetime>&, const double*, size_t, size_t)>;

    ~ExtendIndicatorsPluginInterface() override;

    virtual Indicator getIndicator(const std::string& name, const Parameter& params) const = 0;
    virtual Indicator getIndicator(const std::string& name, const Indicator& ref, const Parameter& params) const = 0;
    virtual Indicator getAggFuncIndicator(const Indicator& ref, AggFunc func, const Parameter& params) const = 0;
    virtual Indicator getGroupFuncIndicator(const Indicator& ref, GroupFunc func, const Parameter& params) const = 0;
};

}  // namespace zel
