/*
 * Keeps one process-wide set of marked labels behind a mutex. Each function fetches the shared
 * gate, locks it for one set operation and returns, so a query's answer can be out of date as soon
 * as the caller has it.
 */
#include "plugins/window/presentation.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace bc::plugins::window::presentation {

namespace {

// Lookups by string_view without a copy; only await_frame copies the label.
struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view label) const { return std::hash<std::string_view>{}(label); }
};

struct AwaitingFrame {
    std::mutex mutex;
    std::unordered_set<std::string, LabelHash, std::equal_to<>> labels;
};

// The local static is built once on first use, even when several threads arrive together.
AwaitingFrame& awaiting_frame() {
    static AwaitingFrame gate;
    return gate;
}

}  // namespace

void await_frame(std::string_view label) {
    auto& gate = awaiting_frame();
    std::lock_guard lock(gate.mutex);
    gate.labels.emplace(label);
}

bool is_awaiting_frame(std::string_view label) {
    auto& gate = awaiting_frame();
    std::lock_guard lock(gate.mutex);
    return gate.labels.contains(label);
}

void resolve(std::string_view label) {
    auto& gate = awaiting_frame();
    std::lock_guard lock(gate.mutex);
    // Erasing by iterator reuses the lookup, which needs no std::string.
    if (auto it = gate.labels.find(label); it != gate.labels.end()) gate.labels.erase(it);
}

namespace testing {
void reset() {
    auto& gate = awaiting_frame();
    std::lock_guard lock(gate.mutex);
    gate.labels.clear();
}
}  // namespace testing

}  // namespace bc::plugins::window::presentation
