#pragma once

// For tests and benchmarks of the extension manager: a shell handler that
// takes every request (the subclasses hear what they need), and a tab
// client that lets pop-ups open, as the browser plugin's tabs do.

#include "platform/cef/objects.hpp"

namespace bc::platform::cef::chromium::testing {

struct TakingShellHandler : ExtensionShellHandler {
    bool on_extension_open_tab(const RefPtr<Extension>&, const RefPtr<Browser>&, const std::string&, int, bool,
                               bool) override {
        return true;
    }
    bool on_extension_open_window(const RefPtr<Extension>&, const RefPtr<Browser>&, const std::string&, int, int, Rect,
                                  bool) override {
        return true;
    }
    bool on_extension_navigate_tab(const RefPtr<Extension>&, const RefPtr<Browser>&, int,
                                   const std::optional<std::string>&) override {
        return true;
    }
    bool on_extension_activate_tab(const RefPtr<Extension>&, const RefPtr<Browser>&, int) override { return true; }
    bool on_extension_close_tab(const RefPtr<Extension>&, const RefPtr<Browser>&, int) override { return true; }
    bool on_extension_update_window(const RefPtr<Extension>&, int, bool, int, Rect) override { return true; }
    bool on_extension_close_window(const RefPtr<Extension>&, int) override { return true; }
    void on_extension_action_popup_closed(const RefPtr<Extension>&, const RefPtr<Browser>&) override {}
    void on_extension_action_updated(const RefPtr<Extension>&, const RefPtr<Browser>&) override {}
};

struct AllowPopups final : LifeSpanHandler {};
struct PopupTabClient final : Client {
    RefPtr<LifeSpanHandler> get_life_span_handler() override { return life; }
    RefPtr<LifeSpanHandler> life = make_ref<AllowPopups>();
};

}  // namespace bc::platform::cef::chromium::testing
