// Keys the application sends a Chromium page pass the tab's keyboard handler
// first, as a key the user types would: what it takes never reaches the page.

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/key_dispatch.hpp"

namespace bc::platform::cef::chromium {

namespace {
// Key calls waiting for their answer, at most; a page whose answers never
// come keeps no more (as for the other input calls).
constexpr std::size_t k_max_key_calls = 256;
}  // namespace

std::optional<std::string> key_through_handler(Profile& profile, const std::shared_ptr<BrowserState>& state,
                                               const RefPtr<KeyboardHandler>& handler, const Json& message) {
    auto core = profile.core->shared_from_this();
    auto browser = browser_facade(core, state);
    auto decision = decide_key_message(handler, browser, message);
    const std::int64_t id = message.value("id", std::int64_t{0});
    if (decision.dropped) {
        // The caller still gets its answer, as for a key the page ignored.
        std::weak_ptr<BrowserState> weak = state;
        std::weak_ptr<Profile> weak_profile = profile.weak_from_this();
        core->post([weak, weak_profile, id] {
            auto s = weak.lock();
            auto p = weak_profile.lock();
            if (!s || !p || s->closed) return;
            p->deliver_pass_through(s, Json{{"id", id}, {"result", Json::object()}, {"sessionId", s->app_session}});
        });
        return std::nullopt;
    }
    if (!decision.passed.empty()) {
        if (state->key_calls.size() >= k_max_key_calls) state->key_calls.clear();
        state->key_calls[id] = std::move(decision.passed);
    }
    if (decision.rewritten) return std::move(decision.rewritten);
    return json::dump(message);
}

void key_call_answered(Profile& profile, const std::shared_ptr<BrowserState>& state, std::int64_t id, bool success) {
    const auto it = state->key_calls.find(id);
    if (it == state->key_calls.end()) return;
    auto passed = std::move(it->second);
    state->key_calls.erase(it);
    // A call Chromium refused never reached the page.
    if (!success || state->closed || !state->client) return;
    after_page_keys(state->client->get_keyboard_handler(), browser_facade(profile.core->shared_from_this(), state),
                    passed);
}

}  // namespace bc::platform::cef::chromium
