#include "zelmar/ipc/ShmHooks.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace zel::ipc {

namespace {

// The sink is called under the shared lock and replaced under the exclusive one, so a
// replacement waits for the calls in flight.
struct SinkSlot {
    std::shared_mutex mutex;
    ShmMirrorSink* sink = nullptr;
};

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

struct ClientSlot {
    std::mutex mutex;
    ShmClientForwarders forwarders;
    size_t registrations = 0;
};

ClientSlot& clientSlot() {
    static ClientSlot slot;
    return slot;
}

std::atomic<bool> g_interrupted{false};

}  // namespace

ShmMirrorSink::~ShmMirrorSink() = default;

void registerShmMirrorSink(ShmMirrorSink* sink) {
    auto& slot = sinkSlot();
    std::unique_lock lock(slot.mutex);
    slot.sink = sink;
}

void registerShmClient(ShmClientForwarders forwarders) {
    auto& slot = clientSlot();
    std::lock_guard lock(slot.mutex);
    ++slot.registrations;
    // An all-empty record withdraws the client's forwarders, which would dangle once the
    // client object is gone.
    slot.forwarders = std::move(forwarders);
}

bool checkInterrupted() {
    return g_interrupted.load(std::memory_order_acquire);
}

namespace detail {

void notifyRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record) {
    auto& slot = sinkSlot();
    std::shared_lock lock(slot.mutex);
    if (slot.sink) {
        slot.sink->onRealtimeUpdate(market_code, ktype, record);
    }
}

}  // namespace detail

}  // namespace zel::ipc

namespace zel::standin {

ipc::ShmMirrorSink* currentShmMirrorSink() {
    auto& slot = ipc::sinkSlot();
    std::shared_lock lock(slot.mutex);
    return slot.sink;
}

ipc::ShmClientForwarders currentShmClientForwarders() {
    auto& slot = ipc::clientSlot();
    std::lock_guard lock(slot.mutex);
    return slot.forwarders;
}

size_t shmClientRegistrationCount() {
    auto& slot = ipc::clientSlot();
    std::lock_guard lock(slot.mutex);
    return slot.registrations;
}

void setInterrupted(bool interrupted) {
    ipc::g_interrupted.store(interrupted, std::memory_order_release);
}

void resetShmHooks() {
    {
        auto& slot = ipc::sinkSlot();
        std::unique_lock lock(slot.mutex);
        slot.sink = nullptr;
    }
    {
        auto& slot = ipc::clientSlot();
        std::lock_guard lock(slot.mutex);
        slot.forwarders = {};
        slot.registrations = 0;
    }
    setInterrupted(false);
}

}  // namespace zel::standin
