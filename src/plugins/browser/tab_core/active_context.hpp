#pragma once

// The browser's own note of the context the user works in, as the front end
// last reported it ("sync_active_context"). Separate from the database's
// active context; nothing copies one into the other. Any thread; the lock is
// held only to copy or replace the text.

#include <optional>
#include <string>

#include "util/json_record.hpp"

namespace bc::plugins::browser::active_context {

enum class ActiveContextTransitionReason { SetActive, SwitchActive, Leave, Remove };

constexpr auto json_enum(bc::json::Tag<ActiveContextTransitionReason>) {
    using R = ActiveContextTransitionReason;
    return bc::json::enumeration<R>(
        "ActiveContextTransitionReason",
        {{R::SetActive, "setActive"}, {R::SwitchActive, "switchActive"}, {R::Leave, "leave"}, {R::Remove, "remove"}});
}

// {"previousContextId","nextContextId","reason"} or the three as an array; a
// missing id reads as null, "reason" is required, unknown keys are skipped.
struct ActiveContextTransition {
    std::optional<std::string> previous_context_id;
    std::optional<std::string> next_context_id;
    ActiveContextTransitionReason reason = ActiveContextTransitionReason::SetActive;
};

constexpr auto json_record(bc::json::Tag<ActiveContextTransition>) {
    using namespace bc::json;
    using T = ActiveContextTransition;
    return record<T>("ActiveContextTransition", Unknown::Ignore, field("previousContextId", &T::previous_context_id),
                     field("nextContextId", &T::next_context_id), field("reason", &T::reason).require());
}

// The last report wins: the stored id becomes "nextContextId" as sent.
void sync_active_context(ActiveContextTransition transition);
std::optional<std::string> get_active_context();

namespace testing {
void reset();
}  // namespace testing

}  // namespace bc::plugins::browser::active_context
