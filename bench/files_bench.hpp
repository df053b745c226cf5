#pragma once

// What the file benchmarks share: the application with the dispatcher and
// the windows "main" and "files" (its loop on a thread of its own), a
// scratch folder removed at exit, resident memory, and a child command's
// wall time.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "lib/dispatch/dispatcher.hpp"
#include "platform/shell/app.hpp"
#include "util/json.hpp"

namespace bc::bench::files {

namespace shell = platform::shell;

// Resident memory in KiB.
inline double rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// A folder under the temporary folder, removed with its contents at exit.
class ScratchFolder {
public:
    explicit ScratchFolder(const char* name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Wall time of `sh -c command` (its output thrown away), or a negative
// value when it did not exit 0 (grep's 1 for "no match" counts as run).
inline double command_seconds(const std::string& command, bool no_match_ok = false) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    if (code == 0 || (no_match_ok && code == 1)) return seconds;
    return -1;
}

class FilesBenchApp {
public:
    FilesBenchApp() {
        shell::Builder builder;
        dispatch::install(builder);
        shell::AppContext context;
        for (const char* label : {"main", "files"}) {
            shell::WindowConfig window;
            window.label = label;
            window.focus = false;
            context.windows.push_back(window);
        }
        auto built = builder.build(std::move(context));
        if (!built) {
            error = built.error().to_string();
            return;
        }
        m_app.emplace(std::move(*built));
        handle.emplace(m_app->handle());
        std::promise<void> ready;
        auto ready_future = ready.get_future();
        m_loop = std::thread([this, &ready] {
            (void)m_app->run([&ready](const shell::AppHandle&, shell::RunEvent& event) {
                if (std::holds_alternative<shell::ReadyEvent>(event)) ready.set_value();
            });
        });
        ready_future.wait();
    }
    ~FilesBenchApp() {
        if (m_loop.joinable()) {
            handle->exit(0);
            m_loop.join();
        }
    }
    FilesBenchApp(const FilesBenchApp&) = delete;
    FilesBenchApp& operator=(const FilesBenchApp&) = delete;

    // The reply of one call from `webview`; nullopt when it was not resolved.
    std::optional<Json> call(std::string command, Json payload, std::string webview = "main") const {
        std::promise<shell::InvokeOutcome> promise;
        auto future = promise.get_future();
        handle->invoke({std::move(webview), std::move(command), std::move(payload)},
                       [&promise](shell::InvokeOutcome outcome) { promise.set_value(std::move(outcome)); });
        auto outcome = future.get();
        if (outcome.kind != shell::InvokeOutcome::Kind::Resolved) return std::nullopt;
        return std::move(outcome.value);
    }

    std::string error;
    std::optional<shell::AppHandle> handle;

private:
    std::optional<shell::App> m_app;
    std::thread m_loop;
};

}  // namespace bc::bench::files
