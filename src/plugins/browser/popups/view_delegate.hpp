#pragma once

// The delegate of every tab's and every pop-up's browser view: an allowed
// pop-up's view goes into a pop-up window over its tab (lifecycle.hpp); a
// DevTools pop-up is left to the engine. UI thread only; no state.

#include "platform/cef/handlers.hpp"

namespace bc::plugins::browser::popups::view_delegate {

class TabBrowserViewDelegate final : public platform::cef::BrowserViewDelegate {
public:
    static platform::cef::RefPtr<TabBrowserViewDelegate> make() {
        return platform::cef::make_ref<TabBrowserViewDelegate>();
    }

    bool on_popup_browser_view_created(const platform::cef::RefPtr<platform::cef::BrowserView>& view,
                                       const platform::cef::RefPtr<platform::cef::BrowserView>& popup,
                                       bool is_devtools) override;
    platform::cef::RefPtr<platform::cef::BrowserViewDelegate> get_delegate_for_popup_browser_view(
        const platform::cef::RefPtr<platform::cef::BrowserView>& view, platform::cef::BrowserSettings& settings,
        platform::cef::RefPtr<platform::cef::Client>& client, bool is_devtools) override;
};

}  // namespace bc::plugins::browser::popups::view_delegate
