#pragma once
// Indicator trees made inside libaugmenta.so, compared from outside it: a node's class by its
// demangled name, the reference indicator of the classes that hold one, and whole trees node by
// node.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "plugin_augmenta/src/IndicatorAggImp.h"
#include "plugin_augmenta/src/IndicatorGroupImp.h"
#include "plugin_augmenta/src/imp/IWithKType.h"
#include "zelmar/indicator/Indicator.h"

namespace zel::testing {

// The class of an implementation made inside the library, by its demangled name.
inline std::string className(const Indicator& ind) {
    return ind.getImp() ? boost::core::demangle(typeid(*ind.getImp()).name()) : "";
}

/// The reference indicator of a class that holds one, found by the class's name (the classes
/// live in the library, so a test cannot ask the type system).
inline const Indicator* referenceOf(const IndicatorImp& imp) {
    const std::string cls = boost::core::demangle(typeid(imp).name());
    if (cls == "zel::IWithKType") {
        return &static_cast<const IWithKType&>(imp).m_ref_ind;
    }
    if (cls.rfind("zel::IAgg", 0) == 0 || cls == "zel::IndicatorAggImp") {
        return &static_cast<const IndicatorAggImp&>(imp).m_ref_ind;
    }
    if (cls.rfind("zel::IGroup", 0) == 0) {
        return &static_cast<const IndicatorGroupImp&>(imp).m_ref_ind;
    }
    return nullptr;
}

inline bool needAlign(const Indicator& ind) {
    return static_cast<const IndicatorAggImp&>(*ind.getImp()).m_need_align;
}

/// Equal within `tolerance`, NaN to NaN and infinities exactly.
inline void expectSameValue(double actual, double expected, double tolerance, const std::string& where) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << where << ": " << actual;
    } else if (std::isinf(expected) || tolerance == 0.0) {
        EXPECT_EQ(actual, expected) << where;
    } else {
        EXPECT_NEAR(actual, expected, tolerance) << where;
    }
}

/// Whole trees equal node by node: class, name, parameters, context, discard, stored values
/// (six decimals are kept), `m_need_align`, the reference, the operands and the indicator
/// parameters.
inline void expectSameTree(const std::shared_ptr<IndicatorImp>& loaded, const std::shared_ptr<IndicatorImp>& saved,
                           const std::string& path) {
    SCOPED_TRACE(path);
    ASSERT_EQ(!loaded, !saved);
    if (!saved) {
        return;
    }
    const std::string cls = boost::core::demangle(typeid(*saved).name());
    EXPECT_EQ(boost::core::demangle(typeid(*loaded).name()), cls);
    EXPECT_EQ(loaded->name(), saved->name());
    EXPECT_TRUE(loaded->getParameter() == saved->getParameter());
    EXPECT_TRUE(loaded->getContext() == saved->getContext());
    EXPECT_EQ(loaded->discard(), saved->discard());
    ASSERT_EQ(loaded->size(), saved->size());
    if (saved->size() > 0) {  // the host counts the stored buffers as the result sets
        ASSERT_EQ(loaded->getResultNumber(), saved->getResultNumber());
    }
    for (size_t r = 0; r < saved->getResultNumber() && saved->size() > 0; ++r) {
        for (size_t i = 0; i < saved->size(); ++i) {
            expectSameValue(loaded->get(i, r), saved->get(i, r), 5e-7, std::to_string(r) + "/" + std::to_string(i));
        }
    }
    if (cls.rfind("zel::IAgg", 0) == 0 || cls == "zel::IndicatorAggImp") {
        EXPECT_EQ(needAlign(Indicator(loaded)), needAlign(Indicator(saved)));
    }
    if (const Indicator* ref = referenceOf(*saved)) {
        expectSameTree(referenceOf(*loaded)->getImp(), ref->getImp(), path + "/m_ref_ind");
    }
    expectSameTree(loaded->m_left, saved->m_left, path + "/m_left");
    expectSameTree(loaded->m_right, saved->m_right, path + "/m_right");
    expectSameTree(loaded->m_three, saved->m_three, path + "/m_three");
    ASSERT_EQ(loaded->m_ind_params.size(), saved->m_ind_params.size());
    for (const auto& [name, imp] : saved->m_ind_params) {
        ASSERT_TRUE(loaded->m_ind_params.count(name)) << name;
        expectSameTree(loaded->m_ind_params.at(name), imp, path + "/" + name);
    }
}

}  // namespace zel::testing
