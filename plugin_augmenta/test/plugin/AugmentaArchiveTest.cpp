// Archives of augmenta's indicators through libaugmenta.so: every class round-trips in text,
// xml and binary under its export key and computes the same afterwards, the stored layout of
// the framework classes, the refused archives, the golden archives, and the keys that loading
// the library registers and unloading removes.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_archive_exception.hpp>
#include <boost/serialization/extended_type_info.hpp>

#include "plugin_augmenta/test/plugin/IndicatorTrees.h"
#include "plugin_augmenta/test/plugin/PluginKinds.h"
#include "utilities/serialization/HostTypesSerialization.h"
#include "utilities/test/ArchiveTestSupport.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

namespace zel::testing {
namespace {

using boost::archive::archive_exception;

// Reads a golden archive from the source tree's data directory in binary mode, so the bytes stay
// exactly as stored. A missing file is reported by EXPECT_TRUE, and the function then returns an
// empty string, so later comparisons fail instead of the test stopping here.
std::string readData(const std::string& name) {
    std::ifstream in(sourceDir() + "/plugin_augmenta/test/data/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts the host's steal thread pool with two threads for as long as the fixture lives, and
// releases it when the fixture is destroyed. Being a member, it exists before SetUp runs and is
// released after TearDown.
struct GlobalPool {
    GlobalPool() { init_global_steal_thread_pool(2); }
    ~GlobalPool() { release_global_steal_thread_pool(); }
};

// The plug-in's market plus a second stock, the index stock and the SH calendar, so that a
// RANK over the block of both stocks ranks on each of the three days (on the host's pool).
class AugmentaArchiveTest : public AugmentaPluginTest {
protected:
    void SetUp() override {
        AugmentaPluginTest::SetUp();
        const DatetimeList dates = {Datetime(2024, 3, 4), Datetime(2024, 3, 5), Datetime(2024, 3, 6)};
        // The second stock's closes fall from 30 by 0.02 per bar and start again every 500 bars:
        // bar 0 closes at 30, bar 499 at 20.02, bar 500 at 30 again. This keeps them different
        // from m_stock's, so a rank over the two has an order to find.
        m_other = addMinuteStock("600001", dates, [](size_t i) { return 30.0 - static_cast<double>(i % 500) / 50; });
        // The index stock gets the helper's default closes; its handle is not kept.
        addMinuteStock("000001", dates);
        // The calendar lists exactly the three trading days, so a RANK has one row per day to rank
        // on.
        StockManager::instance().setTradingCalendar("SH", dates);
        m_block = Block("test", "archive");
        m_block.add(m_stock);
        m_block.add(m_other);
        // The first day's bar alone. The round-trip test binds loaded trees to it so that they
        // must calculate again when bound back.
        m_firstDay = m_stock.getKData(KQuery(0, 1, KQuery::DAY));
    }

    /// Every kind of both tables as its callers make it, with settings other than the defaults
    /// where a default could hide a setting that was not stored; the parameter kinds applied to
    /// an input.
    std::vector<std::pair<std::string, Indicator>> everyKind() const {
        std::vector<std::pair<std::string, Indicator>> out;
        for (Kind kind : referenceKinds()) {
            // A loaded object that fell back to the default unit would no longer give the saved
            // values, so the non-default 2 shows whether the unit was stored.
            if (kind.params.have("unit")) {
                kind.params.set<int>("unit", 2);
            }
            // fill_null is turned on for the same reason: a default that was not stored would go
            // unnoticed.
            if (kind.name == "WITHKTYPE") {
                kind.params.set<bool>("fill_null", true);
            }
            out.emplace_back(kind.name, m_plugin->getIndicator(kind.name, dayClose(), kind.params));
        }
        // Every parameter kind is applied to the cumulative sum of the day closes, so each one has
        // a context and values to compare.
        const Indicator input = CUMSUM()(CLOSE()(m_days));
        for (Kind kind : parameterKinds()) {
            if (kind.name == "RANK") {
                kind.params.set<Block>("block", m_block);
                kind.params.set<int>("mode", 1);
            } else if (kind.name == "FIXED_START_INDEX") {
                kind.params.set<int64_t>("index", 300);
            } else if (kind.name == "FIXED_START_DATE") {
                kind.params.set<Datetime>("start_date", Datetime(2024, 3, 5));
            }
            const Indicator made = m_plugin->getIndicator(kind.name, kind.params);
            // IWithKType is kept as made, with no input applied; every other parameter kind is
            // bound to the input.
            out.emplace_back(kind.name, kind.name == "IWithKType" ? made : made(input));
        }
        return out;
    }

    // The mean aggregate over the day closes, built with aggParams; several tests use it as their
    // sample aggregate.
    Indicator aggMean() const { return m_plugin->getIndicator("AGG_MEAN", dayClose(), aggParams()); }

    // Declared first among the fixture's members, so the pool is built before them and released
    // after them.
    GlobalPool m_pool;
    Stock m_other;
    Block m_block;
    KData m_firstDay;
};

TEST_F(AugmentaArchiveTest, EveryKindRoundTripsUnderItsKeyAndComputesTheSameAfterLoading) {
    for (const auto& [name, saved] : everyKind()) {
        // The demangled class name, which the archives use as the export key.
        const std::string cls = className(saved);
        for (ArchiveKind kind : kArchiveKinds) {
            SCOPED_TRACE(name + " in " + kindName(kind));
            const std::string bytes = saveArchive(kind, saved);
            // The key must appear in every format, whether as an xml attribute, a text token or
            // binary bytes.
            EXPECT_NE(bytes.find(cls), std::string::npos) << "export key " << cls;
            // The group framework part must never be named as a class of its own, either in xml's
            // quoted form or as the qualified name.
            EXPECT_EQ(bytes.find("IndicatorGroupImp\""), std::string::npos);
            EXPECT_EQ(bytes.find("zel::IndicatorGroupImp"), std::string::npos);
            const Indicator loaded = loadArchive<Indicator>(kind, bytes);
            expectSameTree(loaded.getImp(), saved.getImp(), name);
            // A kind with no calculated values leaves nothing to compare beyond the tree itself.
            if (saved.size() > 0) {
                // Bound to other K data and back, the loaded tree calculates again on its own
                // context and gives the original's values in full precision.
                const Indicator again = loaded(m_firstDay)(saved.getContext());
                // Binding to the one-day K data first makes the second binding a real change of
                // context, so the values below come from a fresh calculation and not from the
                // saved buffer.
                ASSERT_EQ(again.size(), saved.size());
                for (size_t r = 0; r < saved.getResultNumber(); ++r) {
                    for (size_t i = 0; i < saved.size(); ++i) {
                        // A tolerance of 0.0 demands bit-for-bit equality with the original for
                        // every result and index.
                        expectSameValue(again.get(i, r), saved.get(i, r), 0.0,
                                        "again " + std::to_string(r) + "/" + std::to_string(i));
                    }
                }
            }
        }
    }
}

TEST_F(AugmentaArchiveTest, BothWithKTypeNamesAreStoredUnderOneKey) {
    const Kind withKType = referenceKinds().front();
    for (const Indicator& ind : {m_plugin->getIndicator("IWithKType", withKType.params),
                                 m_plugin->getIndicator("WITHKTYPE", dayClose(), withKType.params)}) {
        const std::string text = saveArchive(ArchiveKind::Text, ind);
        // A text archive writes a string as its length followed by its characters;
        // "zel::IWithKType" has 15 characters. Both the parameter form and the reference form must
        // therefore store this single key.
        EXPECT_NE(text.find(" 15 zel::IWithKType "), std::string::npos) << text.substr(0, 80);
    }
}

TEST_F(AugmentaArchiveTest, FrameworkPartsInXml) {
    // Under the object the host part with its content, then the framework's part, whose own
    // host part is a reference to the first.
    auto expectLayout = [](const std::string& xml, const std::string& part, const std::vector<std::string>& after) {
        SCOPED_TRACE(part);
        // The first IndicatorImp element that carries a class_id is the host part, stored in full.
        const size_t first = xml.find("<IndicatorImp class_id=");
        ASSERT_NE(first, std::string::npos) << xml;
        EXPECT_NE(xml.find("<m_name>", first), std::string::npos);
        const size_t framework = xml.find("<" + part + " ");
        ASSERT_NE(framework, std::string::npos) << xml;
        // The host part must come before the framework element in the stream.
        EXPECT_LT(first, framework);
        const size_t reference = xml.find("<IndicatorImp object_id_reference=\"", framework);
        ASSERT_NE(reference, std::string::npos) << xml.substr(framework, 200);
        // The first thing inside the framework element's opening tag must be the reference back to
        // the host part.
        EXPECT_EQ(xml.find_first_not_of(" \t\n", xml.find('>', framework) + 1), reference);
        // The next m_name after the framework element is the same one that follows the reference,
        // which shows that the framework element holds no name of its own.
        EXPECT_EQ(xml.find("<m_name>", framework), xml.find("<m_name>", reference));  // no content of its own
        size_t at = reference;
        // The listed elements must follow the reference in the given order; each search begins
        // where the previous element was found.
        for (const std::string& element : after) {
            const size_t next = xml.find("<" + element + ">", at);
            ASSERT_NE(next, std::string::npos) << element;
            at = next;
        }
        // The framework element must close after its last listed element.
        EXPECT_NE(xml.find("</" + part + ">", at), std::string::npos);
    };
    // An aggregate's framework part stores its reference indicator and then the align flag.
    expectLayout(saveArchive(ArchiveKind::Xml, aggMean()), "IndicatorAggImp", {"m_ref_ind", "m_need_align"});
    Parameter day;
    day.set<std::string>("ktype", KQuery::DAY);
    // A group's framework part stores only its reference indicator.
    expectLayout(saveArchive(ArchiveKind::Xml, m_plugin->getIndicator("GROUP_SUM", dayClose(), day)),
                 "IndicatorGroupImp", {"m_ref_ind"});
}

TEST_F(AugmentaArchiveTest, TheAlignFlagIsOneByteInBinaryAndOneTokenInText) {
    // An aggregate at the root ends its archive with the flag.
    const Indicator mean = aggMean();
    ASSERT_TRUE(needAlign(mean));
    const std::string binary = saveArchive(ArchiveKind::Binary, mean);
    // The binary archive ends with the align flag stored as a single byte of value 1.
    EXPECT_EQ(binary.back(), '\1');
    std::string unaligned = binary;
    unaligned.back() = '\0';
    // With the last byte set to 0, the loaded object is unaligned, so the flag is taken from the
    // archive and not recomputed.
    EXPECT_FALSE(needAlign(loadArchive<Indicator>(ArchiveKind::Binary, unaligned)));
    // Dropping the final byte leaves the flag unreadable, and the load fails with an input stream
    // error.
    expectArchiveError(archive_exception::input_stream_error,
                       [&] { loadArchive<Indicator>(ArchiveKind::Binary, binary.substr(0, binary.size() - 1)); });

    const std::string text = saveArchive(ArchiveKind::Text, mean);
    // The text archive ends with the flag as a token preceded by a space, followed by a newline.
    ASSERT_EQ(text.substr(text.size() - 3), " 1\n");
    // Cutting off the last two characters ("1\n") and appending "0\n" stores a flag of 0, and the
    // loaded object is unaligned.
    EXPECT_FALSE(needAlign(loadArchive<Indicator>(ArchiveKind::Text, text.substr(0, text.size() - 2) + "0\n")));
    EXPECT_NE(saveArchive(ArchiveKind::Xml, mean).find("<m_need_align>1</m_need_align>"), std::string::npos);
}

TEST_F(AugmentaArchiveTest, ACountFromTheRegistryKeepsItsAlignment) {
    // The default constructor a load starts from leaves a count unaligned; the stored flag wins.
    const Indicator count = m_plugin->getIndicator("AGG_COUNT", dayClose(), aggParams());
    // AGG_COUNT made through the registry starts out aligned, and that state is what each format
    // has to carry.
    ASSERT_TRUE(needAlign(count));
    for (ArchiveKind kind : kArchiveKinds) {
        EXPECT_TRUE(needAlign(loadArchive<Indicator>(kind, saveArchive(kind, count)))) << kindName(kind);
    }
}

TEST_F(AugmentaArchiveTest, AnAggregateOfAnAggregate) {
    Parameter p = aggParams();
    p.set<std::string>("ktype", KQuery::DAY);
    // The inner sum uses aggParams unchanged; only the outer mean is given ktype DAY.
    const Indicator sum = m_plugin->getIndicator("AGG_SUM", dayClose(), aggParams());
    const Indicator meanOfSum = m_plugin->getIndicator("AGG_MEAN", sum, p);
    for (ArchiveKind kind : kArchiveKinds) {
        SCOPED_TRACE(kindName(kind));
        const Indicator loaded = loadArchive<Indicator>(kind, saveArchive(kind, meanOfSum));
        EXPECT_EQ(className(loaded), "zel::IAggMean");
        // The outer object's reference must be loaded as the inner sum's class, not as the
        // framework base.
        EXPECT_EQ(className(*referenceOf(*loaded.getImp())), "zel::IAggSum");
        expectSameTree(loaded.getImp(), meanOfSum.getImp(), "AGG_MEAN");
    }
}

TEST_F(AugmentaArchiveTest, ARankHoldsOnlyTheHostPart) {
    Kind rank = parameterKinds().front();
    rank.params.set<Block>("block", m_block);
    // mode 3 is not the value everyKind uses, so a mode that was not stored would show.
    rank.params.set<int>("mode", 3);
    const Indicator saved = m_plugin->getIndicator("RANK", rank.params);
    const std::string xml = saveArchive(ArchiveKind::Xml, saved);
    const size_t imp = xml.find("<IndicatorImp ");
    ASSERT_NE(imp, std::string::npos);
    // The object holds the host part and nothing after it.
    const size_t end = xml.rfind("</IndicatorImp>");
    // 15 is the length of "</IndicatorImp>". The next tag after it must be the archive's closing
    // wrapper element, so nothing follows the host part.
    EXPECT_EQ(xml.compare(xml.find_first_not_of(" \t\n", end + 15), 5, "</px>"), 0) << xml.substr(end);
    const Indicator loaded = loadArchive<Indicator>(ArchiveKind::Xml, xml);
    EXPECT_EQ(loaded.getParam<Block>("block"), m_block);
    EXPECT_EQ(loaded.getParam<int>("mode"), 3);
    // market and fill_null are not set in this test, yet the loaded object reports SH and true.
    EXPECT_EQ(loaded.getParam<std::string>("market"), "SH");
    EXPECT_TRUE(loaded.getParam<bool>("fill_null"));
}

TEST_F(AugmentaArchiveTest, RefusedArchives) {
    const std::string text = saveArchive(ArchiveKind::Text, aggMean());
    const std::string xml = saveArchive(ArchiveKind::Xml, aggMean());
    const std::string xmlKey = "class_name=\"zel::IAggMean\" tracking_level=\"1\" version=\"";
    struct Case {
        const char* what;
        ArchiveKind kind;
        std::string bytes;
        archive_exception::exception_code code;
    };
    const std::vector<Case> cases = {
        {"a flag of 2 in text", ArchiveKind::Text, text.substr(0, text.size() - 2) + "2\n",
         archive_exception::input_stream_error},
        {"a flag of 2 in xml", ArchiveKind::Xml, replaced(xml, "<m_need_align>1<", "<m_need_align>2<"),
         archive_exception::input_stream_error},
        // After the key: tracking 1, class version 0 -> 1.
        {"class version 1 in text", ArchiveKind::Text, replaced(text, "zel::IAggMean 1 0", "zel::IAggMean 1 1"),
         archive_exception::unsupported_class_version},
        {"class version 1 in xml", ArchiveKind::Xml, replaced(xml, xmlKey + "0", xmlKey + "1"),
         archive_exception::unsupported_class_version},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectArchiveError(c.code, [&] { loadArchive<Indicator>(c.kind, c.bytes); });
    }
    // A load refused for its class version must name the class in its message; this is checked
    // only when the load throws.
    try {
        loadArchive<Indicator>(ArchiveKind::Text, replaced(text, "zel::IAggMean 1 0", "zel::IAggMean 1 1"));
    } catch (const archive_exception& e) {
        EXPECT_NE(std::string(e.what()).find("zel::IAggMean"), std::string::npos) << e.what();
    }
    // An element of another name than the entry's.
    try {
        loadArchive<Indicator>(ArchiveKind::Xml,
                               replaced(xml, "<m_need_align>1</m_need_align>", "<m_align>1</m_align>"));
        ADD_FAILURE() << "loaded";
    } catch (const boost::archive::xml_archive_exception& e) {
        // xml reads elements by name, so a renamed element fails as a tag mismatch, not as a
        // stream error.
        EXPECT_EQ(e.code, boost::archive::xml_archive_exception::xml_archive_tag_mismatch) << e.what();
    }
}

TEST_F(AugmentaArchiveTest, ARefusedAggregateIsFreed) {
    // Refused at its last entry, after the library built it and its base part was read.
    const std::string text = saveArchive(ArchiveKind::Text, aggMean());
    // Refusing at the final flag means the object and its base part were already built when the
    // load fails, so the refusal must release them.
    const std::string refused = text.substr(0, text.size() - 2) + "2\n";
    auto refuseAll = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            EXPECT_ANY_THROW(loadArchive<Indicator>(ArchiveKind::Text, refused));
        }
    };
    // A few warm-up rounds come before the measurement so that one-time allocations are not
    // counted.
    refuseAll(5);  // the archive library's own one-time allocations
    // uordblks is the number of bytes malloc currently has handed out.
    const size_t before = mallinfo2().uordblks;
    refuseAll(300);
    const size_t after = mallinfo2().uordblks;
    // Subtracting min(before, after) turns a shrink into 0 instead of letting the unsigned value
    // wrap. The 64 KiB bound over 300 rounds allows about 218 bytes per refused load.
    EXPECT_LT(after - std::min(before, after), 64u * 1024) << "bytes still held after 300 refused loads";
}

TEST_F(AugmentaArchiveTest, TheFunctionAdaptersCannotBeSaved) {
    const Indicator agg = m_plugin->getAggFuncIndicator(
        dayClose(), [](const DatetimeList&, const double*, size_t first, size_t) { return double(first); },
        aggParams());
    Parameter day;
    day.set<std::string>("ktype", KQuery::DAY);
    const Indicator group = m_plugin->getGroupFuncIndicator(
        dayClose(), [](double*, const DatetimeList&, const double*, size_t, size_t) {}, day);
    // Also as the reference of an archivable class.
    const Indicator meanOfFunc = m_plugin->getIndicator("AGG_MEAN", agg, aggParams());
    for (const Indicator& ind : {agg, group, meanOfFunc}) {
        for (ArchiveKind kind : kArchiveKinds) {
            try {
                saveArchive(kind, ind);
                ADD_FAILURE() << className(ind) << " saved in " << kindName(kind);
            } catch (const archive_exception& e) {
                // Each save fails with unregistered_class, for all three adapters in every format.
                EXPECT_EQ(e.code, archive_exception::unregistered_class);
                EXPECT_NE(std::string(e.what()).find("derived class not registered or exported"), std::string::npos)
                    << e.what();
            }
        }
    }
}

/// The classes of a tree, each node once per occurrence, in depth-first order.
void collectClasses(const std::shared_ptr<IndicatorImp>& imp, std::vector<std::string>& out) {
    // An absent child or parameter adds nothing and ends that branch.
    if (!imp) {
        return;
    }
    // Each node adds its dynamic class name, then its reference, its left, right and three
    // children, and its indicator parameters, in that order.
    out.push_back(boost::core::demangle(typeid(*imp).name()));
    if (const Indicator* ref = referenceOf(*imp)) {
        collectClasses(ref->getImp(), out);
    }
    collectClasses(imp->m_left, out);
    collectClasses(imp->m_right, out);
    collectClasses(imp->m_three, out);
    for (const auto& [name, param] : imp->m_ind_params) {
        collectClasses(param, out);
    }
}

TEST_F(AugmentaArchiveTest, GoldenArchivesLoadAndAreWrittenAgainByteForByte) {
    const std::vector<std::string> expected = {"zel::IAggMean", "zel::IWithKType", "zel::IndicatorAggImp",
                                               "zel::IGroupSum", "zel::IKDataPart"};
    for (ArchiveKind kind : kArchiveKinds) {
        SCOPED_TRACE(kindName(kind));
        // Picks the golden file's extension from the archive kind: txt, xml, and bin for binary.
        const std::string name = std::string("framework_tree.") + (kind == ArchiveKind::Text  ? "txt"
                                                                   : kind == ArchiveKind::Xml ? "xml"
                                                                                              : "bin");
        const std::string golden = readData(name);
        const Indicator loaded = loadArchive<Indicator>(kind, golden);
        std::vector<std::string> classes;
        collectClasses(loaded.getImp(), classes);
        // The classes of the loaded tree, listed in the depth-first order of collectClasses.
        EXPECT_EQ(classes, expected);
        // Saving the loaded tree must reproduce the golden file byte for byte.
        EXPECT_EQ(saveArchive(kind, loaded), golden);
    }
}

TEST(AugmentaArchiveKeys, LoadingRegistersTheKeysAndUnloadingRemovesThem) {
    // This test builds its own markets and does not use the fixture, so the library has not been
    // loaded when it starts.
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    const char* const keys[] = {"zel::IAggMean", "zel::IGroupSum", "zel::IRank", "zel::IndicatorAggImp"};
    auto registered = [](const char* key) { return boost::serialization::extended_type_info::find(key) != nullptr; };
    for (const char* key : keys) {
        // Before any load, none of the library's keys is known to the serialization registry.
        EXPECT_FALSE(registered(key)) << key;
    }
    // What a process without the library cannot read: the golden tree names four augmenta keys.
    const std::string golden = readData("framework_tree.txt");
    // Without the library, the golden tree names classes the registry does not know, and loading
    // it fails as unregistered.
    expectArchiveError(archive_exception::unregistered_class,
                       [&] { loadArchive<Indicator>(ArchiveKind::Text, golden); });

    addMinuteStock("600000", {Datetime(2024, 3, 4), Datetime(2024, 3, 5)});
    // Two rounds show that loading the library a second time registers the keys again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PluginLoader loader(pluginDir());
        ASSERT_TRUE(loader.load("augmenta"));
        for (const char* key : keys) {
            EXPECT_TRUE(registered(key)) << key;
        }
        // The group framework base is never registered under its own key.
        EXPECT_FALSE(registered("zel::IndicatorGroupImp"));
        {
            // The loaded tree lives only inside this scope, so its objects are destroyed while the
            // library is still mapped.
            const Indicator loaded = loadArchive<Indicator>(ArchiveKind::Text, golden);
            EXPECT_EQ(className(loaded), "zel::IAggMean");
            EXPECT_EQ(saveArchive(ArchiveKind::Text, loaded), golden);
        }
        loader.unload();
        // With RTLD_NOLOAD, dlopen returns null when the library is not mapped, so a null result
        // shows that unloading really unmapped it.
        EXPECT_EQ(dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed mapped";
        for (const char* key : keys) {
            EXPECT_FALSE(registered(key)) << key;
        }
        // Keys that belong to the host survive the unload; only the library's own keys go away.
        EXPECT_TRUE(registered("zel::IAdd"));  // the host's own stay
        expectArchiveError(archive_exception::unregistered_class,
                           [&] { loadArchive<Indicator>(ArchiveKind::Text, golden); });
    }
}

}  // namespace
}  // namespace zel::testing
