// The host bodies in xml and binary: the value kinds round-trip, the golden xml and binary
// archives beside the text ones load and are written again byte for byte, the load rules and
// the refused archives of both kinds, and indicator trees. ZEL_WRITE_GOLDEN=1 rewrites the
// golden files after a deliberate change of the format.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "zelmar/indicator/HostIndicators.h"

namespace zel::testing {
namespace {

using boost::archive::archive_exception;

constexpr ArchiveKind kXmlAndBinary[] = {ArchiveKind::Xml, ArchiveKind::Binary};

const char* extension(ArchiveKind kind) {
    return kind == ArchiveKind::Text ? ".txt" : kind == ArchiveKind::Xml ? ".xml" : ".bin";
}

/// A binary length prefix (eight bytes, little-endian) followed by the text.
std::string binaryString(const std::string& text) {
    std::string out(8, '\0');
    out[0] = static_cast<char>(text.size());
    return out + text;
}

// ---- the version-0 form of a parameter set, which this build only reads ----

/// A parameter entry as class version 0 wrote it: every field but the date-time.
struct RecordV0 {
    ParamItemRecord r;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int) {
        ar& boost::serialization::make_nvp("name", r.name);
        ar& boost::serialization::make_nvp("type", r.type);
        ar& boost::serialization::make_nvp("value", r.value);
        ar& boost::serialization::make_nvp("stock", r.stock);
        ar& boost::serialization::make_nvp("block", r.block);
        ar& boost::serialization::make_nvp("query", r.query);
        ar& boost::serialization::make_nvp("kdata", r.kdata);
        ar& boost::serialization::make_nvp("price_list", r.price_list);
        ar& boost::serialization::make_nvp("date_list", r.date_list);
    }
};

/// A parameter set whose entries are version-0 records.
struct ParameterV0 {
    std::vector<RecordV0> records;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int) {
        uint64_t count = records.size();
        ar& boost::serialization::make_nvp("count", count);
        for (RecordV0& record : records) {
            ar& boost::serialization::make_nvp("Item", record);
        }
    }
};

}  // namespace
}  // namespace zel::testing

BOOST_CLASS_VERSION(zel::testing::RecordV0, 0)
BOOST_CLASS_TRACKING(zel::testing::RecordV0, boost::serialization::track_never)

namespace zel::testing {
namespace {

class ArchiveKindsGoldenTest : public ArchiveMarketTest {
protected:
    /// Compares what this build writes for `value` with the golden file (writing it first when
    /// asked to), and returns the golden bytes.
    template <class T>
    std::string golden(const std::string& name, ArchiveKind kind, const T& value) {
        const std::string file = name + extension(kind);
        const std::string bytes = saveArchive(kind, value);
        if (std::getenv("ZEL_WRITE_GOLDEN")) {
            std::ofstream(sourceDir() + "/utilities/test/data/archive/" + file, std::ios::binary) << bytes;
        }
        const std::string stored = readFixture(file);
        EXPECT_EQ(bytes, stored) << file;
        return stored;
    }
};

TEST_F(ArchiveKindsGoldenTest, ValueKindsRoundTripInEachKind) {
    const std::vector<KQuery> queries = {KQuery(), KQuery(2, 4, KQuery::WEEK, KQuery::BACKWARD),
                                         KQuery(Datetime(2024, 1, 2), Datetime(2024, 3, 1, 15, 0), KQuery::MIN15),
                                         KQuery(KQuery::INVALID)};
    Block block("CAT", "NAME");
    block.add(m_b);
    block.add(m_a);
    const PriceList prices = {1.5, std::nan(""), -std::nan(""), INFINITY, -INFINITY, -0.0};
    for (ArchiveKind kind : kArchiveKinds) {
        SCOPED_TRACE(kindName(kind));
        // Loaded into a target like the value: a query of another type leaves it as it was.
        auto roundTrip = [kind](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            const std::string bytes = saveArchive(kind, value);
            T loaded = T();
            if constexpr (std::is_same_v<T, KQuery>) {
                loaded = KQuery(value.queryType());
            }
            loadArchiveInto(kind, bytes, loaded);
            EXPECT_EQ(saveArchive(kind, loaded), bytes);
            return loaded;
        };
        const Datetime micro(2024, 2, 29, 23, 59, 58, 1, 2);
        EXPECT_EQ(roundTrip(micro), micro);
        EXPECT_TRUE(roundTrip(Datetime()).isNull());
        EXPECT_EQ(roundTrip(m_b), m_b);
        EXPECT_TRUE(roundTrip(Stock()).isNull());
        for (const KQuery& q : queries) {
            if (q.queryType() == KQuery::INVALID) {
                roundTrip(q);  // nothing of its bounds is stored
            } else {
                EXPECT_EQ(roundTrip(q), q) << q;
            }
        }
        const KData kdata = m_a.getKData(KQuery(1, 4));
        const KData loaded = roundTrip(kdata);
        EXPECT_EQ(loaded, kdata);
        ASSERT_EQ(loaded.size(), 3u);  // the records are read again from the stock
        EXPECT_EQ(loaded[0].close, 11.0);
        EXPECT_EQ(roundTrip(StockList{m_c, m_a, Stock()}), (StockList{m_c, m_a, Stock()}));
        EXPECT_EQ(roundTrip(DatetimeList{Datetime(2024, 1, 2), Datetime()}),
                  (DatetimeList{Datetime(2024, 1, 2), Datetime()}));
        const Block blockBack = roundTrip(block);
        EXPECT_EQ(blockBack.name(), "NAME");
        EXPECT_EQ(blockBack.getStockList(), block.getStockList());
        const PriceList pricesBack = roundTrip(prices);
        ASSERT_EQ(pricesBack.size(), prices.size());
        EXPECT_EQ(pricesBack[0], 1.5);
        EXPECT_TRUE(std::isnan(pricesBack[1]) && !std::signbit(pricesBack[1]));
        EXPECT_TRUE(std::isnan(pricesBack[2]) && std::signbit(pricesBack[2]));
        EXPECT_EQ(pricesBack[3], INFINITY);
        EXPECT_EQ(pricesBack[4], -INFINITY);
        EXPECT_TRUE(pricesBack[5] == 0.0 && std::signbit(pricesBack[5]));
    }
}

TEST_F(ArchiveKindsGoldenTest, GoldenArchivesLoadAndAreWrittenAgainByteForByte) {
    const Block block = loadArchive<Block>(ArchiveKind::Text, readFixture("block_three_members.txt"));
    const Parameter all = loadArchive<Parameter>(ArchiveKind::Text, readFixture("parameter_all_kinds.txt"));
    const Indicator tree = loadArchive<Indicator>(ArchiveKind::Text, readFixture("indicator_shared_node.txt"));
    const KQuery index(2, 5, KQuery::MIN5, KQuery::BACKWARD);
    const KQuery date(Datetime(2024, 1, 2), Datetime(2024, 1, 4, 15, 0), KQuery::DAY);
    const KQuery other(KQuery::INVALID);
    for (ArchiveKind kind : kXmlAndBinary) {
        SCOPED_TRACE(kindName(kind));
        const std::string blockBytes = golden("block_three_members", kind, block);
        const Block blockBack = loadArchive<Block>(kind, blockBytes);
        EXPECT_EQ(blockBack.getStockList(), (StockList{m_a, m_c, m_b}));
        EXPECT_EQ(saveArchive(kind, blockBack), blockBytes);

        const std::string allBytes = golden("parameter_all_kinds", kind, all);
        const Parameter allBack = loadArchive<Parameter>(kind, allBytes);
        EXPECT_TRUE(allBack == all);
        EXPECT_EQ(saveArchive(kind, allBack), allBytes);

        const std::string treeBytes = golden("indicator_shared_node", kind, tree);
        const Indicator treeBack = loadArchive<Indicator>(kind, treeBytes);
        ASSERT_TRUE(treeBack.getImp() && treeBack.getImp()->m_left);
        EXPECT_EQ(treeBack.getImp()->m_left, treeBack.getImp()->m_right);  // the shared node, once
        EXPECT_EQ(saveArchive(kind, treeBack), treeBytes);

        for (const auto& [name, query] :
             {std::pair{"query_index", index}, std::pair{"query_date", date}, std::pair{"query_other", other}}) {
            const std::string bytes = golden(name, kind, query);
            KQuery back(query.queryType());  // another type leaves the target as it was
            loadArchiveInto(kind, bytes, back);
            if (query.queryType() != KQuery::INVALID) {
                EXPECT_EQ(back, query) << name;
            }
            EXPECT_EQ(saveArchive(kind, back), bytes) << name;
        }
    }
    if (::testing::Test::HasFailure()) {
        return;
    }
    // The element names of the xml kind.
    const std::string xml = readFixture("parameter_all_kinds.xml");
    for (const char* element : {"<count>", "<Item ", "<name>", "<type>", "<value>", "<stock>", "<block>", "<query>",
                                "<kdata>", "<price_list>", "<date_list>", "<datetime>"}) {
        EXPECT_NE(xml.find(element), std::string::npos) << element;
    }
    const std::string treeXml = readFixture("indicator_shared_node.xml");
    for (const char* element : {"<m_imp ",
                                "<m_name>",
                                "<m_params ",
                                "<m_discard>",
                                "<m_result_num>",
                                "<m_context ",
                                "<m_old_context>",
                                "<m_need_context>",
                                "<m_is_python_object>",
                                "<m_need_self_alike_compare>",
                                "<m_is_serial>",
                                "<m_need_calculate>",
                                "<m_param_changed>",
                                "<m_optype>",
                                "<m_left>",
                                "<m_right>",
                                "<m_three>",
                                "<m_ind_params ",
                                "<act_result_num>",
                                "<count>",
                                "<item>"}) {
        EXPECT_NE(treeXml.find(element), std::string::npos) << element;
    }
}

TEST_F(ArchiveKindsGoldenTest, RecordsOfVersionZeroLoadInEachKind) {
    // The writer of the old form gives the text fixture byte for byte, so its xml and binary
    // forms are the old form too.
    Parameter p;
    p.set<Datetime>("dt", Datetime(2024, 1, 2));
    p.set<int64_t>("n", 7);
    ParameterV0 v0;
    for (const auto& [name, value] : p.m_params) {
        v0.records.push_back({ParamItemRecord(name, value)});
    }
    EXPECT_EQ(saveArchive(ArchiveKind::Text, v0), readFixture("parameter_record_version0.txt"));
    for (ArchiveKind kind : kXmlAndBinary) {
        SCOPED_TRACE(kindName(kind));
        const Parameter loaded = loadArchive<Parameter>(kind, golden("parameter_record_version0", kind, v0));
        EXPECT_TRUE(loaded.get<Datetime>("dt").isNull());  // no date-time field in version 0
        EXPECT_EQ(loaded.get<int64_t>("n"), 7);
    }
}

TEST_F(ArchiveKindsGoldenTest, LoadRulesInXmlAndBinary) {
    for (ArchiveKind kind : kXmlAndBinary) {
        SCOPED_TRACE(kindName(kind));
        // The K type of an index query is upper-cased.
        EXPECT_EQ(loadArchive<KQuery>(kind, replaced(saveArchive(kind, KQuery(0, 9, KQuery::MIN5)), "MIN5", "min5")),
                  KQuery(0, 9, KQuery::MIN5));
        // Another query type reads no bounds and leaves the target as it was.
        KQuery query(3, 7, KQuery::MIN);
        loadArchiveInto(kind, saveArchive(kind, KQuery(KQuery::INVALID)), query);
        EXPECT_EQ(query, KQuery(3, 7, KQuery::MIN));
        // A block stored without category, name or members leaves the target untouched.
        Block block("CAT", "KEEP");
        block.add(m_b);
        loadArchiveInto(kind, saveArchive(kind, Block()), block);
        EXPECT_EQ(block.name(), "KEEP");
        EXPECT_EQ(block.size(), 1u);
        // A parameter set is loaded without clearing the target.
        Parameter stored;
        stored.set<int>("n", 3);
        stored.set<int>("u", 4);
        Parameter target;
        target.set<std::string>("keep", "kept");
        loadArchiveInto(kind, saveArchive(kind, stored), target);
        EXPECT_EQ(target.get<std::string>("keep"), "kept");
        EXPECT_EQ(target.get<int64_t>("n"), 3);
        // An unknown tag is reported on standard output and skipped.
        ::testing::internal::CaptureStdout();
        const Parameter skipped = loadArchive<Parameter>(kind, replaced(saveArchive(kind, stored), "int64", "float"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unknown type! [Parameter::load]\n");
        EXPECT_FALSE(skipped.have("n"));
        EXPECT_EQ(skipped.get<int64_t>("u"), 4);
    }
}

TEST_F(ArchiveKindsGoldenTest, RefusedArchivesInXmlAndBinary) {
    // The first class version of each archive is the root's, written after its tracking flag;
    // in binary the flag is one byte and the version four, after the archive's header.
    const size_t header = saveArchive(ArchiveKind::Binary, 0).size() - sizeof(int);
    auto newerXml = [](std::string xml, const std::string& from, const std::string& to) {
        return replaced(std::move(xml), from, to);
    };
    auto newerBinary = [](std::string bytes, size_t at, char version) {
        EXPECT_EQ(bytes.at(at), version - 1) << "no class version at " << at;
        bytes.at(at) = version;
        return bytes;
    };
    struct Case {
        const char* type;
        std::string xml;
        std::string binary;
        std::function<void(ArchiveKind, const std::string&)> load;
    };
    const std::string root = "class_id=\"0\" tracking_level=\"0\" version=\"0\"";
    const std::string rootNewer = "class_id=\"0\" tracking_level=\"0\" version=\"1\"";
    auto rootCase = [&](const char* type, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        return Case{type, newerXml(saveArchive(ArchiveKind::Xml, value), root, rootNewer),
                    newerBinary(saveArchive(ArchiveKind::Binary, value), header + 1, 1),
                    [](ArchiveKind kind, const std::string& bytes) { loadArchive<T>(kind, bytes); }};
    };
    Parameter oneEntry;
    oneEntry.set<int>("n", 1);
    const Indicator plain(plainImp({{1.0}}));
    const std::string plainBinary = saveArchive(ArchiveKind::Binary, plain);
    const std::vector<Case> cases = {
        rootCase("zel::Datetime", Datetime(2024, 1, 2)),
        rootCase("zel::Stock", m_a),
        rootCase("zel::Block", Block("CAT", "NAME")),
        rootCase("zel::KQuery", KQuery(1, 2)),
        rootCase("zel::KData", m_a.getKData(KQuery(0, 2))),
        rootCase("zel::Parameter", oneEntry),
        rootCase("zel::Indicator", plain),
        // The record's own version is 1: 2 is refused. After the set's class information
        // (five bytes) and count (eight), the record's tracking flag.
        Case{"zel::ParamItemRecord",
             newerXml(saveArchive(ArchiveKind::Xml, oneEntry), "tracking_level=\"0\" version=\"1\"",
                      "tracking_level=\"0\" version=\"2\""),
             newerBinary(saveArchive(ArchiveKind::Binary, oneEntry), header + 5 + 8 + 1, 2),
             [](ArchiveKind kind, const std::string& bytes) { loadArchive<Parameter>(kind, bytes); }},
        // The implementation's version, then its object id, comes right before its name.
        Case{"zel::IndicatorImp",
             newerXml(saveArchive(ArchiveKind::Xml, plain), "tracking_level=\"1\" version=\"0\"",
                      "tracking_level=\"1\" version=\"1\""),
             newerBinary(plainBinary, plainBinary.find(binaryString("PLAIN")) - 8, 1),
             [](ArchiveKind kind, const std::string& bytes) { loadArchive<Indicator>(kind, bytes); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        expectArchiveError(
            archive_exception::unsupported_class_version, [&] { c.load(ArchiveKind::Xml, c.xml); }, c.type);
        expectArchiveError(
            archive_exception::unsupported_class_version, [&] { c.load(ArchiveKind::Binary, c.binary); }, c.type);
    }

    // More result buffers than an implementation holds, and an item that is no number; in
    // binary the buffer count comes before the first buffer's length and item.
    const std::string xml = saveArchive(ArchiveKind::Xml, plain);
    const std::string item = std::string(8, '\0').replace(0, 1, 1, '\1') + binaryString("1.000000");
    ASSERT_NE(plainBinary.find(item), std::string::npos);
    std::string binaryCount = plainBinary;
    binaryCount[binaryCount.find(item) - 8] = 7;
    expectArchiveError(archive_exception::array_size_too_short, [&] {
        loadArchive<Indicator>(ArchiveKind::Xml, replaced(xml, "<act_result_num>1</act_result_num>",
                                                          "<act_result_num>7</act_result_num>"));
    });
    expectArchiveError(archive_exception::array_size_too_short,
                       [&] { loadArchive<Indicator>(ArchiveKind::Binary, binaryCount); });
    for (const auto& [kind, bytes] :
         {std::pair{ArchiveKind::Xml, replaced(xml, "<item>1.000000</item>", "<item>abc</item>")},
          std::pair{ArchiveKind::Binary, replaced(plainBinary, binaryString("1.000000"), binaryString("abc"))}}) {
        try {
            loadArchive<Indicator>(kind, bytes);
            ADD_FAILURE() << kindName(kind);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stod") << kindName(kind);
        }
    }

    // An xml element of another name than the entry's.
    try {
        loadArchive<Indicator>(ArchiveKind::Xml,
                               replaced(replaced(xml, "<m_name>", "<m_nome>"), "</m_name>", "</m_nome>"));
        ADD_FAILURE();
    } catch (const boost::archive::xml_archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::xml_archive_exception::xml_archive_tag_mismatch) << e.what();
    }
    // A binary archive cut short, anywhere after its header.
    for (size_t keep : {header + 3, plainBinary.size() / 2, plainBinary.size() - 1}) {
        SCOPED_TRACE(keep);
        expectArchiveError(archive_exception::input_stream_error,
                           [&] { loadArchive<Indicator>(ArchiveKind::Binary, plainBinary.substr(0, keep)); });
    }
}

/// Two loads of one object agree field by field, the operands and indicator parameters
/// included.
void expectSameFields(const std::shared_ptr<IndicatorImp>& a, const std::shared_ptr<IndicatorImp>& b) {
    ASSERT_EQ(!a, !b);
    if (!a) {
        return;
    }
    EXPECT_EQ(typeid(*a), typeid(*b));
    EXPECT_EQ(a->m_name, b->m_name);
    EXPECT_TRUE(a->m_params == b->m_params);
    EXPECT_EQ(a->m_discard, b->m_discard);
    EXPECT_EQ(a->m_result_num, b->m_result_num);
    EXPECT_TRUE(a->m_context == b->m_context);
    EXPECT_TRUE(a->m_old_context == b->m_old_context);
    EXPECT_EQ(a->m_need_context, b->m_need_context);
    EXPECT_EQ(a->m_is_python_object, b->m_is_python_object);
    EXPECT_EQ(a->m_need_self_alike_compare, b->m_need_self_alike_compare);
    EXPECT_EQ(a->m_is_serial, b->m_is_serial);
    EXPECT_EQ(a->m_need_calculate, b->m_need_calculate);
    EXPECT_EQ(a->m_param_changed, b->m_param_changed);
    EXPECT_EQ(a->m_optype, b->m_optype);
    for (size_t r = 0; r < IndicatorImp::MAX_RESULT_NUM; ++r) {
        ASSERT_EQ(!a->m_pBuffer[r], !b->m_pBuffer[r]) << r;
        if (a->m_pBuffer[r]) {
            ASSERT_EQ(a->m_pBuffer[r]->size(), b->m_pBuffer[r]->size());
            for (size_t i = 0; i < a->m_pBuffer[r]->size(); ++i) {
                const double x = (*a->m_pBuffer[r])[i];
                const double y = (*b->m_pBuffer[r])[i];
                EXPECT_TRUE(std::isnan(x) ? std::isnan(y) : x == y) << r << "/" << i;
            }
        }
    }
    expectSameFields(a->m_left, b->m_left);
    expectSameFields(a->m_right, b->m_right);
    expectSameFields(a->m_three, b->m_three);
    ASSERT_EQ(a->m_ind_params.size(), b->m_ind_params.size());
    for (const auto& [name, imp] : a->m_ind_params) {
        ASSERT_TRUE(b->m_ind_params.count(name)) << name;
        expectSameFields(imp, b->m_ind_params.at(name));
    }
}

TEST_F(ArchiveKindsGoldenTest, IndicatorTreesInEachKind) {
    const KData k = m_a.getKData(KQuery(0, 4));
    const Indicator formula = MA(3)(CLOSE()) + CUMSUM()(CLOSE());
    const Indicator computed = formula(k);
    computed.getImp()->setIndParam("ref", CLOSE());
    ASSERT_EQ(computed.size(), 4u);
    const Indicator threeSets(plainImp({{1.0, 2.0}, {NAN, -INFINITY}, {0.125, 3.5}}));
    const Indicator uncalculated = MA(3);
    // Eight result sets claimed, six held: only the six are stored.
    auto wide = plainImp({{1}, {2}, {3}, {4}, {5}, {6}});
    wide->m_result_num = 8;

    const std::string fromTextTree = saveArchive(ArchiveKind::Text, computed);
    const Indicator textTree = loadArchive<Indicator>(ArchiveKind::Text, fromTextTree);
    for (ArchiveKind kind : kXmlAndBinary) {
        SCOPED_TRACE(kindName(kind));
        const Indicator loaded = loadArchive<Indicator>(kind, saveArchive(kind, computed));
        expectSameFields(loaded.getImp(), textTree.getImp());  // the same fields as the text load
        ASSERT_TRUE(loaded.getImp()->haveIndParam("ref"));
        EXPECT_EQ(loaded.formula(), computed.formula());
        // Bound to other K data, the loaded tree computes what the formula computes.
        const KData longer = m_a.getKData(KQuery(0, 5));
        const Indicator again = loaded(longer);
        const Indicator expected = formula(longer);
        ASSERT_EQ(again.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(std::isnan(expected[i]) ? std::isnan(again[i]) : again[i] == expected[i]) << i;
        }

        const Indicator sets = loadArchive<Indicator>(kind, saveArchive(kind, threeSets));
        expectSameFields(sets.getImp(),
                         loadArchive<Indicator>(ArchiveKind::Text, saveArchive(ArchiveKind::Text, threeSets)).getImp());
        ASSERT_EQ(sets.getResultNumber(), 3u);
        EXPECT_EQ(sets.get(1, 1), -INFINITY);
        EXPECT_EQ(sets.get(0, 2), 0.125);

        const Indicator bare = loadArchive<Indicator>(kind, saveArchive(kind, uncalculated));
        EXPECT_EQ(bare.size(), 0u);
        EXPECT_FALSE(bare.getImp()->m_pBuffer[0]);

        const Indicator six = loadArchive<Indicator>(kind, saveArchive(kind, Indicator(wide)));
        EXPECT_EQ(six.getResultNumber(), 6u);
        EXPECT_EQ(six.get(0, 5), 6.0);
    }
}

}  // namespace
}  // namespace zel::testing
