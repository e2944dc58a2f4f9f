#pragma once
// Archive bodies of the indicator value, of the implementation base with its result buffers,
// and (through the library) of the shared pointers and the map of named sub-indicators. The
// bodies of derived indicator classes call the implementation body for their base first; the
// dynamic class of a pointed-to implementation is written and found again by the library's
// export registry, and a node shared by several parents is written once.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/utility.hpp>

#include "utilities/serialization/HostValueSerialization.h"
#include "utilities/serialization/ParameterSerialization.h"
#include "zelmar/indicator/Indicator.h"
#include "zelmar/indicator/IndicatorImp.h"

namespace zel::archive_detail {

/// The stored text of one result value: only six decimals are kept, and NaN (whatever its
/// sign) and the infinities get words the load recognises.
inline std::string bufferItemText(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+inf" : "-inf";
    }
    return fixedText(value);
}

/// Inverse of bufferItemText; any other text is read as std::stod reads it in the classic
/// locale, whose invalid_argument and out_of_range leave the load. A text archive that ends
/// inside a value hands it over padded with NUL bytes, which no written value holds: that is
/// the archive's stream error, not a shorter number.
inline double bufferItemValue(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }
    if (text == "nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "+inf") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-inf") {
        return -std::numeric_limits<double>::infinity();
    }
    return classicStod(text);
}

/// Nesting of indicators inside indicators that no real formula reaches. Every level costs the
/// archive library several stack frames on save and on load, so a crafted or runaway tree much
/// deeper than this would overflow the stack; it is refused instead.
inline constexpr int kMaxIndicatorDepth = 1000;

/// One level of the indicator tree being saved or loaded on this thread; refuses the level
/// beyond kMaxIndicatorDepth. The count is a plain int for the reason given below.
struct IndicatorDepth {
    IndicatorDepth() {
        if (++current() > kMaxIndicatorDepth) {
            --current();
            throw std::length_error("Indicator tree deeper than " + std::to_string(kMaxIndicatorDepth) +
                                    " levels cannot be archived!");
        }
    }
    ~IndicatorDepth() { --current(); }
    IndicatorDepth(const IndicatorDepth&) = delete;
    IndicatorDepth& operator=(const IndicatorDepth&) = delete;
    static int& current() {
        thread_local int depth = 0;
        return depth;
    }
};

/// The implementation the archive library has allocated for a pointer load on this thread
/// and whose body has not claimed it yet. The library runs the body right after building the
/// object, and the body claims it before it reads anything, so one slot is enough. It is a
/// plain pointer on purpose: a thread-local with a destructor would keep a plug-in that holds
/// these bodies mapped after dlclose, and with it its archive registrations.
inline const zel::IndicatorImp*& pendingPointerLoad() {
    thread_local const zel::IndicatorImp* pending = nullptr;
    return pending;
}

/// Runs `fields`, the load of `imp`. When the archive library allocated `imp` for a pointer
/// load, it gives nothing back of the object if that load throws: not its memory, not what it
/// owns by then; nobody else holds it yet, so it is freed here. The outermost body of the
/// object (that of its most derived class) claims it; the base bodies it calls find it claimed.
template <class Fields>
void loadClaimed(zel::IndicatorImp& imp, Fields&& fields) {
    const zel::IndicatorImp*& pending = pendingPointerLoad();
    const bool ownedHere = pending == &imp;
    if (ownedHere) {
        pending = nullptr;
    }
    try {
        fields();
    } catch (...) {
        if (ownedHere) {
            delete &imp;
        }
        throw;
    }
}

}  // namespace zel::archive_detail

namespace zel {

/// Found by argument lookup for every implementation class the library loads through a
/// pointer: the object is built as the library builds it, and noted as one it allocated.
template <class Archive, class T>
requires std::is_base_of_v<IndicatorImp, T>
void load_construct_data(Archive&, T* t, const unsigned int) {
    boost::serialization::access::construct(t);
    archive_detail::pendingPointerLoad() = t;
}

}  // namespace zel

namespace boost::serialization {

// ---- one entry of IndicatorImp::m_ind_params: the library's pair, its name read bounded ----

/// More specialised than the library's pair, so every indicator parameter goes through it. It
/// writes and reads what the library's pair does, in the same order, but reads the name with
/// the string read of the other names: a stored length is believed only as far as the bytes go.
template <class Archive>
void serialize(Archive& ar, std::pair<const std::string, std::shared_ptr<zel::IndicatorImp>>& entry,
               const unsigned int) {
    if constexpr (Archive::is_loading::value) {
        zel::archive_detail::loadString(ar, "first", const_cast<std::string&>(entry.first));
    } else {
        ar << boost::serialization::make_nvp("first", entry.first);
    }
    ar & boost::serialization::make_nvp("second", entry.second);
}

// ---- zel::IndicatorImp: the members in their order, then the allocated result buffers ----

template <class Archive>
void save(Archive& ar, const zel::IndicatorImp& imp, const unsigned int) {
    const zel::archive_detail::IndicatorDepth level;
    ar << boost::serialization::make_nvp("m_name", imp.m_name);
    ar << boost::serialization::make_nvp("m_params", imp.m_params);
    ar << boost::serialization::make_nvp("m_discard", imp.m_discard);
    ar << boost::serialization::make_nvp("m_result_num", imp.m_result_num);
    ar << boost::serialization::make_nvp("m_context", imp.m_context);
    ar << boost::serialization::make_nvp("m_old_context", imp.m_old_context);
    ar << boost::serialization::make_nvp("m_need_context", imp.m_need_context);
    ar << boost::serialization::make_nvp("m_is_python_object", imp.m_is_python_object);
    ar << boost::serialization::make_nvp("m_need_self_alike_compare", imp.m_need_self_alike_compare);
    ar << boost::serialization::make_nvp("m_is_serial", imp.m_is_serial);
    ar << boost::serialization::make_nvp("m_need_calculate", imp.m_need_calculate);
    ar << boost::serialization::make_nvp("m_param_changed", imp.m_param_changed);
    const int optype = imp.m_optype;
    ar << boost::serialization::make_nvp("m_optype", optype);
    ar << boost::serialization::make_nvp("m_left", imp.m_left);
    ar << boost::serialization::make_nvp("m_right", imp.m_right);
    ar << boost::serialization::make_nvp("m_three", imp.m_three);
    ar << boost::serialization::make_nvp("m_ind_params", imp.m_ind_params);

    const size_t resultLimit = std::min<size_t>(imp.m_result_num, zel::IndicatorImp::MAX_RESULT_NUM);
    size_t act_result_num = 0;
    for (size_t i = 0; i < resultLimit; ++i) {
        if (imp.m_pBuffer[i]) {
            ++act_result_num;
        }
    }
    ar << boost::serialization::make_nvp("act_result_num", act_result_num);
    for (size_t i = 0; i < act_result_num; ++i) {
        // The allocated buffers are the first ones; a gap would be a broken invariant of the
        // host, written as an empty buffer rather than read through a null pointer.
        const zel::IndicatorImpBuffer::Buffer* buffer = imp.m_pBuffer[i].get();
        const size_t count = buffer ? buffer->size() : 0;
        ar << boost::serialization::make_nvp("count", count);
        for (size_t j = 0; j < count; ++j) {
            const std::string item = zel::archive_detail::bufferItemText((*buffer)[j]);
            ar << boost::serialization::make_nvp("item", item);
        }
    }
}

template <class Archive>
void loadImpFields(Archive& ar, zel::IndicatorImp& imp, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::IndicatorImp>(version, "zel::IndicatorImp");
    const zel::archive_detail::IndicatorDepth level;
    zel::archive_detail::loadString(ar, "m_name", imp.m_name);
    ar >> boost::serialization::make_nvp("m_params", imp.m_params);
    ar >> boost::serialization::make_nvp("m_discard", imp.m_discard);
    ar >> boost::serialization::make_nvp("m_result_num", imp.m_result_num);
    ar >> boost::serialization::make_nvp("m_context", imp.m_context);
    ar >> boost::serialization::make_nvp("m_old_context", imp.m_old_context);
    ar >> boost::serialization::make_nvp("m_need_context", imp.m_need_context);
    ar >> boost::serialization::make_nvp("m_is_python_object", imp.m_is_python_object);
    ar >> boost::serialization::make_nvp("m_need_self_alike_compare", imp.m_need_self_alike_compare);
    ar >> boost::serialization::make_nvp("m_is_serial", imp.m_is_serial);
    ar >> boost::serialization::make_nvp("m_need_calculate", imp.m_need_calculate);
    ar >> boost::serialization::make_nvp("m_param_changed", imp.m_param_changed);
    int optype = 0;
    ar >> boost::serialization::make_nvp("m_optype", optype);
    imp.m_optype = static_cast<zel::IndicatorImp::OPType>(optype);
    ar >> boost::serialization::make_nvp("m_left", imp.m_left);
    ar >> boost::serialization::make_nvp("m_right", imp.m_right);
    ar >> boost::serialization::make_nvp("m_three", imp.m_three);
    ar >> boost::serialization::make_nvp("m_ind_params", imp.m_ind_params);

    size_t act_result_num = 0;
    ar >> boost::serialization::make_nvp("act_result_num", act_result_num);
    // The implementation holds at most MAX_RESULT_NUM buffers: a larger stored count is a
    // damaged or crafted archive, refused before any buffer is touched.
    if (act_result_num > zel::IndicatorImp::MAX_RESULT_NUM) {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::array_size_too_short));
    }
    imp._readyBuffer(0, act_result_num);
    for (size_t i = 0; i < act_result_num; ++i) {
        size_t count = 0;
        ar >> boost::serialization::make_nvp("count", count);
        zel::IndicatorImpBuffer::Buffer& buffer = *imp.m_pBuffer[i];
        // Grown as the items load, so a damaged count costs no more than the items it has.
        buffer.reallocate(std::min(count, zel::archive_detail::kListChunk));
        for (size_t j = 0; j < count; ++j) {
            if (j == buffer.size()) {
                buffer.reallocate(std::min(count, 2 * j));
            }
            std::string item;
            zel::archive_detail::loadString(ar, "item", item);
            buffer[j] = zel::archive_detail::bufferItemValue(item);
        }
    }
}

template <class Archive>
void load(Archive& ar, zel::IndicatorImp& imp, const unsigned int version) {
    zel::archive_detail::loadClaimed(imp, [&] { loadImpFields(ar, imp, version); });
}

// ---- zel::Indicator: the shared implementation, or the null pointer ----

template <class Archive>
void save(Archive& ar, const zel::Indicator& indicator, const unsigned int) {
    const zel::archive_detail::IndicatorDepth level;
    ar << boost::serialization::make_nvp("m_imp", indicator.m_imp);
}

template <class Archive>
void load(Archive& ar, zel::Indicator& indicator, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::Indicator>(version, "zel::Indicator");
    const zel::archive_detail::IndicatorDepth level;
    ar >> boost::serialization::make_nvp("m_imp", indicator.m_imp);
}

}  // namespace boost::serialization

BOOST_SERIALIZATION_SPLIT_FREE(zel::IndicatorImp)
BOOST_SERIALIZATION_SPLIT_FREE(zel::Indicator)
