/*
 * Compiles the shared archive serializers once for the four indicator classes.
 */
#include "plugin_augmenta/src/ArchiveExport.h"

ZEL_ARCHIVE_SERIALIZERS(, zel::IndicatorImp)
ZEL_ARCHIVE_SERIALIZERS(, zel::Indicator)
ZEL_ARCHIVE_SERIALIZERS(, zel::IndicatorAggImp)
ZEL_ARCHIVE_SERIALIZERS(, zel::IndicatorGroupImp)
