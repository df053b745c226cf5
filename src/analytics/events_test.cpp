/*
 * Checks the event catalogue from three sides: the enumeration strings, the path from JSON through
 * read_event to split_event, and the catalogue's description of itself. Most cases feed JSON text
 * in at one end and compare the dumped flat properties, or the exact error text, at the other. The
 * golden table ties each row to a catalogue place, so its row order has to follow events.def. The
 * counts 42, 104, 27 and 103 are written out as literals, so a change to events.def that alters
 * one of them needs the matching number changed here as well.
 */
#include "analytics/events.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

namespace bc::analytics::events {
namespace {

// The expectation is not fatal and the function still has to return something, so text that does
// not parse yields a default Json. The calling test then goes on with that value, and the
// offending text stands in the failure output.
Json events_test_parse(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// Walks the enumerations twice: once as data through the catalogue, once as C++ types through the
// event table. The first pass finds clashing strings, the second proves that each type's reader
// undoes its writer.
TEST(AnalyticsEnumerations, EveryValueReadsBackAndTheStringsOfOneEnumerationDiffer) {
    std::size_t values = 0;
    for (const EnumInfo* info : catalogue().enumerations) {
        SCOPED_TRACE(info->name);
        // A fresh set for each enumeration, because two enumerations may share a string: "os"
        // belongs to both AnalyticsNotificationKind and NotificationShownSurface.
        std::set<std::string_view> seen;
        for (const auto& value : info->values) {
            // The insertion reports false for a string already present. A repeat would matter
            // because from_string returns the first match, so the later value would be written
            // correctly but read back as the earlier one.
            EXPECT_TRUE(seen.insert(value.wire).second) << value.wire;
            ++values;
        }
    }
    // The sum over all the enumerations. Adding a value in events.def makes it 105 and fails here
    // until the literal follows.
    EXPECT_EQ(values, 104u);
    EXPECT_EQ(catalogue().enumerations.size(), 27u);
    // Typed round trips through each type's own reader and writer.
    auto round_trip = [](auto type_tag) {
        using E = decltype(type_tag);
        // The index serves as both table position and enumerator. That holds because the
        // enumerators are numbered from 0 without gaps and the table is generated from the same
        // list, in the same order.
        for (std::size_t i = 0; i < EnumTraits<E>::info.values.size(); ++i) {
            const auto value = static_cast<E>(i);
            // Compares an optional with a plain value, so a string that fails to read (an empty
            // optional) counts as unequal and fails too.
            EXPECT_EQ(from_string<E>(to_string(value)), value) << to_string(value);
        }
    };
// Here each enumeration of the table becomes one statement, round_trip(type{}), whose argument
// only carries the type. The list of values is dropped since the lambda takes it from EnumTraits.
// MessengerAuthStatus is declared directly in the header, so this include does not reach it.
#define BC_ANALYTICS_VALUE(name, wire, doc)
#define BC_ANALYTICS_ENUM(type, doc, values) round_trip(type{});
#include "analytics/events.def"
#undef BC_ANALYTICS_ENUM
#undef BC_ANALYTICS_VALUE
}

TEST(AnalyticsEnumerations, OnlyTheExactSnakeCaseStringReads) {
    EXPECT_EQ(from_string<FileOpenKind>("system_app"), FileOpenKind::SystemApp);
    // Near misses of one valid string: the declared name, upper case, a hyphen, a blank before, a
    // blank after, and one letter short. The last shows that a prefix is not enough, as
    // from_string compares whole strings.
    for (const char* text : {"SystemApp", "SYSTEM_APP", "system-app", " system_app", "system_app ", "system_ap"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(from_string<FileOpenKind>(text), std::nullopt);
    }
    EXPECT_EQ(from_string<AnalyticsNotificationKind>("agentReply"), std::nullopt);
    EXPECT_EQ(from_string<NotificationClickTarget>("passwordsList"), std::nullopt);
    EXPECT_EQ(from_string<NotificationClickTarget>("passwords_list"), NotificationClickTarget::PasswordsList);
    // The same text gives a different type each time, because from_string searches only the table
    // of the enumeration it is instantiated for.
    EXPECT_EQ(from_string<AnalyticsNotificationKind>("os"), AnalyticsNotificationKind::Os);
    EXPECT_EQ(from_string<NotificationShownSurface>("os"), NotificationShownSurface::Os);
    // The same strictness seen through the JSON reader: "closed" would be accepted, "Closed" is
    // not. The message quotes the refused text and lists the accepted strings, and it is compared
    // in full, so a change of wording fails here.
    auto refused = read_event(
        events_test_parse(R"({"event":"shell_session_ended","properties":{"duration_ms":1,"end_reason":"Closed"}})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "unknown variant `Closed`, expected `minimized` or `closed`");
}

// One event with its input properties and the expected output, both as JSON text. The input is
// parsed, so its key order is free. The captured text is compared as a string and must therefore
// match the dump exactly: no blanks, keys in ascending byte order. Text values repeat their key
// ("s-step_id") and numbers within a row differ (4294967295, 4294967294, 4294967293), so two
// swapped fields show up. The value 18446744073709551615 is the largest 64-bit unsigned number and
// would not survive a detour through a double or a 32-bit field.
struct GoldenRow {
    const char* event;
    const char* properties;
    const char* captured;
};

// Every one of the 103 fields, under its capture key, with the event's name.
const GoldenRow golden_rows[] = {
    {"app_launched", R"({"is_first_launch":true})", R"({"app_is_first_launch":true})"},
    {"shell_session_ended", R"({"duration_ms":4294967295,"end_reason":"closed"})",
     R"({"shell_session_duration_ms":4294967295,"shell_session_end_reason":"closed"})"},
    {"workspace_snapshot", R"({"total":4294967295,"active":4294967294,"archived":4294967293})",
     R"({"workspace_active_count":4294967294,"workspace_archived_count":4294967293,"workspace_total_count":4294967295})"},
    {"context_created", R"({"context_id":"s-context_id","kind":"shared"})",
     R"({"context_id":"s-context_id","context_kind":"shared"})"},
    {"context_entered", R"({"context_id":"s-context_id","kind":"shared"})",
     R"({"context_id":"s-context_id","context_kind":"shared"})"},
    {"context_exited",
     R"({"context_id":"s-context_id","kind":"shared","reason":"app_exit","visit_duration_ms":18446744073709551615})",
     R"({"context_exit_reason":"app_exit","context_id":"s-context_id","context_kind":"shared","context_visit_duration_ms":18446744073709551615})"},
    {"entity_added", R"({"context_id":"s-context_id","kind":"split"})",
     R"({"context_id":"s-context_id","entity_kind":"split"})"},
    {"messenger_signed_in", R"({"messenger":"external"})", R"({"messenger_kind":"external"})"},
    {"messenger_signed_out", R"({"messenger":"external"})", R"({"messenger_kind":"external"})"},
    {"messenger_contact_added", R"({"context_id":"s-context_id","messenger":"external","source":"link"})",
     R"({"context_id":"s-context_id","messenger_contact_source":"link","messenger_kind":"external"})"},
    {"messenger_chat_opened", R"({"context_id":"s-context_id","messenger":"external","source":"search"})",
     R"({"context_id":"s-context_id","messenger_chat_open_source":"search","messenger_kind":"external"})"},
    {"app_signed_in", R"({})", R"({})"},
    {"app_signed_out", R"({})", R"({})"},
    {"canvas_app_opened", R"({"context_id":"s-context_id"})", R"({"context_id":"s-context_id"})"},
    {"canvas_app_closed", R"({"context_id":"s-context_id","duration_ms":18446744073709551615})",
     R"({"canvas_app_duration_ms":18446744073709551615,"context_id":"s-context_id"})"},
    {"context_snapshot",
     R"({"context_id":"s-context_id","apps":4294967294,"files":4294967293,"notes":4294967292,"splits":4294967291,"contacts":4294967290})",
     R"({"context_apps_count":4294967294,"context_contacts_count":4294967290,"context_files_count":4294967293,"context_id":"s-context_id","context_notes_count":4294967292,"context_splits_count":4294967291})"},
    {"tutorial_scenario_started", R"({"scenario_id":"s-scenario_id","trigger_id":"s-trigger_id"})",
     R"({"tutorial_scenario_id":"s-scenario_id","tutorial_trigger_id":"s-trigger_id"})"},
    {"tutorial_scenario_finished",
     R"({"scenario_id":"s-scenario_id","finish_step_id":"s-finish_step_id","kind":"silent","finish_sessions":4294967292,"active_ms":4294967291,"duration_ms":18446744073709551615})",
     R"({"tutorial_scenario_finish_active_ms":4294967291,"tutorial_scenario_finish_duration_ms":18446744073709551615,"tutorial_scenario_finish_kind":"silent","tutorial_scenario_finish_sessions":4294967292,"tutorial_scenario_id":"s-scenario_id","tutorial_step_id":"s-finish_step_id"})"},
    {"tutorial_step_started", R"({"scenario_id":"s-scenario_id","step_id":"s-step_id","step_index":4294967293})",
     R"({"tutorial_scenario_id":"s-scenario_id","tutorial_step_id":"s-step_id","tutorial_step_index":4294967293})"},
    {"tutorial_step_finished",
     R"({"scenario_id":"s-scenario_id","step_id":"s-step_id","step_index":4294967293,"kind":"dismissed","finish_sessions":4294967291,"active_ms":18446744073709551615,"duration_ms":4294967289})",
     R"({"tutorial_scenario_id":"s-scenario_id","tutorial_step_finish_active_ms":18446744073709551615,"tutorial_step_finish_duration_ms":4294967289,"tutorial_step_finish_kind":"dismissed","tutorial_step_finish_sessions":4294967291,"tutorial_step_id":"s-step_id","tutorial_step_index":4294967293})"},
    {"tutorial_step_bypassed",
     R"({"scenario_id":"s-scenario_id","step_id":"s-step_id","step_index":4294967293,"kind":"silent"})",
     R"({"tutorial_scenario_id":"s-scenario_id","tutorial_step_bypass_kind":"silent","tutorial_step_id":"s-step_id","tutorial_step_index":4294967293})"},
    {"tutorial_custom_action",
     R"({"scenario_id":"s-scenario_id","step_id":"s-step_id","custom_action_id":"s-custom_action_id"})",
     R"({"tutorial_custom_action_id":"s-custom_action_id","tutorial_scenario_id":"s-scenario_id","tutorial_step_id":"s-step_id"})"},
    {"tutorial_link_opened", R"({"scenario_id":"s-scenario_id","step_id":"s-step_id","url":"s-url"})",
     R"({"tutorial_link_url":"s-url","tutorial_scenario_id":"s-scenario_id","tutorial_step_id":"s-step_id"})"},
    {"tutorial_toggled", R"({"enabled":true,"source":"reset","scenario_id":"s-scenario_id","step_id":"s-step_id"})",
     R"({"tutorial_enabled":true,"tutorial_scenario_id":"s-scenario_id","tutorial_source":"reset","tutorial_step_id":"s-step_id"})"},
    {"tutorial_progress_snapshot",
     R"({"completed_scenarios":4294967295,"scenarios_in_progress":4294967294,"total_scenarios":4294967293,"completed_steps":4294967292,"total_steps":4294967291,"enabled":false})",
     R"({"tutorial_completed_scenarios":4294967295,"tutorial_completed_steps":4294967292,"tutorial_enabled":false,"tutorial_scenarios_in_progress":4294967294,"tutorial_total_scenarios":4294967293,"tutorial_total_steps":4294967291})"},
    {"surface_opened", R"({"surface":"agent","source":"downloads_finished","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","surface_name":"agent","surface_source":"downloads_finished"})"},
    {"messenger_selected", R"({"context_id":"s-context_id","messenger":"external"})",
     R"({"context_id":"s-context_id","messenger_kind":"external"})"},
    {"file_browser_os_opened", R"({"context_id":"s-context_id"})", R"({"context_id":"s-context_id"})"},
    {"file_added_to_context", R"({"count":4294967295,"context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","file_added_count":4294967295})"},
    {"folder_links_added_to_context", R"({"count":4294967295,"context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","folder_links_added_count":4294967295})"},
    {"file_opened", R"({"kind":"system_app","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","file_open_kind":"system_app"})"},
    {"file_browser_folder_opened", R"({"folder":"trash","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","file_browser_folder":"trash"})"},
    {"file_downloaded", R"({"context_id":"s-context_id"})", R"({"context_id":"s-context_id"})"},
    {"downloads_to_file_browser", R"({"context_id":"s-context_id"})", R"({"context_id":"s-context_id"})"},
    {"search_opened", R"({"place":"split","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","search_place":"split"})"},
    {"context_search_result_opened", R"({"kind":"query_history","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","context_search_result_kind":"query_history"})"},
    {"main_search_context_opened", R"({"target":"entity","focus_kind":"messenger_chat"})",
     R"({"main_search_focus_kind":"messenger_chat","main_search_target":"entity"})"},
    {"notification_shown", R"({"kind":"passwords_import","surface":"app_toast","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","notification_kind":"passwords_import","notification_shown_surface":"app_toast"})"},
    {"notification_clicked", R"({"target":"passwords_list","context_id":"s-context_id"})",
     R"({"context_id":"s-context_id","notification_click_target":"passwords_list"})"},
    {"window_mode_changed", R"({"mode":"windowed","source":"external_link"})",
     R"({"window_mode":"windowed","window_mode_source":"external_link"})"},
    {"main_menu_item_opened", R"({"item":"help_center","subitem":"settings"})",
     R"({"main_menu_item":"help_center","main_menu_subitem":"settings"})"},
    {"password_entry_changed", R"({"kind":"removed"})", R"({"password_change_kind":"removed"})"},
};

// Sends each row through read_event and split_event and compares name, place and properties.
TEST(AnalyticsSplit, EveryFieldGoesOutOnceUnderItsCaptureKeyInByteOrder) {
    // Together with the index check in the loop this rules out skipped or doubled events: 42 rows
    // whose indexes must be 0 to 41 in turn. It is fatal because the loop's results mean little
    // against a table of the wrong length.
    ASSERT_EQ(std::size(golden_rows), 42u);
    std::size_t entries = 0;
    for (std::size_t i = 0; i < std::size(golden_rows); ++i) {
        const GoldenRow& row = golden_rows[i];
        SCOPED_TRACE(row.event);
        // These two events have no fields. Their input is built without a "properties" member at
        // all, so the "{}" in their rows is not read, and the split must still give an empty
        // object rather than null.
        const bool unit =
            std::string_view(row.event) == "app_signed_in" || std::string_view(row.event) == "app_signed_out";
        Json input{{"event", row.event}};
        if (!unit) input["properties"] = events_test_parse(row.properties);
        auto event = read_event(input);
        ASSERT_TRUE(event) << event.error().to_string();
        // The variant's index follows the order of events.def, so moving an event there without
        // moving its row fails here even if the names and fields still agree.
        EXPECT_EQ(event->index(), i) << "the catalogue order";
        // split_event takes the event by value, so it is moved in; the event must not be read
        // after this point.
        auto split = split_event(std::move(*event));
        EXPECT_EQ(split.name, row.event);
        EXPECT_EQ(json::dump(split.properties), unit ? "{}" : row.captured);
        // Counts what was written out, not what was read: the first three rows add 1, 2 and 3,
        // giving 6.
        entries += split.properties.size();
    }
    // Catches what the row comparison cannot: a field removed from both the catalogue and its row
    // would still match there, but the sum would drop below 103.
    EXPECT_EQ(entries, 103u);
}

TEST(AnalyticsSplit, AbsentOptionalsAreWrittenAsNull) {
    // Whole events rather than name and properties, since the point is what the input leaves out.
    // A missing context_id and an explicit null both come out as null, while an empty string stays
    // an empty string and a duration of 0 stays 0. The unknown member "extra" does not reach the
    // output, and the last case gives its keys in reverse to show that input order has no effect.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"event":"search_opened","properties":{"place":"home"}})", R"({"context_id":null,"search_place":"home"})"},
        {R"({"event":"search_opened","properties":{"place":"home","context_id":null}})",
         R"({"context_id":null,"search_place":"home"})"},
        {R"({"event":"tutorial_toggled","properties":{"enabled":false,"source":"dialog"}})",
         R"({"tutorial_enabled":false,"tutorial_scenario_id":null,"tutorial_source":"dialog","tutorial_step_id":null})"},
        {R"({"event":"main_menu_item_opened","properties":{"item":"settings"}})",
         R"({"main_menu_item":"settings","main_menu_subitem":null})"},
        {R"({"event":"main_menu_item_opened","properties":{"item":"passwords","subitem":"list"}})",
         R"({"main_menu_item":"passwords","main_menu_subitem":"list"})"},
        {R"({"event":"app_launched","properties":{"is_first_launch":false}})", R"({"app_is_first_launch":false})"},
        {R"({"event":"file_downloaded","properties":{"context_id":"","extra":1}})", R"({"context_id":""})"},
        {R"({"event":"context_exited","properties":{"visit_duration_ms":0,"reason":"home","kind":"local","context_id":"c"}})",
         R"({"context_exit_reason":"home","context_id":"c","context_kind":"local","context_visit_duration_ms":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto event = read_event(events_test_parse(c.in));
        ASSERT_TRUE(event) << event.error().to_string();
        // Comparing the dumped text makes a left-out key differ from a key holding null, which is
        // the distinction this test is about.
        EXPECT_EQ(json::dump(split_event(std::move(*event)).properties), c.out);
    }
}

TEST(AnalyticsReader, TheThreeFormsAndEitherKeyOrderGiveTheSameEvent) {
    const AnalyticsEvent expected = AppLaunched{.is_first_launch = true};
    // The forms are an object, a two-element array read by position (name, then properties), and
    // an object whose event is itself an object with the name as key and null as value. The fourth
    // text also carries the unknown members "screen" and "source", which must not cause a refusal.
    // In the last text the later "event" counts.
    for (const char* text :
         {R"({"event":"app_launched","properties":{"is_first_launch":true}})",
          R"({"properties":{"is_first_launch":true},"event":"app_launched"})",
          R"(["app_launched",{"is_first_launch":true}])",
          R"({"event":{"app_launched":null},"properties":{"is_first_launch":true,"screen":3},"source":"x"})",
          R"({"event":"app_signed_in","event":"app_launched","properties":{"is_first_launch":true}})"}) {
        SCOPED_TRACE(text);
        auto event = read_event(events_test_parse(text));
        ASSERT_TRUE(event) << event.error().to_string();
        // Variant equality covers both the alternative and its fields, so a right event with a
        // wrong is_first_launch would fail.
        EXPECT_EQ(*event, expected);
    }
    // The name-as-key form is accepted for a plain enumeration as well, not just for the event
    // name.
    auto status = read_messenger_auth_status(events_test_parse(R"({"authorized":null})"));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, MessengerAuthStatus::Authorized);
}

TEST(AnalyticsReader, ARepeatedKeyTakesItsLastValue) {
    // As the bridge hands them over: every repeat kept, in the written order.
    const AnalyticsEvent expected = AppLaunched{.is_first_launch = true};
    // Repeats at each level: the event name, a field, the whole properties object, and the key
    // inside the object form of the name. In the last two texts the earlier value (1 for a
    // boolean, 5 where null belongs) would be refused on its own, so they also show that an
    // overridden value is not held against the input.
    for (const char* text :
         {R"({"event":"app_signed_in","event":"app_launched","properties":{"is_first_launch":true}})",
          R"({"event":"app_launched","properties":{"is_first_launch":false,"is_first_launch":true}})",
          R"({"event":"app_launched","properties":{"is_first_launch":1},"properties":{"is_first_launch":true}})",
          R"({"event":{"app_launched":5,"app_launched":null},"properties":{"is_first_launch":true}})"}) {
        SCOPED_TRACE(text);
        auto value = json::parse_keep_duplicates(text);
        ASSERT_TRUE(value) << value.error().to_string();
        auto event = read_event(*value);
        ASSERT_TRUE(event) << event.error().to_string();
        EXPECT_EQ(*event, expected);
    }
    // The reverse order: a good value followed by a bad one. The reader must refuse on the last
    // value "yes" and not fall back to the earlier true.
    auto refused = json::parse_keep_duplicates(
        R"({"event":"app_launched","properties":{"is_first_launch":true,"is_first_launch":"yes"}})");
    // Parsing has to succeed, repeats and all; the refusal is expected from read_event alone.
    ASSERT_TRUE(refused);
    auto event = read_event(*refused);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().to_string(), R"(invalid type: string "yes", expected a boolean)");
}

// Random values bounded in depth and size: the reader answers an event or
// one of the five message shapes, never anything else.
Json events_test_random_value(std::mt19937_64& random, int depth) {
    // Used both as object keys and as string values. Most are real keys, event names or
    // enumeration strings, so random objects sometimes come close to valid input; "x" and the
    // empty string are there as misfits.
    static const char* names[] = {"event", "properties", "app_launched", "app_signed_in",   "context_id", "kind",
                                  "local", "count",      "duration_ms",  "is_first_launch", "subitem",    "x",
                                  ""};
    // Kinds 7 and 8 are the containers, and from depth 4 on they are no longer drawn, which ends
    // the recursion. With at most 4 members per container, a value started at depth 0 has no more
    // than 4 * 4 * 4 * 4 = 256 leaves.
    const int kind = static_cast<int>(random() % (depth > 3 ? 7 : 9));
    switch (kind) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        // Shifting by 0 to 63 bits spreads the numbers over all magnitudes; unshifted draws would
        // nearly all be far beyond 32 bits.
        case 2: return static_cast<std::uint64_t>(random() >> (random() % 64));
        case 3: return -static_cast<std::int64_t>(random() % 1000000);
        // Ranges from 0 to about 1428.4. Multiples of 7 give whole numbers, such as 14 / 7.0 =
        // 2.0, that are still stored as floating point.
        case 4: return static_cast<double>(random() % 10000) / 7.0;
        case 5:
        case 6: return std::string(names[random() % std::size(names)]);
        case 7: {
            Json array = Json::array();
            for (std::size_t n = random() % 4; n > 0; --n) array.push_back(events_test_random_value(random, depth + 1));
            return array;
        }
        default: {
            Json object = Json::object();
            for (std::size_t n = random() % 5; n > 0; --n) {
                // A key drawn twice overwrites its earlier value, so the object may end up with
                // fewer members than the count drawn. Repeated keys are therefore not exercised
                // here.
                object[names[random() % std::size(names)]] = events_test_random_value(random, depth + 1);
            }
            return object;
        }
    }
}

TEST(AnalyticsReader, RandomValuesGiveAnEventOrOneOfTheFiveMessageShapes) {
    // A fixed seed makes each run draw the same sequence, so a failure can be reproduced. Adding
    // or reordering draws changes all the values that follow.
    std::mt19937_64 random(20261218);
    const std::regex shapes(
        R"(^(invalid type: .+, expected .+|invalid value: .+, expected .+|invalid length \d+, expected .+|missing field `[a-z_]+`|unknown variant `.*`, expected .+)$)");
    std::size_t accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        Json value = events_test_random_value(random, 0);
        // Half the time a plausible envelope, so the property readers are reached too.
        if (i % 2 == 0) {
            // Starts at depth 1 because the envelope built around it is the outermost level. The
            // value drawn before it is discarded, but its draws have already advanced the
            // generator.
            Json properties = events_test_random_value(random, 1);
            // The 42 must not exceed the number of catalogue events, since it bounds the index
            // into them.
            value = Json{{"event", catalogue().events[random() % 42].wire}, {"properties", properties}};
        }
        auto event = read_event(value);
        if (event) {
            ++accepted;
            continue;
        }
        const std::string message = event.error().to_string();
        // The pattern has to match the whole message, so extra text before or after one of the
        // shapes fails. The value is dumped alongside to make the failing input visible.
        EXPECT_TRUE(std::regex_match(message, shapes)) << message << " for " << json::dump(value);
    }
    // Without this, a reader that refused everything with well-formed messages would pass the
    // loop.
    EXPECT_GT(accepted, 0u);
}

TEST(AnalyticsCatalogue, DescribesItselfForTheTypedDeclarations) {
    const auto& c = catalogue();
    EXPECT_EQ(c.name, "AnalyticsEvent");
    EXPECT_EQ(c.module, "analytics::events");
    // Fatal, because the entries at 2 and 3 are read next. Their positions are part of what is
    // checked, so the attributes cannot be reordered freely.
    ASSERT_EQ(c.attributes.size(), 4u);
    EXPECT_EQ(c.attributes[2].name, "tag");
    EXPECT_EQ(c.attributes[2].value, "event");
    EXPECT_EQ(c.attributes[3].value, "properties");
    std::size_t documented = 0;
    for (const auto& e : c.events) documented += e.doc.empty() ? 0 : 1;
    // Only the number of documented events is checked; the places in the message are a hint for
    // whoever sees it fail.
    EXPECT_EQ(documented, 12u) << "events 16 to 22, 25, 28, 37, 38 and 41";
    // Places count from 0, as in the golden table: 40 is main_menu_item_opened, and its field 1 is
    // the optional subitem after item.
    EXPECT_EQ(c.events[40].fields[1].key, "subitem");
    EXPECT_FALSE(c.events[40].fields[1].doc.empty());
    // Spot checks that the described order is the order of the variant, at the same places these
    // names hold in the golden table.
    EXPECT_EQ(c.events[27].wire, "file_browser_os_opened");
    EXPECT_EQ(c.events[33].wire, "downloads_to_file_browser");
    EXPECT_EQ(c.events[24].wire, "tutorial_progress_snapshot");
    EXPECT_EQ(messenger_auth_status_info().values.size(), 3u);
}

}  // namespace
}  // namespace bc::analytics::events
