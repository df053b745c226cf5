/*
 * Turns a DevTools key message into the key events it stands for and lets the keyboard handler
 * judge them before the message goes on. decide_key_message builds the events with
 * key_events_of_dispatch, asks the handler about them in order, and returns whether to drop the
 * message, replace it or send it as it is. The events it lists as passed are meant for
 * after_page_keys, once the page has had the message. The functions keep no state between calls.
 */
#include "platform/cef/key_dispatch.hpp"

#include "util/text.hpp"

namespace bc::platform::cef {

// The bits are tested one by one, so 10 (2 + 8) gives control and shift, and bits above 8 change
// nothing.
std::uint32_t key_flags_of_devtools(std::int64_t modifiers) {
    std::uint32_t flags = 0;
    if (modifiers & 1) flags |= kEventFlagAltDown;
    if (modifiers & 2) flags |= kEventFlagControlDown;
    if (modifiers & 4) flags |= kEventFlagCommandDown;
    if (modifiers & 8) flags |= kEventFlagShiftDown;
    return flags;
}

namespace {

// A missing, non-integer or out-of-range value reads as 0; 65535 is kept and 65536 is not, so the
// cast to int loses nothing.
int int_param(const Json& params, const char* name) {
    const auto it = params.find(name);
    if (it == params.end() || !it->is_number_integer()) return 0;
    const auto v = it->get<std::int64_t>();
    return v < 0 || v > 0xFFFF ? 0 : static_cast<int>(v);
}

// The first UTF-16 unit of a text (a character outside the basic plane
// gives its high surrogate, as the engine's character events carry them).
char16_t first_unit(const std::string& text) {
    if (text.empty()) return 0;
    std::size_t at = 0;
    const char32_t c = util::text::next_code_point(text, at);
    if (c < 0x10000) return static_cast<char16_t>(c);
    // For U+1F600 the rest is 0xF600, whose upper ten bits are 0x3D, so the result is 0xD83D.
    return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
}

}  // namespace

std::vector<KeyEvent> key_events_of_dispatch(const Json& params) {
    if (!params.is_object()) return {};
    const std::string type = params.value("type", "");
    KeyEvent event;
    const auto modifiers = params.find("modifiers");
    if (modifiers != params.end() && modifiers->is_number_integer()) {
        event.modifiers = key_flags_of_devtools(modifiers->get<std::int64_t>());
    }
    event.windows_key_code = int_param(params, "windowsVirtualKeyCode");
    event.native_key_code = int_param(params, "nativeVirtualKeyCode");
    const auto system = params.find("isSystemKey");
    event.is_system_key = system != params.end() && system->is_boolean() && system->get<bool>();
    const auto text_it = params.find("text");
    const std::string text = text_it != params.end() && text_it->is_string() ? text_it->get<std::string>() : "";
    if (type == "keyUp") {
        event.type = KeyEventType::key_up;
        return {event};
    }
    if (type == "char") {
        event.type = KeyEventType::character;
        event.character = first_unit(text);
        return {event};
    }
    if (type != "keyDown" && type != "rawKeyDown") return {};
    event.type = KeyEventType::raw_key_down;
    // The vector takes a copy, so turning event into the character below leaves the raw press in
    // it unchanged.
    std::vector<KeyEvent> out{event};
    if (type == "keyDown" && !text.empty()) {
        event.type = KeyEventType::character;
        event.character = first_unit(text);
        out.push_back(event);
    }
    return out;
}

KeyDecision decide_key_message(const RefPtr<KeyboardHandler>& handler, const RefPtr<Browser>& browser,
                               const Json& message) {
    KeyDecision decision;
    if (message.value("method", "") != "Input.dispatchKeyEvent") return decision;
    const auto params = message.find("params");
    if (params == message.end()) return decision;
    auto events = key_events_of_dispatch(*params);
    if (!handler) {
        decision.passed = std::move(events);
        return decision;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        bool shortcut = false;
        if (!handler->on_pre_key_event(browser, events[i], &shortcut)) {
            decision.passed.push_back(events[i]);
            continue;
        }
        // Index 0 is the press, or the single event of a keyUp or char dispatch; taking it stops
        // the whole message.
        if (i == 0) {
            decision.dropped = true;
            decision.passed.clear();
            return decision;
        }
        // Only the character was taken: the press goes on without its text.
        Json changed = message;
        // Reached only for a keyDown with text, the one dispatch that gives two events. passed
        // already holds the raw press, so the key callback can still hear of it.
        auto& p = changed["params"];
        p["type"] = "rawKeyDown";
        p.erase("text");
        p.erase("unmodifiedText");
        decision.rewritten = json::dump(changed);
        break;
    }
    return decision;
}

void after_page_keys(const RefPtr<KeyboardHandler>& handler, const RefPtr<Browser>& browser,
                     const std::vector<KeyEvent>& passed) {
    if (!handler) return;
    for (const auto& event : passed) (void)handler->on_key_event(browser, event);
}

}  // namespace bc::platform::cef
