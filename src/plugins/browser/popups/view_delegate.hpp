#pragma once

// The delegate of a tab's browser view. Pop-ups are cancelled before they get
// a view, so it keeps the engine's defaults.

#include "platform/cef/handlers.hpp"

namespace bc::plugins::browser::popups::view_delegate {

class TabBrowserViewDelegate final : public platform::cef::BrowserViewDelegate {
public:
    static platform::cef::RefPtr<TabBrowserViewDelegate> make() {
        return platform::cef::make_ref<TabBrowserViewDelegate>();
    }
};

}  // namespace bc::plugins::browser::popups::view_delegate
