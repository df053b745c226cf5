#include "plugins/window/attach_window_native.hpp"

#include <utility>
#include <vector>

#include "plugins/window/services.hpp"
#include "plugins/window/attach_window_timers.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::window::attach_window::native {

namespace {

constexpr std::string_view native_log_target = "brindlecourt_lib::plugins::window::attach_window::macos";

platform::windowing::WindowServer& native_server(const AppHandle& app) { return app.window_server(); }

// isVisible: ordered in and not minimised.
bool native_is_visible(const AppHandle& app, WindowId id) {
    auto info = native_server(app).window(id);
    return info && info->ordered_in && !info->minimized;
}

std::optional<WindowId> native_parent_window(const AppHandle& app, WindowId id) {
    auto info = native_server(app).window(id);
    if (!info) return std::nullopt;
    return info->parent;
}

// The file as the source tree names it ("src/plugins/..."), not the build's path.
std::string_view native_source_file(const std::source_location& location) {
    std::string_view file = location.file_name();
    if (const auto at = file.rfind("/src/"); at != std::string_view::npos) return file.substr(at + 1);
    return file;
}

void native_remove_from_parent(const AppHandle& app, WindowId child) {
    if (auto parent = native_parent_window(app, child)) {
        (void)native_server(app).remove_child_window(*parent, child);
    }
}

}  // namespace

void on_main_thread(const AppHandle& app, std::function<void(const AppHandle&)> closure) {
    auto posted = app.run_on_main_thread([app, closure = std::move(closure)] { closure(app); });
    if (!posted) {
        log::error(native_log_target, "[attach_window] run_on_main_thread failed: {}", posted.error().to_string());
    }
}

std::optional<WindowId> ns_window_of(const AppHandle& app, std::string_view label) {
    auto window = app.window(label);
    if (!window) {
        log::warn(native_log_target,
                  "[attach_window] '{}' is missing from manager (window not created or already unregistered)",
                  util::text::log_excerpt(label));
        return std::nullopt;
    }
    auto handle = window->native_handle();
    if (!handle) {
        log::error(native_log_target, "[attach_window] ns_window('{}') failed: {}{}", util::text::log_excerpt(label),
                   handle.error().to_string(), destroyed_but_registered);
        return std::nullopt;
    }
    return handle->window;
}

std::optional<WindowId> command_window_of(const AppHandle& app, std::string_view label, std::string_view target,
                                          std::string_view tag, std::string_view failure_suffix) {
    auto window = app.window(label);
    if (!window) {
        log::error(target, "{} Window '{}' not found", tag, util::text::log_excerpt(label));
        return std::nullopt;
    }
    auto handle = window->native_handle();
    if (!handle) {
        log::error(target, "{} ns_window('{}') failed: {}{}", tag, util::text::log_excerpt(label),
                   handle.error().to_string(), failure_suffix);
        return std::nullopt;
    }
    return handle->window;
}

bool ensure_child_attached(const AppHandle& app, WindowId parent, WindowId child, bool force) {
    auto& server = native_server(app);
    if (!native_is_visible(app, parent)) {
        log::debug(native_log_target, "[attach_window] parent is hidden, deferring native attach");
        return false;
    }
    if (!force && !server.is_on_active_space(parent).value_or(false)) {
        log::debug(native_log_target, "[attach_window] parent is on inactive Space, deferring native attach");
        return false;
    }
    auto info = server.window(child);
    if (!info) return false;  // gone since it was looked up
    const std::uint64_t old = info->spec.collection_behavior;
    const std::uint64_t behavior = attached_collection_behavior(old);
    (void)server.set_collection_behavior(child, behavior);
    log::debug(native_log_target, "[attach_window] collectionBehavior {:#x} -> {:#x}", old, behavior);
    if (info->parent == parent) return true;  // keeps its place among its siblings
    if (info->parent) (void)server.remove_child_window(*info->parent, child);
    if (auto added = server.add_child_window(parent, child); !added) {
        // Only a native cycle (through windows the registry never sees) gets here.
        log::error(native_log_target, "[attach_window] addChildWindow refused: {}", added.error().to_string());
        return false;
    }
    return true;
}

void ready_attempt(const AppHandle& app, std::source_location location, std::shared_ptr<AttachOperation> operation,
                   std::uint8_t attempt) {
    on_main_thread(app, [location, operation = std::move(operation), attempt](const AppHandle& app) {
        const bool done = (*operation)(app);
        const unsigned elapsed_ms = attempt * static_cast<unsigned>(attempt_interval.count());
        if (done) {
            if (attempt > 0) {
                log::debug(native_log_target, "[attach_window] parent Space is active after {} ms (waited by {}:{})",
                           elapsed_ms, native_source_file(location), location.line());
            }
            return;
        }
        if (attempt < last_attempt) {
            // The main thread never sleeps: the next try waits on the shell's clock.
            MainThreadTimers::of(app).run_after(attempt_interval, [location, operation, attempt](const AppHandle& a) {
                ready_attempt(a, location, operation, static_cast<std::uint8_t>(attempt + 1));
            });
            return;
        }
        log::warn(native_log_target, "[attach_window] parent is still on inactive Space after {} ms, giving up ({}:{})",
                  elapsed_ms, native_source_file(location), location.line());
    });
}

void attach_window_to_parent_inner(const AppHandle& app, std::string child, std::string parent, std::int32_t layer,
                                   std::source_location location) {
    auto registered = services_of(app).attach_registry.register_attach(child, parent, layer);
    if (!registered) {
        log::error(native_log_target, "[attach_window] attach '{}' -> '{}' would create a cycle, skipping",
                   util::text::log_excerpt(child), util::text::log_excerpt(parent));
        return;
    }
    if (*registered) log::info(native_log_target, "[attach_window] reparenting '{}' to '{}'", child, parent);
    auto operation = std::make_shared<AttachOperation>(
        [child = std::move(child), parent = std::move(parent), layer](const AppHandle& app) {
            const auto child_window = ns_window_of(app, child);
            if (!child_window) {
                log::error(native_log_target, "[attach_window] no NSWindow for '{}', not attached to '{}'",
                           util::text::log_excerpt(child), util::text::log_excerpt(parent));
                return true;
            }
            const auto parent_window = ns_window_of(app, parent);
            if (!parent_window) {
                log::error(native_log_target, "[attach_window] no NSWindow for parent '{}', '{}' stays unattached",
                           util::text::log_excerpt(parent), util::text::log_excerpt(child));
                return true;
            }
            log::debug(native_log_target, "[attach_window] '{}' -> '{}' (layer {}): NSWindow resolved", child, parent,
                       layer);
            return ensure_child_attached(app, *parent_window, *child_window, false);
        });
    ready_attempt(app, location, std::move(operation), 0);
}

void detach_window_inner(const AppHandle& app, std::string label) {
    on_main_thread(app, [label = std::move(label)](const AppHandle& app) {
        const auto window = ns_window_of(app, label);
        if (!window) return;
        if (auto parent = native_parent_window(app, *window)) {
            (void)native_server(app).remove_child_window(*parent, *window);
            log::debug(native_log_target, "[attach_window] detach '{}' done", label);
        } else {
            log::debug(native_log_target, "[attach_window] detach '{}': had no parent", label);
        }
    });
}

void hide_attached_children(const AppHandle& app, std::string_view parent) {
    for (const auto& label : services_of(app).attach_registry.children_sorted(parent)) {
        const auto window = ns_window_of(app, label);
        if (!window || !native_is_visible(app, *window)) continue;
        native_remove_from_parent(app, *window);
        (void)native_server(app).order_out(*window);
    }
}

void reassert_children_order(const AppHandle& app, std::string parent) {
    on_main_thread(app, [parent = std::move(parent)](const AppHandle& app) {
        reassert_children_order_on_main(app, parent);
    });
}

void reassert_children_order_on_main(const AppHandle& app, std::string_view parent) {
    const auto parent_window = ns_window_of(app, parent);
    if (!parent_window || !native_is_visible(app, *parent_window) ||
        !native_server(app).is_on_active_space(*parent_window).value_or(false)) {
        return;
    }
    std::vector<WindowId> children;
    for (const auto& label : services_of(app).attach_registry.children_sorted(parent)) {
        const auto window = ns_window_of(app, label);
        if (window && native_is_visible(app, *window)) children.push_back(*window);
    }
    for (const WindowId child : children) {
        if (native_parent_window(app, child) == *parent_window) {
            (void)native_server(app).remove_child_window(*parent_window, child);
        }
    }
    // Re-added in order, so the last ends frontmost and all stand in front of
    // the parent's unregistered (tab) children.
    for (const WindowId child : children) (void)ensure_child_attached(app, *parent_window, child, false);
}

std::expected<void, std::string> present_attached_window_checked(const AppHandle& app, std::string_view child,
                                                                 std::string_view parent, std::int32_t layer) {
    const auto child_window = ns_window_of(app, child);
    if (!child_window) return std::unexpected(fmt::format("window '{}' is unavailable", child));
    const auto parent_window = ns_window_of(app, parent);
    if (!parent_window) return std::unexpected(fmt::format("parent window '{}' is unavailable", parent));
    if (!services_of(app).attach_registry.register_attach(child, parent, layer)) {
        return std::unexpected(fmt::format("attach '{}' -> '{}' would create a cycle", child, parent));
    }
    if (!ensure_child_attached(app, *parent_window, *child_window, false)) {
        services_of(app).attach_registry.unregister_attach(child);
        return std::unexpected(fmt::format("parent window '{}' is unavailable", parent));
    }
    (void)native_server(app).order_front(*child_window);
    (void)services_of(app).attach_registry.mark_raised(child);
    reassert_children_order_on_main(app, parent);
    return {};
}

bool on_native_child_shown(const AppHandle& app, const platform::shell::NativeHandle* view,
                           std::string_view parent_label, bool force) {
    if (view == nullptr || !view->window) return false;
    const auto parent = ns_window_of(app, parent_label);
    if (!parent) {
        log::error(native_log_target, "[attach_window] on_native_child_shown: parent window '{}' not found",
                   util::text::log_excerpt(parent_label));
        return false;
    }
    return ensure_child_attached(app, *parent, *view->window, force);
}

}  // namespace bc::plugins::window::attach_window::native
