// Browsers that run none of their profile's extensions, on the full Chromium:
// each gets a browser context of its own, where extensions loaded unpacked
// are not enabled (measured on Chromium 156: a content script that marks
// every page does not run there), holding a copy of the profile's cookies so
// that its page is what the person sees signed in. The context is disposed
// with the browser, on every road it ends by.

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/chromium/profile_record.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::chromium {

namespace {

constexpr std::string_view k_own_context_log = "cef.chromium";
// Each step of the set-up: a browser process that does not answer gives no page.
constexpr std::chrono::milliseconds k_own_context_step{10000};

}  // namespace

void Profile::create_in_own_context(const std::shared_ptr<BrowserState>& state, Json params) {
    std::weak_ptr<BrowserState> weak = state;
    // Ends a browser whose set-up failed; its context (if made) goes with it.
    auto fail = [this, weak](std::string_view step, std::string_view why) {
        auto s = weak.lock();
        if (!s || s->closed) return;
        log::error(k_own_context_log, "browser {} not created: {} failed: {}", s->id, step, why);
        finish_close(s);
    };
    // Whether the browser still wants its page (a forced close asked
    // meanwhile ends it here).
    auto wanted = [this](const std::shared_ptr<BrowserState>& s) {
        if (!s || s->closed) return false;
        if (!s->close_requested || !s->close_force) return true;
        finish_close(s);
        return false;
    };
    send(
        "Target.createBrowserContext", Json::object(), std::nullopt,
        [this, weak, fail, wanted, params = std::move(params)](DevToolsResult r) mutable {
            if (!r) return fail("Target.createBrowserContext", r.error().message);
            const std::string context = r->value("browserContextId", "");
            if (context.empty()) return fail("Target.createBrowserContext", "no context id in its answer");
            auto s = weak.lock();
            if (!s || s->closed) {
                // Ended while it was made: nobody else knows of it.
                send("Target.disposeBrowserContext", Json{{"browserContextId", context}}, std::nullopt);
                return;
            }
            s->own_context = context;
            if (!wanted(s)) return;
            // Nothing of an agent's read is saved; a download is refused by
            // its handler, and this keeps the file from being written at all.
            send("Browser.setDownloadBehavior", Json{{"behavior", "deny"}, {"browserContextId", context}},
                 std::nullopt);
            send(
                "Storage.getCookies", Json::object(), std::nullopt,
                [this, weak, fail, wanted, context, params = std::move(params)](DevToolsResult got) mutable {
                    if (!wanted(weak.lock())) return;
                    if (!got) return fail("Storage.getCookies", got.error().message);
                    std::size_t left_out = 0;
                    const auto found = got->find("cookies");
                    Json cookies = copied_cookies(found != got->end() ? *found : Json(), left_out);
                    if (left_out > 0) {
                        log::warn(k_own_context_log, "{} cookie(s) of {} not copied to a page without extensions",
                                  left_out, folder.string());
                    }
                    params["browserContextId"] = context;
                    auto create = [this, weak, wanted, params = std::move(params)]() mutable {
                        auto s = weak.lock();
                        if (wanted(s)) send_create_target(s, std::move(params));
                    };
                    if (cookies.empty()) return create();
                    send(
                        "Storage.setCookies", Json{{"cookies", std::move(cookies)}, {"browserContextId", context}},
                        std::nullopt,
                        [fail, create = std::move(create)](DevToolsResult set) mutable {
                            // Without them the page would be read signed out.
                            if (!set) return fail("Storage.setCookies", set.error().message);
                            create();
                        },
                        k_own_context_step);
                },
                k_own_context_step);
        },
        k_own_context_step);
}

void Profile::dispose_own_context(BrowserState& state) {
    if (state.own_context.empty()) return;
    const std::string context = std::move(state.own_context);
    state.own_context.clear();
    // A context of an earlier process ended with it.
    if (state.generation != generation) return;
    send(
        "Target.disposeBrowserContext", Json{{"browserContextId", context}}, std::nullopt,
        [context, id = state.id](DevToolsResult r) {
            if (!r)
                log::warn(k_own_context_log, "browser {}: its context {} not disposed: {}", id, context,
                          r.error().message);
        },
        k_own_context_step);
}

}  // namespace bc::platform::cef::chromium
