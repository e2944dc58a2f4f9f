/*
 * Creates augmenta's indicator kinds by name for the host and wraps a caller's aggregation or
 * group function in an adapter. The constructor fills two tables of plain function pointers, one
 * for kinds built from parameters alone and one for kinds built on a reference indicator. Each
 * getIndicator overload looks the name up in its own table, and the stored pointer builds,
 * configures and returns a new indicator. A refused request (null reference, null function or
 * unknown name) is logged and answered with an indicator over a fresh default implementation. The
 * tables are filled only in the constructor; the const methods only look names up.
 */
#include "plugin_augmenta/src/ExtendIndicatorsPlugin.h"

#include <exception>
#include <memory>
#include <utility>

#include "plugin_augmenta/src/imp/IAggCount.h"
#include "plugin_augmenta/src/imp/IAggFunc.h"
#include "plugin_augmenta/src/imp/IAggMad.h"
#include "plugin_augmenta/src/imp/IAggMax.h"
#include "plugin_augmenta/src/imp/IAggMean.h"
#include "plugin_augmenta/src/imp/IAggMedian.h"
#include "plugin_augmenta/src/imp/IAggMin.h"
#include "plugin_augmenta/src/imp/IAggProd.h"
#include "plugin_augmenta/src/imp/IAggQuantile.h"
#include "plugin_augmenta/src/imp/IAggSample.h"
#include "plugin_augmenta/src/imp/IAggSampleMax.h"
#include "plugin_augmenta/src/imp/IAggSampleMean.h"
#include "plugin_augmenta/src/imp/IAggSampleMin.h"
#include "plugin_augmenta/src/imp/IAggStd.h"
#include "plugin_augmenta/src/imp/IAggSum.h"
#include "plugin_augmenta/src/imp/IAggVar.h"
#include "plugin_augmenta/src/imp/IAggVwap.h"
#include "plugin_augmenta/src/imp/IFixedStartDate.h"
#include "plugin_augmenta/src/imp/IFixedStartIndex.h"
#include "plugin_augmenta/src/imp/IGroupCount.h"
#include "plugin_augmenta/src/imp/IGroupFunc.h"
#include "plugin_augmenta/src/imp/IGroupMax.h"
#include "plugin_augmenta/src/imp/IGroupMean.h"
#include "plugin_augmenta/src/imp/IGroupMin.h"
#include "plugin_augmenta/src/imp/IGroupProd.h"
#include "plugin_augmenta/src/imp/IGroupSum.h"
#include "plugin_augmenta/src/imp/IRank.h"
#include "plugin_augmenta/src/imp/IWithKType.h"
#include "utilities/PluginEntry.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/Log.h"

namespace zel {

namespace {

// What every failed request hands back: an indicator over a fresh, default implementation.
Indicator emptyIndicator() {
    // Each call makes a new implementation, so the failed requests share no state.
    return Indicator(std::make_shared<IndicatorImp>());
}

// IWithKType is the one kind built with two extra arguments, a false flag and the day K type;
// every other kind takes the reference alone.
template <class T>
std::shared_ptr<T> makeOnRef(const Indicator& ref) {
    if constexpr (std::is_same_v<T, IWithKType>) {
        return std::make_shared<IWithKType>(ref, false, KQuery::DAY);
    } else {
        return std::make_shared<T>(ref);
    }
}

// The adapters get the reference's K data as the parameter "kdata" instead of a context, and
// always run in parallel where the caller's set speaks of it.
template <class T, class Func>
Indicator makeAdapter(const Indicator& ref, Func&& func, const Parameter& params) {
    // The parameters are applied first, so the "kdata" and "parallel" values set next override
    // whatever the caller passed under those names.
    auto imp = std::make_shared<T>(ref);
    imp->setParameter(params);
    imp->template setParam<KData>("kdata", ref.getContext());
    // The flag is set only where the implementation has that parameter, and then to true even when
    // params set it false.
    if (imp->haveParam("parallel")) {
        imp->template setParam<bool>("parallel", true);
    }
    // The branch is chosen at compile time because IAggFunc and IGroupFunc take their function
    // through different setters.
    if constexpr (std::is_same_v<T, IAggFunc>) {
        imp->setAggFunc(std::forward<Func>(func));
    } else {
        imp->setGroupFunc(std::forward<Func>(func));
    }
    // No setContext call is made here; the result comes from the explicit calculate.
    return imp->calculate();
}

}  // namespace

template <class T>
void ExtendIndicatorsPlugin::reg_ext_ind(const std::string& name) {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // Factory; a capture would not compile. Registering a name again replaces the earlier entry.
    m_ext_inds[name] = [](const Parameter& p) {
        auto imp = std::make_shared<T>();
        imp->setParameter(p);
        imp->setContext(KData());
        return Indicator(imp);
    };
}

template <class T>
void ExtendIndicatorsPlugin::reg_ext_ind_with_ref_need_calculate(const std::string& name) {
    // Stored in the reference table; the implementation is put on the reference's context, so the
    // indicator is returned already calculated.
    m_ext_inds_with_ref[name] = [](const Indicator& ref, const Parameter& p) {
        auto imp = makeOnRef<T>(ref);
        imp->setParameter(p);
        imp->setContext(ref.getContext());
        // setContext has calculated already wherever the context changed. A second run would
        // start from what the first left behind: a with-K-type indicator's reference then
        // already stands on the finer K data and every day would get the day before's value.
        if (imp->m_need_calculate) {
            imp->calculate();
        }
        return Indicator(imp);
    };
}

// Names are matched exactly and case-sensitively. IWithKType is registered twice: as "IWithKType"
// in the parameter-only table and as "WITHKTYPE" in the reference table, so the name that works
// depends on which getIndicator overload is called.
ExtendIndicatorsPlugin::ExtendIndicatorsPlugin() {
    reg_ext_ind<IRank>("RANK");
    reg_ext_ind<IWithKType>("IWithKType");
    reg_ext_ind<IFixedStartIndex>("FIXED_START_INDEX");
    reg_ext_ind<IFixedStartDate>("FIXED_START_DATE");

    reg_ext_ind_with_ref_need_calculate<IWithKType>("WITHKTYPE");
    reg_ext_ind_with_ref_need_calculate<IAggMean>("AGG_MEAN");
    reg_ext_ind_with_ref_need_calculate<IAggCount>("AGG_COUNT");
    reg_ext_ind_with_ref_need_calculate<IAggSum>("AGG_SUM");
    reg_ext_ind_with_ref_need_calculate<IAggMax>("AGG_MAX");
    reg_ext_ind_with_ref_need_calculate<IAggMin>("AGG_MIN");
    reg_ext_ind_with_ref_need_calculate<IAggMad>("AGG_MAD");
    reg_ext_ind_with_ref_need_calculate<IAggVar>("AGG_VAR");
    reg_ext_ind_with_ref_need_calculate<IAggStd>("AGG_STD");
    reg_ext_ind_with_ref_need_calculate<IAggMedian>("AGG_MEDIAN");
    reg_ext_ind_with_ref_need_calculate<IAggProd>("AGG_PROD");
    reg_ext_ind_with_ref_need_calculate<IAggQuantile>("AGG_QUANTILE");
    reg_ext_ind_with_ref_need_calculate<IAggVwap>("AGG_VWAP");
    reg_ext_ind_with_ref_need_calculate<IAggSample>("AGG_SAMPLE");
    reg_ext_ind_with_ref_need_calculate<IAggSampleMax>("AGG_SAMPLE_MAX");
    reg_ext_ind_with_ref_need_calculate<IAggSampleMin>("AGG_SAMPLE_MIN");
    reg_ext_ind_with_ref_need_calculate<IAggSampleMean>("AGG_SAMPLE_MEAN");
    reg_ext_ind_with_ref_need_calculate<IGroupCount>("GROUP_COUNT");
    reg_ext_ind_with_ref_need_calculate<IGroupSum>("GROUP_SUM");
    reg_ext_ind_with_ref_need_calculate<IGroupMean>("GROUP_MEAN");
    reg_ext_ind_with_ref_need_calculate<IGroupProd>("GROUP_PROD");
    reg_ext_ind_with_ref_need_calculate<IGroupMin>("GROUP_MIN");
    reg_ext_ind_with_ref_need_calculate<IGroupMax>("GROUP_MAX");
}

ExtendIndicatorsPlugin::~ExtendIndicatorsPlugin() {
    // The reference table goes first.
    m_ext_inds_with_ref.clear();
    m_ext_inds.clear();
}

std::string ExtendIndicatorsPlugin::info() const {
    // A raw literal, not a format string: the doubled braces are part of the text.
    return R"({{"name":"augmenta","version": 1.0,"description":"","author":"zelmar"}})";
}

Indicator ExtendIndicatorsPlugin::getIndicator(const std::string& name, const Parameter& params) const {
    // An unknown name gives a warning and the empty indicator; a known one builds a new,
    // uncalculated indicator on every call.
    auto it = m_ext_inds.find(name);
    if (it == m_ext_inds.end()) {
        ZEL_WARN("Not found indicator: {}", name);
        return emptyIndicator();
    }
    return it->second(params);
}

Indicator ExtendIndicatorsPlugin::getIndicator(const std::string& name, const Indicator& ref,
                                               const Parameter& params) const {
    // The null reference is refused before the lookup, so a null reference with an unknown name
    // logs only the null warning.
    if (!ref.getImp()) {
        ZEL_WARN("Input ref_ind is null!");
        return emptyIndicator();
    }
    auto it = m_ext_inds_with_ref.find(name);
    if (it == m_ext_inds_with_ref.end()) {
        ZEL_WARN("Not found indicator: {}", name);
        return emptyIndicator();
    }
    return it->second(ref, params);
}

Indicator ExtendIndicatorsPlugin::getAggFuncIndicator(const Indicator& ref, AggFunc func,
                                                      const Parameter& params) const {
    if (!ref.getImp()) {
        ZEL_WARN("Input ref_ind is null!");
        return emptyIndicator();
    }
    // A null function is logged as an error and a null reference only as a warning; both return
    // the empty indicator.
    if (!func) {
        ZEL_ERROR("Input agg_func is null!");
        return emptyIndicator();
    }
    return makeAdapter<IAggFunc>(ref, std::move(func), params);
}

Indicator ExtendIndicatorsPlugin::getGroupFuncIndicator(const Indicator& ref, GroupFunc func,
                                                        const Parameter& params) const {
    if (!ref.getImp()) {
        ZEL_WARN("Input ref_ind is null!");
        return emptyIndicator();
    }
    if (!func) {
        ZEL_ERROR("Input group_func is null!");
        return emptyIndicator();
    }
    // The same checks as getAggFuncIndicator, in the same order.
    return makeAdapter<IGroupFunc>(ref, std::move(func), params);
}

}  // namespace zel

ZEL_PLUGIN_ENTRY(zel::ExtendIndicatorsPlugin)
