// The host's archives before any plug-in: a parameter set and MA(CLOSE) + CUMSUM(CLOSE) on a
// stand-in stock written as xml, printed, and loaded back from xml and from binary.

#include <cstdio>
#include <string>

#include "demo/DemoArchive.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/zelmar.h"

namespace zel::demo {

void runHostArchives() {
    standin::ScopedMarketReset reset;
    standin::addStandardMarkets();
    Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "Demo"));
    KRecordList records;
    // These are eight consecutive daily bars whose close rises by 0.5 each day, from 10.5 to 14.0,
    // with the open 0.2 below, the high 0.3 above and the low 0.4 below the close.
    for (int d = 1; d <= 8; ++d) {
        const double c = 10.0 + 0.5 * d;
        records.emplace_back(Datetime(2024, 1, d), c - 0.2, c + 0.3, c - 0.4, c, c * 1000, 1000);
    }
    stock.setKRecordList(KQuery::DAY, records);

    Parameter p;
    p.set<int>("n", 3);
    p.set<double>("ratio", 0.25);
    p.set<std::string>("label", "demo");
    const std::string paramXml = saveArchive<boost::archive::xml_oarchive>(p);
    std::printf("host       parameter set as xml:\n%s", paramXml.c_str());
    // "n" was stored as an int but is read back below as int64_t, so the printout shows whether
    // the xml round trip keeps it readable under that type.
    const Parameter back = loadArchive<boost::archive::xml_iarchive, Parameter>(paramXml);
    std::printf("host       loaded back: n=%lld ratio=%.2f label=%s\n", static_cast<long long>(back.get<int64_t>("n")),
                back.get<double>("ratio"), back.get<std::string>("label").c_str());

    // CUMSUM of the eight closes ends at 98.0, the sum of 10.5 through 14.0.
    const Indicator tree = (MA(3)(CLOSE()) + CUMSUM()(CLOSE()))(stock.getKData(KQuery(0)));
    const std::string xml = saveArchive<boost::archive::xml_oarchive>(tree);
    std::printf("host       %s as xml (%zu bytes):\n%s", tree.formula().c_str(), xml.size(), xml.c_str());
    const Indicator fromXml = loadArchive<boost::archive::xml_iarchive, Indicator>(xml);
    // The same indicator makes a binary round trip, so the three printed last values compare the
    // original, the xml copy and the binary copy.
    const Indicator fromBinary =
        loadArchive<boost::archive::binary_iarchive, Indicator>(saveArchive<boost::archive::binary_oarchive>(tree));
    std::printf("host       last value %.6f, from xml %.6f, from binary %.6f\n", tree.back(), fromXml.back(),
                fromBinary.back());
}

}  // namespace zel::demo
