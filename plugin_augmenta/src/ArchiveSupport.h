#pragma once
// What every archived indicator class of the plug-in shares: one body per class, a member
// template that serves the six archive kinds, with the entries in a fixed order and the xml
// element names of the stored format. The export key of each class is declared beside it and
// implemented in its own source unit, which includes ArchiveExport.h.

#include <boost/serialization/access.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/nvp.hpp>

#include "utilities/serialization/HostTypesSerialization.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel::archive_detail {

/// Saves or loads the entries of `self` in order. A load first refuses a stored class version
/// newer than the class's own (the library itself no longer checks), and an object the library
/// allocated is freed when any of its entries is refused.
template <class Self, class Archive, class Entries>
void indicatorBody(Archive&, Self& self, const unsigned int version, const char* typeName, Entries&& entries) {
    if constexpr (Archive::is_loading::value) {
        loadClaimed(self, [&] {
            checkClassVersion<Self>(version, typeName);
            entries();
        });
    } else {
        entries();
    }
}

/// The host base part, the first entry of every body.
template <class Archive, class Self>
void impPart(Archive& ar, Self& self) {
    ar& boost::serialization::make_nvp("IndicatorImp", boost::serialization::base_object<IndicatorImp>(self));
}

}  // namespace zel::archive_detail

/// The body of a class whose only part is the host base.
#define AUGMENTA_IMP_SERIALIZATION(Class)                                                           \
    friend class boost::serialization::access;                                                      \
    template <class Archive>                                                                        \
    void serialize(Archive& ar, const unsigned int version) {                                       \
        ::zel::archive_detail::indicatorBody(ar, *this, version, "zel::" #Class,                   \
                                              [&] { ::zel::archive_detail::impPart(ar, *this); }); \
    }

/// The body of a kind built on a framework base: the host base part, then the framework's
/// part, which begins with the host base part again (stored as a reference to the first).
#define AUGMENTA_FRAMEWORK_SERIALIZATION(Class, Base)                                                  \
    friend class boost::serialization::access;                                                         \
    template <class Archive>                                                                           \
    void serialize(Archive& ar, const unsigned int version) {                                          \
        ::zel::archive_detail::indicatorBody(ar, *this, version, "zel::" #Class, [&] {                \
            ::zel::archive_detail::impPart(ar, *this);                                                \
            ar& boost::serialization::make_nvp(#Base, boost::serialization::base_object<Base>(*this)); \
        });                                                                                            \
    }
