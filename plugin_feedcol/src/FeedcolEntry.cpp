// The plug-in object is the importer itself (feedcol_objects): this file is only its entry.
#include "plugin_feedcol/src/ImportKDataToClickHouse.h"
#include "utilities/PluginEntry.h"

ZEL_PLUGIN_ENTRY(zel::ImportKDataToClickHouse)
