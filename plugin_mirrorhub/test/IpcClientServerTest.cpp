#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_mirrorhub/src/ipc/IpcBaseInfoDriver.h"
#include "plugin_mirrorhub/src/ipc/IpcConnector.h"
#include "plugin_mirrorhub/src/ipc/IpcKDataDriver.h"
#include "plugin_mirrorhub/test/ClientTestSupport.h"
#include "testing/TestEnv.h"

extern char** environ;

namespace zel::clienttest {
namespace {

// mirrorhub_server_helper in a second process, on the fixture's runtime directory.
class ServerHelper {
public:
    explicit ServerHelper(const std::string& dir) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string exe = zel::testing::binPath("mirrorhub_server_helper");
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--dir"),
                                const_cast<char*>(dir.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
        char line[1024];
        while (std::fgets(line, sizeof line, m_out)) {
            const std::string s(line);
            if (s.rfind("addr ", 0) == 0) {
                m_addr = s.substr(5, s.find_last_not_of("\r\n") - 4);
                break;
            }
        }
    }
    ~ServerHelper() {
        std::fputs("quit\n", m_in);
        std::fclose(m_in);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_out);
    }
    const std::string& addr() const { return m_addr; }

private:
    pid_t m_pid = 0;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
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
    ASSERT_TRUE(mapped->waitReady(10, {}));
    mapped->mapSessionShm();
    ASSERT_NE(mapped->kdataReader(), nullptr);
    ASSERT_NE(mapped->baseInfoReader(), nullptr);
    auto unmapped = std::make_shared<ipc::IpcConnector>(helper.addr());

    ipc::IpcKDataDriver viaSegment(mapped, nullptr), viaServer(unmapped, nullptr);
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
    EXPECT_EQ(baseServer.getAllStockInfo().size(), 3u);
}

}  // namespace
}  // namespace zel::clienttest
