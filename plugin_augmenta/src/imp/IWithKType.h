#pragma once
// WITHKTYPE: a reference indicator evaluated on another K type of the context's stock and
// laid onto the context's bars.

#include <memory>
#include <string>
#include <vector>

#include "plugin_augmenta/src/ArchiveSupport.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel {

class IWithKType : public IndicatorImp {
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version) {
        archive_detail::indicatorBody(ar, *this, version, "zel::IWithKType", [&] {
            archive_detail::impPart(ar, *this);
            ar& boost::serialization::make_nvp("m_ref_ind", m_ref_ind);
        });
    }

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

BOOST_CLASS_EXPORT_KEY2(zel::IWithKType, "zel::IWithKType")
