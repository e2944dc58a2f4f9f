#pragma once
// The group framework: a reference indicator evaluated on the indicator's own context, the
// context bars grouped by the bars of a coarser K type ("ktype"), and the subclass writing,
// inside each period, one value per context bar from that period's reference values.

#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "plugin_augmenta/src/DateGroup.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IndicatorGroupImp : public IndicatorImp {
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version) {
        archive_detail::indicatorBody(ar, *this, version, "zel::IndicatorGroupImp", [&] {
            archive_detail::impPart(ar, *this);
            ar& boost::serialization::make_nvp("m_ref_ind", m_ref_ind);
        });
    }

public:
    using DateGroup = zel::DateGroup;

    explicit IndicatorGroupImp(const std::string& name);
    IndicatorGroupImp(const std::string& name, const Indicator& ref);

    void _checkParam(const std::string& name) const override;
    ~IndicatorGroupImp() override;
    std::string formula() const override;
    void _calculate(const Indicator& ind) override;
    bool supportIncrementCalculate() const override;
    int min_increment_start() const override;
    void _increment_calculate(const Indicator& ind, size_t start) override;
    bool selfAlike(const IndicatorImp& other) const override;
    void getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const override;

    /// Checks the subclass's own keys; called for every key but "ktype".
    virtual void sub_checkParam(const std::string& name) const;
    /// Writes result set `result_index` for every group from index `start` on that has members,
    /// at the group's context positions; `ref` is calculated on this indicator's context.
    virtual void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index) = 0;

    /// Prepares the context, the reference and the buffers and fills `groups`; `ind` is not read.
    void preProcess(const Indicator& ind, std::vector<DateGroup>& groups, size_t start);

    static std::vector<DateGroup> group(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                        const std::string& ktype) {
        return groupDatesByBar(dates, bar_dates, ktype);
    }

    Indicator m_ref_ind;
};

}  // namespace zel
