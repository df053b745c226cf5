#pragma once

// One request context per browser profile, kept in the process-wide CACHE:
// created lazily on the engine's UI thread, its waiting work queued until the
// engine reports it initialised, released only at exit.
//
// Lock: CACHE's mutex guards the two maps only; no closure runs and no engine
// call is made while it is held.

#include <functional>
#include <string>
#include <string_view>

#include "platform/cef/objects.hpp"

namespace bc::plugins::browser::request_context {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::request_context";

using ContextRef = platform::cef::RefPtr<platform::cef::RequestContext>;
// Runs once, on the UI thread: the profile's context, or null when it could
// not be made.
using ContextClosure = std::function<void(ContextRef)>;

// Any thread. The closure runs on the UI thread at most once; when the engine
// refuses the hand-off it never runs (and is leaked with the task), and the
// answer is false.
bool with_profile(std::string profile_id, ContextClosure closure);

// UI thread: asks the engine for the profile's context.
void create_request_context(const std::string& profile_id);

// UI thread: caches the context (when given), then runs the profile's waiting
// closures in arrival order.
void drain_pending(const std::string& profile_id, ContextRef context);

// Any thread: drops every waiting closure unrun and releases every cached
// context, both on the UI thread.
void drop_all_for_exit();

class ProfileRequestContextHandler final : public platform::cef::RequestContextHandler {
public:
    explicit ProfileRequestContextHandler(std::string profile_id) : m_profile_id(std::move(profile_id)) {}
    void on_request_context_initialized(const ContextRef& context) override;

private:
    std::string m_profile_id;
};

namespace testing {
// Cached profile ids and those being created.
std::size_t cached_count();
std::size_t pending_count();
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::request_context
