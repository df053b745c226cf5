/*
 * Builds the constant table of front-end commands and finds a call's row by name. The list in
 * command_rows.inc is expanded twice under different BC_COMMAND definitions: first into a
 * parameter array per row, then into CommandSpec rows that point at those arrays and at the
 * handler of the row's group. A compile-time index groups the rows by name length, so a lookup
 * compares a name only with rows of its own length. Static assertions tie rows, ids, index and
 * order together, and a row that breaks one of them stops the build.
 */
#include "lib/dispatch/command_table.hpp"

#include <array>
#include <cstring>
#include <iterator>

#include "lib/app_exit/command_handlers.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/config/commands.hpp"
#include "lib/dispatch/session_effects.hpp"
#include "analytics/commands.hpp"
#include "plugins/agent/runtime/commands.hpp"
#include "plugins/audio/commands.hpp"
#include "plugins/auth/commands.hpp"
#include "plugins/browser/commands.hpp"
#include "plugins/canvas_clipboard/commands.hpp"
#include "plugins/clipboard/commands.hpp"
#include "plugins/crash_dumps/commands.hpp"
#include "plugins/db/commands/commands.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/disk/commands.hpp"
#include "plugins/energy_source/commands.hpp"
#include "plugins/event_queue/commands.hpp"
#include "plugins/files/commands.hpp"
#include "plugins/files/copy_job/command_handlers.hpp"
#include "plugins/folding/commands.hpp"
#include "plugins/keyboard_layout/commands.hpp"
#include "plugins/keychain/commands.hpp"
#include "plugins/locale/commands.hpp"
#include "plugins/native_apps/command_handlers.hpp"
#include "plugins/notifications/commands.hpp"
#include "plugins/power/commands.hpp"
#include "plugins/privacy_permissions/commands.hpp"
#include "plugins/rclone/commands.hpp"
#include "plugins/screenshot/commands.hpp"
#include "plugins/set_do_not_disturb/commands.hpp"
#include "plugins/sync/commands/commands.hpp"
#include "plugins/tooltip/commands.hpp"
#include "plugins/wi_fi/commands.hpp"
#include "plugins/window/commands.hpp"
#include "updater/commands.hpp"

// Each row's parameters, closed by an end marker so that a row without any
// still makes an array. In a namespace of their own: the row helpers' short
// names stay out of the rest of the library.
namespace bc::dispatch::table_params {

using namespace rows;
using enum ArgType;
using enum StateId;

// The optional comma appears only when a row has parameters: two parameters make an array of
// three, none make {end()}. An array without elements would not be valid C++.
#define BC_COMMAND(name, mode, form, declaration, group, result, ...) \
    constexpr ParamSpec params_##name[] = {__VA_ARGS__ __VA_OPT__(, ) end()};
#include "bindings/commands/command_rows.inc"
#undef BC_COMMAND

}  // namespace bc::dispatch::table_params

namespace bc::dispatch {

namespace {

// The entries that take something from the application above their plugin.
Reply agent_entry(CommandCall& call) {
    // The exit's question goes in as a function pointer, not as an answer, so it can be asked at
    // the moment work is to start.
    return plugins::agent::commands::handle_command(call, &app_exit::exit::blocks_new_work);
}

Reply auth_entry(CommandCall& call) {
    return plugins::auth::commands::handle_command(call, session_effects::auth_wiring());
}

Result<void> store_context_profile(CommandCall& call, const std::string& context_id, const std::string& profile_id) {
    return call.state<plugins::db::state::DbState>().set_context_cef_profile(context_id, profile_id);
}

Reply browser_entry(CommandCall& call) {
    // Both members are addresses of functions, so the wiring can be a compile-time constant. Being
    // static, it outlives each call, and a reference to it stays valid after this function
    // returns.
    static constexpr plugins::browser::commands::Wiring wiring{&app_exit::exit::blocks_new_work,
                                                               &store_context_profile};
    return plugins::browser::commands::handle_command(call, wiring);
}

Reply copy_job_entry(CommandCall& call) {
    return plugins::files::copy_job::command_handlers::handle_command(call, &app_exit::exit::blocks_new_work);
}

// Each row's group names the owning subsystem's entry.
#define BC_HANDLER_config &::bc::config::commands::handle_command
// The suffix must be spelled exactly as the group in the row, since BC_COMMAND pastes the two
// together. A group without a macro here leaves an unknown identifier and the table does not
// compile.
#define BC_HANDLER_exit &::bc::app_exit::command_handlers::handle_command
#define BC_HANDLER_agent &agent_entry
#define BC_HANDLER_analytics &::bc::analytics::commands::handle_command
#define BC_HANDLER_audio &::bc::plugins::audio::commands::handle_command
#define BC_HANDLER_auth &auth_entry
#define BC_HANDLER_browser &browser_entry
#define BC_HANDLER_canvas_clipboard &::bc::plugins::canvas_clipboard::commands::handle_command
#define BC_HANDLER_copy_job &copy_job_entry
#define BC_HANDLER_clipboard &::bc::plugins::clipboard::commands::handle_command
#define BC_HANDLER_crash_dumps &::bc::plugins::crash_dumps::commands::handle_command
#define BC_HANDLER_db &::bc::plugins::db::commands::handle_command
#define BC_HANDLER_event_queue &::bc::plugins::event_queue::commands::handle_command
#define BC_HANDLER_disk &::bc::plugins::disk::commands::handle_command
#define BC_HANDLER_energy_source &::bc::plugins::energy_source::commands::handle_command
#define BC_HANDLER_files &::bc::plugins::files::commands::handle_command
#define BC_HANDLER_folding &::bc::plugins::folding::commands::handle_command
#define BC_HANDLER_keyboard_layout &::bc::plugins::keyboard_layout::commands::handle_command
#define BC_HANDLER_keychain &::bc::plugins::keychain::commands::handle_command
#define BC_HANDLER_locale &::bc::plugins::locale::commands::handle_command
#define BC_HANDLER_native_apps &::bc::plugins::native_apps::commands::handle_command
#define BC_HANDLER_notifications &::bc::plugins::notifications::commands::handle_command
#define BC_HANDLER_power &::bc::plugins::power::commands::handle_command
#define BC_HANDLER_privacy_permissions &::bc::plugins::privacy_permissions::commands::handle_command
#define BC_HANDLER_rclone &::bc::plugins::rclone::commands::handle_command
#define BC_HANDLER_screenshot &::bc::plugins::screenshot::commands::handle_command
#define BC_HANDLER_set_do_not_disturb &::bc::plugins::set_do_not_disturb::commands::handle_command
#define BC_HANDLER_sync &::bc::plugins::db::sync::commands::handle_command
#define BC_HANDLER_tooltip &::bc::plugins::tooltip::commands::handle_command
#define BC_HANDLER_updater &::bc::updater::commands::handle_command
#define BC_HANDLER_wi_fi &::bc::plugins::wi_fi::commands::handle_command
#define BC_HANDLER_window &::bc::plugins::window::commands::handle_command

// Makes one initialiser with its trailing comma. The text matched against calls and the enumerator
// both come from `name`, so they cannot drift apart. The span is one shorter than the array to
// leave out the end marker: three elements give two parameters, a lone marker gives an empty span.
#define BC_COMMAND(name, mode, form, declaration, group, result, ...)                                                \
    CommandSpec{#name,                                                                                               \
                CommandId::name,                                                                                     \
                Mode::mode,                                                                                          \
                ErrorForm::form,                                                                                     \
                Declaration::declaration,                                                                            \
                std::span<const ParamSpec>(table_params::params_##name, std::size(table_params::params_##name) - 1), \
                BC_HANDLER_##group},
constexpr CommandSpec command_table_rows[] = {
#include "bindings/commands/command_rows.inc"
};
#undef BC_COMMAND
#undef BC_HANDLER_shell
#undef BC_HANDLER_exit
#undef BC_HANDLER_agent
#undef BC_HANDLER_analytics
#undef BC_HANDLER_audio
#undef BC_HANDLER_auth
#undef BC_HANDLER_browser
#undef BC_HANDLER_canvas_clipboard
#undef BC_HANDLER_clipboard
#undef BC_HANDLER_copy_job
#undef BC_HANDLER_crash_dumps
#undef BC_HANDLER_db
#undef BC_HANDLER_disk
#undef BC_HANDLER_energy_source
#undef BC_HANDLER_files
#undef BC_HANDLER_folding
#undef BC_HANDLER_keyboard_layout
#undef BC_HANDLER_keychain
#undef BC_HANDLER_native_apps
#undef BC_HANDLER_notifications
#undef BC_HANDLER_power
#undef BC_HANDLER_privacy_permissions
#undef BC_HANDLER_rclone
#undef BC_HANDLER_screenshot
#undef BC_HANDLER_set_do_not_disturb
#undef BC_HANDLER_sync
#undef BC_HANDLER_tooltip
#undef BC_HANDLER_updater
#undef BC_HANDLER_wi_fi
#undef BC_HANDLER_window

// Lookups refuse lengths outside these bounds before they touch the index. The lower bound also
// covers the word comparison, which needs at least 4 bytes. A name of 40 bytes fails the
// consistency check until the upper bound is raised.
constexpr std::size_t command_table_min_length = 5;
constexpr std::size_t command_table_max_length = 39;

static_assert(std::size(command_table_rows) == command_count);

// The rows grouped by name length: the names of length L are
// order[start[L]] .. order[start[L + 1] - 1], in table order.
struct CommandTableIndex {
    // Row numbers by name length, then by number. A byte is enough as the highest is 182; from 256
    // rows on the casts below would wrap.
    std::array<std::uint8_t, command_count> order{};
    // One start for each length from 0 to 39 and a closing one at 40, so the end of the longest
    // group is read as start[length + 1] like the others.
    std::array<std::uint8_t, command_table_max_length + 2> start{};
};

// Goes over all rows once per length, in ascending order of length, so the groups lie one behind
// the other in `order`.
constexpr CommandTableIndex command_table_make_index() {
    CommandTableIndex index;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= command_table_max_length; ++length) {
        // Noted before the group is filled. When no row has this length, `next` stays put and the
        // following start is equal: an empty group.
        index.start[length] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < command_count; ++i) {
            if (command_table_rows[i].name.size() == length) {
                // Rows are met by ascending number, so each group is in table order; the search
                // below a limit relies on this to stop early.
                index.order[next++] = static_cast<std::uint8_t>(i);
            }
        }
    }
    // Ends the last group. It is the number of rows placed, so a name longer than the maximum
    // shows as a total below command_count.
    index.start[command_table_max_length + 1] = static_cast<std::uint8_t>(next);
    return index;
}

constexpr CommandTableIndex command_table_index = command_table_make_index();

constexpr bool command_table_is_consistent() {
    for (std::size_t i = 0; i < command_count; ++i) {
        const CommandSpec& row = command_table_rows[i];
        // command_spec turns an id into a row by plain indexing, which is right only while each id
        // equals its row number.
        if (static_cast<std::size_t>(row.id) != i) return false;
        if (row.name.size() < command_table_min_length || row.name.size() > command_table_max_length) return false;
        if (row.params.size() > max_params) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (command_table_rows[j].name == row.name) return false;
        }
    }
    return command_table_index.start[command_table_max_length + 1] == command_count;
}
static_assert(command_table_is_consistent(), "ids in row order, names unique, lengths 5 to 39");

// The typed commands come first, then those called by name only, then the
// rows added since (each counted by name here).
constexpr std::size_t command_table_listed = 167;
// Compared by position: the first name must be row 167, the last row 182. A row appended to the
// list needs its name at the end here too, as the count is held to 167 + 16 = 183.
constexpr std::string_view command_table_added[] = {
    "start_browser_tab_stream", "stop_browser_tab_stream", "send_browser_tab_input",  "get_context_folder",
    "get_sync_status",          "convert_office_to_pdf",   "get_panel_address",       "get_dropped_file_paths",
    "answer_permission_prompt", "open_browser_tab_menu",   "choose_browser_tab_menu", "pick_and_add_extension",
    "list_folder_entries",      "answer_password_offer",   "fill_saved_password",     "get_named_files_metadata",
};
static_assert(command_count == command_table_listed + std::size(command_table_added));

// The asynchronous numbers among the typed commands.
constexpr std::uint8_t command_table_async_numbers[] = {
    5,   6,   7,   8,   9,   10,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  25,  26,  27,  28,
    29,  30,  31,  34,  35,  36,  37,  38,  39,  41,  44,  45,  46,  47,  48,  56,  57,  58,  65,  74,  75,  76,
    77,  78,  79,  80,  81,  82,  83,  86,  87,  88,  95,  96,  97,  98,  99,  100, 113, 114, 116, 117, 118, 119,
    120, 121, 123, 126, 127, 128, 129, 130, 131, 132, 134, 137, 138, 140, 145, 146, 147, 148, 149,
};
static_assert(std::size(command_table_async_numbers) == 85);

constexpr bool command_table_rows_are_ordered() {
    std::size_t async_typed = 0;
    std::size_t async_listed = 0;
    for (std::size_t i = 0; i < command_table_listed; ++i) {
        const CommandSpec& row = command_table_rows[i];
        const bool typed = i < typed_command_count;
        // One comparison for two rules: a typed row must not be NameOnly, and a row from 151 to
        // 166 must be.
        if ((row.declaration == Declaration::NameOnly) == typed) return false;
        if (row.mode == Mode::Async) {
            ++async_listed;
            if (typed) {
                // The size is tested first, so an 86th asynchronous typed row gives false and not
                // a read past the last number.
                if (async_typed == std::size(command_table_async_numbers) ||
                    command_table_async_numbers[async_typed] != i) {
                    return false;
                }
                ++async_typed;
            }
        }
    }
    for (std::size_t i = 0; i < std::size(command_table_added); ++i) {
        if (command_table_rows[command_table_listed + i].name != command_table_added[i]) return false;
    }
    // Catches what the loop cannot: if row 149 became synchronous, no later row would mismatch,
    // but the typed count would end at 84. The difference between 85 and 86 is the one
    // asynchronous row among those called by name only.
    return async_typed == 85 && async_listed == 86;
}
static_assert(command_table_rows_are_ordered(),
              "151 typed rows first (66 synchronous, the asynchronous ones at their numbers), then the 16 "
              "called by name (81 synchronous and 86 asynchronous in all), then the added rows");

// For these lengths the index has equal neighbouring starts, such as start[10] == start[11], so a
// lookup finds no row without a single comparison.
constexpr bool command_table_lengths_are_free() {
    for (const CommandSpec& row : command_table_rows) {
        const std::size_t length = row.name.size();
        if (length == 10 || length == 28 || length == 32 || length == 35) return false;
    }
    return true;
}
static_assert(command_table_lengths_are_free(), "no name of 10, 28, 32 or 35 bytes");

// Every parameter has a key, none twice in a row, and no row declares one
// state type twice (handlers ask for a state by its type).
constexpr bool command_table_params_are_keyed() {
    for (const CommandSpec& row : command_table_rows) {
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            const ParamSpec& param = row.params[i];
            // The key is made from the name by a conversion that drops underscores, as the
            // param_key assertions below show, so a name that is present does not prove that its
            // key is.
            if (param.name.empty() || param.key().empty() || param.name.size() > max_param_name) return false;
            for (std::size_t j = 0; j < i; ++j) {
                if (row.params[j].key() == param.key()) return false;
                if (param.kind == ParamKind::State && row.params[j].kind == ParamKind::State &&
                    row.params[j].state == param.state) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(command_table_params_are_keyed(), "keys present and unique within a row, states once per row");
static_assert(param_key("context_id").view() == "contextId");
static_assert(param_key("_app_handle").view() == "appHandle");
static_assert(param_key("attachment_registry").view() == "attachmentRegistry");
static_assert(param_key("x").view() == "x");

// memcpy allows any alignment of `p`. Byte order does not matter, because the words are only
// tested for equality. Eight bytes must be readable at `p`.
std::uint64_t command_table_load64(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

std::uint32_t command_table_load32(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Equal over the whole length, a word at a time; the last word overlaps the
// one before it when the length is not a multiple of the word.
bool command_table_equal(const char* a, const char* b, std::size_t length) {
    // Two 4-byte reads cover 4 to 7 bytes: for a length of 5 they take bytes 0 to 3 and 1 to 4,
    // for 7 bytes 0 to 3 and 3 to 6. Below 4 the second would start before the name.
    if (length < 8) {
        return command_table_load32(a) == command_table_load32(b) &&
               command_table_load32(a + length - 4) == command_table_load32(b + length - 4);
    }
    std::size_t offset = 0;
    for (; offset + 8 <= length; offset += 8) {
        if (command_table_load64(a + offset) != command_table_load64(b + offset)) return false;
    }
    // For 39 bytes the loop stops at offset 32 and this word takes bytes 31 to 38. For 16 bytes
    // the loop has covered everything and nothing more is read.
    return offset == length || command_table_load64(a + length - 8) == command_table_load64(b + length - 8);
}

}  // namespace

std::span<const CommandSpec> command_table() { return command_table_rows; }

std::span<const std::uint8_t> command_candidates(std::size_t length) noexcept {
    // Must come before the index is read: length 40 would ask for start[41], one past its end.
    if (length < command_table_min_length || length > command_table_max_length) return {};
    const std::size_t start = command_table_index.start[length];
    return std::span<const std::uint8_t>(command_table_index.order)
        .subspan(start, command_table_index.start[length + 1] - start);
}

namespace {

// The first row among the candidates below `limit` whose name is `name`.
const CommandSpec* command_table_match(std::string_view name, std::size_t limit) noexcept {
    const std::size_t length = name.size();
    if (length < command_table_min_length || length > command_table_max_length) {
        return nullptr;
    }
    const std::size_t end = command_table_index.start[length + 1];
    for (std::size_t i = command_table_index.start[length]; i < end; ++i) {
        const std::size_t number = command_table_index.order[i];
        // Numbers rise within a group, so the first at or above the limit ends the search. With
        // limit 151, a group of rows 3, 40 and 160 would need two comparisons at most.
        if (number >= limit) break;
        const CommandSpec& row = command_table_rows[number];
        if (command_table_equal(row.name.data(), name.data(), length)) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

const CommandSpec* match_command(std::string_view name) noexcept { return command_table_match(name, command_count); }

// A name that belongs to row 151 or later gives null here, although match_command finds it.
const CommandSpec* match_typed_command(std::string_view name) noexcept {
    return command_table_match(name, typed_command_count);
}

// There is no range check: `id` must be an enumerator that has a row.
const CommandSpec& command_spec(CommandId id) { return command_table_rows[static_cast<std::size_t>(id)]; }

// Listed by hand, because no field of the row sets these apart from other asynchronous commands
// and no assertion checks the choice. An id added here must have a handler that does not hold up
// the calling thread.
bool answers_from_main(CommandId id) noexcept {
    return id == CommandId::present_attached_window || id == CommandId::conceal_attached_window ||
           id == CommandId::list_site_permissions;
}

}  // namespace bc::dispatch
