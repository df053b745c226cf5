/*
 * Checks the command table and the dispatcher, mostly by sending calls through a test application
 * and comparing the outcome's kind, its value and, in some tests, the thread that answered. The
 * first tests read the table's rows directly; later ones pass a command name, a payload and
 * sometimes a webview label to the application. The arm tests install dispatch_test_handler, which
 * runs rows defined here through run_arm and passes other names on to dispatch_command. The gate
 * pointer, the secret store, the logger and the environment are shared by the whole process, so
 * the tests that set the first two or the environment clear them when done. The last test sweeps
 * the table, bar three exit commands, with valid payloads.
 */
#include "lib/dispatch/dispatcher.hpp"
#include "lib/dispatch/dispatch_test_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analytics/state.hpp"
#include "lib/config/performance_overlay.hpp"
#include "lib/dispatch/arguments.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/keychain/keychain.hpp"
#include "plugins/keychain/state.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/locale/locale.hpp"
#include "plugins/notifications/activation.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/notifications/templates.hpp"
#include "plugins/rclone/state.hpp"
#include "platform/shell/app.hpp"
#include "runtime/oneshot.hpp"
#include "types/locale.hpp"
#include "util/log.hpp"

namespace bc::dispatch {
namespace {

using Kind = InvokeOutcome::Kind;

// ---- the table --------------------------------------------------------------

TEST(CommandTable, Has183UniqueRows85SyncAnd98AsyncEachMatchingItself) {
    const auto table = command_table();
    // The totals below are tied together: a new row changes 183, then either the 85 synchronous or
    // the 98 asynchronous rows, and the 167 declared ones unless it is NameOnly. A wrong size ends
    // the test here.
    ASSERT_EQ(table.size(), 183u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        names.insert(table[i].name);
        sync += table[i].mode == Mode::Sync ? 1 : 0;
        // A row's id is its index in the table, so the enumerators of CommandId and the rows must
        // stay in the same order. A row inserted in the middle without its enumerator in the same
        // place shifts each row after it and fails from there on.
        EXPECT_EQ(static_cast<std::size_t>(table[i].id), i);
        // Compares addresses, not contents. If two rows had the same name, a lookup could return
        // just one of them, and the other row would fail here.
        EXPECT_EQ(match_command(table[i].name), &table[i]);
        EXPECT_EQ(&command_spec(table[i].id), &table[i]);
        EXPECT_NE(table[i].handler, nullptr);
    }
    // The set drops repeated names, so 183 entries left in it mean that no two rows share one.
    EXPECT_EQ(names.size(), 183u);
    EXPECT_EQ(sync, 85u);
    // Leaves 183 - 167 = 16 rows that are NameOnly.
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const CommandSpec& s) { return s.declaration != Declaration::NameOnly; }),
              167);
    // Counts each row that is not Sync as asynchronous, so a third mode added to Mode would be
    // counted here too.
    EXPECT_EQ(table.size() - sync, 98u);
}

// Declared names and keys, the values the shell supplies in their declared place.
TEST(CommandTable, RowsCarryTheirParametersInDeclaredOrder) {
    // What a row must hold: the names as the handler declares them and the keys looked up in the
    // payload. Both lists include the parameters the shell supplies, and position i of one belongs
    // to position i of the other.
    struct Case {
        std::string_view command;
        std::vector<std::string_view> names;
        std::vector<std::string_view> keys;
    };
    // The rows are picked for their naming: `profile_id` becomes `profileId`, `crop_x` becomes
    // `cropX`, a single word such as `registry` stays as it is, and `_app_handle` loses its
    // leading underscore to become `appHandle`. States and windows stand between payload
    // arguments, so a change of order shows up as well.
    const std::vector<Case> cases = {
        {"create_browser_tab",
         {"id", "url", "profile_id", "context_id", "rect", "scroll_pos", "user_agent", "attach_to", "scripts",
          "position_anchor"},
         {"id", "url", "profileId", "contextId", "rect", "scrollPos", "userAgent", "attachTo", "scripts",
          "positionAnchor"}},
        {"db_execute_mutation", {"state", "auth_state", "input"}, {"state", "authState", "input"}},
        {"create_tooltip",
         {"app_handle", "window", "x", "y", "text", "position"},
         {"appHandle", "window", "x", "y", "text", "position"}},
        {"agent_ask_for_chat",
         {"window", "runtime", "bridge", "db_state", "attachment_registry", "agent_id", "chat_id", "prompt", "history",
          "attachments"},
         {"window", "runtime", "bridge", "dbState", "attachmentRegistry", "agentId", "chatId", "prompt", "history",
          "attachments"}},
        {"agent_register_attachment_paths", {"window", "registry", "paths"}, {"window", "registry", "paths"}},
        {"open_browser_tab", {"_app_handle", "id"}, {"appHandle", "id"}},
        {"canvas_clipboard_paste",
         {"state", "clipboard", "db", "app", "args"},
         {"state", "clipboard", "db", "app", "args"}},
        {"agent_bridge_reject", {"bridge", "request_id", "message"}, {"bridge", "requestId", "message"}},
        {"make_screenshot",
         {"app_handle", "window", "app_id", "capture_id", "crop_x", "crop_y", "crop_width", "crop_height"},
         {"appHandle", "window", "appId", "captureId", "cropX", "cropY", "cropWidth", "cropHeight"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandSpec* spec = match_command(c.command);
        // Ends the test on an unknown name, since the loop below reads through the pointer.
        ASSERT_NE(spec, nullptr);
        std::vector<std::string_view> names;
        std::vector<std::string_view> keys;
        for (const auto& param : spec->params) {
            names.push_back(param.name);
            // key() gives the payload key that belongs to the declared name, so this checks the
            // conversion along with the order.
            keys.push_back(param.key());
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(keys, c.keys);
    }
    // Spot checks by position: index 3 is `context_id`, which may be left out, and index 4 is
    // `rect`, a record whose type name is the one that argument errors print.
    const CommandSpec* tab = match_command("create_browser_tab");
    EXPECT_EQ(tab->params[3].presence, Presence::Optional);
    EXPECT_EQ(tab->params[4].type, ArgType::Record);
    EXPECT_EQ(tab->params[4].type_name, "Rect");
    const CommandSpec* mutation = match_command("db_execute_mutation");
    EXPECT_EQ(mutation->mode, Mode::Async);
    EXPECT_EQ(mutation->error_form, ErrorForm::Message);
    // The first two parameters are managed states, so they come from the application and not from
    // the payload; a caller of this command sends `input` alone.
    EXPECT_EQ(mutation->params[0].kind, ParamKind::State);
    EXPECT_EQ(mutation->params[0].state, StateId::Db);
    EXPECT_EQ(mutation->params[1].state, StateId::Auth);
    EXPECT_EQ(mutation->params[2].kind, ParamKind::Argument);
}

// A name matches as a whole, byte for byte and case for case. Near misses of the same length as a
// real name show that equal length is not enough, and prefixes and extensions show that a shared
// beginning is not enough either.
TEST(CommandTable, MatchingIsExactAndByLength) {
    struct Case {
        std::string name;
        bool known;
    };
    // The runs of 'a' cover lengths that no command has as well as lengths past the longest name,
    // up to 500 bytes. The last case holds a NUL inside five bytes, the length of `sleep`; its
    // length is passed explicitly because a C string would end after "sle".
    const std::vector<Case> cases = {
        {"sleep", true},
        {"Sleep", false},
        {"sleep ", false},
        {" sleep", false},
        {"sleeps", false},
        {"slee", false},
        {"get_disks", true},
        {"get_disk", false},
        {"get_diskz", false},
        {"attach_native_window", true},
        {"attach_native_windoW", false},
        {"execute_extension_action_context_menu", true},    // 37 bytes
        {"db_query_canvas_app_previews_by_context", true},  // 39 bytes, the longest
        {"db_query_canvas_app_previews_by_contexts", false},
        {"", false},
        {"a", false},
        {"abcd", false},
        {std::string(10, 'a'), false},
        {std::string(28, 'a'), false},
        {std::string(32, 'a'), false},
        {std::string(35, 'a'), false},
        {std::string(40, 'a'), false},
        {std::string(500, 'a'), false},
        {std::string("sle\0p", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_command(c.name) != nullptr, c.known);
    }
    // No command has a name of 10, 28, 32 or 35 bytes, or outside 5 to 39.
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(spec.name);
        // The bounds are those of real rows: `sleep` has 5 bytes and
        // `db_query_canvas_app_previews_by_context` has 39. A shorter or longer command added to
        // the table fails here.
        EXPECT_TRUE(spec.name.size() >= 5 && spec.name.size() <= 39);
        // Keeps the four lengths tried above truly empty. Once a command has one of them, the run
        // of 'a' of that length tests a mismatch within a used length instead.
        for (std::size_t empty : {10u, 28u, 32u, 35u}) EXPECT_NE(spec.name.size(), empty);
    }
}

// ---- through the shell ------------------------------------------------------

TEST(Dispatcher, UnknownNamesAreRejectedByTheShellAsNotFound) {
    DispatchTestApp app;
    // Covers the ways to miss: wrong case, a trailing space, a longer word, lengths below the
    // shortest name, and ten bytes, a length no row has.
    for (std::string name : {"Sleep", "sleep ", "sleepy", "abcd", "abcdefghij", "x"}) {
        SCOPED_TRACE(name);
        const auto result = app.call(name);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        // The name comes back unaltered, so the call for `sleep ` is answered with its space still
        // in the text.
        EXPECT_EQ(result.outcome.value, Json("Command " + name + " not found"));
    }
}

// The page receives these texts, so they are compared in full: the wording, the backquotes and the
// key in its payload spelling are all fixed by the cases.
TEST(Dispatcher, ArgumentFailuresAreAnsweredWithTheReadersTexts) {
    DispatchTestApp app;
    // A payload is either JSON or raw bytes; one case sends bytes to a command that reads its
    // arguments by key.
    struct Case {
        std::string command;
        InvokeBody payload;
        std::string text;
    };
    // The wording depends on how a value fails. For a u32, -1 is an invalid value, as it is an
    // integer out of range, while 1.5 is an invalid type. A wrong string is normally quoted back,
    // as with "yes", but the secret "abc" is reported just as a string, so that its content stays
    // out of the reply. A malformed channel text has no "invalid args" prefix, though a channel
    // argument of the wrong type has one.
    const std::vector<Case> cases = {
        {"sleep", Json::object(),
         "invalid args `hibernate` for command `sleep`: command sleep missing required key hibernate"},
        {"sleep", Json{{"hibernate", "yes"}},
         "invalid args `hibernate` for command `sleep`: invalid type: string \"yes\", expected a boolean"},
        {"sleep", RawBytes{{1, 2, 3}},
         "invalid args `hibernate` for command `sleep`: command sleep expected a value for key hibernate but the "
         "IPC call used a bytes payload"},
        {"get_link_target", Json{{"absolutePath", nullptr}},
         "invalid args `absolutePath` for command `get_link_target`: invalid type: null, expected a string"},
        {"set_volume_command", Json{{"volumePercent", -1}},
         "invalid args `volumePercent` for command `set_volume_command`: invalid value: integer `-1`, expected "
         "u32"},
        {"confirm_app_exit_prepared", Json{{"requestId", -1}, {"succeeded", true}},
         "invalid args `requestId` for command `confirm_app_exit_prepared`: invalid value: integer `-1`, "
         "expected u64"},
        {"confirm_app_exit_prepared", Json{{"requestId", 1.5}, {"succeeded", true}},
         "invalid args `requestId` for command `confirm_app_exit_prepared`: invalid type: floating point `1.5`, "
         "expected u64"},
        {"create_browser_tab", Json{{"id", "t"}, {"url", "u"}, {"profileId", "p"}, {"rect", 5}},
         "invalid args `rect` for command `create_browser_tab`: invalid type: integer `5`, expected struct Rect"},
        {"get_modifier_state", Json{{"key", 3}},
         "invalid args `key` for command `get_modifier_state`: invalid type: integer `3`, expected string or map"},
        // The first failing parameter in the row's order is the one named.
        {"launch_native_app",
         Json{{"nativeAppId", "n"},
              {"frontWindowId", "f"},
              {"appKey", "k"},
              {"executable", "e"},
              {"args", ""},
              {"x", 0},
              {"y", 0},
              {"width", 1},
              {"height", 1}},
         "invalid args `startHidden` for command `launch_native_app`: command launch_native_app missing required "
         "key startHidden"},
        // Asynchronous rows answer the same texts from their task.
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", "abc"}},
         "invalid args `secret` for command `keychain_set_secret`: invalid type: string, expected a "
         "sequence"},
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", Json::array({1, 256})}},
         "invalid args `secret` for command `keychain_set_secret`: invalid value: integer `256`, expected u8"},
        {"start_copy_job", Json{{"request", Json::object()}, {"onUpdate", "nope"}},
         "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format"},
        {"start_copy_job", Json{{"request", Json::object()}, {"onUpdate", 5}},
         "invalid args `onUpdate` for command `start_copy_job`: invalid type: integer `5`, expected a string"},
        {"agent_ask_for_chat",
         Json{{"agentId", "a"},
              {"chatId", "c"},
              {"prompt", "p"},
              {"history", Json::array({"x"})},
              {"attachments", Json::array()}},
         "invalid args `history` for command `agent_ask_for_chat`: invalid type: string \"x\", expected struct "
         "AgentChatHistoryMessage"},
        // An envelope is refused in its own reader's words.
        {"db_execute_mutation", Json{{"input", 5}},
         "invalid args `input` for command `db_execute_mutation`: invalid type: integer `5`, expected adjacently "
         "tagged enum ExecuteMutationInput"},
        {"db_execute_mutation", Json{{"input", nullptr}},
         "invalid args `input` for command `db_execute_mutation`: invalid type: null, expected adjacently tagged "
         "enum ExecuteMutationInput"},
        {"db_execute_mutation", Json{{"input", "appState.clearActive"}},
         "invalid args `input` for command `db_execute_mutation`: invalid type: string \"appState.clearActive\", "
         "expected adjacently tagged enum ExecuteMutationInput"},
        {"db_execute_mutation", Json{{"input", Json::array()}},
         "invalid args `input` for command `db_execute_mutation`: invalid length 0, expected adjacently tagged "
         "enum ExecuteMutationInput"},
        {"db_execute_mutation", Json::object(),
         "invalid args `input` for command `db_execute_mutation`: command db_execute_mutation missing required "
         "key input"},
        {"auth_cancel_login", Json{{"input", Json::object()}},
         "invalid args `input` for command `auth_cancel_login`: missing field `loginId`"},
        {"auth_cancel_login", Json{{"input", Json::array({"x", "y"})}},
         "invalid args `input` for command `auth_cancel_login`: invalid length 2, expected tuple struct "
         "AuthCancelLoginInput with 1 element"},
        {"auth_cancel_login", Json::object(),
         "invalid args `input` for command `auth_cancel_login`: command auth_cancel_login missing required key input"},
    };
    // Synchronous and asynchronous rows share this loop, because app.call hands back the finished
    // outcome for both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.text);
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        EXPECT_EQ(result.outcome.value, Json(c.text));
    }
}

// An id longer than the bound is refused before anything keeps, answers or
// logs it; one of exactly the bound passes.
TEST(Dispatcher, OverLongIdsAreRefusedWhileTheArgumentsAreRead) {
    DispatchTestApp app;
    (void)dispatch_test_logger();
    // One byte past the bound, 257 with the bound of 256 that the refusal text names: the shortest
    // id that must be refused.
    const std::string over(max_id_bytes + 1, 'i');
    // 16 << 20 is 16,777,216 bytes, an id large enough to make copying it into a reply or a log
    // line plainly visible.
    std::string flood(std::size_t{16} << 20, 'A');
    // Seventeen bytes are replaced by seventeen others, so the size stays 16,777,216. The line
    // break and the header-like text in the middle would split a log line or a response if the id
    // were passed on.
    flood.replace(flood.size() / 2, 17, "\r\nSet-Cookie: x=1");
    // Puts a NUL right after the inserted text. Code that measured the id as a C string would
    // report a smaller size than the one expected below.
    flood[flood.size() / 2 + 17] = '\0';
    const Json rect = Json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
    // Builds a create_browser_tab payload that is valid except for one key. Assigning by key
    // replaces `id` or `profileId` and adds `attachTo`, which the base payload lacks, so the key
    // under test is the sole reason for a refusal.
    const auto tab = [&](std::string_view key, const std::string& value) {
        Json payload = Json{{"id", "t"},
                            {"url", "https://a.test/"},
                            {"profileId", "p"},
                            {"rect", rect},
                            {"scrollPos", Json{{"x", 0}, {"y", 0}}}};
        payload[std::string(key)] = value;
        return payload;
    };
    // The refusal names the key, the command and the size but holds nothing of the id itself. The
    // limit is written out as 256, so a change of max_id_bytes must be matched here.
    const auto refusal = [](std::string_view key, std::string_view command, std::size_t size) {
        return fmt::format("invalid args `{}` for command `{}`: an id has at most 256 bytes, this one has {}", key,
                           command, size);
    };
    // `size` is the byte count of the offending id. For a list such as `ids` it is that of the
    // single long item, 257, and not of the list.
    struct Case {
        std::string command;
        Json payload;
        std::string key;
        std::size_t size;
    };
    // The bound applies wherever an id travels: a plain argument, an optional one, an item within
    // a list, a window label and a capture id. In `close_browser_tabs` the first id is fine and
    // the second is not, so each item has to be measured.
    const std::vector<Case> cases = {
        {"get_browser_link", Json{{"id", flood}}, "id", flood.size()},
        {"get_browser_link", Json{{"id", over}}, "id", over.size()},
        {"create_browser_tab", tab("id", flood), "id", flood.size()},
        {"create_browser_tab", tab("profileId", over), "profileId", over.size()},
        {"create_browser_tab", tab("attachTo", over), "attachTo", over.size()},
        {"close_browser_tabs", Json{{"ids", Json::array({"a", over})}}, "ids", over.size()},
        {"set_window_focus", Json{{"label", over}}, "label", over.size()},
        {"get_extension", Json{{"id", over}}, "id", over.size()},
        {"stop_download", Json{{"id", over}}, "id", over.size()},
        {"show_native_window", Json{{"frontWindowId", over}}, "frontWindowId", over.size()},
        {"make_screenshot",
         Json{{"appId", "a"}, {"captureId", over}, {"cropX", 0}, {"cropY", 0}, {"cropWidth", 1}, {"cropHeight", 1}},
         "captureId", over.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        // Comparing the whole text also proves that no part of the id was added to it.
        EXPECT_EQ(result.outcome.value, Json(refusal(c.key, c.command, c.size)));
    }
    // Exactly 256 bytes are accepted. The call resolves to null, which shows that the argument
    // reader let the id through to the handler.
    const std::string at_bound(max_id_bytes, 'i');
    const auto passed = app.call("get_browser_link", Json{{"id", at_bound}});
    EXPECT_EQ(passed.outcome.kind, Kind::Resolved);
    EXPECT_EQ(passed.outcome.value, Json(nullptr));
    // The accepted id is 256 times 'i' and cannot contain `over`, which is 257, so logging it
    // would not trip this check. For the flood, eight letters are searched for, which also catches
    // a line that holds just a piece of it.
    for (const auto& line : dispatch_test_logger().lines()) {
        // Cuts the line shown on failure to 200 bytes; otherwise a logged flood would print
        // megabytes into the test's output.
        EXPECT_EQ(line.find(over), std::string::npos) << line.substr(0, 200);
        EXPECT_EQ(line.find("AAAAAAAA"), std::string::npos) << line.substr(0, 200);
    }
}

TEST(Dispatcher, TheSystemIntegrationsAnswerWithoutTheirServicesAndRefuseBadArguments) {
    // No system bus and no sound server: the battery reads as cable, the audio answers 301.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    // Both addresses are set before the application is created, so that whatever it connects to on
    // the way already finds nothing there.
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    DispatchTestApp app;
    // The audio commands share one reply, since each of them needs the default output device and
    // there is none. It is an error of the shared form, with a code and a message, whereas
    // argument failures are plain strings.
    const Json no_device = dispatch_test_shared(301, "Failed to get default output device: OSStatus 6");
    const Json coming_soon = dispatch_test_shared(0, "coming soon");
    struct Case {
        std::string command;
        Json payload;
        Json reply;
        Kind kind;
    };
    // The replies tell how far a call came. A volume of 250 fits a u32, so it passes the reader
    // and fails at the missing device with 301; 1.5 and "50" are stopped by the reader with its
    // own text. For `connect_wifi`, a password that is missing, null or given leads to the same
    // handler reply, while a missing `ssid` is refused first.
    const Case cases[] = {
        {"get_battery_status", Json::object(), Json{{"type", "cable"}}, Kind::Resolved},
        {"get_audio_state_command", Json::object(), no_device, Kind::Rejected},
        {"set_volume_command", Json{{"volumePercent", 250}}, no_device, Kind::Rejected},
        {"set_mute_command", Json{{"mute", true}}, no_device, Kind::Rejected},
        {"set_volume_command", Json{{"volumePercent", 1.5}},
         Json("invalid args `volumePercent` for command `set_volume_command`: invalid type: floating point `1.5`, "
              "expected u32"),
         Kind::Rejected},
        {"set_volume_command", Json{{"volumePercent", "50"}},
         Json("invalid args `volumePercent` for command `set_volume_command`: invalid type: string \"50\", "
              "expected u32"),
         Kind::Rejected},
        {"set_volume_command", Json::object(),
         Json("invalid args `volumePercent` for command `set_volume_command`: command set_volume_command missing "
              "required key volumePercent"),
         Kind::Rejected},
        {"set_mute_command", Json{{"mute", "true"}},
         Json("invalid args `mute` for command `set_mute_command`: invalid type: string \"true\", expected a "
              "boolean"),
         Kind::Rejected},
        {"connect_wifi", Json{{"password", "p"}},
         Json("invalid args `ssid` for command `connect_wifi`: command connect_wifi missing required key ssid"),
         Kind::Rejected},
        {"connect_wifi", Json{{"ssid", "home"}, {"password", nullptr}}, coming_soon, Kind::Rejected},
        {"connect_wifi", Json{{"ssid", "home"}}, coming_soon, Kind::Rejected},
        {"connect_wifi", Json{{"ssid", "home"}, {"password", "p"}}, coming_soon, Kind::Rejected},
        {"list_wifi", Json::object(), coming_soon, Kind::Rejected},
        {"enable_wifi", Json::object(), coming_soon, Kind::Rejected},
        {"disable_wifi", Json::object(), coming_soon, Kind::Rejected},
        {"disconnect_wifi", Json{{"ssid", "home"}}, coming_soon, Kind::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + json::dump(c.payload));
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(result.outcome.value, c.reply);
    }
    // The network is this machine's, whatever it is: a record with its four keys.
    const auto network = app.call("get_wifi_signal", Json::object());
    // The values depend on the machine that runs the test, so just the kind and the keys are
    // fixed.
    EXPECT_EQ(network.outcome.kind, Kind::Resolved);
    std::vector<std::string> keys;
    // Collects the keys in the order the object yields them. The expected order is not
    // alphabetical, so the check also fixes the order in which the record is written.
    for (const auto& [key, value] : network.outcome.value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"networkType", "signal", "isNetworkAvailable", "wifiEnabled"}))
        << json::dump(network.outcome.value);
    // The environment belongs to the process, so the addresses are removed before other tests run.
    // The checks above are EXPECTs, which carry on after a failure, so a failed check does not
    // skip this.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("PULSE_SERVER");
}

// A large JSON argument should reach its handler without being duplicated. The test reads the
// arguments of a call built by hand, because the address of the payload cannot be compared through
// the application.
TEST(Dispatcher, JsonArgumentsAreBorrowedFromThePayloadNotCopied) {
    DispatchTestApp app;
    const CommandSpec* spec = match_command("delete_tooltip");
    ASSERT_NE(spec, nullptr);
    const auto webview = app.handle().webview("main");
    ASSERT_TRUE(webview);
    // Owns the payload. The call made from it keeps a pointer into that payload, so the invoke has
    // to stay alive and its payload unchanged for as long as arguments are read from the call.
    Invoke invoke{{"delete_tooltip", std::nullopt, Json{{"tooltip", Json{{"id", "t"}, {"deep", Json::array({{1}})}}}},
                   *webview},
                  {},
                  {}};
    CommandCall call(*spec, invoke);
    // Reads the row's parameters into the call and returns whether all of them were accepted;
    // before this there is nothing for get to find.
    ASSERT_TRUE(read_arguments(call));
    const Json& payload = std::get<Json>(invoke.message.payload);
    // Compares two addresses. An equal copy of the object would have another address and fail,
    // although its content is the same.
    EXPECT_EQ(call.get<Json>("tooltip"), &payload.at("tooltip"));
}

TEST(Dispatcher, OptionalArgumentsMissingOrNullAndExtraKeysRunTheHandler) {
    DispatchTestApp app;
    // This reply comes from the handlers and not from the argument reader, so receiving it proves
    // that the arguments were accepted and the handler ran.
    const Json coming_soon = dispatch_test_shared(0, "coming soon");
    struct Case {
        std::string command;
        Json payload;
    };
    // A missing key and a null are both accepted for the optional `password`. Keys the row does
    // not declare are ignored, even for `reboot`, which is called here with nothing but such a
    // key.
    const std::vector<Case> cases = {
        {"connect_wifi", Json{{"ssid", "home"}}},
        {"connect_wifi", Json{{"ssid", "home"}, {"password", nullptr}}},
        {"connect_wifi", Json{{"ssid", "home"}, {"password", "secret"}, {"unused", Json::array()}}},
        {"sleep", Json{{"hibernate", false}, {"extra", 1}}},
        {"sleep", Json{{"hibernate", true}}},
        {"reboot", Json{{"anything", "ignored"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.payload.dump());
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        EXPECT_EQ(result.outcome.value, coming_soon);
    }
}

// An application built without its managed states must answer the call with an error rather than
// leave it open or crash.
TEST(Dispatcher, AStateThatWasNeverManagedFailsTheCall) {
    DispatchTestApp app(DispatchTestStates::Missing);
    // Key and secret are both well formed, so the absent state is the one thing that can fail. The
    // reply is a plain string that names the parameter and the command.
    const auto result = app.call("keychain_set_secret", Json{{"key", "k"}, {"secret", Json::array({1, 2})}});
    EXPECT_EQ(result.outcome.kind, Kind::Rejected);
    EXPECT_EQ(result.outcome.value, Json("state not managed for field `state` on command "
                                         "`keychain_set_secret`. You must call `.manage()` before using this "
                                         "command"));
}

// Follows a secret through checking, storing, a failing store and deletion, then searches the
// replies and the log for it. The fake store takes the place of the system's secret service.
TEST(DispatcherKeychain, SecretsAreCheckedStoredAndDeletedAndNeverLogged) {
    namespace os = platform::os::keychain;
    // Shared ownership lets the test look into the store and make it fail while the keychain
    // plugin is using it.
    auto store = std::make_shared<os::FakeSecretStore>();
    plugins::keychain::set_secret_store(store);
    auto& logger = dispatch_test_logger();
    DispatchTestApp app;
    // "marker-7Q" as bytes: found in no log line and no error text.
    const Json marker = Json::array({109, 97, 114, 107, 101, 114, 45, 55, 81});
    // The same nine bytes as the array above, from 109 for 'm' to 81 for 'Q'. The page sends
    // numbers, while the store and a careless log line would hold text.
    const std::string marker_text = "marker-7Q";
    // Builds the two sides of the limit: 2560 bytes are accepted, and the copy with one more,
    // 2561, is refused.
    Json longest = Json::array();
    for (int i = 0; i < 2560; ++i) longest.push_back(255);
    Json too_long = longest;
    too_long.push_back(1);
    struct Case {
        std::string command;
        Json payload;
        Json reply;
        Kind kind;
    };
    // The first case has an empty key and an empty secret and is answered about the key, so the
    // key is checked first. The NUL cases pass their length explicitly, or the strings would end
    // at the NUL. Deleting a key that was not stored counts as success.
    const Case cases[] = {
        {"keychain_set_secret", Json{{"key", ""}, {"secret", Json::array()}}, Json("Keychain key must not be empty"),
         Kind::Rejected},
        {"keychain_set_secret", Json{{"key", std::string("a\0b", 3)}, {"secret", marker}},
         Json("Keychain key must not contain null characters"), Kind::Rejected},
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", Json::array()}},
         Json("Keychain secret must not be empty"), Kind::Rejected},
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", too_long}},
         Json("Keychain secret must not exceed 2560 bytes"), Kind::Rejected},
        {"keychain_set_secret", Json{{"key", "long"}, {"secret", longest}}, Json(nullptr), Kind::Resolved},
        {"keychain_set_secret", Json{{"key", "k"}, {"secret", marker}}, Json(nullptr), Kind::Resolved},
        {"keychain_delete_secret", Json{{"key", ""}}, Json("Keychain key must not be empty"), Kind::Rejected},
        {"keychain_delete_secret", Json{{"key", std::string("\0", 1)}},
         Json("Keychain key must not contain null characters"), Kind::Rejected},
        {"keychain_delete_secret", Json{{"key", "never-stored"}}, Json(nullptr), Kind::Resolved},
    };
    for (const auto& c : cases) {
        // The trace shows the key and leaves out the payload, which holds the secret.
        SCOPED_TRACE(c.command + " " + c.payload.value("key", std::string()));
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(result.outcome.value, c.reply);
    }
    // The store is addressed by a service name and the key. The array of numbers has become the
    // bytes they stand for, so the marker reads as text.
    EXPECT_EQ(store->peek({"brindlecourt", "k"}), marker_text);
    // Each 255 arrives as the byte 0xff, so the secret is kept as raw bytes and need not be valid
    // UTF-8.
    EXPECT_EQ(store->peek({"brindlecourt", "long"}), std::string(2560, '\xff'));
    // Six set calls were made and four of them were refused by the checks. A count of two shows
    // that the refused ones did not reach the store.
    EXPECT_EQ(store->calls(os::FakeSecretStore::Op::Set), 2u);

    // Makes storing fail as a locked collection does, with arguments that were accepted a moment
    // ago.
    store->fail(os::FakeSecretStore::Op::Set,
                os::SecretError{os::SecretErrorKind::Locked, Failure("Secret Service collection is locked")});
    const auto refused = app.call("keychain_set_secret", Json{{"key", "k"}, {"secret", marker}});
    EXPECT_EQ(refused.outcome.value, Json("Failed to store keychain secret: Secret Service collection is locked"));
    // The store's own message is passed on in the reply, so the reply is searched for the secret
    // as well.
    EXPECT_EQ(refused.outcome.value.get<std::string>().find(marker_text), std::string::npos);

    // Deletion still works, as the failure was set for storing alone. The secret stored before the
    // refused call was still there to delete.
    const auto deleted = app.call("keychain_delete_secret", Json{{"key", "k"}});
    EXPECT_EQ(deleted.outcome.value, Json(nullptr));
    EXPECT_EQ(store->peek({"brindlecourt", "k"}), std::nullopt);
    // Looks for the secret in both shapes it could be logged in: as text, and as the start of the
    // number list that compact JSON would print.
    for (const auto& line : logger.lines()) {
        EXPECT_EQ(line.find(marker_text), std::string::npos) << line;
        EXPECT_EQ(line.find("109,97,114"), std::string::npos) << line;
    }
    // The store is set for the whole process, so the fake is taken out again before other tests
    // use the keychain.
    plugins::keychain::set_secret_store(nullptr);
}

// The outcome records the thread that answered, which tells the two modes apart even when the
// reply looks the same.
TEST(Dispatcher, SynchronousRowsAnswerOnTheCallingThreadAsynchronousOnesFromATask) {
    DispatchTestApp app;
    const auto sync = app.call("sleep", Json{{"hibernate", true}});
    // A Sync row answers before the call returns, on the very thread that made it. This holds here
    // because the test's thread is not marked as serving sockets.
    EXPECT_EQ(sync.thread, std::this_thread::get_id());

    // A missing argument of an asynchronous row: the dispatcher has taken the
    // call, and the task rejects it.
    const auto async = app.call("get_folder_size", Json::object());
    EXPECT_EQ(async.outcome.kind, Kind::Rejected);
    EXPECT_EQ(async.outcome.value, Json("invalid args `absolutePath` for command `get_folder_size`: command "
                                        "get_folder_size missing required key absolutePath"));
    // Even an argument failure comes from another thread, because the arguments of an asynchronous
    // row are read inside its task and not before it starts.
    EXPECT_NE(async.thread, std::this_thread::get_id());
}

// ---- arms with handlers of the test's own ---------------------------------------

struct DispatchTestGate {
    // Set by the test to let a held handler go on.
    std::promise<void> release;
    // Taken from `release`, so it must be declared after it: members are initialised in the order
    // of their declaration.
    std::shared_future<void> released = release.get_future().share();
    // Set by the handler once it runs, and carries its thread's id back to the test. A promise can
    // be set a single time, so one gate serves one call.
    std::promise<std::thread::id> ran;
};
// Handlers are plain function pointers and cannot capture, so the gate reaches them through this
// global. It has to be set before the call starts, and the gate must live until the handler has
// returned.
DispatchTestGate* g_dispatch_test_gate = nullptr;

// Reports its thread, then blocks until the test releases it. Reporting first matters: the test
// waits for that signal before it looks at the call, and in the other order both sides would wait
// for each other.
Reply dispatch_test_waiting_handler(CommandCall& call) {
    g_dispatch_test_gate->ran.set_value(std::this_thread::get_id());
    g_dispatch_test_gate->released.wait();
    // The argument is read after the wait and returned as the reply, so an answer of "done" shows
    // that the arguments outlived the return of invoke.
    return Reply::value(Json(call.required<std::string>("value")));
}

// Fails by an exception, which run_arm has to catch.
Reply dispatch_test_throwing_handler(CommandCall&) { throw std::runtime_error("boom"); }

// Fails without an exception, by a reply that carries the failure's text.
Reply dispatch_test_failing_handler(CommandCall&) { return Reply::unexpected(Failure("disk on fire")); }

// Answers a shared error although its row declares ErrorForm::None, so the dispatcher must notice
// the mismatch and replace the error.
Reply dispatch_test_wrong_form_handler(CommandCall&) { return Reply::error(types::error::Error{7, "seven"}); }

// The one parameter of all the rows below, a required text. It is a constant of the namespace, so
// it lives as long as the rows that use it.
constexpr ParamSpec dispatch_test_params[] = {rows::arg("value", ArgType::Text)};

// Makes a row that differs from the others in name, mode, error form and handler. They all carry
// the id of `sleep`, which does no harm to the tests because the rows are found by name and handed
// to run_arm directly, not looked up by id.
constexpr CommandSpec dispatch_test_spec(std::string_view name, Mode mode, ErrorForm form, CommandHandler handler) {
    return CommandSpec{name, CommandId::sleep, mode, form, Declaration::Typed, dispatch_test_params, handler};
}

// run_arm needs rows that outlive every task, as an asynchronous arm may still use its row after
// the caller has returned; constants of the namespace do. Together the rows pair a throwing, a
// failing and a wrongly answering handler with different error forms and modes.
constexpr CommandSpec dispatch_test_specs[] = {
    dispatch_test_spec("waits_async", Mode::Async, ErrorForm::Shared, &dispatch_test_waiting_handler),
    dispatch_test_spec("throws_shared", Mode::Sync, ErrorForm::Shared, &dispatch_test_throwing_handler),
    dispatch_test_spec("throws_message", Mode::Async, ErrorForm::Message, &dispatch_test_throwing_handler),
    dispatch_test_spec("throws_none", Mode::Sync, ErrorForm::None, &dispatch_test_throwing_handler),
    dispatch_test_spec("fails_message", Mode::Sync, ErrorForm::Message, &dispatch_test_failing_handler),
    dispatch_test_spec("fails_crash_code", Mode::Sync, ErrorForm::CrashDumpCode, &dispatch_test_failing_handler),
    dispatch_test_spec("wrong_form", Mode::Sync, ErrorForm::None, &dispatch_test_wrong_form_handler),
    dispatch_test_spec("waits_sync", Mode::Sync, ErrorForm::Shared, &dispatch_test_waiting_handler),
};

// Installed in place of dispatch_command for the arm tests. It tries the rows above first and
// leaves other names to the real table, so both kinds of command work in one application.
bool dispatch_test_handler(Invoke call) {
    for (const auto& spec : dispatch_test_specs) {
        if (call.command() == spec.name) {
            // The call is moved away only on a match. Until then it stays whole, so the next
            // comparison or dispatch_command can still use it.
            run_arm(spec, std::move(call));
            return true;
        }
    }
    return dispatch_command(std::move(call));
}

// Holds the handler at the gate to catch the moment when the call has returned but has no answer
// yet. Were the handler run in place, start would block on a gate that nothing has opened.
TEST(DispatcherArms, AnAsynchronousArmReturnsBeforeItsHandlerRuns) {
    // Declared before the application, so it is destroyed after it.
    DispatchTestGate gate;
    g_dispatch_test_gate = &gate;
    DispatchTestApp app(DispatchTestStates::Managed, &dispatch_test_handler);
    auto answer = app.start("waits_async", Json{{"value", "done"}});
    // invoke() has returned while the handler is held: not answered yet.
    auto ran = gate.ran.get_future();
    // The wait has an end, so a handler that does not run fails the test instead of hanging it.
    // The 20 seconds are a ceiling, not a delay.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    // Asks without waiting. The handler is known to have started and to be held, so an answer here
    // would have been sent before the handler finished.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gate.release.set_value();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto result = answer.get();
    EXPECT_EQ(result.outcome.kind, Kind::Resolved);
    EXPECT_EQ(result.outcome.value, Json("done"));
    g_dispatch_test_gate = nullptr;
}

// A Sync row may block, as this handler does, and a thread that serves sockets must not be held up
// by it. The row is called from a plain and from a marked thread to show both ways.
TEST(DispatcherArms, ASynchronousArmRunsInPlaceExceptOnAThreadThatServesSockets) {
    DispatchTestApp app(DispatchTestStates::Managed, &dispatch_test_handler);
    for (const bool serves_io : {false, true}) {
        SCOPED_TRACE(serves_io ? "from a socket thread" : "from a plain thread");
        // A new gate for each round, because its promises can be set just once.
        DispatchTestGate gate;
        g_dispatch_test_gate = &gate;
        auto ran = gate.ran.get_future();
        std::promise<std::thread::id> caller;
        // Written by the starter thread and read by this one after the join, which orders the two
        // and makes a lock unnecessary.
        std::future<DispatchTestOutcome> answer;
        // A caller thread of its own, so that marking it leaves the test's thread as it was.
        std::thread starter([&] {
            // The mark belongs to the current thread and must be set before the call, as the
            // dispatcher decides by it where the handler runs.
            if (serves_io) runtime::mark_current_thread_serves_io();
            caller.set_value(std::this_thread::get_id());
            // From the plain thread this blocks inside the handler until the gate opens. The
            // test's own thread must therefore stay free to open it.
            answer = app.start("waits_sync", Json{{"value", "done"}});
        });
        const auto caller_id = caller.get_future().get();
        ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto handler_id = ran.get();
        // Opened after the handler's thread is known; the join below would not end while a plain
        // caller is still held in the handler.
        gate.release.set_value();
        starter.join();
        // In place on a plain thread; on a worker when the caller serves sockets.
        EXPECT_EQ(handler_id == caller_id, !serves_io);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto result = answer.get();
        EXPECT_EQ(result.outcome.kind, Kind::Resolved);
        EXPECT_EQ(result.outcome.value, Json("done"));
        g_dispatch_test_gate = nullptr;
    }
}

// Whatever goes wrong in a handler, the caller gets a rejection of the shape its row declares, and
// the log gets the cause.
TEST(DispatcherArms, ThrowingOrFailingHandlersAreAnsweredInTheRowsFormAndLogged) {
    dispatch_test_logger();
    DispatchTestApp app(DispatchTestStates::Managed, &dispatch_test_handler);
    // The reply that hides the cause. A row without an error form gets it too, since it has no
    // shape of its own to answer in.
    const Json internal = dispatch_test_shared(500, "Unexpected internal error");
    struct Case {
        std::string command;
        Json rejection;
        std::string log_line;
    };
    // In the Message form the text of the failure is passed on, as "boom" is. The shared form
    // replaces it by the code 500 and a fixed text, and the crash dump form by the code "failed".
    // The log line says "threw" for an exception and "failed unexpectedly" for a failure reply,
    // and holds the cause in either case.
    const std::vector<Case> cases = {
        {"throws_shared", internal, "ERROR command throws_shared threw: boom"},
        {"throws_message", Json("boom"), "ERROR command throws_message threw: boom"},
        {"throws_none", internal, "ERROR command throws_none threw: boom"},
        {"fails_message", Json("disk on fire"), "ERROR command fails_message failed unexpectedly: disk on fire"},
        {"fails_crash_code", Json("failed"), "ERROR command fails_crash_code failed unexpectedly: disk on fire"},
        {"wrong_form", internal,
         "ERROR command wrong_form failed unexpectedly: its handler answered an error of another form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The payload has the one argument these rows require, so the reader passes and the
        // handler itself is what fails.
        const auto result = app.call(c.command, Json{{"value", "v"}});
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        EXPECT_EQ(result.outcome.value, c.rejection);
        // The log is read as soon as the answer is in. The line must therefore be written before
        // the call is answered, also for `throws_message`, which runs in a task.
        const auto lines = dispatch_test_logger().lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end());
    }
}

// ---- the commands wired in this build --------------------------------------------

TEST(WiredCommands, AnswerFromTheSubsystemsThatExist) {
    DispatchTestApp app;
    // The native application commands resolve even when they fail: the error is inside a value
    // with a status and a list of errors, so the page sees a fulfilled call.
    const Json not_running =
        Json::parse(R"({"status":"Error","errors":[{"code":-1,"message":"is not a running parallel process"}]})");
    // `webview` is the label of the webview the call comes from, since some commands answer by
    // their caller.
    struct Case {
        std::string command;
        Json payload;
        std::string webview;
        Kind kind;
        Json value;
    };
    // Changing crash dumps is "forbidden" from `files` and merely "unsupported" from `main`, while
    // reading the setting is allowed from `files`. The locale and the overlay are compared with
    // what the process itself reports, as they depend on where the test runs. `auth_cancel_login`
    // takes its input as an object, where an extra key is ignored, or as a list with one item.
    const std::vector<Case> cases = {
        {"is_performance_overlay_enabled", Json::object(), "main", Kind::Resolved,
         Json(config::performance_overlay_enabled())},
        {"get_app_locale", Json::object(), "main", Kind::Resolved,
         Json(std::string(types::locale::as_str(plugins::locale::app_locale())))},
        {"take_launch_notification_route", Json::object(), "main", Kind::Resolved, nullptr},
        {"disable_window_transitions", Json{{"label", "no-such-window"}}, "main", Kind::Resolved, nullptr},
        {"get_modifier_state", Json{{"key", "shift"}}, "main", Kind::Resolved, "released"},
        {"set_window_focus", Json{{"label", "no-such-window"}}, "main", Kind::Resolved, nullptr},
        {"set_current_window_focus", Json::object(), "files", Kind::Resolved, nullptr},
        {"set_current_webview_focus", Json::object(), "files", Kind::Resolved, nullptr},
        {"reveal_main_window", Json::object(), "main", Kind::Resolved, nullptr},
        // Activity tracking is not started here, so the application counts as inactive.
        {"get_active_window_label", Json::object(), "main", Kind::Resolved, nullptr},
        {"get_crash_dumps_enabled", Json::object(), "files", Kind::Resolved, false},
        {"auth_get_session", Json::object(), "files", Kind::Resolved,
         Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})")},
        {"auth_cancel_login", Json{{"input", {{"loginId", "x"}, {"extra", 1}}}}, "main", Kind::Resolved,
         Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})")},
        {"auth_cancel_login", Json{{"input", Json::array({"x"})}}, "main", Kind::Resolved,
         Json::parse(R"({"session":{"status":"unauthenticated","userId":null,"email":null}})")},
        {"set_crash_dumps_enabled", Json{{"enabled", true}}, "main", Kind::Rejected, "unsupported"},
        {"set_crash_dumps_enabled", Json{{"enabled", true}}, "files", Kind::Rejected, "forbidden"},
        {"get_icon_for_file", Json{{"path", "/tmp"}}, "main", Kind::Rejected,
         dispatch_test_shared(300, "Not Supported yet")},
        {"get_app_for_path", Json{{"path", "/tmp"}}, "main", Kind::Rejected,
         dispatch_test_shared(300, "Not Supported yet")},
        {"list_wifi", Json::object(), "main", Kind::Rejected, dispatch_test_shared(0, "coming soon")},
        {"shutdown", Json::object(), "main", Kind::Rejected, dispatch_test_shared(0, "coming soon")},
        {"list_native_apps", Json::object(), "main", Kind::Resolved, not_running},
        {"launch_native_app",
         Json{{"nativeAppId", "n"},
              {"frontWindowId", "f"},
              {"appKey", "k"},
              {"executable", "e"},
              {"args", ""},
              {"x", 0},
              {"y", 0},
              {"width", 1},
              {"height", 1},
              {"startHidden", false}},
         "main", Kind::Resolved, not_running},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.webview);
        const auto result = app.call(c.command, c.payload, c.webview);
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(result.outcome.value, c.value);
    }
}

// Each reply is compared as compact JSON text, so the order of the keys counts as well as their
// values.
TEST(WiredCommands, PrivacyAndInstalledApplicationsAnswerTheirFixedLinuxForms) {
    DispatchTestApp app;
    const Json unsupported = dispatch_test_shared(501, "Privacy settings are not available on this platform");
    struct Case {
        std::string command;
        Json payload;
        Kind kind;
        std::string reply;  // the reply's compact JSON text
    };
    // Known kinds reach the handler and get the code 501. An unknown kind and a number are stopped
    // by the argument reader, with a list of the kinds in the first case. A relative path is no
    // error for `privacy_permission_for_path` and gives null, but one with a NUL is refused while
    // it is read.
    const std::vector<Case> cases = {
        {"list_privacy_permissions", Json::object(), Kind::Resolved, "[]"},
        {"open_privacy_settings", Json{{"kind", "camera"}}, Kind::Rejected, json::dump(unsupported)},
        {"open_privacy_settings", Json{{"kind", "fullDiskAccess"}}, Kind::Rejected, json::dump(unsupported)},
        {"open_privacy_settings", Json{{"kind", "mediaLibrary"}}, Kind::Rejected, json::dump(unsupported)},
        {"open_privacy_settings", Json{{"kind", "microphone2"}}, Kind::Rejected,
         json::dump(Json("invalid args `kind` for command `open_privacy_settings`: unknown variant `microphone2`, "
                         "expected one of `camera`, `microphone`, `location`, `bluetooth`, `photos`, "
                         "`filesAndFolders`, `localNetwork`, `mediaLibrary`, `fullDiskAccess`"))},
        {"open_privacy_settings", Json{{"kind", 3}}, Kind::Rejected,
         json::dump(Json("invalid args `kind` for command `open_privacy_settings`: invalid type: integer `3`, "
                         "expected string or map"))},
        {"privacy_permission_for_path", Json{{"path", "/home/u/Documents/a.txt"}}, Kind::Resolved, "null"},
        {"privacy_permission_for_path", Json{{"path", "relative/x"}}, Kind::Resolved, "null"},
        {"privacy_permission_for_path", Json{{"path", std::string("/a\0b", 4)}}, Kind::Rejected,
         json::dump(Json("invalid args `path` for command `privacy_permission_for_path`: path contains a NUL byte"))},
        {"get_os_application_list", Json::object(), Kind::Resolved, R"({"status":"OK","data":[]})"},
        {"show_native_window", Json{{"frontWindowId", "f"}}, Kind::Resolved,
         R"({"status":"Error","errors":[{"code":-1,"message":"is not a running parallel process"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + json::dump(c.payload));
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, c.kind);
        EXPECT_EQ(json::dump(result.outcome.value), c.reply);
    }
}

// The file commands answer a path with a NUL by their own codes, and never
// reach the entry that the part before the NUL names (a real folder here,
// which would list, exist and have a size).
TEST(WiredCommands, AFilePathWithANulGetsTheCommandsOwnCode) {
    DispatchTestApp app;
    // The name is a string of its own because mkdtemp writes the generated letters over the six
    // X's in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-dispatch-nul-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Copied after mkdtemp has run, so it holds the final name and not the pattern.
    const std::filesystem::path folder(pattern);
    std::filesystem::create_directory(folder / "child");
    // Appends a NUL and "/child", seven bytes; without the length, the literal would count as
    // empty. A C call given this path would stop at the NUL and open the folder itself, which
    // exists, so a command that missed the NUL would succeed here.
    const std::string with_nul = folder.string() + std::string("\0/child", 7);
    const std::string not_dir = json::dump(Json{{"code", 503}, {"message", "Path not dir"}});
    struct Case {
        std::string command;
        Json payload;
        std::string reply;
    };
    // The same bad path gets three different codes: 503 from the folder commands, 501 from the
    // existence check and 100 from the link lookup. `list_tree_children` is called with and
    // without `limit`, and both give the same refusal.
    const std::vector<Case> cases = {
        {"get_files_metadata", Json{{"folderPath", with_nul}}, not_dir},
        {"list_folder_entries", Json{{"folderPath", with_nul}}, not_dir},
        {"list_tree_children", Json{{"folderPath", with_nul}}, not_dir},
        {"list_tree_children", Json{{"folderPath", with_nul}, {"limit", 1}}, not_dir},
        {"get_folder_size", Json{{"absolutePath", with_nul}}, not_dir},
        {"path_entry_exists", Json{{"absolutePath", with_nul}},
         json::dump(Json{{"code", 501}, {"message", "Os Error"}})},
        {"get_link_target", Json{{"absolutePath", with_nul}},
         json::dump(Json{{"code", 100}, {"message", "Path does not exist"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + json::dump(c.payload));
        const auto result = app.call(c.command, c.payload);
        EXPECT_EQ(result.outcome.kind, Kind::Rejected);
        EXPECT_EQ(json::dump(result.outcome.value), c.reply);
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(folder, ignored);
}

// A folder listing asked in order takes the page's places for the printable
// characters or nothing, and refuses what it cannot use before reading.
TEST(WiredCommands, AnOrderedFolderListingTakesOnlyAPlaceForEachPrintableCharacter) {
    DispatchTestApp app;
    std::string pattern = (std::filesystem::temp_directory_path() / "bc-dispatch-order-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder(pattern);
    // The names test three things: letters of either case sort together, numbers within names
    // compare by value, and a name with characters outside printable ASCII is left unplaced.
    for (const char* name : {"b 10", "B 9", "\xC3\xA9t\xC3\xA9", "a"}) std::ofstream(folder / name) << 'x';
    // Each character its own place, case aside.
    Json ranks = Json::array();
    // Gives the 95 characters from 0x20 to 0x7e their places, with a lower-case letter sharing
    // that of its capital: 'a' is 97 - 32 - 32 = 33 and 'A' is 65 - 32 = 33. 0x7f is not printable
    // and is left out.
    for (int c = 0x20; c < 0x7f; ++c) ranks.push_back(c >= 'a' && c <= 'z' ? c - 0x20 - 32 : c - 0x20);
    Json too_high = ranks;
    // One past the highest place, as 95 characters have the places 0 to 94. The list keeps its
    // right length, so the value alone is at fault.
    too_high[7] = 95;
    const auto refused = [](std::string text) { return json::dump(Json{{"code", 503}, {"message", std::move(text)}}); };
    struct Case {
        Json payload;
        Kind kind;
        std::string reply;  // for a refusal
    };
    // The refusals are about options that depend on each other: `descending` and `inOrder` need
    // `nameRanks`, and `first` needs `inOrder`. A missing folder has a code of its own, 502. In
    // the resolved cases the accented name cannot be placed, so `inOrder` and `first` change
    // nothing in the reply.
    const std::vector<Case> cases = {
        {Json{{"folderPath", folder.string()}, {"descending", true}}, Kind::Rejected,
         refused("descending orders the names by nameRanks, which are missing")},
        {Json{{"folderPath", folder.string()}, {"nameRanks", Json::array({1, 2, 3})}}, Kind::Rejected,
         refused("nameRanks holds a place for each of the 95 printable characters, not 3")},
        {Json{{"folderPath", folder.string()}, {"nameRanks", too_high}}, Kind::Rejected,
         refused("a place in nameRanks is from 0 to 94, not 95")},
        {Json{{"folderPath", (folder / "missing").string()}, {"nameRanks", ranks}}, Kind::Rejected,
         json::dump(Json{{"code", 502}, {"message", "Path not exist"}})},
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}}, Kind::Resolved, ""},
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"descending", true}}, Kind::Resolved, ""},
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"descending", false}}, Kind::Resolved, ""},
        {Json{{"folderPath", folder.string()}, {"inOrder", true}}, Kind::Rejected,
         refused("inOrder gives the names in the order of nameRanks, which are missing")},
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"first", 2}}, Kind::Rejected,
         refused("first cuts the names given in order, which inOrder asks for")},
        // A name left for the page: the places come as they would without inOrder.
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"inOrder", true}}, Kind::Resolved, ""},
        // ... and all of them, however few were asked for first.
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"inOrder", true}, {"first", 2}}, Kind::Resolved,
         ""},
        {Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"descending", true}, {"inOrder", true}},
         Kind::Resolved, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.payload));
        const auto result = app.call("list_folder_entries", c.payload);
        // Ends the test on the wrong kind, because the code below reads a listing's fields from
        // the value.
        ASSERT_EQ(result.outcome.kind, c.kind) << json::dump(result.outcome.value);
        if (c.kind == Kind::Rejected) {
            EXPECT_EQ(json::dump(result.outcome.value), c.reply);
            continue;
        }
        const Json& reply = result.outcome.value;
        std::vector<std::string> drawn;
        // `order` holds indices into `names`, not names. Looking each one up gives the sequence
        // the page would draw.
        for (const auto& at : reply["order"])
            drawn.push_back(reply["names"].at(at.get<std::size_t>()).get<std::string>());
        // "B 9" comes before "b 10" because 9 is less than 10. Character by character it would be
        // the other way round: '1' has the place 17 and '9' the place 25.
        std::vector<std::string> expected = {"a", "B 9", "b 10"};
        // Descending is the exact reverse of the placed names: "b 10", "B 9", "a".
        if (c.payload.value("descending", false)) std::ranges::reverse(expected);
        // The accented name is the page's to place.
        EXPECT_EQ(drawn, expected);
        // All four names are returned although `order` places three, so the page can find the
        // fourth and place it itself. This also holds when `first` asked for two.
        EXPECT_EQ(reply["names"].size(), 4u);
        // `total` stays out of the reply in each of these cases, the ones with `inOrder` included.
        EXPECT_FALSE(reply.contains("total"));
    }
    // A type the places cannot be is refused by the argument reader.
    EXPECT_EQ(app.call("list_folder_entries", Json{{"folderPath", folder.string()}, {"nameRanks", "abc"}}).outcome.kind,
              Kind::Rejected);
    // A text is not taken for true: `inOrder` has to be a JSON boolean.
    EXPECT_EQ(app.call("list_folder_entries",
                       Json{{"folderPath", folder.string()}, {"nameRanks", ranks}, {"inOrder", "yes"}})
                  .outcome.kind,
              Kind::Rejected);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The route that launched the application is handed over once, so a page that is loaded again does
// not follow it a second time.
TEST(WiredCommands, TheLaunchRouteIsHandedOutOnceThenNull) {
    DispatchTestApp app;
    namespace route = plugins::notifications::route;
    const route::NotificationRoute launch{"ctx-1", route::RouteTarget(route::AppUpdate{})};
    // Leaves the route with the application, as activating a notification does, before a page has
    // asked for it.
    plugins::notifications::activation::activate(app.handle(), launch);
    const auto first = app.call("take_launch_notification_route");
    EXPECT_EQ(first.outcome.kind, Kind::Resolved);
    EXPECT_EQ(first.outcome.value, json::write(launch));
    // The check above follows the writer, whatever it writes; this one fixes the actual JSON, so a
    // renamed key is noticed.
    EXPECT_EQ(first.outcome.value, Json::parse(R"({"contextId":"ctx-1","target":{"type":"appUpdate"}})"));
    // Asks twice more, to show that null is the lasting answer and not a single gap.
    for (int i = 0; i < 2; ++i) {
        const auto later = app.call("take_launch_notification_route");
        EXPECT_EQ(later.outcome.kind, Kind::Resolved);
        EXPECT_EQ(later.outcome.value, nullptr);
    }
}

// A complete, valid set of templates with short texts. Each call builds a new object, so a test
// can damage its copy without touching the next.
Json notification_templates_argument() {
    return Json{{"messenger", {{"reactionGeneric", "reacted"}}},
                {"agent",
                 {{"replied", "replied"},
                  {"ask",
                   {{"fileSearch", "s"},
                    {"fileRead", "r"},
                    {"fileWrite", "w"},
                    {"fileCopy", "c"},
                    {"fileMove", "m"},
                    {"fileDelete", "d"},
                    {"telegramChat", "t"}}}}},
                {"update", {{"title", "New version"}, {"version", "Version {version}"}}},
                {"passwordsImport", {{"succeeded", "ok"}, {"partial", "part"}, {"failed", "no"}, {"body", "b"}}}};
}

// A set is taken over whole or not at all. After each refusal the templates from the first,
// accepted call must still be held.
TEST(NotificationCommands, HostileTemplatesAreRefusedAndTheHeldSetStays) {
    DispatchTestApp app;
    // Refers to the set the application holds, so later reads see what a command has changed.
    const auto& templates = plugins::notifications::services_of(app.handle()).templates;
    const auto good = app.call("set_notification_templates", Json{{"templates", notification_templates_argument()}});
    EXPECT_EQ(good.outcome.kind, Kind::Resolved);
    EXPECT_EQ(good.outcome.value, nullptr);
    // There is no update template until a set was accepted, and the next line reads through the
    // result.
    ASSERT_TRUE(templates.update());
    EXPECT_EQ(templates.update()->title, "New version");

    const std::string prefix = "invalid args `templates` for command `set_notification_templates`: ";
    struct Case {
        std::string name;
        // Breaks one thing in an otherwise valid set, so the error can be traced to that change.
        std::function<void(Json&)> change;
        std::string error;
    };
    // One case for each kind of fault: a missing group, a value of the wrong type, and a text of
    // 1025 characters, one over the limit. The limit's message names the field by its path.
    const Case cases[] = {
        {"no passwordsImport", [](Json& t) { t.erase("passwordsImport"); }, "missing field `passwordsImport`"},
        {"a number", [](Json& t) { t["update"]["title"] = 5; }, "invalid type: integer `5`, expected a string"},
        {"a text over 1,024 characters", [](Json& t) { t["update"]["version"] = std::string(1025, 'v'); },
         "`update.version` has 1025 characters, at most 1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json hostile = notification_templates_argument();
        // Also changes a title before the fault is put in. If a refused set were applied in part,
        // the held title would no longer be "New version" below. The number case overwrites this
        // title with 5.
        hostile["update"]["title"] = "Changed";
        c.change(hostile);
        const auto refused = app.call("set_notification_templates", Json{{"templates", hostile}});
        EXPECT_EQ(refused.outcome.kind, Kind::Rejected);
        EXPECT_EQ(refused.outcome.value, Json(prefix + c.error));
        EXPECT_EQ(templates.update()->title, "New version");
    }
    // A repeated key, as the bridge hands it over.
    auto twice =
        json::parse_keep_duplicates(R"({"templates":{"agent":)" + notification_templates_argument()["agent"].dump() +
                                    "," + notification_templates_argument().dump().substr(1) + "}");
    ASSERT_TRUE(twice);
    const auto repeated = app.call("set_notification_templates", *twice);
    EXPECT_EQ(repeated.outcome.kind, Kind::Rejected);
    EXPECT_EQ(repeated.outcome.value, Json(prefix + "duplicate field `agent`"));
}

// Dismissing ids that name no notification succeeds, but sends no removal event, as nothing was
// removed.
TEST(NotificationCommands, ListingAndDismissingUnknownIdsAnswerWithoutEvents) {
    dispatch_test_logger();
    DispatchTestApp app;
    std::vector<std::string> heard;
    app.handle().listen("notification-removed-event", [&heard](const platform::shell::EventDelivery& delivery) {
        heard.push_back(delivery.payload.dump());
    });
    const auto listed = app.call("list_notifications");
    EXPECT_EQ(listed.outcome.kind, Kind::Resolved);
    EXPECT_EQ(listed.outcome.value, Json::array());
    // Two strings in braces make a JSON array, not an object. They differ in case alone and count
    // as two requests, which the log line below confirms with "0 of 2".
    const auto dismissed = app.call("dismiss_notifications", Json{{"ids", Json{"nobody", "NOBODY"}}});
    EXPECT_EQ(dismissed.outcome.kind, Kind::Resolved);
    EXPECT_EQ(dismissed.outcome.value, nullptr);
    // The listener was registered before the call, so an event sent during it would have been
    // recorded.
    EXPECT_TRUE(heard.empty());
    const auto lines = dispatch_test_logger().lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG [dismiss_notifications] dismissed 0 of 2 requested"),
              lines.end());
    // A single id has to be sent in a list too; a bare string is refused.
    const auto not_a_list = app.call("dismiss_notifications", Json{{"ids", "one"}});
    EXPECT_EQ(not_a_list.outcome.kind, Kind::Rejected);
}

TEST(WiredCommands, FrontendReadyDeliversTheQueuedEvents) {
    DispatchTestApp app;
    // Links the event's type name to the name it is sent under. It is done before the event is
    // queued, so that the name is known at delivery.
    ASSERT_TRUE(app.handle().event_registry().insert("OpenTabBrowserEvent", "open-tab-browser-event"));
    std::vector<Json> delivered;
    // Guards `delivered`, as the listener may run on another thread than the test.
    std::mutex mutex;
    app.handle().listen("open-tab-browser-event", [&](const platform::shell::EventDelivery& event) {
        std::lock_guard lock(mutex);
        delivered.push_back(event.payload);
    });
    // Added before the page has reported ready, so the event waits in the queue instead of being
    // delivered.
    plugins::event_queue::event_queue::add_event(app.handle(), {"https://example.org/", true, std::nullopt});
    // Reports a failed startup on purpose: the queued events are delivered in that case too.
    const auto result = app.call("frontend_ready", Json{{"startupSucceeded", false}});
    EXPECT_EQ(result.outcome.kind, Kind::Resolved);
    EXPECT_EQ(result.outcome.value, nullptr);
    // The queue is emptied by the delivery, so a second report would not send the same event
    // again.
    EXPECT_TRUE(plugins::event_queue::event_queue::testing::queued(app.handle()).empty());
    {
        std::lock_guard lock(mutex);
        // Exactly one, so the event was neither lost nor sent twice; the assertion also covers the
        // access to the first element.
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], plugins::event_queue::event_queue::open_tab_event_payload(
                                    {"https://example.org/", true, std::nullopt}));
    }
}

// ---- what is still missing ----------------------------------------------------------

Json dispatch_test_not_available(const CommandSpec& spec) {
    // Builds the answer a row gives while its subsystem does not exist, in the row's own error
    // form, so that it can be compared with a real reply.
    const std::string text = std::string(spec.name) + " is not available in this build";
    // The three forms that are plain strings carry the text itself. The other two fall out of the
    // switch to the shared error with the code 500.
    switch (spec.error_form) {
        case ErrorForm::Message:
        case ErrorForm::UpdaterCode:
        case ErrorForm::CrashDumpCode: return Json(text);
        case ErrorForm::None:
        case ErrorForm::Shared: break;
    }
    return dispatch_test_shared(500, text);
}

// The commands whose subsystem is not built yet. Each issue that builds one
// takes its names off this list.
const std::vector<std::string> dispatch_test_not_available_commands = {};

// Calls the commands of the table one after another and collects those that say they are not
// available. The list above must match exactly, so a command that stops working and one that
// starts working both fail until the list is changed.
TEST(NotAvailable, ExactlyTheseCommandsStillAnswerNotAvailable) {
    DispatchTestApp app;
    std::vector<std::string> answering;
    for (const auto& spec : command_table()) {
        SCOPED_TRACE(spec.name);
        // The exit commands would end this test's application; the exit's own
        // tests cover them.
        if (spec.name == "request_app_exit" || spec.name == "confirm_app_exit" ||
            spec.name == "confirm_app_exit_prepared") {
            continue;
        }
        // The payload is made to fit the row's parameters. With a bad one, the argument reader
        // would reject the call and hide what the handler says.
        const auto result = app.call(std::string(spec.name), dispatch_test_valid_payload(spec));
        // Whatever the answer is, there has to be one; a dropped call would leave its page
        // waiting.
        EXPECT_NE(result.outcome.kind, Kind::Dropped);
        // The whole value is compared, so another rejection, such as a missing device, does not
        // count as not available.
        if (result.outcome.kind == Kind::Rejected && result.outcome.value == dispatch_test_not_available(spec)) {
            answering.push_back(std::string(spec.name));
        }
    }
    // Names the differences for the failure message: "+" marks a command that answers so without
    // being listed, "-" a listed one that no longer does.
    std::string diff;
    for (const auto& name : answering) {
        if (std::find(dispatch_test_not_available_commands.begin(), dispatch_test_not_available_commands.end(), name) ==
            dispatch_test_not_available_commands.end()) {
            diff += " +" + name;
        }
    }
    for (const auto& name : dispatch_test_not_available_commands) {
        if (std::find(answering.begin(), answering.end(), name) == answering.end()) diff += " -" + name;
    }
    // Compares the order too. The answers are collected in table order, so the list has to follow
    // it; a failure with no differences named means the order is wrong.
    EXPECT_EQ(answering, dispatch_test_not_available_commands) << "differences:" << diff;
}

}  // namespace
}  // namespace bc::dispatch
