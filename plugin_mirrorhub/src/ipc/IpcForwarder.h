#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KRecord.h"

namespace zel::ipc {

class IpcConnector;

// The process-wide connector through which the host's real-time calls reach
// the server; an empty pointer clears it.
void registerRealtimeForwarder(const std::shared_ptr<IpcConnector>& connector);

// Each copies the forwarder connector and runs its exchange without a lock.
// With no connector they fail at once and silently.
bool ipcForwardRealtimeUpdate(const std::string& market_code, const std::string& ktype, const KRecord& record);
// Datetime::min() on any failure.
Datetime ipcForwardGetLastUpdateTime(const std::string& market_code, const std::string& ktype);
bool ipcForwardPullFromBufferServer(const std::string& addr, const std::vector<std::string>& codes,
                                    const std::string& ktype);

}  // namespace zel::ipc
