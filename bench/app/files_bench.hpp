#pragma once

// What the file benchmarks share: the application with the windows "main"
// and "files", a scratch folder removed at exit, resident memory, a child
// command's wall time, and pinning to one CPU.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/app/shell_bench_app.hpp"

namespace bc::bench::files {

// The application as the file browser sees it.
class FilesBenchApp : public ShellBenchApp {
public:
    FilesBenchApp() : ShellBenchApp({"main", "files"}) {}
};

// The virtual CPUs of a shared host run at different speeds, and a command
// runs on another thread than its caller: both on one CPU (the app's threads
// inherit it) keeps a ratio about the code, not about placement.
inline void pin_to_one_cpu() {
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
}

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

}  // namespace bc::bench::files
