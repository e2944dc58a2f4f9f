#pragma once
// Hooks between the host and a shared-memory mirror server or client in a plug-in.

#include <functional>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

/// Receives every real-time bar the host applies to a stock.
class ShmMirrorSink {
public:
    virtual ~ShmMirrorSink();
    virtual void onRealtimeUpdate(const std::string& market_code, const std::string& ktype,
                                  const KRecord& record) = 0;
};

/// nullptr unregisters. Registration waits for the calls in flight, so after
/// registerShmMirrorSink(nullptr) returns the former sink may be destroyed. A sink must not
/// register from inside onRealtimeUpdate.
void registerShmMirrorSink(ShmMirrorSink* sink);

/// What a shared-memory client lends the host. A record whose three members are all empty
/// unregisters: the members capture the client object, which must withdraw them before it dies.
struct ShmClientForwarders {
    std::function<bool(const std::string& market_code, const std::string& ktype, const KRecord&)> realtimeUpdate;
    std::function<Datetime(const std::string& market_code, const std::string& ktype)> getLastUpdateTime;
    std::function<bool(const std::string& addr, const std::vector<std::string>& codes, const std::string& ktype)>
        pullFromBufferServer;
};

void registerShmClient(ShmClientForwarders forwarders);

/// True after the host was interrupted.
bool checkInterrupted();

namespace detail {
/// Called by Stock::realtimeUpdate outside the stock's lock.
void notifyRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record);
}  // namespace detail

}  // namespace zel::ipc

namespace zel::standin {

ipc::ShmMirrorSink* currentShmMirrorSink();
ipc::ShmClientForwarders currentShmClientForwarders();
size_t shmClientRegistrationCount();
void setInterrupted(bool interrupted);
/// Clears the sink, the forwarders, the count and the interruption flag.
void resetShmHooks();

}  // namespace zel::standin
