#include "lib/app_exit/exit.hpp"

#include <array>
#include <mutex>

#include "platform/shell/app.hpp"
#include "util/log.hpp"

namespace bc::app_exit::exit {
namespace {

constexpr std::string_view exit_target = "brindlecourt_lib::app_exit::exit";

struct ExitState {
    std::mutex mutex;
    ExitPhase phase = ExitPhase::Idle;
    std::optional<int> code;
};

ExitState& exit_state() {
    static ExitState state;
    return state;
}

}  // namespace

std::string_view phase_name(ExitPhase phase) {
    static constexpr std::array<std::string_view, 5> names{"idle", "confirming", "preparing", "draining",
                                                           "ready"};
    return names[static_cast<std::size_t>(phase)];
}

ExitPhase current_phase() {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().phase;
}

bool blocks_new_work() {
    const ExitPhase phase = current_phase();
    return phase == ExitPhase::Preparing || phase == ExitPhase::Draining || phase == ExitPhase::Ready;
}

void request_exit(const platform::shell::AppHandle& app, bool skip_confirmation,
                  std::optional<int> exit_code, std::string_view reason) {
    (void)skip_confirmation;
    {
        std::lock_guard lock(exit_state().mutex);
        if (exit_state().phase == ExitPhase::Ready) return;
        exit_state().phase = ExitPhase::Ready;
        exit_state().code = exit_code;
    }
    log::info(exit_target, "[app_exit] shutdown started: {}", reason);
    app.exit(exit_code.value_or(0));
}

int process_exit_code(int fallback) {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().code.value_or(fallback);
}

namespace testing {
void reset() {
    std::lock_guard lock(exit_state().mutex);
    exit_state().phase = ExitPhase::Idle;
    exit_state().code.reset();
}
}  // namespace testing

}  // namespace bc::app_exit::exit
