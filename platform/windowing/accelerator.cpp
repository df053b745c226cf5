/*
 * Turns a text such as "Control+K" into a modifier mask with one key code, and such a pair back
 * into text. The parser walks the parts between "+" signs from left to right, looks each up first
 * as a modifier and then as a key, and fails at the first part that does not fit. Nothing is kept
 * between calls.
 */
#include "platform/windowing/accelerator.hpp"

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace bc::platform::windowing {
namespace {

struct ModifierName {
    std::string_view name;
    ModifierFlags flag;
};

// The two "or control" spellings carry the Command reading here; the parser swaps in Control when
// its caller asks for that.
constexpr std::array modifier_names{
    ModifierName{"Control", modifier::control},
    ModifierName{"Ctrl", modifier::control},
    ModifierName{"Shift", modifier::shift},
    ModifierName{"Alt", modifier::option},
    ModifierName{"Option", modifier::option},
    ModifierName{"Command", modifier::command},
    ModifierName{"Cmd", modifier::command},
    ModifierName{"Super", modifier::command},
    ModifierName{"CommandOrControl", modifier::command},
    ModifierName{"CmdOrCtrl", modifier::command},
};

std::optional<ModifierFlags> modifier_by_name(std::string_view name) {
    for (const auto& m : modifier_names) {
        if (equal_ignoring_ascii_case(m.name, name)) {
            return m.flag;
        }
    }
    return std::nullopt;
}

// How many bytes of an overlong text the message shows.
constexpr std::size_t accelerator_shown_prefix = 32;

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text, CommandOrControl command_or_control) {
    auto invalid = [text](std::string_view why) { return fail("invalid accelerator `{}`: {}", text, why); };
    // Must come before any use of `invalid`, which quotes the whole text in its message.
    if (text.size() > max_accelerator_length) {
        return fail("invalid accelerator `{}...`: longer than {} bytes", text.substr(0, accelerator_shown_prefix),
                    max_accelerator_length);
    }
    if (text.empty()) {
        return invalid("it is empty");
    }
    Accelerator out;
    std::optional<std::string_view> key_part;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        const std::string_view part =
            text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        // For "Control+" the first part ends at 7, `start` becomes 8, the text's size, and the
        // part found there is empty, so a trailing "+" is caught here.
        if (part.empty()) {
            return invalid("it has an empty name (a \"+\" at the start, at the end or twice)");
        }
        // Tested before the lookup, so anything after a key gets the message about order, even a
        // valid modifier.
        if (key_part) {
            return invalid(fmt::format("`{}` follows the key `{}`; the key comes last", part, *key_part));
        }
        if (auto flag = modifier_by_name(part)) {
            const bool either =
                equal_ignoring_ascii_case(part, "CommandOrControl") || equal_ignoring_ascii_case(part, "CmdOrCtrl");
            // The swap has to precede the repeat test: "Control+CommandOrControl+K" is then a
            // repeat under `control`, but two distinct modifiers under `command`.
            if (either && command_or_control == CommandOrControl::control) flag = modifier::control;
            if ((out.modifiers & *flag) != 0) {
                return invalid(fmt::format("modifier `{}` repeats a modifier named before", part));
            }
            out.modifiers |= *flag;
        } else if (auto code = key_by_name(part)) {
            key_part = part;
            out.key = *code;
        } else {
            return invalid(fmt::format("unknown modifier or key `{}`", part));
        }
        if (plus == std::string_view::npos) {
            break;
        }
        start = plus + 1;
    }
    // Reached by texts such as "Control+Shift", where each part was a modifier.
    if (!key_part) {
        return invalid("it has no key, only modifiers");
    }
    return out;
}

std::string accelerator_text(const Accelerator& accelerator) {
    return combination_text(accelerator.modifiers, accelerator.key);
}

}  // namespace bc::platform::windowing
