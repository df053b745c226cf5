#pragma once

// The benchmarks' view of their own memory.

#include <fstream>
#include <string>

namespace bc::bench {

// This process's resident set, in KiB (0 when /proc cannot tell).
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace bc::bench
