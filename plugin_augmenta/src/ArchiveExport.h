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

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "plugin_augmenta/src/IndicatorGroupImp.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/serialization/SerializerInstances.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

// Every class's body reaches these, and through them every host type's body: they are compiled
// once, in ArchiveExport.cpp, and each class's unit compiles only its own body.
ZEL_ARCHIVE_SERIALIZERS(extern, zel::IndicatorImp)
ZEL_ARCHIVE_SERIALIZERS(extern, zel::Indicator)
ZEL_ARCHIVE_SERIALIZERS(extern, zel::IndicatorAggImp)
ZEL_ARCHIVE_SERIALIZERS(extern, zel::IndicatorGroupImp)
