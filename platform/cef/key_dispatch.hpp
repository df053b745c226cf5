#pragma once

// A DevTools key dispatch ("Input.dispatchKeyEvent") seen as the key events
// an engine hands the client's keyboard handler: the handler's pre-key
// callback decides before the page gets the key, as for a key the user
// types. Both engines run every key message they are sent through this.
// UI thread (the handler's own thread).

#include <optional>
#include <string>
#include <vector>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/cef/types.hpp"
#include "util/json.hpp"

namespace bc::platform::cef {

// The DevTools modifier bits (Alt 1, Control 2, Meta 4, Shift 8) as the
// engine's event flags.
std::uint32_t key_flags_of_devtools(std::int64_t modifiers);

// The events one dispatch stands for, in the order the engine raises them: a
// key press with text is its raw press and then its character.
std::vector<KeyEvent> key_events_of_dispatch(const Json& params);

struct KeyDecision {
    // Nothing reaches the page (the handler took the press itself).
    bool dropped = false;
    // The message to send in place of the one given (the handler took only
    // the character: the press goes without its text); empty: as it is.
    std::optional<std::string> rewritten;
    // What the page gets, for the key callback once it has seen them.
    std::vector<KeyEvent> passed;
};

// Runs the pre-key callback over the events of `message` (a whole DevTools
// call, already checked to be one). A message that is not a key dispatch
// passes untouched.
KeyDecision decide_key_message(const RefPtr<KeyboardHandler>& handler, const RefPtr<Browser>& browser,
                               const Json& message);

// After the page saw them: the key callback for each (its answer is not
// used: there is nothing after the page).
void after_page_keys(const RefPtr<KeyboardHandler>& handler, const RefPtr<Browser>& browser,
                     const std::vector<KeyEvent>& passed);

}  // namespace bc::platform::cef
