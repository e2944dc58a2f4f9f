#pragma once
// What every host indicator class needs to be archived: its body is the base body only,
// since the classes keep all their state in the base members. The export key of each class
// is declared beside the class; the keys are implemented once, inside libzelmar.so.

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/nvp.hpp>

#define ZEL_HOST_INDICATOR_SERIALIZATION()                                                           \
    friend class boost::serialization::access;                                                       \
    template <class Archive>                                                                         \
    void serialize(Archive& ar, const unsigned int) {                                                \
        ar& boost::serialization::make_nvp("IndicatorImp",                                          \
                                           boost::serialization::base_object<IndicatorImp>(*this)); \
    }
