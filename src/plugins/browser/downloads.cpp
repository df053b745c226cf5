#include "plugins/browser/downloads.hpp"

#include <mutex>

#include <fmt/format.h>

namespace bc::plugins::browser::downloads {
namespace {

struct DownloadsCalls {
    std::mutex mutex;
    std::vector<std::string> calls;
};

DownloadsCalls& downloads_calls() {
    static DownloadsCalls record;
    return record;
}

void downloads_record(std::string call) {
    auto& record = downloads_calls();
    std::lock_guard lock(record.mutex);
    record.calls.push_back(std::move(call));
}

}  // namespace

bool has_active_downloads_for_context(std::string_view context_id) {
    downloads_record(fmt::format("has_active_downloads_for_context {}", context_id));
    return false;
}

bool has_active_downloads_for_profile(std::string_view profile_id) {
    downloads_record(fmt::format("has_active_downloads_for_profile {}", profile_id));
    return false;
}

namespace testing {
std::vector<std::string> calls() {
    auto& record = downloads_calls();
    std::lock_guard lock(record.mutex);
    return record.calls;
}
void clear_calls() {
    auto& record = downloads_calls();
    std::lock_guard lock(record.mutex);
    record.calls.clear();
}
}  // namespace testing

}  // namespace bc::plugins::browser::downloads
