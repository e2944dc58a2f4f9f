#pragma once
// Archives in the demo: a value saved to and loaded from any archive kind, on classic-locale
// streams, with the host types' bodies.

#include <locale>
#include <sstream>
#include <string>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>

#include "utilities/serialization/HostTypesSerialization.h"

namespace zel::demo {

template <class OArchive, class T>
std::string saveArchive(const T& value) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    {
        OArchive oa(os);
        oa << boost::serialization::make_nvp("value", value);
    }
    return os.str();
}

template <class IArchive, class T>
T loadArchive(const std::string& bytes) {
    std::istringstream is(bytes);
    is.imbue(std::locale::classic());
    IArchive ia(is);
    T value;
    ia >> boost::serialization::make_nvp("value", value);
    return value;
}

/// The host's own step: a parameter set and an indicator tree as xml and back, from xml and
/// from binary.
void runHostArchives();

}  // namespace zel::demo
