#pragma once
// The host's indicator functions. Functions that build a leaf return it calculated (on a
// void context); functions that build an operator return it uncalculated, to be applied
// with Indicator::operator().

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zelmar/Exception.h"
#include "zelmar/indicator/Indicator.h"

namespace zel {

Indicator PRICELIST();
Indicator PRICELIST(const PriceList& values, int discard = 0);
/// `dates` must be as long as `values`.
Indicator PRICELIST(const PriceList& values, const DatetimeList& dates, int discard = 0);

Indicator ALIGN(const DatetimeList& ref, bool fill_null = false);
Indicator ALIGN(const Indicator& ind, const DatetimeList& ref, bool fill_null = false);
Indicator ALIGN(const Indicator& ind, const KData& k, bool fill_null = false);

/// Positions [start, end) of the input; result_index -1 keeps every result set.
Indicator SLICE(int64_t start, int64_t end, int result_index = -1);
Indicator CVAL(double value = 0.0, size_t discard = 0);
/// n = 0: since the first value.
Indicator MDD(int n = 0);
Indicator ROCP(int n = 10);
/// The input n positions earlier.
Indicator REF(int n = 1);
/// n = 0: every value from the first valid one.
Indicator STDEV(int n = 10);
Indicator ZHBOND10(const DatetimeList& dates, double default_val = 4.0);

/// Wraps a formula that is evaluated on its own fixed K data.
Indicator CONTEXT(const Indicator& ind);
/// True when the formula's root is a CONTEXT node.
bool is_standalone_context(const Indicator& formula);

// Small indicators for tests: context-driven leaves, a recursive input, a parametrised
// formula.
Indicator CLOSE();
Indicator OPEN();
Indicator HIGH();
Indicator LOW();
Indicator AMO();
Indicator VOL();
Indicator CUMSUM();
Indicator MA(int n = 5);

/// Linear interpolation at position quantile * (k - 1) of a sorted, non-empty list. The
/// quantile is clamped to [0, 1] so that no position outside the list is read.
template <typename T>
T get_quantile(const std::vector<T>& sorted, double quantile) {
    ZEL_CHECK(!sorted.empty(), "get_quantile of an empty list!");
    ZEL_CHECK(!std::isnan(quantile), "Invalid quantile {}!", quantile);
    quantile = std::clamp(quantile, 0.0, 1.0);
    const double pos = quantile * static_cast<double>(sorted.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    const double frac = pos - static_cast<double>(lo);
    return static_cast<T>(static_cast<double>(sorted[lo]) +
                          (static_cast<double>(sorted[hi]) - static_cast<double>(sorted[lo])) * frac);
}

}  // namespace zel
