#include "plugins/window/attach_window.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <limits>
#include <optional>
#include <utility>

#include "plugins/window/services.hpp"
#include "plugins/window/attach_window_native.hpp"
#include "runtime/oneshot.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::attach_window {

namespace {

constexpr std::string_view commands_log_target = "brindlecourt_lib::plugins::window::attach_window";

bool attach_is_blank(std::string_view text) { return util::text::trim(text).empty(); }

// Answers an attached-window call once: from its main-thread step, or from a
// missed deadline or a dropped step, whichever comes first.
class AttachAnswer {
public:
    explicit AttachAnswer(AttachDone done) : m_done(std::move(done)) {}
    void answer(std::expected<void, std::string> outcome) {
        if (m_answered.exchange(true)) return;
        auto done = std::move(m_done);
        done(std::move(outcome));
    }

private:
    std::atomic<bool> m_answered{false};
    AttachDone m_done;
};

std::string attach_missed_text(const platform::shell::MainCallError& error) {
    switch (error.kind) {
        case platform::shell::MainCallFailure::NotPosted:
            return fmt::format("failed to schedule attached-window operation: {}", error.text);
        case platform::shell::MainCallFailure::Dropped: break;
        case platform::shell::MainCallFailure::TimedOut: {
            std::string text = fmt::format("attached-window operation was dropped: {}", error.text);
            log::error(commands_log_target, "[attach_window] {}", text);
            return text;
        }
    }
    return "attached-window operation was dropped: channel closed";
}

// The main-thread step of present or conceal, bounded by main_step_timeout.
// The answer is sent from the step itself, so no thread waits for it. A step
// that has not started when the bound passes runs only with `run_late`.
void attach_run_on_main(const platform::shell::AppHandle& app, std::function<std::expected<void, std::string>()> step,
                        bool run_late, AttachDone done) {
    auto answer = std::make_shared<AttachAnswer>(std::move(done));
    app.call_on_main_async([step = std::move(step), answer] { answer->answer(step()); }, main_step_timeout,
                           [answer](platform::shell::MainCallError error) {
                               answer->answer(std::unexpected(attach_missed_text(error)));
                           },
                           run_late);
}

// Waits for an answer given through `start`.
std::expected<void, std::string> attach_wait(const std::function<void(AttachDone)>& start) {
    auto [tx, rx] = runtime::oneshot<std::expected<void, std::string>>();
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    start([sender](std::expected<void, std::string> outcome) { (void)std::move(*sender).send(std::move(outcome)); });
    auto outcome = rx.wait();
    if (!outcome) return std::unexpected(std::string("attached-window operation was dropped: channel closed"));
    return std::move(*outcome);
}

// The main-thread half of a present (steps a to i).
std::expected<void, std::string> attach_present_on_main(const platform::shell::AppHandle& app, const std::string& label,
                                                        const std::string& parent_label, std::int32_t layer,
                                                        const AttachedWindowBounds& bounds) {
    auto child = app.window(label);
    if (!child) return std::unexpected(fmt::format("window '{}' is unavailable", label));
    auto parent = app.window(parent_label);
    const std::string unavailable = fmt::format("parent window '{}' is unavailable", parent_label);
    if (!parent) return std::unexpected(unavailable);
    auto visible = parent->is_visible();
    if (!visible) return std::unexpected(visible.error().to_string());
    if (!*visible) return std::unexpected(unavailable);
    auto minimized = parent->is_minimized();
    if (!minimized) return std::unexpected(minimized.error().to_string());
    if (*minimized) return std::unexpected(unavailable);
    auto scale = parent->scale_factor();
    if (!scale) return std::unexpected(scale.error().to_string());
    if (!std::isfinite(*scale) || !(*scale > 0)) {
        return std::unexpected(fmt::format("parent window '{}' has invalid scale factor", parent_label));
    }
    auto inner = parent->inner_position();
    if (!inner) return std::unexpected(inner.error().to_string());
    const auto x = BC_TRY(physical_position(inner->x, bounds.x, *scale));
    const auto y = BC_TRY(physical_position(inner->y, bounds.y, *scale));
    const auto width = BC_TRY(physical_size(bounds.width, *scale));
    const auto height = BC_TRY(physical_size(bounds.height, *scale));
    // The shell's sizes are signed 32-bit: wider than that is outside its range.
    constexpr auto shell_max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (width > shell_max || height > shell_max) {
        return std::unexpected(std::string("attached size is outside the platform range"));
    }
    if (auto sized = child->set_size({static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}); !sized) {
        return std::unexpected(sized.error().to_string());
    }
    if (auto moved = child->set_position({x, y}); !moved) return std::unexpected(moved.error().to_string());
    return native::present_attached_window_checked(app, label, parent_label, layer);
}

// Rounds half away from zero (std::round) when the result lies in [lo, hi].
template <class T>
std::optional<T> attach_rounded_in(double value, double lo, double hi) {
    if (!(value >= lo && value <= hi)) return std::nullopt;
    const double rounded = std::round(value);
    // Rounding can step just past the bound (4294967295.5 -> 4294967296).
    if (rounded > static_cast<double>(std::numeric_limits<T>::max()) ||
        rounded < static_cast<double>(std::numeric_limits<T>::min())) {
        return std::nullopt;
    }
    return static_cast<T>(rounded);
}

}  // namespace

Result<AttachedWindowBounds> read_bounds(const Json& value) { return json::read<AttachedWindowBounds>(value); }

std::expected<void, std::string> validate_bounds(const AttachedWindowBounds& b) {
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height)) {
        return std::unexpected(std::string("attached bounds must be finite"));
    }
    if (b.width <= 0 || b.height <= 0) return std::unexpected(std::string("attached bounds size must be positive"));
    return {};
}

std::expected<std::uint32_t, std::string> physical_size(double logical, double scale) {
    if (auto v = attach_rounded_in<std::uint32_t>(logical * scale, 1.0, 4294967295.0)) return *v;
    return std::unexpected(std::string("attached size is outside the platform range"));
}

std::expected<std::int32_t, std::string> physical_position(std::int32_t origin, double logical, double scale) {
    if (auto v = attach_rounded_in<std::int32_t>(static_cast<double>(origin) + logical * scale, -2147483648.0,
                                                 2147483647.0)) {
        return *v;
    }
    return std::unexpected(std::string("attached position is outside the platform range"));
}

std::expected<void, std::string> present_attached_window_on_main(const platform::shell::AppHandle& app,
                                                                 const std::string& label,
                                                                 const std::string& parent_label, std::int32_t layer,
                                                                 const AttachedWindowBounds& bounds) {
    auto outcome = attach_present_on_main(app, label, parent_label, layer, bounds);
    if (!outcome) conceal_attached_window_inner(app, label);
    return outcome;
}

void conceal_attached_window_inner(const platform::shell::AppHandle& app, std::string_view label) {
    if (auto window = native::ns_window_of(app, label)) (void)app.window_server().order_out(*window);
    services_of(app).attach_registry.unregister_attach(label);
    if (auto window = native::ns_window_of(app, label)) {
        if (auto info = app.window_server().window(*window); info && info->parent) {
            (void)app.window_server().remove_child_window(*info->parent, *window);
        }
    }
}

void attach_window_to_parent(const platform::shell::AppHandle& app, const std::string& label,
                             const std::string& parent_label, std::int32_t layer) {
    log::debug(commands_log_target, "[attach_window_to_parent] '{}' -> '{}' (layer {})", label, parent_label, layer);
    if (label == parent_label) {
        log::error(commands_log_target, "[attach_window_to_parent] label == parent_label ('{}'), skipping",
                   util::text::log_excerpt(label));
        return;
    }
    native::attach_window_to_parent_inner(app, label, parent_label, layer);
}

void detach_window_from_parent(const platform::shell::AppHandle& app, const std::string& label) {
    log::debug(commands_log_target, "[detach_window_from_parent] '{}'", label);
    services_of(app).attach_registry.unregister_attach(label);
    native::detach_window_inner(app, label);
}

void present_attached_window(const platform::shell::AppHandle& app, const std::string& label,
                             const std::string& parent_label, std::int32_t layer, const AttachedWindowBounds& bounds,
                             AttachDone done) {
    if (attach_is_blank(label) || attach_is_blank(parent_label)) {
        return done(std::unexpected(std::string("attached window labels must not be empty")));
    }
    if (label == parent_label) return done(std::unexpected(std::string("window cannot be attached to itself")));
    if (auto valid = validate_bounds(bounds); !valid) return done(std::move(valid));
    attach_run_on_main(
        app,
        [app, label, parent_label, layer, bounds] {
            return present_attached_window_on_main(app, label, parent_label, layer, bounds);
        },
        false, std::move(done));
}

void conceal_attached_window(const platform::shell::AppHandle& app, const std::string& label, AttachDone done) {
    if (attach_is_blank(label)) {
        return done(std::unexpected(std::string("attached window label must not be empty")));
    }
    // Concealing late still leaves the window as the caller wanted it.
    attach_run_on_main(
        app,
        [app, label]() -> std::expected<void, std::string> {
            conceal_attached_window_inner(app, label);
            return {};
        },
        true, std::move(done));
}

std::expected<void, std::string> present_attached_window(const platform::shell::AppHandle& app,
                                                         const std::string& label, const std::string& parent_label,
                                                         std::int32_t layer, const AttachedWindowBounds& bounds) {
    return attach_wait(
        [&](AttachDone done) { present_attached_window(app, label, parent_label, layer, bounds, std::move(done)); });
}

std::expected<void, std::string> conceal_attached_window(const platform::shell::AppHandle& app,
                                                         const std::string& label) {
    return attach_wait([&](AttachDone done) { conceal_attached_window(app, label, std::move(done)); });
}

}  // namespace bc::plugins::window::attach_window
