#pragma once

// A process-wide record of the services that start-up and exit called, in
// order. Start-up and exit orders are contracts with other subsystems; the
// journal lets tests hold a run against them. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace bc::startup_journal {

void record(std::string_view name);
std::vector<std::string> snapshot();
void clear();

}  // namespace bc::startup_journal
