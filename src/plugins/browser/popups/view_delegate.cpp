/*
 * Decides where a pop-up's browser view goes when the engine has made one. DevTools pop-ups are
 * handed back to the engine; the others go to the lifecycle code under their opener's browser id,
 * or are closed here when the opener has no browser.
 */
#include "plugins/browser/popups/view_delegate.hpp"

#include "plugins/browser/popups/lifecycle.hpp"
#include "platform/cef/objects.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::popups::view_delegate {
namespace {

namespace cef = platform::cef;
constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::popups::view_delegate";

}  // namespace

bool TabBrowserViewDelegate::on_popup_browser_view_created(const cef::RefPtr<cef::BrowserView>& view,
                                                           const cef::RefPtr<cef::BrowserView>& popup,
                                                           bool is_devtools) {
    // DevTools opens in a window of the engine's own.
    if (is_devtools) return false;
    cef::RefPtr<cef::Browser> popup_browser = popup ? popup->browser() : nullptr;
    // With no browser there is nothing to place or close; true still keeps the engine from making
    // a window of its own.
    if (!popup_browser) return true;
    cef::RefPtr<cef::Browser> opener = view ? view->browser() : nullptr;
    if (!opener) {
        log::debug(log_target, "on_popup_browser_view_created: opener browser missing, rejecting");
        // Without an opener no parent tab can be looked up, so the browser is closed by force
        // rather than left running without a window.
        if (auto host = popup_browser->host()) host->close_browser(true);
        return true;
    }
    return lifecycle::create_popup_window(opener->identifier(), popup, popup_browser);
}

cef::RefPtr<cef::BrowserViewDelegate> TabBrowserViewDelegate::get_delegate_for_popup_browser_view(
    const cef::RefPtr<cef::BrowserView>& view, cef::BrowserSettings& settings, cef::RefPtr<cef::Client>& client,
    bool is_devtools) {
    (void)view, (void)settings, (void)client;
    if (is_devtools) return nullptr;
    // A pop-up's view gets the same kind of delegate, so a pop-up opened from a pop-up also
    // arrives above, with that pop-up's browser as the opener.
    return make();
}

}  // namespace bc::plugins::browser::popups::view_delegate
