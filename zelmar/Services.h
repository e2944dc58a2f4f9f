#pragma once
// Host services the plug-ins call: load events, the spot agent, buffer-server pulls, memory
// sizes, the user directory and file tests. The standin namespace holds what only tests use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"

namespace zel {

enum class LoadEvent : int { baseInfoLoaded = 0, blocksLoaded = 1, kdataLoaded = 2, baseInfoReleasable = 3 };

/// Returns a non-zero, increasing id. A callback must not register or unregister callbacks.
uint64_t registerLoadEventCallback(std::function<void(LoadEvent)> callback);
/// When it returns, no call of that callback is in flight, so its owner may be destroyed.
void unregisterLoadEventCallback(uint64_t id);

class SpotAgent {
public:
    /// True until startSpotAgent and again after stopSpotAgent: no live bars arrive meanwhile.
    bool m_stopped = true;
};

SpotAgent& getGlobalSpotAgent();
void startSpotAgent(bool print, size_t worker_num, const std::string& addr);
void stopSpotAgent();

/// Asks the buffer server at addr for the stocks' records of the K type; the stand-in records
/// the call and returns true.
bool pullFromBufferServerLocal(const std::string& addr, const StockList& stocks, const KQuery::KType& ktype);

/// Bytes of memory in total and available (from /proc/meminfo unless overridden).
size_t getMemoryMaxSize();
size_t getMemoryIdleSize();

/// The user's directory; empty unless a test sets one.
std::string getUserDir();
/// True for an existing regular file.
bool existFile(const std::string& path);

namespace standin {

/// Calls every registered callback on the calling thread; a callback's exception goes back to
/// the caller.
void fireLoadEvent(LoadEvent event);
size_t loadEventCallbackCount();

struct SpotAgentCall {
    bool print = false;
    size_t worker_num = 0;
    std::string addr;
};
size_t spotAgentStartCount();
size_t spotAgentStopCount();
SpotAgentCall lastSpotAgentStart();

struct PullCall {
    std::string addr;
    std::vector<std::string> market_codes;
    KQuery::KType ktype;
};
std::vector<PullCall> pullFromBufferServerCalls();

void setMemorySizeOverride(std::optional<size_t> max, std::optional<size_t> idle);

/// Called first by Stock::getKRecordListFromBuffer, outside the stock's lock, with the stock's
/// key and the K type as asked; an empty function removes it. Lets a test act at a known point
/// of a reader's collection.
using BufferReadHook = std::function<void(const std::string& market_code, const KQuery::KType& ktype)>;
void setBufferReadHook(BufferReadHook hook);
void callBufferReadHook(const std::string& market_code, const KQuery::KType& ktype);
void setUserDir(std::string dir);

/// Back to the fresh state: no callbacks, hooks or overrides, every counter 0.
void resetServices();

}  // namespace standin

}  // namespace zel
