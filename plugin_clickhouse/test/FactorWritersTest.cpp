// Writers of the factor store in separate processes (tabulon_factor_writer, each through its own
// loaded libtabulon.so, and tabulon_factor_stepped_writer, which stops itself at a step of its
// save) against the local server's zel_data: saves of one K type at once, a writer stopped while
// it holds the wide table's claim and then killed, and one stopped until another writer took its
// claim over and then continued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TestEnv.h"
#include "testing/TestSchema.h"
#include "testing/ZelDataFixture.h"
#include "zelmar/StockManager.h"
#include "zelmar/driver/BaseInfoDriver.h"
#include "zelmar/factor/Factor.h"
#include "zelmar/indicator/HostIndicators.h"
#include "zelmar/plugin/DataDriverPluginInterface.h"
#include "zelmar/plugin/PluginLoader.h"
#include "zelmar/standin/Fixtures.h"
#include "zelmar/standin/LogCapture.h"
#include "zelmar/thread/GlobalStealThreadPool.h"

extern char** environ;

using namespace zel;
using namespace zel::tabulon_test;

namespace {

constexpr size_t kStocks = 60;
constexpr size_t kBars = 200;

/// What a writer process does once go() is called.
enum class Does { Save, SaveUnseen, Remove };

/// A tabulon_factor_writer process saving MA(n) under name once go() is called; with a step, a
/// tabulon_factor_stepped_writer that stops itself there and takes a claim over after silenceMs;
/// SaveUnseen, one that other users' processes are hidden from; Remove, a stepped writer that
/// removes the factor name.
class Writer {
public:
    Writer(const std::string& name, int n, const std::string& step = "", int silenceMs = 30000,
           Does does = Does::Save) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program =
            zel::testing::binPath(step.empty() ? "tabulon_factor_writer" : "tabulon_factor_stepped_writer");
        std::vector<std::string> args = {program, name, std::to_string(n), std::to_string(kStocks),
                                         std::to_string(kBars)};
        if (!step.empty()) {
            args.push_back(step);
            args.push_back(std::to_string(silenceMs));
        }
        if (does == Does::SaveUnseen) {
            args.push_back("unseen");
        } else if (does == Does::Remove) {
            args.push_back("remove");
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) {
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~Writer() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            wait();
        }
        close(m_out);
        if (m_in >= 0) {
            close(m_in);
        }
    }
    /// Blocks until the writer has loaded the plug-in and waits for go().
    bool ready() { return waitFor("ready"); }
    /// Blocks until the writer writes the line; false when it ends first.
    bool waitFor(const std::string& wanted) {
        return waitUntil([&](const std::string& line) { return line == wanted; });
    }
    /// Blocks until the writer writes a line that meets the test; false when it ends first.
    bool waitUntil(const std::function<bool(const std::string&)>& test) {
        for (std::string line; readLine(line);) {
            if (test(line)) {
                return true;
            }
        }
        return false;
    }
    /// The lines the writer writes after "ready" until it ends.
    std::vector<std::string> output() {
        std::vector<std::string> lines;
        for (std::string line; readLine(line);) {
            lines.push_back(line);
        }
        return lines;
    }
    void go() {
        const char nl = '\n';
        EXPECT_EQ(write(m_in, &nl, 1), 1);
        close(m_in);
        m_in = -1;
    }
    /// The exit code (the writer's count of error lines), or 1000 + the signal that ended it.
    int wait() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    bool exited() {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }
    void signal(int sig) { kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }

private:
    bool readLine(std::string& line) {
        line.clear();
        char c;
        while (read(m_out, &c, 1) == 1) {
            if (c == '\n') {
                return true;
            }
            line.push_back(c);
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

class FactorWritersTest : public ZelDataTest {
protected:
    void SetUp() override {
        ZelDataTest::SetUp();
        init_global_steal_thread_pool(2);
        standin::addStandardMarkets();
        for (size_t i = 0; i < kStocks; i++) {
            const std::string code = fmt::format("{}", 600000 + i);
            m_stocks.push_back(addStandInStock("SH", code, dayBars("SH", code, kBars)));
        }
        std::vector<std::string> tables = {"factor_meta", "factor_day", "factor_set"};
        conn().select(
            "SELECT name FROM system.tables WHERE database = 'zel_data' AND (substring(name, 1, 13) = 'factor_claim_' "
            "OR substring(name, 1, 11) = 'factor_day_')",
            [&](const clickhouse::Block& b) {
                for (size_t i = 0; i < b.GetRowCount(); i++)
                    tables.emplace_back(b[0]->As<clickhouse::ColumnString>()->At(i));
            });
        for (const std::string& t : tables)
            conn().execute(clickhouse::Query("DROP TABLE IF EXISTS zel_data." + t));
        ASSERT_TRUE(m_loader.load("tabulon"));
        m_plugin = m_loader.instance<DataDriverPluginInterface>();
        ASSERT_TRUE(m_plugin);
        m_base = m_plugin->getBaseInfoDriver();
        save("CL", CLOSE());  // seeds the keys and holds values every rewrite must keep
    }
    void TearDown() override {
        m_base.reset();
        m_loader.unload();
        release_global_steal_thread_pool();
    }
    void save(const std::string& name, const Indicator& formula) {
        standin::LogCapture log;
        m_plugin->saveFactor(
            Factor(name, formula, KQuery::DAY, "", "", true, Datetime(), Block(m_stocks), KQuery::NO_RECOVER), false);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u) << name;
    }
    /// Every key of the host's bars once, CL intact, each named factor's values there, and no
    /// copy left beside the wide table.
    void expectWholeTable(const std::vector<std::pair<std::string, int>>& factors) {
        EXPECT_EQ(count("SELECT count() FROM zel_data.factor_day"), kStocks * kBars);
        EXPECT_EQ(count("SELECT uniqExact(market, code, date) FROM zel_data.factor_day"), kStocks * kBars);
        EXPECT_EQ(count("SELECT count(CL) FROM zel_data.factor_day"), kStocks * kBars);
        for (const auto& [name, n] : factors) {
            EXPECT_EQ(count("SELECT count(" + name + ") FROM zel_data.factor_day"), kStocks * (kBars - n + 1)) << name;
        }
        EXPECT_EQ(count("SELECT count() FROM system.tables WHERE database = 'zel_data' AND substring(name, 1, 11) = "
                        "'factor_day_'"),
                  0u);
    }

    standin::ScopedMarketReset m_reset;
    StockList m_stocks;
    PluginLoader m_loader{zel::testing::pluginDir()};
    DataDriverPluginInterface* m_plugin = nullptr;
    std::shared_ptr<BaseInfoDriver> m_base;
};

TEST_F(FactorWritersTest, SavesOfOneKTypeFromSeveralProcessesAtOnce) {
    std::vector<std::pair<std::string, int>> saved;
    for (int writers : {2, 3}) {
        SCOPED_TRACE(writers);
        std::vector<std::unique_ptr<Writer>> running;
        for (int k = 0; k < writers; k++) {
            saved.emplace_back(fmt::format("W{}_{}", writers, k), 2 + k);
            running.push_back(std::make_unique<Writer>(saved.back().first, saved.back().second));
        }
        for (auto& w : running)
            ASSERT_TRUE(w->ready());
        for (auto& w : running)
            w->go();
        for (auto& w : running)
            EXPECT_EQ(w->wait(), 0) << "error lines logged by a writer (see its stderr)";
        expectWholeTable(saved);
    }
}

/// A writer that stands still (SIGSTOP) at its swap, holding the claim, with no statement of its
/// save on the way to the server (one in flight could still give the claim back after the stop).
std::unique_ptr<Writer> stoppedHolder() {
    auto held = std::make_unique<Writer>("HELD", 5, "swap");
    if (!held->ready()) {
        return nullptr;
    }
    held->go();
    if (!held->waitFor("stopped swap")) {
        return nullptr;
    }
    return held;
}

/// How many of the lines hold the text.
long logged(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(FactorWritersTest, AWriterKilledWhileItHoldsTheClaimBlocksNobody) {
    const std::unique_ptr<Writer> held = stoppedHolder();
    ASSERT_TRUE(held) << "the writer was never seen holding the claim";
    Writer next("W_NEXT", 6);  // waits for the stopped writer's claim
    ASSERT_TRUE(next.ready());
    next.go();
    held->signal(SIGKILL);
    EXPECT_EQ(held->wait(), 1000 + SIGKILL);
    // Taken over at once, because the holder is known to be gone, not after its heartbeats'
    // silence (30 s, which the writer keeps).
    const std::vector<std::string> lines = next.output();
    EXPECT_EQ(logged(lines, "The claim of factor_day was held by "), 1);
    EXPECT_EQ(logged(lines, "which no longer runs: taken over"), 1);
    EXPECT_EQ(logged(lines, "showed no heartbeat"), 0);
    EXPECT_EQ(next.wait(), 0);
    save("W_AFTER", MA(7)(CLOSE()));
    expectWholeTable({{"W_NEXT", 6}, {"W_AFTER", 7}});
}

TEST_F(FactorWritersTest, AHolderThatCannotBeSeenIsTakenOverOnlyAfterItsSilence) {
    const std::unique_ptr<Writer> held = stoppedHolder();
    ASSERT_TRUE(held) << "the writer was never seen holding the claim";
    // Another user behind a /proc with hidepid=2: the stopped holder's entry is hidden from it.
    Writer next("W_NEXT", 6, "", 30000, Does::SaveUnseen);
    ASSERT_TRUE(next.ready());
    next.go();
    const std::vector<std::string> lines = next.output();
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(logged(lines, "showed no heartbeat for 30 s: taken over"), 1);
    EXPECT_EQ(logged(lines, "which no longer runs"), 0);
    held->signal(SIGKILL);
    EXPECT_EQ(held->wait(), 1000 + SIGKILL);
    save("W_AFTER", MA(7)(CLOSE()));
    expectWholeTable({{"W_NEXT", 6}, {"W_AFTER", 7}});
}

/// A step of a save at which its writer stands still until another writer took its claim over.
struct PausedAt {
    const char* step;
    bool sameFactor;  // the second writer saves the first one's factor: the copies' rows fit
};

void PrintTo(const PausedAt& p, std::ostream* os) {
    *os << p.step;
}

class StaleWriterTest : public FactorWritersTest, public ::testing::WithParamInterface<PausedAt> {};

TEST_P(StaleWriterTest, AWriterThatLostItsClaimChangesNothing) {
    // The first writer stops itself at the step and stays stopped; the second takes its claim
    // over after a short silence and stops right before its own swap; then the first goes on to
    // its end, and after it the second.
    const PausedAt c = GetParam();
    const std::string first = "W_STALE";
    const std::string second = c.sameFactor ? first : "W_TAKER";
    const int n = c.sameFactor ? 3 : 4;
    Writer stale(first, 3, c.step);
    ASSERT_TRUE(stale.ready());
    stale.go();
    ASSERT_TRUE(stale.waitFor(std::string("stopped ") + c.step));
    Writer taker(second, n, "swap", 300);
    ASSERT_TRUE(taker.ready());
    taker.go();
    ASSERT_TRUE(taker.waitFor("stopped swap"));
    stale.signal(SIGCONT);
    const std::vector<std::string> staleLines = stale.output();
    const int staleErrors = stale.wait();
    taker.signal(SIGCONT);
    const int takerErrors = taker.wait();
    EXPECT_NE(staleErrors, 0) << "the writer that lost its claim reported no failure";
    // In words of the store, not of a check inside it; at its swap, that the claim was taken over.
    EXPECT_EQ(logged(staleLines, "ZEL_CHECK("), 0);
    if (std::string(c.step) == "swap") {
        EXPECT_EQ(logged(staleLines, "error EXCEPTION: The claim of factor_day was taken over by another writer"), 1);
    }
    EXPECT_EQ(takerErrors, 0) << "error lines logged by the writer that took the claim over";
    // Every factor whose save reported no error has all its values.
    std::vector<std::pair<std::string, int>> saved;
    if (staleErrors == 0) {
        saved.emplace_back(first, 3);
    }
    if (takerErrors == 0 && !(c.sameFactor && staleErrors == 0)) {
        saved.emplace_back(second, n);
    }
    expectWholeTable(saved);
}

TEST_F(FactorWritersTest, ARemovalStoppedPastATakeOverLeavesNoTraceAndTheNextSaveComputes) {
    save("RMV", MA(3)(CLOSE()));
    // The removal stops itself right before its DROP COLUMN; another writer takes its claim over
    // after a short silence, copies the wide table with the column and stops before its swap.
    Writer removal("RMV", 3, "drop", 30000, Does::Remove);
    ASSERT_TRUE(removal.ready());
    removal.go();
    ASSERT_TRUE(removal.waitFor("stopped drop"));
    Writer taker("W_TAKER", 4, "swap", 300);
    ASSERT_TRUE(taker.ready());
    taker.go();
    ASSERT_TRUE(taker.waitFor("stopped swap"));
    // The removal drops the column of the table the taker has copied; then it either ends or
    // tells that it lost its claim. Only then does the taker swap its copy in.
    removal.signal(SIGCONT);
    const bool toldLoss =
        removal.waitUntil([](const std::string& line) { return line.find("lost the claim") != std::string::npos; });
    taker.signal(SIGCONT);
    EXPECT_EQ(taker.wait(), 0) << "error lines logged by the writer that took the claim over";
    EXPECT_EQ(removal.wait(), 0) << "error lines logged by the removal";
    EXPECT_TRUE(toldLoss);
    EXPECT_EQ(count("SELECT count() FROM system.columns WHERE database = 'zel_data' AND table = 'factor_day' AND "
                    "name = 'RMV'"),
              0u)
        << "the taker's swap brought the removed column back";
    // A later save of that factor computes its values: MA(5), not the removed MA(3).
    save("RMV", MA(5)(CLOSE()));
    expectWholeTable({{"W_TAKER", 4}, {"RMV", 5}});
}

INSTANTIATE_TEST_SUITE_P(Steps, StaleWriterTest,
                         ::testing::Values(PausedAt{"insert", true}, PausedAt{"alter", false}, PausedAt{"swap", false}),
                         [](const ::testing::TestParamInfo<PausedAt>& info) { return std::string(info.param.step); });

TEST_F(FactorWritersTest, ADefinitionWithoutItsColumnCostsAnUpdateThatFactorOnly) {
    // The K data the update keeps the keys to; the last day's rows are gone from the wide table
    // before each update, which adds them again.
    for (const Stock& s : m_stocks) {
        insertBars(conn(), "zel_data.day_k", dayBars("SH", s.code(), kBars));
    }
    save("MA3", MA(3)(CLOSE()));
    const uint64_t lastDay = dayBars("SH", "600000", kBars).back().date;
    auto update = [&] {
        conn().execute(
            clickhouse::Query(fmt::format("DELETE FROM zel_data.factor_day WHERE toUInt64(date) = {}", lastDay)));
        ASSERT_EQ(count("SELECT count() FROM zel_data.factor_day"), kStocks * (kBars - 1));
        standin::LogCapture log;
        m_plugin->updateAllFactorsValues(KQuery::DAY);
        EXPECT_EQ(log.count(spdlog::level::err, ""), 0u);
        EXPECT_EQ(log.count(spdlog::level::warn, "Column HELD not exists in factor_day"), 1u);
        EXPECT_EQ(log.count(spdlog::level::warn, "the values of factor 'HELD' (DAY) are left out"), 1u);
        expectWholeTable({{"MA3", 3}});
    };
    // A save that wrote its definition and computed its values, stopped before it asks for the
    // claim, and then killed there.
    Writer held("HELD", 5, "claim");
    ASSERT_TRUE(held.ready());
    held.go();
    ASSERT_TRUE(held.waitFor("stopped claim"));
    ASSERT_TRUE(m_plugin->hasFactor("HELD", KQuery::DAY));
    {
        SCOPED_TRACE("beside the stopped save");
        update();
    }
    held.signal(SIGKILL);
    EXPECT_EQ(held.wait(), 1000 + SIGKILL);
    {
        SCOPED_TRACE("after it was killed");
        update();
    }
    // Its definition stays, as after any save that ended before its swap; the next save of it
    // computes its column.
    save("HELD", MA(5)(CLOSE()));
    expectWholeTable({{"MA3", 3}, {"HELD", 5}});
}

}  // namespace
