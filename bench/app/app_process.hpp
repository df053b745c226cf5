#pragma once

// The real `brindlecourt` run with its own folders, and a Node program whose
// verdict is its last JSON line: for the programs that drive the executable
// from outside (the streamed-tab benchmark, the browser scenarios).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/engine/engine.hpp"
#include "util/json.hpp"

namespace bc::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the real executable with its folders under `home`.
class AppProcess {
public:
    explicit AppProcess(fs::path home) : m_home(std::move(home)) {}
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    // A test that gave up early still ends the application through its own
    // exit, which stops its database server and browsers; killed only if it
    // does not end.
    ~AppProcess() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGTERM);
            answer_exit_prepare();
            if (!exit_code(30s)) {
                ::kill(m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
            }
        }
    }

    // Starts it and waits (bounded) for the address it prints.
    std::string start() {
        for (const char* sub : {"run", "state", "data", "home"}) fs::create_directories(m_home / sub);
        ::chmod((m_home / "run").c_str(), 0700);
        m_out = m_home / "out.log";
        // Emptied before the child starts, so an earlier run's address is never read.
        std::ofstream(m_out, std::ios::trunc).flush();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) ::_exit(90);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::setenv("HOME", (m_home / "home").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (m_home / "run").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (m_home / "state").c_str(), 1);
            ::setenv("APP_DATA_DIR", (m_home / "data").c_str(), 1);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::execl(program.c_str(), "brindlecourt", static_cast<char*>(nullptr));
            ::_exit(91);
        }
        if (m_pid < 0) return "fork failed";
        const std::regex address(R"(open the main window at (http://127\.0\.0\.1:([0-9]+)/w/([A-Za-z0-9_-]+)/))");
        for (int i = 0; i < 3000; ++i) {
            std::smatch m;
            const std::string out = read_file(m_out);
            if (std::regex_search(out, m, address)) {
                base = m[1];
                port = static_cast<std::uint16_t>(std::stoi(m[2]));
                token = m[3];
                return "";
            }
            if (auto code = exit_code(0ms)) return fmt::format("ended with {} before its address: {}", *code, out);
            std::this_thread::sleep_for(20ms);
        }
        return "no address within 60 s";
    }

    // The exit status once the process has ended within `wait`.
    std::optional<int> exit_code(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!m_exit) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(10ms);
        }
        return m_exit;
    }

    // By the time a test lets go of the application its page is usually
    // gone, and the exit would wait out its bound for that page's answer to
    // the exit's first question (request 1); the test answers in the page's
    // place once the exit has begun and asks.
    void answer_exit_prepare() {
        for (int i = 0; i < 200 && !exit_code(0ms); ++i) {
            if (log().find("[app_exit] shutdown started") != std::string::npos) {
                invoke("confirm_app_exit_prepared", R"({"requestId":1,"succeeded":true})", 5);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    void signal(int sig) const { ::kill(m_pid, sig); }
    pid_t pid() const { return m_pid; }
    std::string log() const { return read_file(m_out); }

    // POST /w/<token>/invoke/<command> over a plain socket: the reply body.
    std::string invoke(const std::string& command, const std::string& body, long timeout_seconds = 120) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval guard{timeout_seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return "connect failed";
        }
        const std::string request = fmt::format(
            "POST /w/{}/invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            token, command, port, body.size(), body);
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            return "write failed";
        }
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        const auto split = reply.find("\r\n\r\n");
        return split == std::string::npos ? reply : reply.substr(split + 4);
    }

    // The application's database, through its own server socket.
    bc::Result<bc::plugins::db::connection::EmbeddedDbConnection> database() const {
        return bc::plugins::db::connection::EmbeddedDbConnection::connect(fmt::format(
            "host={} dbname={} user={} options='' client_encoding=UTF8", (m_home / "data" / "db" / "run").string(),
            bc::plugins::db::engine::default_database, bc::plugins::db::engine::database_user));
    }

    // More of the child's environment, set before start().
    std::vector<std::pair<std::string, std::string>> env;
    // What start() runs: the build's executable, or an installed copy.
    std::string program = BC_APP_EXECUTABLE;
    std::string base;
    std::uint16_t port = 0;
    std::string token;

private:
    fs::path m_home;
    fs::path m_out;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
};

// The real executable with its folders under a private home made for it
// (named after `tag`), which goes with it; it opens no window of its own.
class PrivateAppRun {
public:
    explicit PrivateAppRun(std::string_view tag) {
        std::string pattern = (fs::temp_directory_path() / ("bc-bench-" + std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        // As root the database server runs as postgres, which must pass through.
        ::chmod(pattern.c_str(), 0711);
        m_home = pattern;
        m_app.emplace(m_home / "app");
        m_app->env = {{"BRINDLECOURT_NO_WINDOW", "1"}};
    }
    ~PrivateAppRun() {
        m_app.reset();
        std::error_code ignored;
        if (!m_home.empty()) fs::remove_all(m_home, ignored);
    }
    PrivateAppRun(const PrivateAppRun&) = delete;
    PrivateAppRun& operator=(const PrivateAppRun&) = delete;

    // "" once it printed its address, or what went wrong.
    std::string start() { return m_app ? m_app->start() : "no private folder"; }
    const fs::path& home() const { return m_home; }
    pid_t pid() const { return m_app->pid(); }
    const std::string& base() const { return m_app->base; }

private:
    fs::path m_home;
    std::optional<AppProcess> m_app;
};

// Why a benchmark that drives a page through Node cannot run here: node
// (`node`, empty when the build found none) or puppeteer-core in
// `tests_dir` missing; "" when both are there.
inline std::string front_end_driver_missing(std::string_view node, const fs::path& tests_dir) {
    if (node.empty()) return "node is not available";
    if (!fs::exists(tests_dir / "node_modules" / "puppeteer-core")) {
        return "puppeteer-core is not installed in tests/frontend (npm ci there)";
    }
    return "";
}

// Runs `command` (a shell line) and passes each line of its output to
// `on_line` as it comes; the verdict is the last line that is a JSON object,
// or an error with `errors` (the program's error output).
inline Json node_verdict(const std::string& command, const fs::path& errors,
                         const std::function<void(const std::string&)>& on_line = {}) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return Json{{"error", "popen failed"}};
    std::string last;
    char* line = nullptr;
    std::size_t size = 0;
    for (ssize_t n; (n = ::getline(&line, &size, pipe)) > 0;) {
        std::string text(line, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (on_line) on_line(text);
        if (text.starts_with("{")) last = text;
    }
    std::free(line);
    ::pclose(pipe);
    auto parsed = bc::json::parse(last);
    if (!parsed) return Json{{"error", "no verdict: " + last + " " + read_file(errors)}};
    return *parsed;
}

// The p-th (0..1) of a verdict's samples, nearest rank; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The numbers of a verdict's list, anything else left out.
inline std::vector<double> numbers(const Json& list) {
    std::vector<double> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) {
        if (v.is_number()) out.push_back(v.get<double>());
    }
    return out;
}

}  // namespace bc::bench
