#pragma once
// Indicator and trading types that plug-in interfaces name; implementers of an interface
// include their full headers.

#include <memory>

namespace zel {

class Indicator;
class Factor;
class FactorSet;
class TradeManagerBase;
class Performance;
struct PositionExtInfo;

using TradeManagerPtr = std::shared_ptr<TradeManagerBase>;

}  // namespace zel
