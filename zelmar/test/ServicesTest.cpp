/*
 * Tests the service hooks from Services.h and ipc/ShmHooks.h: load-event callbacks, the mirror
 * sink called by realtimeUpdate, shm client forwarders, the spot agent, buffer-server pulls,
 * memory sizes, the user dir and existFile. Gate lets a test hold a callback inside its call: the
 * callback sets entered, then waits on released until the test sets release. With the gate, two
 * tests check that unregistering blocks until the call in flight returns. Each fixture holds a
 * ScopedMarketReset.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "zelmar/Exception.h"
#include "zelmar/Services.h"
#include "zelmar/StockManager.h"
#include "zelmar/ipc/ShmHooks.h"
#include "zelmar/standin/Fixtures.h"

using namespace zel;
using namespace std::chrono_literals;

namespace {

class ServicesTest : public ::testing::Test {
protected:
    standin::ScopedMarketReset reset;
};

// Holds a call open until the test lets it go.
struct Gate {
    // release is declared before released, so it exists when released takes its future. The test
    // sets release while the held call waits on released.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
};

}  // namespace

// Callbacks run in registration order and get increasing nonzero ids, and a value outside the
// named LoadEvents is delivered too. Unregistering removes only that callback. An exception thrown
// by a callback propagates out of fireLoadEvent to the caller.
TEST_F(ServicesTest, LoadEventsReachEveryCallbackAndExceptionsReachTheCaller) {
    std::vector<std::pair<int, LoadEvent>> seen;
    const uint64_t first = registerLoadEventCallback([&](LoadEvent e) { seen.emplace_back(1, e); });
    const uint64_t second = registerLoadEventCallback([&](LoadEvent e) { seen.emplace_back(2, e); });
    EXPECT_NE(first, 0u);
    EXPECT_GT(second, first);

    standin::fireLoadEvent(LoadEvent::blocksLoaded);
    standin::fireLoadEvent(static_cast<LoadEvent>(42));  // other values are delivered too
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], std::make_pair(1, LoadEvent::blocksLoaded));
    EXPECT_EQ(seen[1], std::make_pair(2, LoadEvent::blocksLoaded));

    unregisterLoadEventCallback(first);
    unregisterLoadEventCallback(12345);  // unknown id: nothing happens
    seen.clear();
    standin::fireLoadEvent(LoadEvent::kdataLoaded);
    EXPECT_EQ(seen, (std::vector<std::pair<int, LoadEvent>>{{2, LoadEvent::kdataLoaded}}));

    registerLoadEventCallback([](LoadEvent) { throw zel::exception("handler failed"); });
    EXPECT_THROW(standin::fireLoadEvent(LoadEvent::baseInfoLoaded), zel::exception);
}

TEST_F(ServicesTest, UnregisterWaitsForTheCallInFlight) {
    Gate gate;
    std::atomic<bool> running{false};
    const uint64_t id = registerLoadEventCallback([&](LoadEvent) {
        running = true;
        gate.entered.set_value();
        gate.released.wait();
        running = false;
    });
    // fireLoadEvent runs on its own thread and blocks inside the callback until the gate is
    // released.
    auto firing = std::async(std::launch::async, [] { standin::fireLoadEvent(LoadEvent::kdataLoaded); });
    gate.entered.get_future().wait();

    auto unregistering = std::async(std::launch::async, [&] {
        unregisterLoadEventCallback(id);
        return running.load();  // must be false: the call ended before unregister returned
    });
    // While the callback is held, unregister must not return; 100 ms without completion is taken
    // as blocked.
    EXPECT_EQ(unregistering.wait_for(100ms), std::future_status::timeout);
    gate.release.set_value();
    // The 10 s bound turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(unregistering.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(unregistering.get());
    // get rethrows anything fireLoadEvent threw on its thread.
    firing.get();
    EXPECT_EQ(standin::loadEventCallbackCount(), 0u);
}

namespace {

// Holds onRealtimeUpdate in the gate, like the load-event callback above, and running shows
// whether the call is still inside.
class GatedSink : public ipc::ShmMirrorSink {
public:
    explicit GatedSink(Gate& gate) : m_gate(gate) {}
    void onRealtimeUpdate(const std::string&, const std::string&, const KRecord&) override {
        running = true;
        m_gate.entered.set_value();
        m_gate.released.wait();
        running = false;
    }
    std::atomic<bool> running{false};

private:
    Gate& m_gate;
};

}  // namespace

TEST_F(ServicesTest, UnregisteringTheMirrorSinkWaitsForTheCallInFlight) {
    Stock stock = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "a"));
    Gate gate;
    GatedSink sink(gate);
    ipc::registerShmMirrorSink(&sink);
    EXPECT_EQ(standin::currentShmMirrorSink(), &sink);

    auto updating = std::async(std::launch::async, [&] {
        stock.realtimeUpdate(KRecord(Datetime(20240102), 1, 1, 1, 1, 1, 1));
    });
    gate.entered.get_future().wait();
    auto unregistering = std::async(std::launch::async, [&] {
        // Registering nullptr removes the sink, and must wait for the held onRealtimeUpdate to
        // return.
        ipc::registerShmMirrorSink(nullptr);
        return sink.running.load();
    });
    EXPECT_EQ(unregistering.wait_for(100ms), std::future_status::timeout);
    gate.release.set_value();
    ASSERT_EQ(unregistering.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(unregistering.get());
    updating.get();
    EXPECT_EQ(standin::currentShmMirrorSink(), nullptr);
}

TEST_F(ServicesTest, ShmClientRegistrationAndEmptyRecordUnregisters) {
    ipc::ShmClientForwarders forwarders;
    // Only getLastUpdateTime is set, and the other forwarders stay empty. Registering default
    // forwarders later still counts as a registration and leaves all of them empty.
    forwarders.getLastUpdateTime = [](const std::string&, const std::string&) { return Datetime(20240102); };
    ipc::registerShmClient(forwarders);
    EXPECT_EQ(standin::shmClientRegistrationCount(), 1u);
    auto current = standin::currentShmClientForwarders();
    ASSERT_TRUE(current.getLastUpdateTime);
    EXPECT_EQ(current.getLastUpdateTime("SH600000", "DAY"), Datetime(20240102));
    EXPECT_FALSE(current.realtimeUpdate);

    ipc::registerShmClient({});
    EXPECT_EQ(standin::shmClientRegistrationCount(), 2u);
    current = standin::currentShmClientForwarders();
    EXPECT_FALSE(current.realtimeUpdate || current.getLastUpdateTime || current.pullFromBufferServer);

    // checkInterrupted reports the flag set through setInterrupted.
    EXPECT_FALSE(ipc::checkInterrupted());
    standin::setInterrupted(true);
    EXPECT_TRUE(ipc::checkInterrupted());
}

TEST_F(ServicesTest, SpotAgentAndBufferPulls) {
    // The agent starts stopped. startSpotAgent clears m_stopped and records the print flag and
    // worker count; stopSpotAgent sets m_stopped again.
    EXPECT_TRUE(getGlobalSpotAgent().m_stopped);
    startSpotAgent(true, 1, "");
    EXPECT_FALSE(getGlobalSpotAgent().m_stopped);
    EXPECT_EQ(standin::spotAgentStartCount(), 1u);
    EXPECT_TRUE(standin::lastSpotAgentStart().print);
    EXPECT_EQ(standin::lastSpotAgentStart().worker_num, 1u);
    stopSpotAgent();
    EXPECT_TRUE(getGlobalSpotAgent().m_stopped);
    EXPECT_EQ(standin::spotAgentStopCount(), 1u);

    Stock a = StockManager::instance().addStock(standin::makeStockInfo("SH", "600000", "a"));
    // Both pulls return true, even with no stocks. Each call records the stocks' market codes and
    // the K type.
    EXPECT_TRUE(pullFromBufferServerLocal("ipc:///tmp/x", {a}, KQuery::DAY));
    EXPECT_TRUE(pullFromBufferServerLocal("ipc:///tmp/x", {}, KQuery::MIN));
    auto calls = standin::pullFromBufferServerCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].market_codes, std::vector<std::string>{"SH600000"});
    EXPECT_EQ(calls[1].ktype, KQuery::MIN);
}

TEST_F(ServicesTest, MemorySizesUserDirAndFiles) {
    const size_t max = getMemoryMaxSize();
    EXPECT_GT(max, 0u);
    EXPECT_LE(getMemoryIdleSize(), max);
    // The override replaces both sizes. Passing std::nullopt for the maximum restores the real
    // value while idle stays overridden.
    standin::setMemorySizeOverride(size_t(1) << 34, size_t(524288000));
    EXPECT_EQ(getMemoryMaxSize(), size_t(1) << 34);
    EXPECT_EQ(getMemoryIdleSize(), 524288000u);
    standin::setMemorySizeOverride(std::nullopt, size_t(1));
    EXPECT_EQ(getMemoryMaxSize(), max);

    // No user dir is set until setUserDir.
    EXPECT_EQ(getUserDir(), "");
    standin::setUserDir("/somewhere");
    EXPECT_EQ(getUserDir(), "/somewhere");

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("zelmar-services-{}", getpid());
    std::filesystem::create_directories(dir);
    const auto file = dir / "f.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(existFile(file.string()));
    EXPECT_FALSE(existFile(dir.string()));  // a directory is not a file
    EXPECT_FALSE(existFile((dir / "missing").string()));
    std::filesystem::remove_all(dir);

    // reset clears the user dir and the memory-size override.
    StockManager::instance().reset();
    EXPECT_EQ(getUserDir(), "");
    EXPECT_EQ(getMemoryMaxSize(), max);
}
