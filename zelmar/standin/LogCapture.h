#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace zel::standin {

/// One line as the logger received it: the formatted message without the
/// pattern, and the caller's source location.
struct CapturedLog {
    spdlog::level::level_enum level;
    std::string message;
    std::string file;
    int line;
    std::string function;
};

/// Records every line of the zelmar logger from construction to destruction,
/// so a test can assert that a line appears once, every time or never.
/// Lines still go to stderr as well.
class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    std::vector<CapturedLog> records() const;

    /// Lines of exactly this level whose message contains the substring
    /// (an empty substring counts every line of the level).
    size_t count(spdlog::level::level_enum level, std::string_view substring) const;

    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> m_sink;
};

}  // namespace zel::standin
