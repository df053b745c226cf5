#include "updater/wait_parent.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "updater/install.hpp"
#include "util/startup_journal.hpp"

namespace bc::updater::installer {

std::optional<int> parse_parent_pid(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 10) return std::nullopt;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < -2147483648LL || value > 2147483647LL) return std::nullopt;
    return static_cast<int>(value);
}

bool wait_for_parent_change(int parent, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::getppid() != parent) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void wait_for_previous_process() {
    startup_journal::record("updater::macos::wait_for_previous_process");
    const std::string name(parent_pid_variable);
    std::optional<std::string> value;
    if (const char* raw = std::getenv(name.c_str())) value = raw;
    // Gone in every case, so that nothing this process starts inherits it.
    ::unsetenv(name.c_str());
    if (!value) return;
    const auto parent = parse_parent_pid(*value);
    if (!parent || *parent < 2) return;
    if (wait_for_parent_change(*parent, previous_process_limit)) return;
    static constexpr std::string_view line = "[updater] previous process did not exit; startup skipped\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

}  // namespace bc::updater::installer
