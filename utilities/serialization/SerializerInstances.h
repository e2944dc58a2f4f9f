#pragma once
// The library's serializers of one class for the six archive kinds, as explicit instantiations.
// A body that many source units reach (that of a base class or of a host type) is otherwise
// compiled again in each of them, with everything below it, for every archive kind. Declared
// `extern` (ZEL_ARCHIVE_SERIALIZERS(extern, T)) where those units see it and defined once
// (ZEL_ARCHIVE_SERIALIZERS(, T)) in a unit of the same library, it is compiled once: the bodies,
// the registrations made when the library loads and the bytes written stay the same.

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/detail/iserializer.hpp>
#include <boost/archive/detail/oserializer.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>

#define ZEL_ARCHIVE_SERIALIZER_PAIR(Prefix, Kind, T)                                               \
    Prefix template class boost::archive::detail::iserializer<boost::archive::Kind##_iarchive, T>; \
    Prefix template class boost::archive::detail::oserializer<boost::archive::Kind##_oarchive, T>;

#define ZEL_ARCHIVE_SERIALIZERS(Prefix, T)       \
    ZEL_ARCHIVE_SERIALIZER_PAIR(Prefix, text, T) \
    ZEL_ARCHIVE_SERIALIZER_PAIR(Prefix, xml, T)  \
    ZEL_ARCHIVE_SERIALIZER_PAIR(Prefix, binary, T)
