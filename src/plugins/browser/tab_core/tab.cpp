#include "plugins/browser/tab_core/tab.hpp"

#include <fmt/format.h>

#include "plugins/browser/scripts/telegram/origin.hpp"

namespace bc::plugins::browser::tab {

std::string scroll_script(ScrollPoint point) {
    return fmt::format(
        "(function() {{\n"
        "  function doScroll() {{\n"
        "    window.scrollTo({{ top: {}, left: {}, behavior: \"instant\" }});\n"
        "  }}\n"
        "  if (document.readyState === 'complete' || document.readyState === 'interactive') {{\n"
        "    doScroll();\n"
        "  }} else {{\n"
        "    window.addEventListener('DOMContentLoaded', doScroll, {{ once: false }});\n"
        "  }}\n"
        "}})();",
        point.y, point.x);
}

Tab::Tab(TabInit init, runtime::TimePoint now)
    : id(std::move(init.id)), shared_id(std::make_shared<SharedId>(id)), owner(std::move(init.owner)),
      url(std::move(init.url)), attach_to(init.attach_to ? std::move(*init.attach_to) : std::string("main")),
      scripts(std::move(init.scripts)), position_anchor(std::move(init.position_anchor)), rect(init.rect),
      user_agent(std::move(init.user_agent)), last_active(now), scroll(init.scroll) {
    if (!scripts.empty()) pending_url = url;
    pinned_origin = scripts::telegram::web_origin(url);
}

bool Tab::in_memory() const {
    return browser && !suspended && !closing && !download_holder && !agent_read &&
           owner.profile_id != messenger_profile_id;
}

void Tab::set_window(cef::RefPtr<cef::Window> new_window) {
    if (window_destroyed) return;  // the given reference goes with the argument
    window = std::move(new_window);
}

void Tab::begin_resume(runtime::TimePoint now) {
    suspended = false;
    resume_requested = false;
    browser_closed = false;
    window_destroyed = false;
    history_prune_pending = false;
    probe_in_flight = false;
    probe_failures = 0;
    browser_id.reset();
    prime_observer.reset();
    priming_message_id = 0;
    browser.reset();
    window.reset();
    probe_registration.reset();
    scroll_restore_pending = true;
    last_active = now;
    pending_url = scripts.empty() ? std::nullopt : std::optional<std::string>(url);
}

ShowSnapshot Tab::snapshot_show() {
    ShowSnapshot snapshot;
    if (!pending_url && scroll_restore_pending) {
        scroll_restore_pending = false;
        if (scroll != ScrollPoint{}) snapshot.scroll_script = scroll_script(scroll);
    }
    snapshot.browser = browser;
    snapshot.id = id;
    snapshot.attach_to = attach_to;
    snapshot.window = window;
    return snapshot;
}

std::optional<FrameProbeTarget> Tab::begin_frame_probe(std::uint32_t message_id) {
    if (hidden || suspended || closing || browser_closed || window_destroyed || !browser || !window) {
        return std::nullopt;
    }
    probe_in_flight = true;
    probe_message_id = message_id;
    return FrameProbeTarget{shared_id, browser, window, message_id, static_cast<bool>(probe_registration)};
}

void Tab::begin_background_download(std::string new_id) {
    id = std::move(new_id);
    shared_id->set(id);
    download_holder = true;
    hidden = true;
    show_pending = false;
    probe_in_flight = false;
    probe_failures = 0;
}

TabOwnership Tab::ownership() const { return TabOwnership{id, owner.profile_id, owner.context_id}; }

}  // namespace bc::plugins::browser::tab
