#pragma once

// For benchmarks and tests only: a chromium-headless-shell of our own with a
// blocking DevTools pipe client and none of the engine layer, to hold the
// layer's figures against; and the memory (PSS) of a process tree.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "util/child_exec.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace bc::platform::cef::chromium::testing {

using util::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one bare call or event wait may take.
inline constexpr auto bare_wait = 30s;

// A chromium-headless-shell (or `binary`, with its extension system open
// over the pipe when `extensions`) of our own with a blocking DevTools pipe
// client. One thread at a time.
class BareChromium {
public:
    static std::unique_ptr<BareChromium> start(const std::filesystem::path& folder, std::string& error,
                                               const std::filesystem::path& binary = std::string(k_chromium_binary),
                                               bool extensions = false) {
        ChromiumLaunch launch;
        launch.binary = binary;
        launch.extensions = extensions;
        launch.user_data_dir = folder;
        // Nothing resolves but 127.0.0.1 and the hosts "heavy-app-<n>.test" on it
        // (a site each, for pages that must not share a renderer).
        launch.extra_arguments = {
            "--host-resolver-rules=MAP heavy-app-*.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--disable-background-networking"};
        // BC_BENCH_BARE_ARGUMENTS: more arguments, split at spaces (to try a
        // flag on the bare process alone).
        if (const char* more = std::getenv("BC_BENCH_BARE_ARGUMENTS")) {
            std::string_view rest(more);
            while (!rest.empty()) {
                const auto end = rest.find(' ');
                if (end != 0) launch.extra_arguments.emplace_back(rest.substr(0, end));
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
        }
        auto args = chromium_arguments(launch, ::geteuid());
        if (!args) {
            error = args.error().to_string();
            return nullptr;
        }
        auto env = chromium_environment(environ);
        std::vector<char*> argv, envp;
        for (auto& a : *args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int commands[2], replies[2], report[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        UniqueFd child_commands(commands[1]), child_replies(replies[1]), report_read(report[0]),
            report_write(report[1]);
        UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        std::unique_ptr<BareChromium> self(new BareChromium());
        self->m_commands = UniqueFd(commands[0]);
        self->m_replies = UniqueFd(replies[0]);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            util::child_reset_signals();
            ::setsid();
            const int sources[] = {null.get(),           null.get(),          null.get(),
                                   child_commands.get(), child_replies.get(), report_write.get()};
            int report_fd = report_write.get();
            const int failed = util::child_place_fds(sources, report_fd);
            if (failed == 0) util::child_set_death_signal(SIGKILL, parent);
            util::child_exec_or_report(report_fd, failed, argv.data(), envp.data());
        }
        report_write.reset();
        child_commands.reset();
        child_replies.reset();
        if (pid < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
        if (const int failed = util::read_exec_report(report_read.get()); failed != 0) {
            ::waitpid(pid, nullptr, 0);
            error = fmt::format("failed to start Chromium: {}", std::strerror(failed));
            return nullptr;
        }
        self->m_pid = pid;
        if (!self->call("Browser.getVersion", Json::object())) {
            error = "the bare Chromium did not answer Browser.getVersion";
            return nullptr;
        }
        return self;
    }

    ~BareChromium() {
        if (m_pid <= 0) return;
        (void)send_only("Browser.close", Json::object());
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = 0;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return m_pid; }

    // Sends a command and reads until its reply: the reply's "result".
    std::optional<Json> call(std::string_view method, Json params, const std::string& session = {}) {
        const auto id = send_only(method, std::move(params), session);
        if (!id) return std::nullopt;
        const auto deadline = Clock::now() + bare_wait;
        for (;;) {
            auto message = next_message(deadline);
            if (!message) return std::nullopt;
            if (message->value("id", std::int64_t{-1}) != *id) {
                // Events are kept for wait_event (a bounded few); older replies go.
                if (message->contains("method") && m_events.size() < 10000) m_events.push_back(std::move(*message));
                continue;
            }
            if (!message->contains("result")) return std::nullopt;
            return (*message)["result"];
        }
    }

    // The next event `method` on `session` (its params): among those kept
    // while calls waited, else read; other events before it are dropped.
    std::optional<Json> wait_event(std::string_view method, const std::string& session = {}) {
        auto message = wait_matching([&](const Json& m) {
            return m.value("method", "") == method && (session.empty() || m.value("sessionId", "") == session);
        });
        if (!message) return std::nullopt;
        return message->value("params", Json::object());
    }

    // The next event of any of `methods` (on any session), as the whole
    // message; the same rules.
    std::optional<Json> wait_any(const std::vector<std::string_view>& methods) {
        return wait_matching([&](const Json& m) {
            const std::string method = m.value("method", "");
            return std::find(methods.begin(), methods.end(), method) != methods.end();
        });
    }

private:
    BareChromium() = default;

    template <class Matches>
    std::optional<Json> wait_matching(const Matches& matches) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if (!matches(*it)) continue;
            Json message = std::move(*it);
            m_events.erase(m_events.begin(), it + 1);  // what came before it is past
            return message;
        }
        m_events.clear();
        const auto deadline = Clock::now() + bare_wait;
        for (;;) {
            auto message = next_message(deadline);
            if (!message) return std::nullopt;
            if (matches(*message)) return message;
        }
    }

    std::optional<std::int64_t> send_only(std::string_view method, Json params, const std::string& session = {}) {
        const std::int64_t id = m_next_id++;
        Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        std::string text = json::dump(message);
        text.push_back('\0');
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(m_commands.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return id;
    }

    std::optional<Json> next_message(Clock::time_point deadline) {
        for (;;) {
            if (auto end = m_buffer.find('\0', m_scanned); end != std::string::npos) {
                auto parsed = json::parse(std::string_view(m_buffer).substr(0, end));
                m_buffer.erase(0, end + 1);
                m_scanned = 0;
                if (parsed) return std::move(*parsed);
                continue;
            }
            m_scanned = m_buffer.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{m_replies.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(m_replies.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    UniqueFd m_commands, m_replies;
    pid_t m_pid = 0;
    std::int64_t m_next_id = 1;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    std::vector<Json> m_events;  // read while a call waited for its reply
};

// A page target of the bare process, attached on a flat session.
struct BareTarget {
    std::string target;
    std::string session;
};

inline std::optional<BareTarget> bare_target(BareChromium& bare, const std::string& url) {
    auto created =
        bare.call("Target.createTarget", Json{{"url", url}, {"newWindow", true}, {"width", 800}, {"height", 600}});
    if (!created) return std::nullopt;
    BareTarget out;
    out.target = created->value("targetId", "");
    auto attached = bare.call("Target.attachToTarget", Json{{"targetId", out.target}, {"flatten", true}});
    if (!attached) return std::nullopt;
    out.session = attached->value("sessionId", "");
    return out;
}

// Closes a bare target and waits until Chromium reports it destroyed.
inline bool bare_close_target(BareChromium& bare, const BareTarget& target) {
    if (!bare.call("Target.closeTarget", Json{{"targetId", target.target}})) return false;
    for (;;) {
        auto destroyed = bare.wait_event("Target.targetDestroyed");
        if (!destroyed) return false;
        if (destroyed->value("targetId", "") == target.target) return true;
    }
}

inline std::vector<pid_t> bare_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) != 2) continue;
        all.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : all) {
            if (ppid == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

// PSS of a process and every descendant, in KiB: each shared page counts once
// in total, split among its sharers (summed RSS would count the shared
// binary in every process).
inline double bare_pss_kib(pid_t root) {
    double total = 0;
    for (pid_t pid : bare_tree(root)) {
        std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("Pss:")) {
                total += std::strtod(line.c_str() + 4, nullptr);
                break;
            }
        }
    }
    return total;
}

}  // namespace bc::platform::cef::chromium::testing
