// Archive registration of the host's indicator classes. It lives in libzelmar.so only, so the
// keys are registered once per process when the library loads (Boost.Serialization is a
// shared library); neither a plug-in nor a test may register these classes again.
//
// The bodies of the host types (Datetime, Stock, Block, KQuery, KData, Parameter, Indicator,
// IndicatorImp) are the repository's own header templates over the archive type.

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>

// The archive bodies of the host types are the ones the plug-ins compile from utilities/.
#include "utilities/serialization/HostTypesSerialization.h"

#include "zelmar/indicator/imp/IAdd.h"
#include "zelmar/indicator/imp/IAlign.h"
#include "zelmar/indicator/imp/IContext.h"
#include "zelmar/indicator/imp/ICumSum.h"
#include "zelmar/indicator/imp/ICval.h"
#include "zelmar/indicator/imp/IKDataPart.h"
#include "zelmar/indicator/imp/IMa.h"
#include "zelmar/indicator/imp/IMdd.h"
#include "zelmar/indicator/imp/IPriceList.h"
#include "zelmar/indicator/imp/IRef.h"
#include "zelmar/indicator/imp/IRocp.h"
#include "zelmar/indicator/imp/ISlice.h"
#include "zelmar/indicator/imp/IStdev.h"
#include "zelmar/indicator/imp/IZhBond10.h"

BOOST_CLASS_EXPORT_IMPLEMENT(zel::IPriceList)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAlign)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::ISlice)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::ICval)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IAdd)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IMdd)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IRocp)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IRef)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IStdev)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IZhBond10)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IContext)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IKDataPart)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::ICumSum)
BOOST_CLASS_EXPORT_IMPLEMENT(zel::IMa)
