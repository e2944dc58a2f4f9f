// mirrorhub's job: this process serves its market through the plug-in, filled at preload
// through tabulon's drivers from the bars feedcol imported and the base information the
// tabulon job stored; a second process of the demo host connects as a client, builds its own
// market through the plug-in's three client drivers (and checks the bars against tabulon's own
// driver), saves a block through the server and watches a real-time bar made here arrive
// through its shared-memory segment. The two talk over a pipe in each direction.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common_clickhouse/ClickHouseConnect.h"
#include "demo/DemoJob.h"
#include "testing/TestSchema.h"
#include "zelmar/zelmar.h"

namespace {

using namespace zel;

const char* const kDataDb = "zel_data";
const char* const kBaseDb = "zel_demo_base";
const char* const kStock = "SH600000";

// One line at a time over a pipe; the two processes wait for each other at every step.
class Channel {
public:
    Channel(int readFd, int writeFd) : m_in(::fdopen(readFd, "r")), m_out(::fdopen(writeFd, "w")) {
        if (!m_in || !m_out) {
            throw std::runtime_error("cannot open the demo's pipes");
        }
    }
    ~Channel() {
        std::fclose(m_in);
        std::fclose(m_out);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void send(const std::string& line) {
        std::fprintf(m_out, "%s\n", line.c_str());
        std::fflush(m_out);
    }
    /// Throws when the other side is gone or says something else.
    void expect(const std::string& line) {
        char buf[256];
        if (!std::fgets(buf, sizeof buf, m_in)) {
            throw std::runtime_error("the other demo process went away before \"" + line + "\"");
        }
        std::string got(buf);
        got.erase(got.find_last_not_of("\r\n") + 1);
        if (got != line) {
            throw std::runtime_error("the other demo process said \"" + got + "\", not \"" + line + "\"");
        }
    }

private:
    FILE* m_in;
    FILE* m_out;
};

void useRuntimeDir(const std::string& dir) {
    Parameter main;
    main.set<std::string>("shm_ipc_dir", dir);
    StockManager::instance().setMainParameter(main);
}

void printBar(const char* who, const char* what, const KRecord& r) {
    std::printf("%-10s %s %s %s open %.3f high %.3f low %.3f close %.3f volume %.0f\n", "mirrorhub", who, what,
                r.datetime.str().c_str(), r.open, r.high, r.low, r.close, r.volume);
}

std::string members(const Block& block) {
    std::string s;
    for (const Stock& stock : block) {
        s += (s.empty() ? "" : " ") + stock.market_code();
    }
    return s;
}

// The client process: argv = role, plug-in directory, runtime directory, read fd, write fd.
int mirrorhubClient(int argc, char** argv) {
    if (argc != 5) {
        throw std::runtime_error("usage: mirrorhub-client <plug-in dir> <runtime dir> <read fd> <write fd>");
    }
    const std::string pluginDir = argv[1];
    Channel channel(std::atoi(argv[3]), std::atoi(argv[4]));
    useRuntimeDir(argv[2]);
    StockManager& sm = StockManager::instance();

    PluginLoader loader(pluginDir);
    if (!loader.load("mirrorhub")) {
        throw std::runtime_error("the client cannot load mirrorhub");
    }
    auto* hub = loader.instance<MirrorHubPluginInterface>();
    if (!hub->connect("", 30)) {
        throw std::runtime_error("the client cannot connect to the server");
    }
    std::printf("%-10s client pid %d connected to %s\n", "mirrorhub", int(::getpid()), hub->serverAddr().c_str());
    auto kdata = hub->createKDataDriver(nullptr);
    auto base = hub->createBaseInfoDriver(nullptr);
    auto blocks = hub->createBlockDriver(nullptr);
    if (!kdata || !base || !blocks) {
        throw std::runtime_error("the client got no drivers");
    }
    kdata->init(Parameter());
    base->init(Parameter());
    blocks->init(Parameter());
    sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY, KQuery::MIN5});

    const Stock stock = sm.getStock(kStock);
    if (stock.isNull()) {
        throw std::runtime_error(std::string("the client's market has no ") + kStock);
    }
    std::printf("%-10s client market: %zu stocks, %zu blocks, %s %s with %zu day and %zu 5-minute bars\n", "mirrorhub",
                sm.getStockList().size(), sm.getBlockList().size(), kStock, stock.name().c_str(),
                stock.getCount(KQuery::DAY), stock.getCount(KQuery::MIN5));
    const KRecordList days = stock.getKRecordList(KQuery(-2));
    for (const KRecord& r : days) {
        printBar("client", "day", r);
    }
    // The same bars straight from the tables, through tabulon's own K-data driver.
    {
        PluginLoader tabulonLoader(pluginDir);
        auto* tabulon = tabulonLoader.load("tabulon") ? tabulonLoader.instance<DataDriverPluginInterface>() : nullptr;
        if (!tabulon) {
            throw std::runtime_error("the client cannot load tabulon");
        }
        auto local = tabulon->getKDataDriver();
        local->init(tabulon_test::driverParam(kDataDb));
        const KRecordList fromTables = local->getKRecordList("SH", "600000", KQuery(0));
        std::printf("%-10s client: tabulon's driver reads %zu day bars of %s from ClickHouse, %s\n", "mirrorhub",
                    fromTables.size(), kStock,
                    fromTables == stock.getKRecordList(KQuery(0)) ? "the same as the segment's" : "NOT the segment's");
    }
    // Weights and finance come from the base-information segment, which holds both tables.
    for (const StockWeight& w : stock.getWeight()) {
        std::printf(
            "%-10s client weight (segment) %s %s: bonus %.3f per 10, gift %.3f per 10, total %.0f, "
            "free %.0f\n",
            "mirrorhub", kStock, w.datetime().str().c_str(), w.bonus(), w.countAsGift(), w.totalCount(), w.freeCount());
    }
    for (const HistoryFinanceInfo& f : stock.getHistoryFinance()) {
        std::string values;
        for (float v : f.values) {
            values += ' ';
            values += std::to_string(v);
        }
        std::printf("%-10s client finance (segment) %s report %s filed %s:%s\n", "mirrorhub", kStock,
                    f.reportDate.str().c_str(), f.fileDate.str().c_str(), values.c_str());
    }
    for (const Block& b : sm.getBlockList()) {
        std::printf("%-10s client block %s/%s: %s\n", "mirrorhub", b.category().c_str(), b.name().c_str(),
                    members(b).c_str());
    }

    // Blocks are saved through the server, which keeps them in its own market.
    Block mirrored("demo", "mirrored");
    mirrored.add(kStock);
    mirrored.add("SH600002");
    blocks->save(mirrored);
    std::printf("%-10s client saved block demo/mirrored through the server: %s\n", "mirrorhub",
                members(blocks->getBlock("demo", "mirrored")).c_str());
    channel.send("saved");

    channel.expect("updated");
    const size_t count = kdata->getCount("SH", "600000", KQuery::DAY);
    const KRecordList last = kdata->getKRecordList("SH", "600000", KQuery(int64_t(count) - 1, int64_t(count)));
    if (last.empty()) {
        throw std::runtime_error("the client reads no last bar");
    }
    std::printf("%-10s client reads %zu day bars through its segment now (its market loaded %zu)\n", "mirrorhub", count,
                stock.getCount(KQuery::DAY));
    printBar("client", "day", last.back());

    loader.unload();
    std::printf("%-10s client stopped\n", "mirrorhub");
    channel.send("done");
    return 0;
}

// A pipe whose one end stays with this process (close-on-exec) and whose other end the
// child inherits.
struct ChildPipe {
    int parentEnd = -1;
    int childEnd = -1;
};

ChildPipe childPipe(bool childReads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make the demo's pipes");
    }
    ChildPipe p;
    p.childEnd = childReads ? fds[0] : fds[1];
    p.parentEnd = childReads ? fds[1] : fds[0];
    ::fcntl(p.childEnd, F_SETFD, 0);
    return p;
}

void runMirrorhub(PluginLoader& loader, const demo::DemoEnv& env) {
    auto* hub = loader.instance<MirrorHubPluginInterface>();
    if (!hub) {
        throw std::runtime_error("mirrorhub is not a mirror-hub plug-in");
    }
    StockManager& sm = StockManager::instance();
    // The market the earlier jobs filled goes: this server's comes from its drivers.
    sm.reset();
    const std::string runtimeDir = env.workDir + "/mirrorhub";
    std::filesystem::create_directories(runtimeDir);
    // An existing runtime directory is used only when it is private already.
    std::filesystem::permissions(runtimeDir, std::filesystem::perms::owner_all);
    useRuntimeDir(runtimeDir);
    Parameter preload;
    preload.set<bool>("day", true);
    preload.set<int64_t>("day_max", 100000);
    preload.set<bool>("min5", true);
    preload.set<int64_t>("min5_max", 100000);
    sm.setPreloadParameter(preload);

    // Weights and finance beside the stocks, markets and blocks that the tabulon job stored;
    // a finance record's values are its floats' bytes.
    ClickHouseConnect conn(tabulon_test::serverParam("default"));
    for (const char* rows : {
             "stkweight VALUES ('SH','600000',20200302,10000,0,0,1500,0,1000000,800000,0), "
             "('SH','600000',20200901,0,0,0,2000,0,1100000,900000,0)",
             "historyfinancefield VALUES (1,'eps'), (2,'roe')",
             "historyfinance VALUES ('SH','600000',20200430,20200331,'\\x00\\x00\\x80\\x3f\\x00\\x00\\x20\\x41'), "
             "('SH','600000',20200830,20200630,'\\x00\\x00\\xc0\\x3f\\x00\\x00\\x30\\x41')",
         }) {
        conn.execute(clickhouse::Query(std::string("INSERT INTO ") + kBaseDb + "." + rows));
    }

    PluginLoader tabulonLoader(env.pluginDir);
    auto* tabulon = tabulonLoader.load("tabulon") ? tabulonLoader.instance<DataDriverPluginInterface>() : nullptr;
    if (!tabulon) {
        throw std::runtime_error("mirrorhub's server needs tabulon's drivers");
    }
    sm.setKDataDriverParameter(tabulon_test::driverParam(kDataDb));
    auto kdata = tabulon->getKDataDriver();
    auto base = tabulon->getBaseInfoDriver();
    auto blocks = tabulon->getBlockInfoDriver();
    if (!kdata->init(tabulon_test::driverParam(kDataDb)) || !base->init(tabulon_test::driverParam(kBaseDb)) ||
        !blocks->init(tabulon_test::driverParam(kBaseDb))) {
        throw std::runtime_error("tabulon's drivers do not start");
    }
    // The host loads its market at preload, which the server waits for before it publishes.
    sm.setPreloadHook([&] { sm.loadFromDrivers(base, blocks, kdata, {KQuery::DAY, KQuery::MIN5}); });

    struct Cleanup {
        MirrorHubPluginInterface* hub;
        ~Cleanup() {
            hub->stop();
            StockManager::instance().reset();
        }
    } cleanup{hub};
    if (!hub->start("", true, false)) {
        throw std::runtime_error("the server does not start");
    }
    std::printf("%-10s server listening on %s: %zu stocks, %zu blocks\n", "mirrorhub", hub->addr().c_str(),
                sm.getStockList().size(), sm.getBlockList().size());

    ChildPipe toClient = childPipe(true);
    ChildPipe fromClient = childPipe(false);
    const int pid = demo::startRole("mirrorhub-client", {env.pluginDir, runtimeDir, std::to_string(toClient.childEnd),
                                                         std::to_string(fromClient.childEnd)});
    ::close(toClient.childEnd);
    ::close(fromClient.childEnd);
    int status = -1;
    auto waitClient = [&] {
        if (pid > 0 && status == -1 && ::waitpid(pid, &status, 0) != pid) {
            status = -2;
        }
    };
    try {
        Channel channel(fromClient.parentEnd, toClient.parentEnd);
        channel.expect("saved");
        std::printf("%-10s server block demo/mirrored: %s\n", "mirrorhub",
                    members(sm.getBlock("demo", "mirrored")).c_str());

        // A live bar for the day after the last one, as a quote feed would deliver it.
        Stock stock = sm.getStock(kStock);
        const KRecordList days = stock.getKRecordList(KQuery(-1));
        if (days.empty()) {
            throw std::runtime_error(std::string("the server's market has no bars of ") + kStock);
        }
        KRecord live = days.back();
        live.datetime = live.datetime + TimeDelta(1);
        live.open = live.close;
        live.high = live.close + 0.25;
        live.low = live.close - 0.1;
        live.close = live.close + 0.2;
        live.volume = 123456;
        live.amount = 1234560;
        stock.realtimeUpdate(live, KQuery::DAY);
        printBar("server", "real-time day", live);
        channel.send("updated");
        channel.expect("done");
    } catch (...) {
        waitClient();
        throw;
    }
    waitClient();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the client process failed");
    }
    hub->stop();
    std::printf("%-10s server stopped (running: %s)\n", "mirrorhub", hub->running() ? "yes" : "no");
}

}  // namespace

ZEL_DEMO_JOB("mirrorhub", runMirrorhub);
ZEL_DEMO_ROLE("mirrorhub-client", mirrorhubClient);
