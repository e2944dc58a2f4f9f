/*
 * Starts mirrorhub_server_helper in a second process on the fixture's runtime directory and reads
 * the address it announces. It then opens two IpcConnector objects to that address. One waits
 * until the server is ready and maps the session shared memory; the other is left as opened.
 * Drivers built on each connector must return the same records for the same queries.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "testing/HelperProcess.h"

namespace zel::clienttest {
namespace {

// mirrorhub_server_helper in a second process, on the fixture's runtime directory.
class ServerHelper {
public:
    explicit ServerHelper(const std::string& dir)
        : m_process("mirrorhub_server_helper", {"--dir", dir}), m_addr(m_process.readUntil("addr ")) {}
    const std::string& addr() const { return m_addr; }

private:
    zel::testing::HelperProcess m_process;
    std::string m_addr;
};

using IpcClientServerTest = ClientFixture;

// The normal path against the real server: ready, both segments mapped, and
// the same records from the segment and from the server.
TEST_F(IpcClientServerTest, SegmentAndServerGiveTheSameAnswers) {
    ServerHelper helper(m_dir.string());
    ASSERT_FALSE(helper.addr().empty());
    auto mapped = std::make_shared<ipc::IpcConnector>(helper.addr());
    ASSERT_TRUE(mapped->connected());
    // mapSessionShm is called only after waitReady succeeds, and the two reader checks that follow
    // expect both segments to be mapped by then.
    ASSERT_TRUE(mapped->waitReady(10, {}));
    mapped->mapSessionShm();
    ASSERT_NE(mapped->kdataReader(), nullptr);
    ASSERT_NE(mapped->baseInfoReader(), nullptr);
    // This connector never calls waitReady or mapSessionShm. Its drivers are the "server" side of
    // every comparison below.
    auto unmapped = std::make_shared<ipc::IpcConnector>(helper.addr());

    ipc::IpcKDataDriver viaSegment(mapped, nullptr), viaServer(unmapped, nullptr);
    // The queries cover an index query from 0, an index window from 3 to 9, a MIN5 query with a
    // null end and a date window, so each form is compared on both paths.
    for (const KQuery& q : {KQuery(0), KQuery(3, 9), KQuery(0, Null<int64_t>(), KQuery::MIN5),
                            KQuery(Datetime(2024, 1, 5), Datetime(2024, 1, 12))}) {
        const KRecordList a = viaSegment.getKRecordList("SH", "600000", q);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, viaServer.getKRecordList("SH", "600000", q));
    }
    EXPECT_EQ(viaSegment.getCount("SZ", "000001", KQuery::DAY), viaServer.getCount("SZ", "000001", KQuery::DAY));
    ipc::IpcBaseInfoDriver baseSegment(mapped, nullptr), baseServer(unmapped, nullptr);
    EXPECT_EQ(baseSegment.getStockWeightList("SH", "600000", Datetime::min(), Datetime()),
              baseServer.getStockWeightList("SH", "600000", Datetime::min(), Datetime()));
    // The helper's data holds three stocks.
    EXPECT_EQ(baseServer.getAllStockInfo().size(), 3u);
}

}  // namespace
}  // namespace zel::clienttest
