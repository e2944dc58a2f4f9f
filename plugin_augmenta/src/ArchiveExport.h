#pragma once
// Included by the source unit of each archived class before its BOOST_CLASS_EXPORT_IMPLEMENT:
// the six archive kinds must be known there, so that loading the library registers the class's
// serializers for all of them, and the host types' bodies that its body reaches.

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/serialization/export.hpp>

#include "utilities/serialization/HostTypesSerialization.h"
