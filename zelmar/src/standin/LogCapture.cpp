/*
 * Records zelmar log lines by attaching a recording spdlog sink to the distributing sink from
 * zelmarLogDistSink, for as long as a LogCapture lives. The sink stores each line's level, payload
 * and source location. records, count and clear take the sink's mutex, so they can be called while
 * other threads are logging.
 */
#include "zelmar/standin/LogCapture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace zel::standin {

std::shared_ptr<spdlog::sinks::dist_sink_mt> zelmarLogDistSink();

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy made under the lock, so the caller can iterate without holding the mutex
    // while new lines arrive.
    std::vector<CapturedLog> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_records;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        m_records.clear();
    }

protected:
    // base_sink calls this with its mutex_ already held, so the push_back needs no lock of its
    // own. A null filename or function name is stored as an empty string.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_records.push_back(CapturedLog{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                                        msg.source.filename ? msg.source.filename : "", msg.source.line,
                                        msg.source.funcname ? msg.source.funcname : ""});
    }

    void flush_() override {}

private:
    std::vector<CapturedLog> m_records;
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>()) {
    // At trace level this sink drops no line that reaches the distributing sink.
    m_sink->set_level(spdlog::level::trace);
    zelmarLogDistSink()->add_sink(m_sink);
}

LogCapture::~LogCapture() {
    // Removing the sink here means nothing more is recorded once the capture is destroyed.
    zelmarLogDistSink()->remove_sink(m_sink);
}

std::vector<CapturedLog> LogCapture::records() const {
    return m_sink->records();
}

// Counts over a copy of the records. An empty substring is found at position 0 in every message,
// so it counts every line of the level.
size_t LogCapture::count(spdlog::level::level_enum level, std::string_view substring) const {
    size_t n = 0;
    for (const auto& r : m_sink->records()) {
        if (r.level == level && r.message.find(substring) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void LogCapture::clear() {
    m_sink->clear();
}

}  // namespace zel::standin
