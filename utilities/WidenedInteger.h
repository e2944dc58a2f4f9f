#pragma once
// The two parameter reads whose callers take an integer of either width. Parameter::get<int64_t>
// itself stays exact for every other caller.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/any.hpp>

#include "zelmar/Parameter.h"

namespace zel {

/// A held `int64_t`, or a held `int` widened. A missing name fails as Parameter::get does; any
/// other held type throws boost::bad_any_cast.
inline int64_t getWidenedInt64(const Parameter& params, const std::string& name) {
    auto it = params.m_params.find(name);
    if (it == params.m_params.end()) {
        throw std::out_of_range("out_of_range in Parameter::get : " + name);
    }
    if (const int* narrow = boost::any_cast<int>(&it->second)) {
        return *narrow;
    }
    return boost::any_cast<int64_t>(it->second);
}

}  // namespace zel
