#pragma once
// Archive bodies of a host parameter set and of the record of one entry. Every indicator
// implementation carries a parameter set, so these bodies are part of every stored formula.

#include <cstdint>
#include <iostream>
#include <string>

#include <boost/lexical_cast.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "utilities/serialization/HostValueSerialization.h"
#include "utilities/serialization/ParamItemRecord.h"
#include "zelmar/Parameter.h"

// Version 1 added the date-time field; archives of version 0 are still read.
BOOST_CLASS_VERSION(zel::ParamItemRecord, 1)
// Records are built on the fly while saving; an object id would be meaningless.
BOOST_CLASS_TRACKING(zel::ParamItemRecord, boost::serialization::track_never)

namespace boost::serialization {

// ---- zel::ParamItemRecord: every field whatever the tag; the date-time last ----

template <class Archive>
void save(Archive& ar, const zel::ParamItemRecord& record, const unsigned int) {
    ar << boost::serialization::make_nvp("name", record.name);
    ar << boost::serialization::make_nvp("type", record.type);
    ar << boost::serialization::make_nvp("value", record.value);
    ar << boost::serialization::make_nvp("stock", record.stock);
    ar << boost::serialization::make_nvp("block", record.block);
    ar << boost::serialization::make_nvp("query", record.query);
    ar << boost::serialization::make_nvp("kdata", record.kdata);
    ar << boost::serialization::make_nvp("price_list", record.price_list);
    ar << boost::serialization::make_nvp("date_list", record.date_list);
    ar << boost::serialization::make_nvp("datetime", record.datetime);
}

template <class Archive>
void load(Archive& ar, zel::ParamItemRecord& record, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::ParamItemRecord>(version, "zel::ParamItemRecord");
    zel::archive_detail::loadString(ar, "name", record.name);
    zel::archive_detail::loadString(ar, "type", record.type);
    zel::archive_detail::loadString(ar, "value", record.value);
    ar >> boost::serialization::make_nvp("stock", record.stock);
    ar >> boost::serialization::make_nvp("block", record.block);
    ar >> boost::serialization::make_nvp("query", record.query);
    ar >> boost::serialization::make_nvp("kdata", record.kdata);
    ar >> boost::serialization::make_nvp("price_list", record.price_list);
    ar >> boost::serialization::make_nvp("date_list", record.date_list);
    if (version != 0) {
        ar >> boost::serialization::make_nvp("datetime", record.datetime);
    }
}

// ---- zel::Parameter: the entry count, then one record per entry in key order ----

template <class Archive>
void save(Archive& ar, const zel::Parameter& param, const unsigned int) {
    const uint64_t count = param.m_params.size();
    ar << boost::serialization::make_nvp("count", count);
    for (const auto& [name, value] : param.m_params) {
        const zel::ParamItemRecord record(name, value);
        ar << boost::serialization::make_nvp("Item", record);
    }
}

template <class Archive>
void load(Archive& ar, zel::Parameter& param, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::Parameter>(version, "zel::Parameter");
    uint64_t count = 0;
    ar >> boost::serialization::make_nvp("count", count);
    for (uint64_t i = 0; i < count; ++i) {
        // Each record starts from the defaults, so nothing passes from one entry to the next.
        zel::ParamItemRecord record;
        ar >> boost::serialization::make_nvp("Item", record);
        // Entries the archive does not name stay as they were: the set is never cleared.
        auto& params = param.m_params;
        if (record.type == "bool") {
            params[record.name] = boost::lexical_cast<bool>(record.value);
        } else if (record.type == "int" || record.type == "int64") {
            params[record.name] = zel::archive_detail::parseInteger(record.value);
        } else if (record.type == "double") {
            params[record.name] = zel::archive_detail::parseDouble(record.value);
        } else if (record.type == "string") {
            params[record.name] = record.value;
        } else if (record.type == "Datetime") {
            params[record.name] = record.datetime;
        } else if (record.type == "stock") {
            params[record.name] = record.stock;
        } else if (record.type == "block") {
            params[record.name] = record.block;
        } else if (record.type == "query") {
            params[record.name] = record.query;
        } else if (record.type == "kdata") {
            params[record.name] = record.kdata;
        } else if (record.type == "PriceList") {
            params[record.name] = record.price_list;
        } else if (record.type == "DatetimeList") {
            params[record.name] = record.date_list;
        } else {
            std::cout << "Unknown type! [Parameter::load]" << std::endl;
        }
    }
}

}  // namespace boost::serialization

BOOST_SERIALIZATION_SPLIT_FREE(zel::ParamItemRecord)
BOOST_SERIALIZATION_SPLIT_FREE(zel::Parameter)
