#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zel {

/// The process-wide logger "zelmar". Its only sink is a distributing sink that
/// holds a stderr sink, so capture sinks can join and leave while other
/// threads log. Default level info.
std::shared_ptr<spdlog::logger> getZelmarLogger();

/// The message in the host language; the stand-in speaks only one.
std::string lang_htr(const std::string& msg);

/// Logs "{label} spend time: {ms:.3f} ms" at info level when it goes out of scope.
class SpendTimer {
public:
    SpendTimer(std::string label, const char* file, int line, const char* function = "");
    SpendTimer(const SpendTimer&) = delete;
    SpendTimer& operator=(const SpendTimer&) = delete;
    ~SpendTimer();

private:
    std::string m_label;
    const char* m_file;
    int m_line;
    const char* m_function;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace zel

// Every line carries file, line and function of the caller.
#define ZEL_LOG_AT(level, ...) SPDLOG_LOGGER_CALL(zel::getZelmarLogger(), level, __VA_ARGS__)
#define ZEL_TRACE(...) ZEL_LOG_AT(spdlog::level::trace, __VA_ARGS__)
#define ZEL_DEBUG(...) ZEL_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define ZEL_INFO(...) ZEL_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define ZEL_WARN(...) ZEL_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define ZEL_ERROR(...) ZEL_LOG_AT(spdlog::level::err, __VA_ARGS__)
#define ZEL_CRITICAL(...) ZEL_LOG_AT(spdlog::level::critical, __VA_ARGS__)

#define ZEL_SPEND_TIME_CONCAT_(a, b) a##b
#define ZEL_SPEND_TIME_NAME_(line) ZEL_SPEND_TIME_CONCAT_(zel_spend_timer_, line)
#define ZEL_SPEND_TIME(label) \
    zel::SpendTimer ZEL_SPEND_TIME_NAME_(__LINE__)(label, __FILE__, __LINE__, __FUNCTION__)
