#pragma once

// One request context per browser profile: created lazily on the engine's UI
// thread, its waiting work queued until the engine reports it initialised,
// released only at exit.
//
// Lock: the state's mutex guards the two maps only; no closure runs and no
// engine call is made while it is held.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::request_context {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::request_context";

using ContextRef = platform::cef::RefPtr<platform::cef::RequestContext>;
// Runs once, on the UI thread: the profile's context, or null when it could
// not be made.
using ContextClosure = std::function<void(ContextRef)>;

// The request contexts of one application's profiles. Made once by the
// composition root and handed to who opens browsers; tests make their own.
// The posted steps hold its state; the engine's handler holds it weakly, since
// the state holds the contexts that hold the handler.
class RequestContexts {
public:
    RequestContexts();

    // Any thread. The closure runs on the UI thread at most once; when the
    // engine refuses the hand-off it never runs (and is leaked with the task),
    // and the answer is false.
    bool with_profile(std::string profile_id, ContextClosure closure) const;

    // Any thread: drops every waiting closure unrun and releases every cached
    // context, both on the UI thread.
    void drop_all_for_exit() const;

    // How many profiles have their context cached. Any thread.
    std::size_t cached_count() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class ProfileRequestContextHandler final : public platform::cef::RequestContextHandler {
public:
    ProfileRequestContextHandler(std::weak_ptr<RequestContexts::State> state, std::string profile_id)
        : m_state(std::move(state)), m_profile_id(std::move(profile_id)) {}
    void on_request_context_initialized(const ContextRef& context) override;

private:
    std::weak_ptr<RequestContexts::State> m_state;
    std::string m_profile_id;
};

}  // namespace bc::plugins::browser::request_context
