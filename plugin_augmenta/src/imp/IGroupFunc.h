#pragma once
// GROUP_FUNC: the group framework with a caller's function as the per-period step, called once
// per period on the calculating thread.

#include <functional>
#include <memory>
#include <vector>

#include "plugin_augmenta/src/IndicatorGroupImp.h"
#include "zelmar/Datetime.h"

namespace zel {

class IGroupFunc : public IndicatorGroupImp {
public:
    /// dst and src are whole arrays (one value per context position); first is the period's
    /// first valid position (its first when none is valid), last its last, inclusive.
    using GroupFunc = std::function<void(double* dst, const std::vector<Datetime>& dates, const double* src,
                                         size_t first, size_t last)>;

    IGroupFunc();
    explicit IGroupFunc(const Indicator& ref);
    ~IGroupFunc() override;
    std::shared_ptr<IndicatorImp> _clone() override;
    /// Never alike, not even to itself: two functions cannot be compared.
    bool selfAlike(const IndicatorImp& other) const override;
    void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                       size_t result_index) override;

    void setGroupFunc(const GroupFunc& func);

    GroupFunc m_func;
};

}  // namespace zel
