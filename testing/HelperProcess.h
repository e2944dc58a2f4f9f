#pragma once
// A helper program of the tests (or a benchmark) in a second process, driven line by line over
// its standard input and output (its standard error stays the caller's). Quits it and waits
// for it on destruction.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TestEnv.h"

extern char** environ;

namespace zel::testing {

class HelperProcess {
public:
    /// `helper` is a program in the build's bin directory.
    HelperProcess(const std::string& helper, const std::vector<std::string>& args) {
        // A helper that has already ended must not take the test with it on the next line.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string exe = binPath(helper);
        std::vector<std::string> words{exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&m_pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
        }
        m_in = ::fdopen(in[1], "w");
        m_out = ::fdopen(out[0], "r");
    }
    ~HelperProcess() {
        if (m_in) {
            std::fputs("quit\n", m_in);
            std::fclose(m_in);
        }
        wait();
        std::fclose(m_out);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void send(const std::string& line) {
        std::fprintf(m_in, "%s\n", line.c_str());
        std::fflush(m_in);
    }
    /// The next line without its end, "" once the helper has closed its output.
    std::string readLine() {
        std::string s;
        nextLine(s);
        return s;
    }
    /// The rest of the first line that starts with prefix, "" when the output ends first.
    std::string readUntil(const std::string& prefix) {
        for (std::string s; nextLine(s);) {
            if (s.rfind(prefix, 0) == 0) {
                return s.substr(prefix.size());
            }
        }
        return std::string();
    }
    /// Waits for the helper to end; its wait status.
    int wait() {
        if (m_pid > 0) {
            ::waitpid(m_pid, &m_status, 0);
            m_pid = 0;
        }
        return m_status;
    }

private:
    bool nextLine(std::string& line) {
        char buf[4096];
        line.clear();
        if (!std::fgets(buf, sizeof buf, m_out)) {
            return false;
        }
        line = buf;
        line.erase(line.find_last_not_of("\r\n") + 1);
        return true;
    }

    pid_t m_pid = 0;
    int m_status = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

}  // namespace zel::testing
