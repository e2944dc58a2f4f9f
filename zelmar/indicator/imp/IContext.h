#pragma once
// CONTEXT: a formula evaluated on its own fixed K data. The wrapped indicator lives in the
// indicator parameter "ind" and is never rebound to this node's context; with a context the
// node gives the wrapped values placed onto the context's dates.

#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/imp/HostIndicatorSerialization.h"

namespace zel {

class IContext : public IndicatorImp {
    ZEL_HOST_INDICATOR_SERIALIZATION()

public:
    IContext();
    explicit IContext(const Indicator& ind);
    ~IContext() override;

    /// Shares the wrapped indicator: binding it here binds the formula's own K data.
    Indicator getContextIndicator() const;
    void setContextIndicator(const Indicator& ind);

    std::string formula() const override;
    void _calculate(const Indicator& data) override;
    std::shared_ptr<IndicatorImp> _clone() override;
    DatetimeList _getDatetimeList() const override;
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IContext, "zel::IContext")
