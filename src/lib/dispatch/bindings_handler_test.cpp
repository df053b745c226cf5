// The typed-bindings builder's command handler: its numbering of the typed
// commands, its answers to bad input, and that it answers every typed name
// as the installed dispatcher does and no other name at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <random>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/dispatch/command_table.hpp"
#include "lib/dispatch/dispatch_test_app.hpp"
#include "lib/dispatch/dispatcher.hpp"

namespace bc::dispatch {
namespace {

using Kind = InvokeOutcome::Kind;

// Tests `bindings_command`, the handler answering the typed commands, against `command_table()`,
// whose first `typed_command_count` rows are the typed ones. A hand-written list of names and
// numbers is checked against the table and the name matcher first, because later tests tell typed
// from untyped by a row's id or index alone. The handler tests then run calls through a
// `DispatchTestApp` and compare outcome kind and value, either with messages built here or with a
// second app that uses the default handler. The last tests check that secret arguments are zeroed
// after use and stay out of answers and log lines.
struct BindingsNumbered {
    std::string_view name;
    // Index of the row in `command_table()`. The same value is compared with
    // `typed_command_count`, so moving a row in the table means changing its number here.
    std::size_t number;
};

// The typed commands by name length, each with its number, in list order.
const std::vector<std::pair<std::size_t, std::vector<BindingsNumbered>>> bindings_names_by_length = {
    {5, {{"sleep", 103}}},
    {6, {{"reboot", 101}}},
    {7, {{"is_mute", 123}}},
    {8, {{"shutdown", 102}}},
    {9, {{"auth_init", 5}, {"list_wifi", 39}, {"get_disks", 124}, {"agent_ask", 146}}},
    {11, {{"auth_logout", 6}, {"enable_wifi", 38}, {"reload_page", 66}}},
    {12,
     {{"auth_refresh", 7},
      {"connect_wifi", 35},
      {"disable_wifi", 36},
      {"go_back_page", 67},
      {"new_download", 89},
      {"check_update", 134}}},
    {13, {{"get_extension", 75}, {"stop_download", 90}}},
    {14,
     {{"get_app_locale", 24},
      {"clipboard_read", 25},
      {"create_tooltip", 47},
      {"delete_tooltip", 48},
      {"stop_load_page", 70},
      {"frontend_ready", 73},
      {"pause_download", 91},
      {"start_copy_job", 130}}},
    {15,
     {{"clipboard_write", 26},
      {"get_wifi_signal", 34},
      {"disconnect_wifi", 37},
      {"get_link_target", 49},
      {"go_forward_page", 68},
      {"list_extensions", 74},
      {"resume_download", 92},
      {"get_folder_size", 127},
      {"cancel_copy_job", 131},
      {"download_update", 135}}},
    {16,
     {{"auth_get_session", 4},
      {"auth_start_login", 8},
      {"set_window_focus", 46},
      {"get_icon_for_app", 51},
      {"get_app_for_path", 52},
      {"open_browser_tab", 59},
      {"hide_browser_tab", 60},
      {"set_browser_rect", 69},
      {"set_display_mode", 104},
      {"set_mute_command", 111},
      {"fold_main_window", 121},
      {"set_mute_browser", 122},
      {"get_browser_link", 125},
      {"get_update_state", 133},
      {"request_app_exit", 141},
      {"confirm_app_exit", 142}}},
    {17,
     {{"analytics_capture", 1},
      {"auth_cancel_login", 3},
      {"probe_db_embedded", 23},
      {"get_icon_for_file", 50},
      {"close_browser_tab", 61},
      {"hide_browser_tabs", 63},
      {"edit_browser_link", 71},
      {"get_all_passwords", 95},
      {"path_entry_exists", 129},
      {"replace_move_path", 132}}},
    {18,
     {{"get_modifier_state", 33},
      {"get_battery_status", 40},
      {"create_browser_tab", 55},
      {"close_context_tabs", 58},
      {"close_browser_tabs", 62},
      {"get_tabs_in_memory", 64},
      {"add_password_entry", 96},
      {"list_notifications", 105},
      {"set_volume_command", 110},
      {"raise_window_level", 113},
      {"reveal_main_window", 114},
      {"get_files_metadata", 126},
      {"list_tree_children", 128},
      {"agent_ask_for_chat", 147}}},
    {19,
     {{"keychain_set_secret", 9},
      {"db_execute_mutation", 12},
      {"get_keyboard_layout", 32},
      {"search_file_browser", 53},
      {"format_browser_urls", 65},
      {"uninstall_extension", 77},
      {"set_site_permission", 87},
      {"sync_active_context", 144}}},
    {20,
     {{"agent_bridge_resolve", 11},
      {"show_extension_popup", 78},
      {"cancel_all_downloads", 93},
      {"has_active_downloads", 94}}},
    {21,
     {{"canvas_clipboard_read", 30},
      {"open_privacy_settings", 42},
      {"set_extension_enabled", 76},
      {"close_extension_popup", 84},
      {"list_site_permissions", 86},
      {"update_password_entry", 97},
      {"remove_password_entry", 98},
      {"dismiss_notifications", 106},
      {"confirm_update_reboot", 138}}},
    {22,
     {{"keychain_delete_secret", 10},
      {"db_query_global_search", 14},
      {"get_db_embedded_status", 22},
      {"canvas_clipboard_write", 27},
      {"canvas_pending_cut_get", 28},
      {"canvas_clipboard_paste", 29},
      {"switch_context_profile", 57},
      {"execute_browser_script", 72},
      {"click_extension_action", 79},
      {"reset_site_permissions", 88},
      {"cancel_update_download", 136},
      {"agent_pick_attachments", 149}}},
    {23,
     {{"get_audio_state_command", 109},
      {"attach_window_to_parent", 116},
      {"present_attached_window", 118},
      {"conceal_attached_window", 119},
      {"get_active_window_label", 120},
      {"get_crash_dumps_enabled", 139},
      {"set_crash_dumps_enabled", 140}}},
    {24,
     {{"list_privacy_permissions", 41},
      {"set_current_window_focus", 44},
      {"stop_search_file_browser", 54},
      {"apply_update_and_restart", 137},
      {"retire_context_file_sync", 145}}},
    {25,
     {{"db_subscribe_pool_changes", 20},
      {"canvas_pending_cut_cancel", 31},
      {"set_current_webview_focus", 45},
      {"get_extension_action_icon", 80},
      {"show_window_without_focus", 115},
      {"detach_window_from_parent", 117},
      {"confirm_app_exit_prepared", 143}}},
    {26,
     {{"db_subscribe_pool_snapshot", 21},
      {"switch_context_cef_profile", 56},
      {"get_extension_action_badge", 81},
      {"close_all_extension_popups", 85},
      {"set_notification_templates", 108},
      {"disable_window_transitions", 112},
      {"agent_list_provider_models", 148}}},
    {27, {{"privacy_permission_for_path", 43}}},
    {29, {{"analytics_set_telegram_status", 2}, {"pick_and_import_passwords_csv", 99}}},
    {30, {{"is_performance_overlay_enabled", 0}, {"take_launch_notification_route", 107}}},
    {31, {{"db_query_canvas_app_usage_stats", 17}, {"agent_register_attachment_paths", 150}}},
    {33, {{"get_extension_action_context_menu", 82}, {"resolve_password_import_conflicts", 100}}},
    {34, {{"db_remove_cef_profile_with_cleanup", 18}, {"db_remove_context_with_cef_cleanup", 19}}},
    {36, {{"db_query_last_search_history_entries", 16}}},
    {37, {{"execute_extension_action_context_menu", 83}}},
    {38, {{"db_query_file_browser_sort_preferences", 15}}},
    {39, {{"db_query_canvas_app_previews_by_context", 13}}},

};

TEST(BindingsNumbering, TheNamesByLengthAreTheTypedRowsAndTheHandlersCandidates) {
    std::size_t total = 0;
    std::vector<std::size_t> lengths;
    for (const auto& [length, names] : bindings_names_by_length) {
        SCOPED_TRACE(length);
        lengths.push_back(length);
        std::vector<std::size_t> expected;
        for (const auto& named : names) {
            SCOPED_TRACE(named.name);
            // The assert stops the test before the table is indexed below, since a number past the
            // end would read outside the table instead of failing cleanly.
            ASSERT_LT(named.number, command_table().size());
            EXPECT_EQ(command_table()[named.number].name, named.name);
            EXPECT_EQ(named.name.size(), length);
            // Compares addresses, not contents: the matcher has to return the row inside the table
            // itself, so a caller can rely on the pointer for the row's id and parameters.
            EXPECT_EQ(match_typed_command(named.name), &command_table()[named.number]);
            expected.push_back(named.number);
        }
        // The typed candidates of a length come first, in list order.
        std::vector<std::size_t> typed;
        // Candidates are table indices for names of this length and may include untyped rows,
        // which are dropped here. What remains must equal the listed numbers in the same order:
        // length 13 has to give 75, then 90.
        for (auto number : command_candidates(length)) {
            if (number < typed_command_count) typed.push_back(number);
        }
        EXPECT_EQ(typed, expected);
        total += names.size();
    }
    // Closes the gap the loop above leaves open: it proves that the listed names are right, and
    // this proves that no typed row is absent from the list. The entries add up to 151, numbered 0
    // to 150.
    EXPECT_EQ(total, typed_command_count);
    // Lengths that the list does not mention may still have candidates, but only untyped ones. The
    // range ends at 40, one past the longest typed name, which has 39 characters.
    for (std::size_t length = 0; length <= 40; ++length) {
        if (std::find(lengths.begin(), lengths.end(), length) != lengths.end()) continue;
        SCOPED_TRACE(length);
        for (auto number : command_candidates(length)) EXPECT_GE(number, typed_command_count);
    }
    // For these lengths there must be no candidate of either sort. Other tests use names of these
    // lengths to reach the path where there is nothing to compare a name with.
    for (std::size_t empty : {0u, 4u, 10u, 28u, 32u, 35u, 40u}) EXPECT_TRUE(command_candidates(empty).empty());
}

TEST(BindingsNumbering, OnlyTheTypedRowsMatch) {
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(spec.name);
        const bool typed = static_cast<std::size_t>(spec.id) < typed_command_count;
        // Runs over the whole table, so an untyped row has to be refused even though its name is a
        // real one. With a typed row the result must again be the row's own address.
        EXPECT_EQ(match_typed_command(spec.name), typed ? &spec : nullptr);
        // Pins the block right after the typed rows: ids 151 to 166 are `NameOnly`, while a typed
        // row or one with id 167 or above must not be. Adding a typed command shifts these bounds,
        // and 167 is written out by hand.
        EXPECT_EQ(spec.declaration == Declaration::NameOnly, !typed && static_cast<std::size_t>(spec.id) < 167);
    }
    EXPECT_EQ(command_table()[151].name, "make_screenshot");
    // Near misses, each wrong in its own way: another case, a trailing space that gives "sleep "
    // the six characters of "reboot", the empty name, and ten characters, a length without
    // candidates. The last two are typed names one character too short and one too long, so their
    // lengths become 32 and 40, which have no candidates either. A prefix match would wrongly
    // accept some of these.
    for (std::string_view name : {"Sleep", "sleep ", "", "abcdefghij", "get_extension_action_context_men",
                                  "db_query_canvas_app_previews_by_contexts"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(match_typed_command(name), nullptr);
    }
}

// ---- bad input ----------------------------------------------------------------

Json bindings_invalid(std::string_view key, std::string_view command, std::string_view cause) {
    // The answer is a plain JSON string rather than an object, and tests compare it whole, so the
    // backticks and spacing are part of what is checked.
    return Json("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                "`: " + std::string(cause));
}

Json bindings_missing(std::string_view key, std::string_view command) {
    // Command and key each appear twice, because the cause is a sentence of its own inside the
    // outer message: "invalid args `x` for command `create_tooltip`: command create_tooltip
    // missing required key x".
    return bindings_invalid(key, command,
                            "command " + std::string(command) + " missing required key " + std::string(key));
}

Json bindings_unmanaged(std::string_view key, std::string_view command) {
    // Has no "invalid args" prefix, since the failure lies in the application's setup and not in
    // the payload. The key is the parameter's name, such as `authState`, even though a caller
    // never sends it.
    return Json("state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
                "`. You must call `.manage()` before using this command");
}

TEST(BindingsHandler, BadInputGetsAClearAnswerAndTheCommandDoesNotRun) {
    using enum DispatchTestStates;
    struct Case {
        // Which managed states the application is built with. Leaving one out shows whether that
        // state is read before or after the payload arguments.
        DispatchTestStates states;
        std::string command;
        // Holds either JSON or raw bytes. Raw bytes have no keys, so a command that needs one is
        // refused with its own message, while one that needs none still runs.
        InvokeBody payload;
        // Label of the webview the call comes from. It can decide the answer by itself: the same
        // `set_crash_dumps_enabled` payload gives "unsupported" from `main` and "forbidden" from
        // `files`.
        std::string webview;
        Kind kind;
        Json value;
    };
    // A complete set of required arguments. A case built from it changes one key, so that key is
    // the only possible reason for the refusal.
    const Json valid_tooltip = {{"x", 1}, {"y", 2}, {"text", "t"}};
    // Takes `base` by value, so the shared constant stays intact and one case cannot affect the
    // next. It replaces a key that is present and adds one that is not, as with `position`.
    auto with = [](Json base, std::string_view key, Json value) {
        base[std::string(key)] = std::move(value);
        return base;
    };
    const Json popup = {{"browserId", "b"}, {"extId", "e"}, {"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}};
    // Several cases pin which failure wins. With an empty payload `db_execute_mutation` names a
    // missing state before the missing `input`, so its states are read first. For i32, 2147483648
    // is one past the maximum and counts as an invalid value, whereas 10.0 and 1e3 are the wrong
    // type although they are whole numbers; they are parsed from text so that they stay floating
    // point. A wrongly typed `secret` is reported as just "string", without its content, while
    // `enabled` quotes the "x" it was given.
    const std::vector<Case> cases = {
        {Managed, "db_execute_mutation", Json::object(), "main", Kind::Rejected,
         bindings_missing("input", "db_execute_mutation")},
        {NoDb, "db_execute_mutation", Json::object(), "main", Kind::Rejected,
         bindings_unmanaged("state", "db_execute_mutation")},
        {NoAuth, "db_execute_mutation", Json::object(), "main", Kind::Rejected,
         bindings_unmanaged("authState", "db_execute_mutation")},
        {NoKeychain, "keychain_set_secret", Json{{"key", "k"}, {"secret", "hunter2"}}, "main", Kind::Rejected,
         bindings_unmanaged("state", "keychain_set_secret")},
        {Managed, "keychain_set_secret", Json{{"key", "k"}, {"secret", "hunter2"}}, "main", Kind::Rejected,
         bindings_invalid("secret", "keychain_set_secret", "invalid type: string, expected a sequence")},
        {NoAttachmentRegistry, "agent_ask_for_chat", Json::object(), "main", Kind::Rejected,
         bindings_unmanaged("attachmentRegistry", "agent_ask_for_chat")},
        {NoDb, "agent_ask_for_chat", Json::object(), "main", Kind::Rejected,
         bindings_unmanaged("dbState", "agent_ask_for_chat")},
        {Managed, "create_tooltip", Json::object(), "main", Kind::Rejected, bindings_missing("x", "create_tooltip")},
        {Managed, "create_tooltip", with(valid_tooltip, "x", 2147483648LL), "main", Kind::Rejected,
         bindings_invalid("x", "create_tooltip", "invalid value: integer `2147483648`, expected i32")},
        {Managed, "create_tooltip", Json::parse(R"({"x":10.0,"y":1,"text":"t"})"), "main", Kind::Rejected,
         bindings_invalid("x", "create_tooltip", "invalid type: floating point `10.0`, expected i32")},
        {Managed, "create_tooltip", Json::parse(R"({"x":1e3,"y":1,"text":"t"})"), "main", Kind::Rejected,
         bindings_invalid("x", "create_tooltip", "invalid type: floating point `1000.0`, expected i32")},
        {Managed, "create_tooltip", with(valid_tooltip, "position", 5), "main", Kind::Rejected,
         bindings_invalid("position", "create_tooltip", "invalid type: integer `5`, expected string or map")},
        // Not an object: no keys at all.
        {Managed, "create_tooltip", Json::array({1, 2, 3}), "main", Kind::Rejected,
         bindings_missing("x", "create_tooltip")},
        {Managed, "create_tooltip", Json("x"), "main", Kind::Rejected, bindings_missing("x", "create_tooltip")},
        {Managed, "show_extension_popup", with(popup, "x", 10.5), "main", Kind::Rejected,
         bindings_invalid("x", "show_extension_popup", "invalid type: floating point `10.5`, expected i32")},
        {Managed, "show_extension_popup", Json{{"browserId", "b"}}, "main", Kind::Rejected,
         bindings_missing("extId", "show_extension_popup")},
        {Managed, "start_copy_job", Json{{"onUpdate", "__CHANNEL__:1"}}, "main", Kind::Rejected,
         bindings_missing("request", "start_copy_job")},
        {Managed, "start_copy_job", Json{{"request", Json::object()}, {"onUpdate", 7}}, "main", Kind::Rejected,
         bindings_invalid("onUpdate", "start_copy_job", "invalid type: integer `7`, expected a string")},
        {Managed, "start_copy_job", Json{{"request", Json::object()}, {"onUpdate", "x"}}, "main", Kind::Rejected,
         Json("invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format")},
        {Managed, "list_tree_children", Json{{"folderPath", "/nonexistent-bc"}, {"limit", -1}}, "main", Kind::Rejected,
         bindings_invalid("limit", "list_tree_children", "invalid value: integer `-1`, expected u64")},
        {Managed, "list_tree_children", Json{{"folderPath", "/nonexistent-bc"}, {"limit", 2.5}}, "main", Kind::Rejected,
         bindings_invalid("limit", "list_tree_children", "invalid type: floating point `2.5`, expected u64")},
        {Managed, "set_crash_dumps_enabled", Json{{"enabled", "x"}}, "main", Kind::Rejected,
         bindings_invalid("enabled", "set_crash_dumps_enabled", "invalid type: string \"x\", expected a boolean")},
        {Managed, "set_crash_dumps_enabled", Json{{"enabled", true}}, "main", Kind::Rejected, Json("unsupported")},
        {Managed, "set_crash_dumps_enabled", Json{{"enabled", true}}, "files", Kind::Rejected, Json("forbidden")},
        {Managed, "connect_wifi", Json::object(), "main", Kind::Rejected, bindings_missing("ssid", "connect_wifi")},
        {Managed, "connect_wifi", Json{{"ssid", "net"}}, "main", Kind::Rejected,
         dispatch_test_shared(0, "coming soon")},
        // Extra keys are ignored; a present key of an injected value is never read.
        {Managed, "connect_wifi", Json{{"ssid", "net"}, {"password", nullptr}, {"other", 1}}, "main", Kind::Rejected,
         dispatch_test_shared(0, "coming soon")},
        {Managed, "get_crash_dumps_enabled", Json{{"webview", 5}}, "main", Kind::Resolved, false},
        {Managed, "list_notifications", Json{{"app", "x"}}, "main", Kind::Resolved, Json::array()},
        {Managed, "sleep", RawBytes{{1}}, "main", Kind::Rejected,
         bindings_invalid("hibernate", "sleep",
                          "command sleep expected a value for key hibernate but the IPC call used a bytes payload")},
        {Managed, "reboot", RawBytes{{1}}, "main", Kind::Rejected, dispatch_test_shared(0, "coming soon")},
        {Managed, "agent_register_attachment_paths", Json{{"paths", Json::array()}}, "files", Kind::Rejected,
         dispatch_test_shared(4657, "Attachment registration is only available from the main window")},
        {NoAttachmentRegistry, "agent_register_attachment_paths", Json::object(), "main", Kind::Rejected,
         bindings_unmanaged("registry", "agent_register_attachment_paths")},
        {Managed, "agent_register_attachment_paths", Json::object(), "main", Kind::Rejected,
         bindings_missing("paths", "agent_register_attachment_paths")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.value.dump());
        // A new application for each case, because the managed states differ and a command that
        // did run must not influence the following case.
        DispatchTestApp app(c.states, &bindings_command);
        const auto result = app.call(c.command, c.payload, c.webview);
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(result.outcome.value, c.value);
    }
}

// A command with no payload argument reads nothing from the payload.
TEST(BindingsHandler, ACommandWithoutPayloadArgumentsRunsWithAnyPayload) {
    DispatchTestApp app(DispatchTestStates::Managed, &bindings_command);
    Json wide = Json::object();
    for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(i)] = i;
    Json deep = Json::array();
    // Starts from one empty array and wraps it 63 times, which makes 64 nested arrays.
    // `Json::array` makes each step add exactly one level.
    for (int i = 0; i < 63; ++i) deep = Json::array({std::move(deep)});
    // The reference answer is taken from the running application instead of being written out, so
    // the test depends only on the payload making no difference and not on the database's current
    // status.
    const auto status = app.call("get_db_embedded_status", Json::object());
    for (const InvokeBody& payload :
         std::vector<InvokeBody>{RawBytes{{1, 2, 3}}, Json::array(), Json("text"), wide, Json{{"deep", deep}}}) {
        const auto result = app.call("get_db_embedded_status", payload);
        EXPECT_EQ(result.outcome.kind, status.outcome.kind);
        EXPECT_EQ(result.outcome.value, status.outcome.value);
    }
    // Wide and deep payloads around a command's own keys: only those are read.
    Json mute = wide;
    // The command's one key now sits among 1000 numbered keys and a deeply nested value, 1002 keys
    // in all. The answer has to match the one for the payload with `mute` alone.
    mute["mute"] = true;
    mute["deep"] = deep;
    const auto plain = app.call("set_mute_command", Json{{"mute", true}});
    const auto crowded = app.call("set_mute_command", mute);
    EXPECT_EQ(crowded.outcome.kind, plain.outcome.kind);
    EXPECT_EQ(crowded.outcome.value, plain.outcome.value);
}

// Values are read in declared order: with an empty payload the first required
// argument or (without states) the first state is named, whichever comes first.
TEST(BindingsHandler, EveryRowNamesItsFirstFailingParameterInDeclaredOrder) {
    // The two passes differ in what can fail. With the states managed only payload arguments can,
    // so state parameters are passed over; with them missing, a state declared ahead of the first
    // required argument is the one named.
    for (auto states : {DispatchTestStates::Managed, DispatchTestStates::Missing}) {
        DispatchTestApp app(states, &bindings_command);
        std::size_t checked = 0;
        for (const auto& spec : command_table()) {
            std::optional<Json> expected;
            for (const auto& param : spec.params) {
                // A channel is read from the payload by key just like an argument, so when it is
                // required its absence gives the same missing-key message. Optional ones are
                // skipped because an empty payload is valid for them.
                const bool argument = param.kind == ParamKind::Argument || param.kind == ParamKind::Channel;
                if (argument && param.presence == Presence::Required) {
                    expected = bindings_missing(param.key(), spec.name);
                } else if (param.kind == ParamKind::State && states == DispatchTestStates::Missing) {
                    expected = bindings_unmanaged(param.key(), spec.name);
                }
                if (expected) break;
            }
            // Nothing in such a row fails on an empty payload, so a typed command would go on to
            // run instead of stopping at its parameters. Those rows are left out here.
            if (!expected) continue;
            SCOPED_TRACE(spec.name);
            const bool typed = static_cast<std::size_t>(spec.id) < typed_command_count;
            const auto result = app.call(std::string(spec.name), Json::object());
            EXPECT_EQ(result.outcome.kind, Kind::Rejected);
            EXPECT_EQ(result.outcome.value,
                      typed ? *expected : Json("Command " + std::string(spec.name) + " not found"));
            ++checked;
        }
        // Counted separately for each pass. Without it the test would still succeed if the
        // prediction found nothing to check.
        EXPECT_GT(checked, 100u);
    }
}

// ---- the same answers as the installed dispatcher --------------------------------

// A value of another JSON type than the argument's.
Json bindings_wrong_type(ArgType type) {
    // Text, lists, records and enums get a number, while booleans and integers get a string. There
    // is no default label, so a compiler that warns about unhandled enumerators will point here
    // when an `ArgType` is added.
    switch (type) {
        case ArgType::Text:
        case ArgType::Id:
        case ArgType::Path:
        case ArgType::TextList:
        case ArgType::IdList:
        case ArgType::I32List:
        case ArgType::Bytes:
        case ArgType::Record:
        case ArgType::Envelope:
        case ArgType::RecordList:
        case ArgType::Enum: return 5;
        case ArgType::Bool:
        case ArgType::I32:
        case ArgType::U32:
        case ArgType::U64:
        case ArgType::Usize: return "x";
        // `Value` takes JSON of whatever type, so no wrong value exists for it. The null returned
        // below signals that, and the comparison test skips the parameter.
        case ArgType::Value: break;
    }
    return nullptr;
}

bool bindings_is_exit(std::string_view name) {
    // These commands are not sent their valid payload in the comparison test. They still get the
    // empty object, the raw bytes, the array and the wrong-type payloads. A new exit command has
    // to be added here by hand.
    return name == "request_app_exit" || name == "confirm_app_exit" || name == "confirm_app_exit_prepared";
}

TEST(BindingsHandler, EveryTypedNameIsAnsweredAsByTheInstalledDispatcherAndNoOtherName) {
    DispatchTestApp installed;
    DispatchTestApp bindings(DispatchTestStates::Managed, &bindings_command);
    std::vector<std::string> names;
    for (const auto& spec : command_table()) names.emplace_back(spec.name);
    // Names absent from the table: a case change, a trailing space, the empty name and ten
    // letters. The next line adds runs of `a` in further lengths that have no candidates.
    for (std::string unknown : {"Sleep", "sleep ", "", "abcdefghij"}) names.push_back(unknown);
    for (std::size_t length : {28u, 32u, 35u, 40u}) names.push_back(std::string(length, 'a'));
    std::size_t compared = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // Searches the untyped rows too, unlike `match_typed_command`, so null means that the name
        // is in no row. Untyped rows therefore also get their valid and wrong-type payloads below,
        // and must be refused with each of them.
        const CommandSpec* spec = match_command(name);
        std::vector<InvokeBody> payloads = {Json::object(), RawBytes{{1, 2}}, Json::array({1})};
        if (spec != nullptr) {
            const Json valid = dispatch_test_valid_payload(*spec);
            if (!bindings_is_exit(name)) payloads.push_back(valid);
            // Makes one payload per argument or channel, with that key wrong and the others valid,
            // so each parameter's own error is reached. With a single payload that was wrong
            // everywhere, only the first parameter read would ever be reported. States and other
            // injected values are skipped, as the payload does not supply them.
            for (const auto& param : spec->params) {
                if (param.kind != ParamKind::Argument && param.kind != ParamKind::Channel) continue;
                const Json wrong = param.kind == ParamKind::Channel ? Json(5) : bindings_wrong_type(param.type);
                if (wrong.is_null()) continue;
                Json payload = valid;
                payload[std::string(param.key())] = wrong;
                payloads.push_back(std::move(payload));
            }
        }
        const bool typed = spec != nullptr && static_cast<std::size_t>(spec->id) < typed_command_count;
        for (const auto& payload : payloads) {
            // Both applications receive the same calls in the same order, so whatever state
            // earlier calls leave behind builds up alike on both sides. Sending a call to only one
            // of them could make later answers differ.
            const auto expected = installed.call(name, payload);
            const auto got = bindings.call(name, payload);
            if (typed) {
                EXPECT_EQ(got.outcome.kind, expected.outcome.kind);
                EXPECT_EQ(got.outcome.value, expected.outcome.value);
                // Equality alone would also hold if both handlers dropped the call without
                // answering, so that outcome is ruled out separately.
                EXPECT_NE(got.outcome.kind, Kind::Dropped);
                ++compared;
            } else {
                // Here the installed dispatcher's answer is ignored, as it may know the command.
                // This handler has to give the not-found answer for each payload.
                EXPECT_EQ(got.outcome.kind, Kind::Rejected);
                EXPECT_EQ(got.outcome.value, Json("Command " + name + " not found"));
            }
        }
    }
    // Counts calls, not names. The 151 typed names with three fixed payloads make 453, and the
    // valid payload for the 148 that are not exit commands brings it to 601, even before the
    // wrong-type payloads.
    EXPECT_GT(compared, 600u);
}

// Many threads at once through both handlers: every call answered, and alike.
// BC_BINDINGS_SOAK_CALLS sets the calls per thread (a long run for a soak).
TEST(BindingsHandler, EightThreadsOfRandomCallsAreAllAnsweredAlikeByBothHandlers) {
    DispatchTestApp installed;
    DispatchTestApp bindings(DispatchTestStates::Managed, &bindings_command);
    std::size_t per_thread = 150;
    // Read once before a thread starts, so all eight threads and the final count use the same
    // number.
    if (const char* calls = std::getenv("BC_BINDINGS_SOAK_CALLS")) per_thread = std::strtoull(calls, nullptr, 10);
    const auto table = command_table();
    std::atomic<std::size_t> mismatches{0};
    std::atomic<std::size_t> answered{0};
    std::mutex first_mutex;
    std::string first;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        // `t` is copied because the loop changes it while threads are starting. The rest is
        // captured by reference and stays alive because the threads are joined before the function
        // ends.
        threads.emplace_back([&, t] {
            // The fixed seed gives each thread its own sequence of calls, the same on each run.
            // How the threads interleave still varies.
            std::mt19937 random(t + 1);
            for (std::size_t i = 0; i < per_thread; ++i) {
                // The two extra values stand for unknown names: a pick equal to the table size
                // gives "Sleep", and the one after it "abcdefghij".
                const std::size_t pick = random() % (table.size() + 2);
                const std::string name = pick < table.size() ? std::string(table[pick].name)
                                                             : (pick == table.size() ? "Sleep" : "abcdefghij");
                InvokeBody payload = Json::object();
                switch (random() % 4) {
                    case 0: break;
                    case 1: payload = RawBytes{{1, 2}}; break;
                    case 2: payload = Json::array({1}); break;
                    default:
                        if (pick < table.size()) {
                            Json wrong = dispatch_test_valid_payload(table[pick]);
                            // Sets each value to 5, the wrong value for text. An integer argument
                            // accepts it, so for `create_tooltip` the coordinates pass and `text`
                            // is what fails. An unknown name has no row to build from and keeps
                            // the empty object.
                            for (auto& [key, value] : wrong.items()) value = bindings_wrong_type(ArgType::Text);
                            payload = wrong;
                        }
                        break;
                }
                const auto expected = installed.call(name, payload);
                const auto got = bindings.call(name, payload);
                // The pick is itself the table index, so this matches the id check used elsewhere.
                // Both unknown names lie past the end of the table and count as untyped.
                const bool typed = pick < typed_command_count;
                // A sign-in command's answer depends on which concurrent one
                // of the same application ended first; answered is all that
                // holds for them here (the single-threaded comparison above
                // covers them).
                if (name.starts_with("auth_") && name != "auth_cancel_login" && name != "auth_get_session") {
                    // Among the typed names this covers `auth_init`, `auth_logout`, `auth_refresh`
                    // and `auth_start_login`. The call has to be counted as answered before
                    // `continue`, or the total at the end would fall short.
                    if (got.outcome.kind == Kind::Dropped || expected.outcome.kind == Kind::Dropped) ++mismatches;
                    ++answered;
                    continue;
                }
                const Json want = typed ? expected.outcome.value : Json("Command " + name + " not found");
                const bool dropped = got.outcome.kind == Kind::Dropped || expected.outcome.kind == Kind::Dropped;
                // The kind is compared only for typed names. For an untyped one the installed
                // dispatcher may rightly give another kind, so the not-found value is what gets
                // checked.
                if (dropped || got.outcome.value != want || (typed && got.outcome.kind != expected.outcome.kind)) {
                    // The increment returns the old value, so only one thread can see zero here,
                    // and only that one stores its text. The message is read after the joins, when
                    // no thread can still be writing it.
                    if (mismatches++ == 0) {
                        std::lock_guard lock(first_mutex);
                        first = name + ": " + expected.outcome.value.dump() + " / " + got.outcome.value.dump();
                    }
                }
                ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0u) << first;
    // Each turn of the loop adds exactly one on either path, so the default run must reach 8 times
    // 150, which is 1200.
    EXPECT_EQ(answered.load(), 8 * per_thread);
}

// ---- secrets ----------------------------------------------------------------------

TEST(BindingsSecrets, TheRowsMarkTheirSecretsAndAReleasedCallHoldsZerosWhereTheyWere) {
    std::vector<std::pair<std::string_view, std::string_view>> marked;
    for (const auto& spec : command_table()) {
        for (const auto& param : spec.params) {
            if (param.sensitivity == Sensitivity::Secret) marked.emplace_back(spec.name, param.key());
        }
    }
    // Compares the whole list in table order, so marking another parameter as secret, or losing a
    // mark, fails here until the list is changed on purpose.
    EXPECT_EQ(marked,
              (std::vector<std::pair<std::string_view, std::string_view>>{{"keychain_set_secret", "secret"},
                                                                          {"connect_wifi", "password"},
                                                                          {"add_password_entry", "password"},
                                                                          {"update_password_entry", "password"}}));

    const CommandSpec& entry = *match_command("add_password_entry");
    InvokeBody payload = Json{{"url", "https://example.org"}, {"username", "u"}, {"password", "pa55-Zq"}};
    // One slot per declared parameter, indexed by its position in the row: 0 is the url and 2 the
    // password. Reordering the parameters means changing these indices.
    std::vector<ArgValue> slots(entry.params.size());
    slots[2] = std::string("pa55-Zq");
    slots[0] = std::string("https://example.org");
    // A secret exists twice during a call, as the decoded argument and in the payload it was read
    // from. Both copies have to be cleared, while the url must survive in both.
    wipe_secret_arguments(entry, slots, payload);
    // The text keeps its length and each character becomes a zero byte: seven characters in, seven
    // zeros out. Merely emptying the string would fail this check.
    EXPECT_EQ(std::get<std::string>(slots[2]), std::string(7, '\0'));
    EXPECT_EQ(std::get<std::string>(slots[0]), "https://example.org");
    EXPECT_EQ(std::get<Json>(payload)["password"], std::string(7, '\0'));
    EXPECT_EQ(std::get<Json>(payload)["url"], "https://example.org");

    const CommandSpec& keychain = *match_command("keychain_set_secret");
    // The same secret in its two byte forms: a JSON array of numbers in the payload and a byte
    // vector in the slot. This covers a different branch from the text secret above.
    InvokeBody bytes = Json{{"key", "k"}, {"secret", Json::array({104, 117, 110})}};
    std::vector<ArgValue> read(keychain.params.size());
    // The secret is at index 2 although the payload has only two keys, because the keychain state
    // is declared ahead of it and takes up a slot as well.
    read[2] = std::vector<std::uint8_t>{104, 117, 110};
    wipe_secret_arguments(keychain, read, bytes);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(read[2]), (std::vector<std::uint8_t>{0, 0, 0}));
    // The array is zeroed element by element and stays three long, and the neighbouring `key` is
    // untouched.
    EXPECT_EQ(std::get<Json>(bytes)["secret"], Json::array({0, 0, 0}));
    EXPECT_EQ(std::get<Json>(bytes)["key"], "k");
}

TEST(BindingsSecrets, FailingCallsWithSecretsLeaveThemInNoLogLine) {
    auto& logger = dispatch_test_logger();
    DispatchTestApp app(DispatchTestStates::Managed, &bindings_command);
    const std::string marker = "marker-8Rw";
    Json marker_bytes = Json::array();
    // `keychain_set_secret` expects its secret as a sequence of byte values, so the marker is also
    // needed as numbers. Sent as a string, it is refused for its type.
    for (char c : marker) marker_bytes.push_back(static_cast<int>(c));
    // The calls fail at different points: on a bad key beside a well-formed secret, on the
    // secret's own type, on another field, or inside the command after its arguments were read.
    // Each of these paths builds its own error text and could let the secret through.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"keychain_set_secret", Json{{"key", ""}, {"secret", marker_bytes}}},
        {"keychain_set_secret", Json{{"key", 5}, {"secret", marker_bytes}}},
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", marker}}},
        {"add_password_entry", Json{{"url", "https://example.org"}, {"username", "u"}, {"password", marker}}},
        {"add_password_entry", Json{{"url", "https://example.org"}, {"username", "u"}, {"password", 5}}},
        {"update_password_entry", Json{{"url", 5}, {"username", "u"}, {"password", marker}, {"note", ""}}},
        {"connect_wifi", Json{{"ssid", "net"}, {"password", marker}}},
    };
    for (const auto& [command, payload] : calls) {
        SCOPED_TRACE(command + " " + payload.dump());
        const auto result = app.call(command, payload);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        // The answer goes back to the caller and is checked apart from the log, since an error
        // that quotes its input would expose the secret there too.
        EXPECT_EQ(result.outcome.value.dump().find(marker), std::string::npos);
    }
    std::string digits;
    // Spells the marker as it looks inside a compactly printed byte array, starting 109,97,114.
    // Searching for the text alone would miss a secret logged as numbers.
    for (char c : marker) digits += std::to_string(static_cast<int>(c)) + ",";
    // Removes the last comma, because in a printed array the final number is followed by a closing
    // bracket and the search would otherwise never match.
    digits.pop_back();
    // Searched once after all the calls, so a line written by one of them is found whichever call
    // caused it.
    for (const auto& line : logger.lines()) {
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
        EXPECT_EQ(line.find(digits), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace bc::dispatch
