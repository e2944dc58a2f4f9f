#pragma once
// The aggregation framework: a reference indicator evaluated on the K data of a
// finer K type
// ("ktype") of the context's stock, its dates grouped onto windows of "unit"
// context bars, and one value per context bar and result set computed by the
// subclass from each group.

#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "plugin_augmenta/src/DateGroup.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IndicatorAggImp : public IndicatorImp {
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version) {
        archive_detail::indicatorBody(ar, *this, version, "zel::IndicatorAggImp", [&] {
            archive_detail::impPart(ar, *this);
            ar& boost::serialization::make_nvp("m_ref_ind", m_ref_ind);
            ar& boost::serialization::make_nvp("m_need_align", m_need_align);
        });
    }

public:
    using DateGroup = zel::DateGroup;

    /// Only for archive loading: the host base's default, no parameters, an empty
    /// reference.
    IndicatorAggImp();
    explicit IndicatorAggImp(const std::string& name);
    IndicatorAggImp(const std::string& name, const Indicator& ref);

    void _checkParam(const std::string& name) const override;
    ~IndicatorAggImp() override;
    std::string formula() const override;
    void _calculate(const Indicator& ind) override;
    bool supportIncrementCalculate() const override;
    int min_increment_start() const override;
    void _increment_calculate(const Indicator& ind, size_t start) override;
    bool selfAlike(const IndicatorImp& other) const override;
    void getSeparateKTypeLeafSubNodes(std::vector<std::shared_ptr<IndicatorImp>>& nodes) const override;

    /// Checks the subclass's own keys; it is also called for "fill_null" and
    /// unknown keys, which must pass.
    virtual void sub_checkParam(const std::string& name) const;
    /// Writes result set `result_index` from position `start` on, slot g from
    /// groups[g]; `ref` is already calculated on the reference K data.
    virtual void sub_calculate(const Indicator& ref, const std::vector<DateGroup>& groups, size_t start,
                               size_t result_index);

    /// Prepares the context, the reference and the buffers and fills `groups`;
    /// `ind` is not read.
    void preProcess(const Indicator& ind, std::vector<DateGroup>& groups, size_t start);

    static std::vector<DateGroup> group(const std::vector<Datetime>& dates, const std::vector<Datetime>& bar_dates,
                                        const std::string& ktype, int unit) {
        return groupDatesByWindow(dates, bar_dates, ktype, unit);
    }

    Indicator m_ref_ind;
    bool m_need_align = true;

private:
    void initParams();
};

}  // namespace zel

BOOST_CLASS_EXPORT_KEY2(zel::IndicatorAggImp, "zel::IndicatorAggImp")
