/*
 * Factory functions for the host's built-in indicators. Each one creates one implementation node,
 * stores its settings as named parameters and wraps it in an Indicator. Data-source nodes (price
 * lists, constants, ZHBOND10, contexts and K-data fields) are calculated at once through leaf.
 * Operator nodes such as ALIGN, SLICE, MA or REF are returned uncalculated and compute only when
 * applied to an input or bound to K data.
 */
#include "zelmar/indicator/HostIndicators.h"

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

namespace zel {

namespace {

// Calculates before wrapping, since these nodes need no input to produce values.
Indicator leaf(std::shared_ptr<IndicatorImp> p) {
    p->calculate();
    return Indicator(std::move(p));
}

}  // namespace

Indicator PRICELIST() {
    return leaf(std::make_shared<IPriceList>());
}

Indicator PRICELIST(const PriceList& values, int discard) {
    auto p = std::make_shared<IPriceList>();
    p->setParam<PriceList>("data", values);
    p->setParam<int>("discard", discard);
    return leaf(p);
}

Indicator PRICELIST(const PriceList& values, const DatetimeList& dates, int discard) {
    // Each value needs a date, e.g. five values with four dates fail this check.
    ZEL_CHECK(values.size() == dates.size(), "values size {} != dates size {}!", values.size(), dates.size());
    auto p = std::make_shared<IPriceList>();
    p->setParam<PriceList>("data", values);
    p->setParam<DatetimeList>("align_date_list", dates);
    p->setParam<int>("discard", discard);
    return leaf(p);
}

Indicator ALIGN(const DatetimeList& ref, bool fill_null) {
    auto p = std::make_shared<IAlign>();
    p->setParam<DatetimeList>("align_date_list", ref);
    p->setParam<bool>("fill_null", fill_null);
    return Indicator(p);
}

// Both overloads are shorthand for building the operator and applying it to ind; the KData form
// aligns to that K data's dates.
Indicator ALIGN(const Indicator& ind, const DatetimeList& ref, bool fill_null) {
    return ALIGN(ref, fill_null)(ind);
}

Indicator ALIGN(const Indicator& ind, const KData& k, bool fill_null) {
    return ALIGN(k.getDatetimeList(), fill_null)(ind);
}

Indicator SLICE(int64_t start, int64_t end, int result_index) {
    auto p = std::make_shared<ISlice>();
    p->setParam<int64_t>("start", start);
    p->setParam<int64_t>("end", end);
    p->setParam<int>("result_index", result_index);
    return Indicator(p);
}

Indicator CVAL(double value, size_t discard) {
    auto p = std::make_shared<ICval>();
    p->setParam<double>("value", value);
    // The discard count is stored as an int parameter.
    p->setParam<int>("discard", static_cast<int>(discard));
    return leaf(p);
}

Indicator MDD(int n) {
    auto p = std::make_shared<IMdd>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator ROCP(int n) {
    auto p = std::make_shared<IRocp>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator REF(int n) {
    auto p = std::make_shared<IRef>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator STDEV(int n) {
    auto p = std::make_shared<IStdev>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

Indicator ZHBOND10(const DatetimeList& dates, double default_val) {
    auto p = std::make_shared<IZhBond10>();
    p->setParam<DatetimeList>("align_date_list", dates);
    p->setParam<double>("default", default_val);
    return leaf(p);
}

Indicator CONTEXT(const Indicator& ind) {
    return leaf(std::make_shared<IContext>(ind));
}

// True only when the top node itself is an IContext; a context nested inside a formula does not
// count.
bool is_standalone_context(const Indicator& formula) {
    return dynamic_cast<const IContext*>(formula.getImp().get()) != nullptr;
}

// The K-data field nodes differ only in the field name passed to IKDataPart.
Indicator CLOSE() {
    return leaf(std::make_shared<IKDataPart>("CLOSE"));
}

Indicator OPEN() {
    return leaf(std::make_shared<IKDataPart>("OPEN"));
}

Indicator HIGH() {
    return leaf(std::make_shared<IKDataPart>("HIGH"));
}

Indicator LOW() {
    return leaf(std::make_shared<IKDataPart>("LOW"));
}

Indicator AMO() {
    return leaf(std::make_shared<IKDataPart>("AMO"));
}

Indicator VOL() {
    return leaf(std::make_shared<IKDataPart>("VOL"));
}

// CUMSUM takes no parameters and, like MA, is calculated when applied.
Indicator CUMSUM() {
    return Indicator(std::make_shared<ICumSum>());
}

Indicator MA(int n) {
    auto p = std::make_shared<IMa>();
    p->setParam<int>("n", n);
    return Indicator(p);
}

}  // namespace zel
