#pragma once
// Every archive body of the host types, for the translation units that register or archive
// indicator classes: one include gives the bodies of date-times, stocks, blocks, queries,
// K data, parameter sets, indicators and indicator implementations.

#include "utilities/serialization/HostValueSerialization.h"
#include "utilities/serialization/IndicatorSerialization.h"
#include "utilities/serialization/ParameterSerialization.h"
