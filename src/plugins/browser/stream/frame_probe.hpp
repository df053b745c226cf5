#pragma once

// The frame probe: after a show, a cheap DevTools capture proves that the
// tab's page can present a frame; then the window layer's frame wait ends and
// "frame-presented-event" tells the front end. Also the scroll restore after
// a load. All engine work on the UI thread. Each call acts in the registry it
// is given; work posted for later (a retry, an observer's answer) holds it
// weakly and ends with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tab_core/tab.hpp"

namespace bc::plugins::browser::frame_probe {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::frame_probe";
inline constexpr std::int64_t retry_delay_ms = 250;
inline constexpr std::uint8_t max_probe_failures = 3;

namespace cef = platform::cef;

// Any thread: starts a probe for the tab when a show waits for its frame.
void request(const store::RegistryRef& tabs, std::string_view id);
// UI.
void send(const store::RegistryRef& tabs, std::string_view id, const tab::FrameProbeTarget& target);

class ProbeObserver final : public cef::DevToolsMessageObserver {
public:
    ProbeObserver(std::weak_ptr<store::TabRegistry> tabs, tab::SharedIdRef shared_id)
        : m_tabs(std::move(tabs)), m_shared_id(std::move(shared_id)) {}
    void on_dev_tools_method_result(const cef::RefPtr<cef::Browser>& browser, int message_id, bool success,
                                    std::string_view result) override;

private:
    std::weak_ptr<store::TabRegistry> m_tabs;
    tab::SharedIdRef m_shared_id;
};

enum class ProbeOutcome { Confirmed, Retry, GiveUp, Stale };

// Registry steps of the probe.
std::optional<tab::FrameProbeTarget> begin_frame_probe(store::TabRegistry& tabs, std::string_view id);
void set_frame_probe_observer(store::TabRegistry& tabs, std::string_view id,
                              cef::RefPtr<cef::Registration> registration);
ProbeOutcome complete_frame_probe(store::TabRegistry& tabs, std::string_view id, std::uint32_t message_id, bool failed);

// UI: runs the due scroll restore after a main-frame load.
void restore_pending_scroll(store::TabRegistry& tabs, std::string_view id);

}  // namespace bc::plugins::browser::frame_probe
