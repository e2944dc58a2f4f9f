#pragma once
// Archive bodies of the host value types: date-times, stocks, blocks, queries and K data, and
// the lists of them that other bodies carry. The host classes are not ours, so every body is a
// free save/load pair over the archive type, joined by the library's split; text archives of
// these bodies are what the factor store keeps in ClickHouse, so the fields, their order and
// their value forms below are a stored format.
//
// Common rules kept by every body of this folder:
// - every value goes through a name-value pair (xml archives use the names as elements);
// - each load first refuses a stored class version newer than the one the type reports,
//   because the library itself no longer checks it and would read a newer layout as garbage.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/array.hpp>
#include <boost/serialization/array_optimization.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <boost/mpl/bool.hpp>

#include "utilities/AsciiCase.h"
#include "zelmar/Block.h"
#include "zelmar/Datetime.h"
#include "zelmar/KData.h"
#include "zelmar/KQuery.h"
#include "zelmar/Stock.h"

namespace boost::archive {
class text_iarchive;
class binary_iarchive;
}  // namespace boost::archive

namespace zel::archive_detail {

/// Refuses a stored class version above the current one, naming the type.
template <class T>
inline void checkClassVersion(const unsigned int stored, const char* typeName) {
    if (stored > static_cast<unsigned int>(boost::serialization::version<T>::value)) {
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::unsupported_class_version, typeName));
    }
}

/// One element of a price list in a text-form archive. The archives write a double as the
/// stream's own text, which for NaN and the infinities is "nan", "-nan", "inf" or "-inf"; the
/// stream cannot read those back, so a stored parameter holding one would make the whole
/// archive unreadable. This token accepts exactly those four words besides the numbers the
/// stream reads. It stops at '<' as well, so the closing tag of an xml element stays unread.
struct PriceListToken {
    double value = 0.0;
};

inline std::istream& operator>>(std::istream& is, PriceListToken& token) {
    std::istream::sentry sentry(is);  // skips the token separator
    if (!sentry) {
        return is;
    }
    std::string text;
    for (int c = is.peek(); c != std::char_traits<char>::eof(); c = is.peek()) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '<') {
            break;
        }
        text.push_back(static_cast<char>(is.get()));
    }
    if (text == "nan" || text == "-nan") {
        token.value = std::numeric_limits<double>::quiet_NaN();
        if (text[0] == '-') {
            token.value = -token.value;
        }
        is.clear(is.rdstate() & ~std::ios::eofbit);
        return is;
    }
    if (text == "inf" || text == "-inf") {
        token.value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
        is.clear(is.rdstate() & ~std::ios::eofbit);
        return is;
    }
    // Any other text is read as the archive's stream would read it, in the stream's locale,
    // and must be one whole number.
    std::istringstream number(text);
    number.imbue(is.getloc());
    double value = 0.0;
    if (text.empty() || !(number >> value) || number.peek() != std::char_traits<char>::eof()) {
        is.setstate(std::ios::failbit);
        return is;
    }
    token.value = value;
    is.clear(is.rdstate() & ~std::ios::eofbit);
    return is;
}

/// Bytes a string of a text or binary archive is read in. The library sizes a string to its
/// stored length before it reads a byte, so a damaged length of 4294967295 makes it allocate and
/// clear 4 GiB; read piece by piece, a length is believed only as far as the bytes behind it go.
inline constexpr std::size_t kStringChunk = 64 * 1024;

/// Appends the next `size` bytes to `out` in pieces of at most kStringChunk; `read(at, n)`
/// reads n bytes to `at` and returns false when the archive holds fewer.
template <class Read>
bool readInPieces(std::string& out, std::size_t size, Read&& read) {
    out.clear();
    while (out.size() < size) {
        const std::size_t at = out.size();
        const std::size_t n = std::min(kStringChunk, size - at);
        out.resize(at + n);
        if (!read(&out[at], n)) {
            return false;
        }
    }
    return true;
}

/// A string of a text archive as the library writes it: the length, one separator, the bytes.
/// A string the stream ends inside of is a stream error, not a string padded with NUL bytes.
struct TextStringToken {
    std::string* target = nullptr;
};

inline std::istream& operator>>(std::istream& is, TextStringToken& token) {
    std::size_t size = 0;
    if (!(is >> size)) {
        return is;
    }
    is.get();
    if (!readInPieces(*token.target, size, [&](char* at, std::size_t n) {
            is.read(at, static_cast<std::streamsize>(n));
            return static_cast<std::size_t>(is.gcount()) == n;
        })) {
        is.setstate(std::ios::failbit);
    }
    return is;
}

/// Loads a string stored by the library's own string save, in every archive kind.
template <class Archive>
void loadString(Archive& ar, const char* name, std::string& value) {
    if constexpr (std::is_same_v<Archive, boost::archive::text_iarchive>) {
        TextStringToken token{&value};
        ar >> boost::serialization::make_nvp(name, token);
    } else if constexpr (std::is_same_v<Archive, boost::archive::binary_iarchive>) {
        std::size_t size = 0;
        ar.load_binary(&size, sizeof(size));
        // load_binary throws the library's stream error when the archive holds fewer bytes.
        readInPieces(value, size, [&](char* at, std::size_t n) {
            ar.load_binary(at, n);
            return true;
        });
    } else {
        ar >> boost::serialization::make_nvp(name, value);
    }
}

/// Elements a list is grown by while it is loaded: a stored count is believed only as far as
/// the elements behind it load.
inline constexpr std::size_t kListChunk = 4096;

}  // namespace zel::archive_detail

BOOST_CLASS_IMPLEMENTATION(zel::archive_detail::PriceListToken, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(zel::archive_detail::TextStringToken, boost::serialization::primitive_type)

namespace boost::serialization {

// ---- std::vector<double>: the library's own save; this load accepts what that save writes ----

/// The library's load of a list of class objects (count, item version, then the items), but
/// grown as the items load instead of sized to the stored count first.
/// The count and item version that open the library's list of elements; returns the count.
template <class Archive>
std::size_t loadListHead(Archive& ar) {
    const library_version_type libraryVersion(ar.get_library_version());
    item_version_type item_version(0);
    collection_size_type count;
    ar >> BOOST_SERIALIZATION_NVP(count);
    if (library_version_type(3) < libraryVersion) {
        ar >> BOOST_SERIALIZATION_NVP(item_version);
    }
    return count;
}

template <class Archive, class U>
void loadObjectList(Archive& ar, std::vector<U>& list) {
    const std::size_t count = loadListHead(ar);
    list.clear();
    list.reserve(std::min<std::size_t>(count, zel::archive_detail::kListChunk));
    for (std::size_t i = 0; i < count; ++i) {
        list.emplace_back();
        ar >> boost::serialization::make_nvp("item", list.back());
    }
}

/// More specialised than the library's vector load, so every price list goes through it. It
/// reads what the library's load reads, in the same order and through the same serializer of
/// std::vector<double> (the archive's class numbering stays in step), but takes each element
/// as a PriceListToken where the archive reads doubles as text. Archives that store doubles as
/// binary values (array optimisation) read them as the library does, in pieces. Either way the
/// list grows as its elements load.
template <class Archive>
void load(Archive& ar, std::vector<double>& list, const unsigned int) {
    using Optimized = typename use_array_optimization<Archive>::template apply<double>::type;
    if constexpr (Optimized::value) {
        collection_size_type count;
        ar >> BOOST_SERIALIZATION_NVP(count);
        unsigned int item_version = 0;
        if (BOOST_SERIALIZATION_VECTOR_VERSIONED(ar.get_library_version())) {
            ar >> BOOST_SERIALIZATION_NVP(item_version);
        }
        list.clear();
        for (std::size_t done = 0; done < count;) {
            const std::size_t n = std::min<std::size_t>(zel::archive_detail::kListChunk, count - done);
            list.resize(done + n);
            ar >> boost::serialization::make_array<double, collection_size_type>(&list[done], collection_size_type(n));
            done += n;
        }
    } else {
        const std::size_t count = loadListHead(ar);
        list.clear();
        list.reserve(std::min<std::size_t>(count, zel::archive_detail::kListChunk));
        for (std::size_t i = 0; i < count; ++i) {
            zel::archive_detail::PriceListToken token;
            ar >> boost::serialization::make_nvp("item", token);
            list.push_back(token.value);
        }
    }
}

template <class Archive>
void load(Archive& ar, std::vector<zel::Stock>& list, const unsigned int) {
    loadObjectList(ar, list);
}

template <class Archive>
void load(Archive& ar, std::vector<zel::Datetime>& list, const unsigned int) {
    loadObjectList(ar, list);
}

// ---- zel::Datetime: its text, the null date-time included ----

template <class Archive>
void save(Archive& ar, const zel::Datetime& datetime, const unsigned int) {
    const std::string text = datetime.str();
    ar << boost::serialization::make_nvp("datetime", text);
}

template <class Archive>
void load(Archive& ar, zel::Datetime& datetime, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::Datetime>(version, "zel::Datetime");
    std::string text;
    zel::archive_detail::loadString(ar, "datetime", text);
    datetime = zel::Datetime(text);
}

// ---- zel::Stock: only the market code; loading looks the stock up in this process ----

template <class Archive>
void save(Archive& ar, const zel::Stock& stock, const unsigned int) {
    const std::string& market_code = stock.market_code();
    ar << boost::serialization::make_nvp("market_code", market_code);
}

template <class Archive>
void load(Archive& ar, zel::Stock& stock, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::Stock>(version, "zel::Stock");
    std::string market_code;
    zel::archive_detail::loadString(ar, "market_code", market_code);
    // An unknown code (and the empty code of a null stock) gives the null stock.
    stock = zel::getStock(market_code);
}

// ---- zel::Block: category, name, members; the index stock is not stored ----

template <class Archive>
void save(Archive& ar, const zel::Block& block, const unsigned int) {
    const std::string category = block.hasData() ? block.category() : std::string();
    const std::string name = block.hasData() ? block.name() : std::string();
    zel::StockList stock_list;
    if (block.hasData()) {
        stock_list.reserve(block.size());
        for (const zel::Stock& stock : block) {
            stock_list.push_back(stock);
        }
    }
    ar << boost::serialization::make_nvp("category", category);
    ar << boost::serialization::make_nvp("name", name);
    ar << boost::serialization::make_nvp("stock_list", stock_list);
}

template <class Archive>
void load(Archive& ar, zel::Block& block, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::Block>(version, "zel::Block");
    std::string category;
    std::string name;
    zel::StockList stock_list;
    zel::archive_detail::loadString(ar, "category", category);
    zel::archive_detail::loadString(ar, "name", name);
    ar >> boost::serialization::make_nvp("stock_list", stock_list);
    // A block stored without data stays as the target was.
    if (category.empty() && name.empty() && stock_list.empty()) {
        return;
    }
    // The setters give a block without data its data. Members the target had stay.
    block.setCategory(category);
    block.setName(name);
    for (const zel::Stock& stock : stock_list) {
        block.add(stock);
    }
}

// ---- zel::KQuery: three names, then the bounds of an index or a date query ----

template <class Archive>
void save(Archive& ar, const zel::KQuery& query, const unsigned int) {
    const std::string queryType = zel::KQuery::getQueryTypeName(query.queryType());
    const std::string kType = zel::KQuery::getKTypeName(query.kType());
    const std::string recoverType = zel::KQuery::getRecoverTypeName(query.recoverType());
    ar << boost::serialization::make_nvp("queryType", queryType);
    ar << boost::serialization::make_nvp("kType", kType);
    ar << boost::serialization::make_nvp("recoverType", recoverType);
    if (query.queryType() == zel::KQuery::INDEX) {
        const int64_t start = query.start();
        const int64_t end = query.end();
        ar << boost::serialization::make_nvp("start", start);
        ar << boost::serialization::make_nvp("end", end);
    } else if (query.queryType() == zel::KQuery::DATE) {
        const uint64_t start = query.startDatetime().number();
        const uint64_t end = query.endDatetime().number();
        ar << boost::serialization::make_nvp("start", start);
        ar << boost::serialization::make_nvp("end", end);
    }
    // Any other query type has no bounds; the load reads none either.
}

template <class Archive>
void load(Archive& ar, zel::KQuery& query, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::KQuery>(version, "zel::KQuery");
    std::string queryTypeName;
    std::string kTypeName;
    std::string recoverTypeName;
    zel::archive_detail::loadString(ar, "queryType", queryTypeName);
    zel::archive_detail::loadString(ar, "kType", kTypeName);
    zel::archive_detail::loadString(ar, "recoverType", recoverTypeName);
    const zel::KQuery::QueryType queryType = zel::KQuery::getQueryTypeEnum(queryTypeName);
    zel::KQuery::KType kType = zel::KQuery::getKTypeEnum(kTypeName);
    const zel::KQuery::RecoverType recoverType = zel::KQuery::getRecoverTypeEnum(recoverTypeName);
    if (queryType == zel::KQuery::INDEX) {
        int64_t start = 0;
        int64_t end = 0;
        ar >> boost::serialization::make_nvp("start", start);
        ar >> boost::serialization::make_nvp("end", end);
        query = zel::KQuery(start, end, zel::toAsciiUpper(kType), recoverType);
    } else if (queryType == zel::KQuery::DATE) {
        uint64_t start = 0;
        uint64_t end = 0;
        ar >> boost::serialization::make_nvp("start", start);
        ar >> boost::serialization::make_nvp("end", end);
        query = zel::KQuery(zel::Datetime(start), zel::Datetime(end), kType, recoverType);
    }
}

// ---- zel::KData: stock and query only; loading fetches the records again ----

template <class Archive>
void save(Archive& ar, const zel::KData& kdata, const unsigned int) {
    const zel::Stock stock = kdata.getStock();
    const zel::KQuery query = kdata.getQuery();
    ar << boost::serialization::make_nvp("stock", stock);
    ar << boost::serialization::make_nvp("query", query);
}

template <class Archive>
void load(Archive& ar, zel::KData& kdata, const unsigned int version) {
    zel::archive_detail::checkClassVersion<zel::KData>(version, "zel::KData");
    zel::Stock stock;
    zel::KQuery query;
    ar >> boost::serialization::make_nvp("stock", stock);
    ar >> boost::serialization::make_nvp("query", query);
    kdata = stock.isNull() ? zel::KData() : zel::KData(stock, query);
}

}  // namespace boost::serialization

BOOST_SERIALIZATION_SPLIT_FREE(zel::Datetime)
BOOST_SERIALIZATION_SPLIT_FREE(zel::Stock)
BOOST_SERIALIZATION_SPLIT_FREE(zel::Block)
BOOST_SERIALIZATION_SPLIT_FREE(zel::KQuery)
BOOST_SERIALIZATION_SPLIT_FREE(zel::KData)
