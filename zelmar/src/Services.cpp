/*
 * Keeps process-wide service state in two function-local statics: a registry of load-event
 * callbacks, and a mutex-guarded record of spot-agent starts and stops, buffer-server pulls,
 * memory-size overrides, the user directory and a buffer-read hook. The public zel functions write
 * into this record or read from it. The functions in standin expose the recorded values, set the
 * overrides and fire events. Memory queries return an override when one is set and otherwise read
 * /proc/meminfo. resetServices returns all of this state, and the shm hooks, to empty values, and
 * leaves the global spot agent marked stopped.
 */
#include "zelmar/Services.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "zelmar/Stock.h"
#include "zelmar/ipc/ShmHooks.h"

namespace zel {

namespace {

// Calls run under the shared lock and (un)registration takes it exclusively, so an
// unregister returns only once no call of the callback is in flight.
struct LoadEvents {
    std::shared_mutex mutex;
    std::map<uint64_t, std::function<void(LoadEvent)>> callbacks;  // by id: registration order
    // Ids start at 1 and only grow, and resetServices clears the callbacks but not this counter,
    // so a removed id is never handed out again and erasing a stale id is harmless.
    uint64_t lastId = 0;
};

LoadEvents& loadEvents() {
    // A function-local static is built on first call, so the registry does not depend on the order
    // of static initialization across files.
    static LoadEvents events;
    return events;
}

struct ServiceState {
    std::mutex mutex;
    size_t spotStarts = 0;
    size_t spotStops = 0;
    standin::SpotAgentCall lastSpotStart;
    std::vector<standin::PullCall> pulls;
    // When set, getMemoryMaxSize returns this instead of reading /proc/meminfo; memIdle does the
    // same for getMemoryIdleSize.
    std::optional<size_t> memMax;
    std::optional<size_t> memIdle;
    std::string userDir;
    // Held through a shared_ptr so callBufferReadHook can copy it out under the mutex and call it
    // after unlocking, even if setBufferReadHook replaces it in the meantime.
    std::shared_ptr<const standin::BufferReadHook> bufferReadHook;
};

ServiceState& services() {
    static ServiceState state;
    return state;
}

// A /proc/meminfo field in bytes; 0 when missing.
size_t memInfoBytes(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // Requires the key followed by a colon at the start of the line, so a shorter key never
        // matches a longer field that shares its prefix; e.g. a line "MemTotal:  16384 kB" parses
        // 16384 and returns 16777216.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            size_t kb = 0;
            // Reads only the leading number and ignores the kB unit; a field that does not start
            // with a number leaves kb at 0.
            fields >> kb;
            return kb * 1024;
        }
    }
    // Also reached when the file cannot be opened, since getline then fails at once.
    return 0;
}

}  // namespace

uint64_t registerLoadEventCallback(std::function<void(LoadEvent)> callback) {
    auto& events = loadEvents();
    std::unique_lock lock(events.mutex);
    // Pre-incremented under the exclusive lock, so concurrent registrations always get distinct
    // ids.
    const uint64_t id = ++events.lastId;
    events.callbacks.emplace(id, std::move(callback));
    return id;
}

void unregisterLoadEventCallback(uint64_t id) {
    auto& events = loadEvents();
    std::unique_lock lock(events.mutex);
    // An unknown or already removed id erases nothing.
    events.callbacks.erase(id);
}

SpotAgent& getGlobalSpotAgent() {
    static SpotAgent agent;
    return agent;
}

void startSpotAgent(bool print, size_t worker_num, const std::string& addr) {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    ++s.spotStarts;
    s.lastSpotStart = {print, worker_num, addr};
    // Only the flag on the global agent changes; the call is counted and its arguments kept for
    // lastSpotAgentStart.
    getGlobalSpotAgent().m_stopped = false;
}

void stopSpotAgent() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    ++s.spotStops;
    getGlobalSpotAgent().m_stopped = true;
}

bool pullFromBufferServerLocal(const std::string& addr, const StockList& stocks, const KQuery::KType& ktype) {
    standin::PullCall call{addr, {}, ktype};
    for (const auto& stock : stocks) {
        call.market_codes.push_back(stock.market_code());
    }
    auto& s = services();
    std::lock_guard lock(s.mutex);
    s.pulls.push_back(std::move(call));
    // Always reports success: the call is only recorded, with the stocks reduced to their market
    // codes in list order.
    return true;
}

size_t getMemoryMaxSize() {
    {
        // The scoped lock is released before /proc/meminfo is read, so the file read does not hold
        // up other service calls.
        auto& s = services();
        std::lock_guard lock(s.mutex);
        if (s.memMax) {
            return *s.memMax;
        }
    }
    return memInfoBytes("MemTotal");
}

size_t getMemoryIdleSize() {
    {
        auto& s = services();
        std::lock_guard lock(s.mutex);
        if (s.memIdle) {
            return *s.memIdle;
        }
    }
    return memInfoBytes("MemAvailable");
}

std::string getUserDir() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    return s.userDir;
}

bool existFile(const std::string& path) {
    struct stat st {};
    // True only for an existing regular file; a directory or a failed stat gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace standin {

void fireLoadEvent(LoadEvent event) {
    auto& events = loadEvents();
    std::shared_lock lock(events.mutex);
    for (const auto& [id, callback] : events.callbacks) {
        // Empty std::function entries are skipped rather than called.
        if (callback) {
            callback(event);
        }
    }
}

size_t loadEventCallbackCount() {
    auto& events = loadEvents();
    std::shared_lock lock(events.mutex);
    return events.callbacks.size();
}

size_t spotAgentStartCount() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    return s.spotStarts;
}

size_t spotAgentStopCount() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    return s.spotStops;
}

SpotAgentCall lastSpotAgentStart() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    return s.lastSpotStart;
}

std::vector<PullCall> pullFromBufferServerCalls() {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    return s.pulls;
}

void setMemorySizeOverride(std::optional<size_t> max, std::optional<size_t> idle) {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    s.memMax = max;
    s.memIdle = idle;
}

void setUserDir(std::string dir) {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    s.userDir = std::move(dir);
}

void setBufferReadHook(BufferReadHook hook) {
    auto& s = services();
    std::lock_guard lock(s.mutex);
    // An empty hook clears the slot, so callBufferReadHook then does nothing.
    s.bufferReadHook = hook ? std::make_shared<const BufferReadHook>(std::move(hook)) : nullptr;
}

void callBufferReadHook(const std::string& market_code, const KQuery::KType& ktype) {
    std::shared_ptr<const BufferReadHook> hook;
    {
        auto& s = services();
        std::lock_guard lock(s.mutex);
        hook = s.bufferReadHook;
    }
    // Called without the lock: the hook may itself read the market or start a publish.
    if (hook) {
        (*hook)(market_code, ktype);
    }
}

void resetServices() {
    {
        auto& events = loadEvents();
        std::unique_lock lock(events.mutex);
        events.callbacks.clear();
    }
    {
        auto& s = services();
        std::lock_guard lock(s.mutex);
        s.spotStarts = 0;
        s.spotStops = 0;
        s.lastSpotStart = {};
        s.pulls.clear();
        s.memMax.reset();
        s.memIdle.reset();
        s.userDir.clear();
        s.bufferReadHook.reset();
        // Whatever startSpotAgent set, the global agent is left marked stopped.
        getGlobalSpotAgent().m_stopped = true;
    }
    // Runs after both locks have been released.
    resetShmHooks();
}

}  // namespace standin

}  // namespace zel
