// The destructors of the plug-in base and interfaces are defined here, so their vtables and
// type information exist once, in the host library, and a dynamic_cast in the host finds the
// interface of an object built in a plug-in.

#include "zelmar/plugin/PluginBase.h"

#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/ExtendIndicatorsPluginInterface.h"
#include "zelmar/plugin/ImportKDataToClickHousePluginInterface.h"
#include "zelmar/plugin/ImportKDataToHdf5PluginInterface.h"
#include "zelmar/plugin/LedgerLensPluginInterface.h"
#include "zelmar/plugin/MirrorHubPluginInterface.h"
#include "zelmar/plugin/PeriodixPluginInterface.h"

namespace zel {

PluginBase::~PluginBase() = default;
DataDriverPluginInterface::~DataDriverPluginInterface() = default;
ExtendIndicatorsPluginInterface::~ExtendIndicatorsPluginInterface() = default;
MirrorHubPluginInterface::~MirrorHubPluginInterface() = default;
ImportKDataToClickHousePluginInterface::~ImportKDataToClickHousePluginInterface() = default;
ImportKDataToHdf5PluginInterface::~ImportKDataToHdf5PluginInterface() = default;
PeriodixPluginInterface::~PeriodixPluginInterface() = default;
LedgerLensPluginInterface::~LedgerLensPluginInterface() = default;

}  // namespace zel
