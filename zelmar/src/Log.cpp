/*
 * Sets up one process-wide logger named "zelmar" that writes through a distribution sink, which
 * starts with a stderr sink. That sink is handed out under standin so other sinks can be attached.
 * The sink passes every level, and the logger's own level, info at first, does the filtering.
 * SpendTimer logs the time since its construction, in milliseconds, when it is destroyed.
 */
#include "zelmar/Log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zelmar/standin/LogCapture.h"

namespace zel {

namespace {

struct LoggerHolder {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    std::shared_ptr<spdlog::logger> logger;

    LoggerHolder() {
        dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // Trace on the sink leaves the logger's level as the only filter.
        dist->set_level(spdlog::level::trace);
        logger = std::make_shared<spdlog::logger>("zelmar", dist);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v [%!] (%g:%#)");
        logger->set_level(spdlog::level::info);
    }
};

LoggerHolder& holder() {
    // Never destroyed: plug-ins and static destructors log during exit.
    static LoggerHolder* s_holder = new LoggerHolder();
    return *s_holder;
}

}  // namespace

std::shared_ptr<spdlog::logger> getZelmarLogger() {
    return holder().logger;
}

// Returns the message unchanged.
std::string lang_htr(const std::string& msg) {
    return msg;
}

SpendTimer::SpendTimer(std::string label, const char* file, int line, const char* function)
: m_label(std::move(label)),
  m_file(file),
  m_line(line),
  m_function(function ? function : ""),
  m_start(std::chrono::steady_clock::now()) {}

SpendTimer::~SpendTimer() {
    // steady_clock keeps changes to the wall clock from skewing the measured time.
    const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - m_start;
    try {
        getZelmarLogger()->log(spdlog::source_loc{m_file, m_line, m_function}, spdlog::level::info,
                               "{} spend time: {:.3f} ms", m_label, spent.count());
    } catch (...) {
        // A destructor must not throw; a failed log line is not worth a terminate.
    }
}

namespace standin {

// Sinks added here receive every message the shared logger emits.
std::shared_ptr<spdlog::sinks::dist_sink_mt> zelmarLogDistSink() {
    return holder().dist;
}

}  // namespace standin
}  // namespace zel
