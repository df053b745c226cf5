/*
 * Checks that type descriptions looked up by name agree with the JSON that the C++ writers
 * produce. Each form test pairs a written value with a description and hands both to expect_form,
 * a recursive walk that resolves named types through the TypeCollection they were registered in,
 * so description and collection must come from the same build. Two function-local statics hold the
 * expensive results, one for the command export and one for the full bindings, and several tests
 * read the latter. Further tests feed in wrong forms on purpose, to show that the walk does report
 * a mismatch, and pin the shape of a few large types.
 */
#include "lib/dispatch/type_descriptions.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "bindings/builder.hpp"
#include "bindings/declarations/typescript.hpp"
#include "bindings/descriptors.hpp"
#include "lib/app_exit/events.hpp"
#include "plugins/agent_bridge/types.hpp"
#include "plugins/agent/tools/progress.hpp"
#include "plugins/agent/runtime/provider.hpp"
#include "plugins/auth/events.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/events.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "plugins/browser/stream/stream.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/db/state/status.hpp"
#include "plugins/sync/state/status.hpp"
#include "plugins/sync/sync_status.hpp"
#include "plugins/db/types/live/pool_events.hpp"
#include "plugins/files/copy_job/records.hpp"
#include "plugins/files/link_processing/commands.hpp"
#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/events.hpp"
#include "types/audio.hpp"
#include "types/json_result.hpp"
#include "types/network.hpp"
#include "types/screenshot.hpp"
#include "types/descriptions.hpp"
#include "types/shortcuts.hpp"
#include "types/window_mode.hpp"
#include "updater/state.hpp"

namespace bc::dispatch {
namespace {

using json::NamedDefinition;
using json::TypeCollection;
using json::TypeDesc;

// Starts out empty and is filled only as a side effect of exported(). A test that reads it must
// call exported() first, or it would loop over nothing and pass without checking anything.
TypeCollection& exported_types() {
    static TypeCollection types;
    return types;
}

// The static initializer runs the export once per process, so later calls neither register the
// types again nor change the collection.
const bindings::DescriptorExport& exported() {
    static const bindings::DescriptorExport out = bindings::export_descriptors(exported_types(), &describe_owned_type);
    return out;
}

TEST(TypeDescriptions, NoTypeTheCommandsNameIsUnknown) {
    // Called for its side effect on exported_types(); the returned export is not needed here.
    exported();
    // The streamed text is evaluated only when the expectation fails, so failure() is dereferenced
    // only when it holds something.
    EXPECT_FALSE(exported_types().failure()) << exported_types().failure()->to_string();
    std::vector<std::string_view> unknown;
    for (const auto& t : exported_types().types()) {
        if (t.definition.kind == NamedDefinition::Kind::Unknown) unknown.push_back(t.name);
    }
    // The names come in the order of the collection; sorting keeps the failure output the same
    // whatever order the types were registered in.
    std::sort(unknown.begin(), unknown.end());
    // Every type the commands name is built.
    EXPECT_EQ(unknown, (std::vector<std::string_view>{}));
    // Runs only when the check above has already failed. It narrows down the cause: a name that
    // one of these lookups does find has an owner, yet the export still left it Unknown. The fresh
    // collection for each name keeps earlier registrations out of the answer.
    for (std::string_view name : unknown) {
        TypeCollection scratch;
        EXPECT_FALSE(describe_owned_type(name, scratch)) << name;
        EXPECT_FALSE(types::describe_shared_type(name, scratch)) << name;
    }
}

// Checks that `written` (what the C++ writer produced) has the form that
// `desc` declares: an object's keys in the declared order (a key left out only
// where the writer omits it), null only where nullable, the tag of a tagged
// type among its variants, nested values by their own descriptions.
void expect_form(const Json& written, const TypeDesc& desc, const TypeCollection& types, const std::string& at) {
    // The traces stack up with the recursion, so a failure deep inside a value prints the whole
    // path to it, for example CopyJobUpdate and then CopyJobUpdate.status.
    SCOPED_TRACE(at);
    switch (desc.kind) {
        // The described type sits in items[0]. Null ends the walk here; any other value must fit
        // the inner type.
        case TypeDesc::Kind::Nullable:
            if (!written.is_null()) expect_form(written, desc.items[0], types, at);
            return;
        case TypeDesc::Kind::Primitive:
            if (desc.primitive == json::Primitive::Bool) {
                EXPECT_TRUE(written.is_boolean());
            } else if (desc.primitive == json::Primitive::String) {
                EXPECT_TRUE(written.is_string());
            } else {
                // Every primitive other than Bool and String is checked as a number only; whole
                // and fractional numbers are not told apart.
                EXPECT_TRUE(written.is_number());
            }
            return;
        case TypeDesc::Kind::Tuple:
            // A tuple without items has two possible written forms: an empty array when
            // empty_array is set, otherwise null.
            if (desc.items.empty()) {
                EXPECT_EQ(written, desc.empty_array ? Json::array() : Json(nullptr));
                return;
            }
            // Both assertions must come before the loop, which indexes written by the declared
            // item count.
            ASSERT_TRUE(written.is_array());
            ASSERT_EQ(written.size(), desc.items.size());
            for (std::size_t i = 0; i < desc.items.size(); ++i) expect_form(written[i], desc.items[i], types, at);
            return;
        // Only references go on past the switch; the other kinds have returned by now.
        case TypeDesc::Kind::Reference: break;
    }
    // A reference carries just a name, so its definition is looked up in the collection passed in.
    // A description from one collection walked with another would fail here or meet a different
    // definition.
    const json::NamedType* named = types.find_named(desc.name);
    ASSERT_NE(named, nullptr) << desc.name;
    const NamedDefinition& def = named->definition;
    // Shared by records and by tagged variants. Keys in skip are left out of the comparison, which
    // is how a tag written beside the fields avoids being counted as an undeclared key. An
    // assertion that fails in the lambda leaves only the lambda, not expect_form.
    const auto fields_match = [&](const Json& object, const std::vector<NamedDefinition::Field>& fields,
                                  std::vector<std::string> skip) {
        ASSERT_TRUE(object.is_object()) << object.dump();
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) {
            if (std::find(skip.begin(), skip.end(), key) == skip.end()) keys.push_back(key);
        }
        // The expected list depends on the value: a field that is absent is dropped from it only
        // if its writer may omit it. If a, b and c are declared and only b may be omitted, then a,
        // c passes, while a, b fails because c stays in the expected list.
        std::vector<std::string> declared;
        for (const auto& f : fields) {
            if (object.contains(std::string(f.key)) || !f.omitted_when_absent) declared.emplace_back(f.key);
        }
        // Vectors compare element by element, so a swapped order fails just as a missing, extra or
        // renamed key does.
        EXPECT_EQ(keys, declared);
        for (const auto& f : fields) {
            const std::string key(f.key);
            // A missing key has already been judged by the comparison above. Skipping it keeps one
            // wrong key to one failure, which the EXPECT_NONFATAL_FAILURE checks below depend on,
            // since they demand exactly one.
            if (!object.contains(key)) continue;
            // Null is settled here and not by the recursion: the field's own type has to be
            // Nullable. The message names the key, and the continue prevents a second failure for
            // the same value.
            if (object[key].is_null()) {
                EXPECT_EQ(f.type.kind, TypeDesc::Kind::Nullable) << key;
                continue;
            }
            expect_form(object[key], f.type, types, at + "." + key);
        }
    };
    switch (def.kind) {
        // Builtins have no fields to compare. List checks each element against items[0], so an
        // empty array fits any element type; String and Path must be strings; other builtin names
        // are accepted without a look at the value.
        case NamedDefinition::Kind::Builtin:
            if (desc.name == "List") {
                ASSERT_TRUE(written.is_array());
                for (const auto& item : written) expect_form(item, desc.items[0], types, at + "[]");
            } else if (desc.name == "String" || desc.name == "Path") {
                EXPECT_TRUE(written.is_string());
            }
            return;
        case NamedDefinition::Kind::Record: fields_match(written, def.fields, {}); return;
        case NamedDefinition::Kind::Enumeration:
            // Has to stop the walk, because the next statement reads the value as a string.
            ASSERT_TRUE(written.is_string());
            EXPECT_NE(std::find(def.names.begin(), def.names.end(), written.get<std::string>()), def.names.end())
                << written.dump();
            return;
        // Three layouts are possible. Without a content key the variant's fields stand beside the
        // tag. With one, the value under that key follows either the variant's content type or its
        // field list. ExecuteMutationInput, for instance, has the tag key "name" and the content
        // key "args", so "name" picks the variant and "args" is checked against that variant's
        // record.
        case NamedDefinition::Kind::Tagged: {
            ASSERT_TRUE(written.is_object());
            const std::string tag_key(def.tag_key);
            // Needed before the search below, which indexes a const object by this key and may not
            // do so when the key is absent.
            ASSERT_TRUE(written.contains(tag_key));
            const auto variant = std::find_if(def.variants.begin(), def.variants.end(), [&](const auto& v) {
                return v.name == written[tag_key].get<std::string>();
            });
            ASSERT_NE(variant, def.variants.end()) << written.dump();
            if (def.content_key.empty()) {
                fields_match(written, variant->fields, {tag_key});
            } else if (variant->content) {
                expect_form(written.at(std::string(def.content_key)), *variant->content, types, at + ".content");
            } else if (!variant->fields.empty()) {
                // A variant with neither a content type nor fields ends here, and whatever may
                // stand under the content key is not examined.
                fields_match(written.at(std::string(def.content_key)), variant->fields, {});
            }
            return;
        }
        case NamedDefinition::Kind::Union: {
            // Without variants the loop would try nothing, so an empty union is reported as such
            // and not as a value that fits no variant.
            ASSERT_FALSE(def.variants.empty()) << desc.name;
            // Some one variant fits: each is tried with its failures held back.
            for (const auto& v : def.variants) {
                ::testing::TestPartResultArray failures;
                {
                    // The reporter diverts failures into the array for as long as it lives. The
                    // inner block ends its life before the array is read, so that the ADD_FAILURE
                    // calls further down reach the real reporter again instead of being swallowed.
                    const ::testing::ScopedFakeTestPartResultReporter hold(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                    // Each variant of a union has to carry a content type, since it is
                    // dereferenced without a check. A fatal assertion inside ends this call only,
                    // so the next variant still gets its turn.
                    expect_form(written, *v.content, types, at);
                }
                // The first variant that fits decides; the failures of those tried before it are
                // dropped with their arrays.
                if (failures.size() == 0) return;
                // With a single variant there is nothing to choose between, so its own messages
                // are passed on, as they say more than the general one below. Each is raised again
                // as a nonfatal failure, even if it was fatal when held.
                if (def.variants.size() == 1) {
                    for (int i = 0; i < failures.size(); ++i) ADD_FAILURE() << failures.GetTestPartResult(i).message();
                    return;
                }
            }
            ADD_FAILURE() << "no variant of " << desc.name << " fits " << written.dump();
            return;
        }
        // An Unknown type accepts every value. The event tests therefore check that a payload's
        // type is not Unknown before they call this function, as a pass would otherwise mean
        // nothing.
        case NamedDefinition::Kind::Unknown: return;
    }
}

TEST(TypeDescriptions, EachDescriptionHasTheFormItsWriterWrites) {
    namespace ext = plugins::browser::extensions::types;
    namespace copy = plugins::files::copy_job;
    namespace note = plugins::notifications::envelope;
    // The child fills the seventh field with 2 and has no children; the parent leaves that field
    // unset and holds the child. Between them they cover both states of the nullable field, and an
    // empty as well as a nested list.
    ext::ExtensionMenuItem child{"c", "Child", ext::ExtensionMenuItemType::radio, true, true, false, 2, {}};
    ext::ExtensionMenuItem menu{"m",          "Menu", ext::ExtensionMenuItemType::normal, true, false, true,
                                std::nullopt, {child}};
    // Only one member is set on the read half and a different one on the write half, so each of
    // the two is written once with a value and once with its default.
    plugins::db::sync::DbEmbeddedStatus status;
    status.storage_path = "/db";
    status.sync.read.next_run_at = "2026-01-01T00:00:00Z";
    status.sync.write.last_status = plugins::db::sync::DbSyncTickStatus::RetryableFailure;
    note::NotificationEnvelope envelope;
    envelope.id = "n-1";
    envelope.audience = note::Audience::context("ctx");
    envelope.content.title = "Title";
    envelope.payload = Json{{"any", 1}};
    plugins::agent::bridge::AgentOperationRequestEvent request{plugins::agent::bridge::FsApprovalRequest{
        "r", plugins::agent::bridge::AgentFsOperation::Copy, "/a", std::nullopt, "why", "chat"}};
    plugins::canvas_clipboard::CanvasPendingCutChangedEvent cut;
    cut.revision = 3;
    cut.operation_id = "op";
    updater::common::AppUpdateState update;
    update.version = "1.2.3";
    update.error = updater::common::UpdateError::Network;

    struct Case {
        std::string_view type;
        Json written;
    };
    // Types whose form varies with their content appear more than once. The first CopyJobUpdate
    // has no error text and one path, the second has "disk full" and an empty list, so both states
    // of each are compared with the same description.
    const Case cases[] = {
        {"CopyJobUpdate",
         json::write(copy::CopyJobUpdate{"j", copy::CopyJobStatus::Finalizing, 9, std::nullopt, {"/p"}})},
        {"CopyJobUpdate", json::write(copy::CopyJobUpdate{"j", copy::CopyJobStatus::Failed, 0, "disk full", {}})},
        {"ReplaceMovePathResult", json::write(copy::ReplaceMovePathResult::failed("gone"))},
        {"LinkTargetResult", json::write(plugins::files::link_processing::LinkTargetResult{
                                 false, "/t", plugins::files::link_processing::TargetType::Directory})},
        {"LinkTargetResult", json::write(plugins::files::link_processing::LinkTargetResult{})},
        {"ExtensionInfo", ext::write_json(ext::ExtensionInfo{"id",
                                                             "Name",
                                                             std::nullopt,
                                                             "d",
                                                             "1.0",
                                                             "/x",
                                                             std::nullopt,
                                                             "https://h",
                                                             true,
                                                             {ext::ExtensionDisableReason::corrupted},
                                                             {{"chrome-extension://id/p.html", "P",
                                                               ext::ExtensionPageKind::options}}})},
        {"ExtensionMenuItem", ext::write_json(menu)},
        {"ExtensionActionBadge", ext::write_json(ext::ExtensionActionBadge{"3", "#fff", "#000"})},
        {"ExtensionOpStatus", ext::write_json(ext::ExtensionOpStatus::blocked_by_policy)},
        {"DbEmbeddedStatus", plugins::db::sync::write_json(status)},
        {"DbEmbeddedProbe", plugins::db::worker::write_json(plugins::db::worker::DbEmbeddedProbe{"15.4", 30, 12})},
        {"NotificationEnvelope", note::write_json(envelope)},
        {"AgentProviderModel", plugins::agent::to_json_value(plugins::agent::AgentProviderModel{"m", "Model"})},
        {"AgentOperationRequestEvent", plugins::agent::bridge::write_json(request)},
        {"AuthCommandOutput", json::write(plugins::auth::AuthCommandOutput{})},
        {"CanvasPendingCutChangedEvent", json::write(cut)},
        {"AppUpdateState", json::write(update)},
        {"AuthStartLoginOutput", json::write(plugins::auth::AuthStartLoginOutput{"https://id/authorize", "l-1"})},
    };
    // One collection serves all cases, so the second CopyJobUpdate is looked up when its name is
    // already registered. The check after the loop confirms that neither this nor the overlap
    // between types left a failure behind.
    TypeCollection types;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.written.dump());
        const auto desc = describe_owned_type(c.type, types);
        ASSERT_TRUE(desc) << c.type;
        EXPECT_EQ(desc->name, c.type);
        expect_form(c.written, *desc, types, std::string(c.type));
    }
    EXPECT_FALSE(types.failure());
}

// What the events carry is found by the same lookup, the shared types' too.
TEST(TypeDescriptions, EventPayloadsAreFoundByNameWithTheFormTheirWritersWrite) {
    namespace ev = plugins::browser::events;
    namespace ext = plugins::browser::extensions;
    ev::NativeAppStateChanged state{"app", 4, ev::NativeAppState::Running, ev::NativeAppState::Launching, {"", ""}};
    // Complements the ExtensionInfo in the test above: the third field is set here and was empty
    // there, the fourth and eighth are the other way round, and both lists are empty.
    ext::events::EventExtensionInstalledData installed{
        ext::types::ExtensionInfo{"id", "N", "S", std::nullopt, "1", "/p", std::nullopt, std::nullopt, false, {}, {}},
        true};
    struct Case {
        std::string_view type;
        Json written;
    };
    const Case cases[] = {
        {"EventCloseTabData", ev::write_json(ev::EventCloseTabData{"tab"})},
        {"NativeAppStateChanged", ev::write_json(state)},
        {"EventExtensionInstalledData", ext::events::write_json(installed)},
        {"EventExtensionPopupClosedData",
         ext::events::write_json(ext::events::EventExtensionPopupClosedData{"t", "e"})},
        {"GlobalShortcutTriggeredEvent",
         types::shortcuts::write_json(types::shortcuts::GlobalShortcutTriggeredEvent{
             types::shortcuts::ShortcutAction::ToggleSearch, types::shortcuts::ShortcutTriggerState::Released})},
        {"MainWindowFullscreenChangedEvent", json::write(types::window_mode::MainWindowFullscreenChangedEvent{true})},
    };
    TypeCollection types;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.written.dump());
        // The result is a plain TypeDesc, not an optional, so a name without an owner does not
        // show in it. The two checks that follow look at the registered definition instead, the
        // first of them guarding the pointer that the second one uses.
        const TypeDesc desc = bindings::describe_named(c.type, types, &describe_owned_type);
        ASSERT_NE(types.find_named(c.type), nullptr);
        EXPECT_NE(types.find_named(c.type)->definition.kind, NamedDefinition::Kind::Unknown);
        expect_form(c.written, desc, types, std::string(c.type));
    }
    EXPECT_FALSE(types.failure());
}

// Built on first use and kept until the process ends, so tests may hold references into it and
// event_payload can return one. The handler passed in just returns false; these tests use only the
// descriptions and never invoke a command.
const bindings::TypedBindings& built_bindings() {
    static const bindings::TypedBindings built =
        *bindings::build_typed_bindings([](platform::shell::Invoke) { return false; }, &describe_owned_type);
    return built;
}

// A linear search by event name. An unknown name records a nonfatal failure and returns a default
// description, which is static because the caller receives a reference that must outlive this
// call.
const TypeDesc& event_payload(std::string_view event_name) {
    for (const auto& e : built_bindings().event_payloads()) {
        if (e.event_name == event_name) return e.payload;
    }
    static const TypeDesc none;
    ADD_FAILURE() << "no event " << event_name;
    return none;
}

TEST(TypeDescriptions, EveryEventPayloadIsDescribed) {
    const auto& built = built_bindings();
    EXPECT_FALSE(built.types().failure());
    // Compares with the table of event types, so an event that was left out of the build is
    // noticed; the loop below sees only what was registered.
    ASSERT_EQ(built.event_payloads().size(), bindings::event_types().size());
    std::vector<std::string_view> unknown;
    // Goes over the whole collection and not just the payloads, so an Unknown type that is reached
    // only through a nested field counts as well.
    for (const auto& t : built.types().types()) {
        if (t.definition.kind == NamedDefinition::Kind::Unknown) unknown.push_back(t.name);
    }
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown, std::vector<std::string_view>{});
}

// Two builds in one process write the same declarations, byte for byte (the
// current-check compares them with the committed file).
TEST(TypeDescriptions, TheExportWritesTheSameBytesEachTime) {
    // The first text comes from the shared bindings, the second from a separate build made later
    // in the same process. State carried over from one build to the next, or an unstable order,
    // would show up as a difference.
    const auto first = bindings::declarations::write_declarations(built_bindings());
    ASSERT_TRUE(first) << first.error().to_string();
    auto again = bindings::build_typed_bindings([](platform::shell::Invoke) { return false; }, &describe_owned_type);
    ASSERT_TRUE(again) << again.error().to_string();
    const auto second = bindings::declarations::write_declarations(*again);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(*first, *second);
    // Two empty or cut-off texts would also be equal; the lower bound rules that out.
    EXPECT_GT(first->size(), 50'000u);
}

// Every named type that is built gives samples (what its writer writes), and
// each has the form its declaration gives.
TEST(TypeDescriptions, EveryNamedTypeGivesSamplesOfItsDeclaredForm) {
    const auto& types = built_bindings().types();
    std::vector<std::string_view> without;
    std::size_t count = 0;
    for (const auto& t : types.types()) {
        const auto kind = t.definition.kind;
        // A builtin has no definition of its own to sample, and an Unknown type would accept any
        // sample.
        if (kind == NamedDefinition::Kind::Builtin || kind == NamedDefinition::Kind::Unknown) continue;
        // The samples function may be unset. That counts the same as returning no samples: the
        // name goes on the list that is compared at the end.
        const std::vector<Json> samples = t.samples ? t.samples(types, t) : std::vector<Json>{};
        if (samples.empty()) without.push_back(t.name);
        // The collection lists definitions, while expect_form takes a description, so a reference
        // to the type is put together by hand. The walk then finds the definition again by its
        // name.
        TypeDesc reference;
        reference.kind = TypeDesc::Kind::Reference;
        reference.named = t.id;
        reference.name = t.name;
        for (const Json& sample : samples) expect_form(sample, reference, types, std::string(t.name));
        count += samples.size();
    }
    // The analytics event's property enumerations are only read, like it.
    std::vector<std::string_view> analytics;
    // Collects the names a description refers to, each once. List itself is left out, but its
    // items are followed. A lambda cannot name itself, hence the self parameter. The recursion
    // follows only the items of the description and never opens a named type, so types that refer
    // to each other cannot make it endless.
    const auto reach = [&](const auto& self, const TypeDesc& d) -> void {
        if (d.kind == TypeDesc::Kind::Reference && d.name != "List" &&
            std::find(analytics.begin(), analytics.end(), d.name) == analytics.end()) {
            analytics.push_back(d.name);
        }
        for (const TypeDesc& item : d.items) self(self, item);
    };
    // A variant states its properties either as a content type or as fields of its own, so both
    // are followed.
    for (const auto& variant : types.find_named("AnalyticsEvent")->definition.variants) {
        if (variant.content) reach(reach, *variant.content);
        for (const auto& f : variant.fields) reach(reach, f.type);
    }
    // Iterates over a copy because reach appends to analytics, which could invalidate the
    // iterators of a loop over the vector itself. The copy also limits this to one more level:
    // names first found here are added but their own fields are not opened.
    for (const std::string_view name : std::vector<std::string_view>(analytics)) {
        if (const auto* named = types.find_named(name)) {
            for (const auto& f : named->definition.fields) reach(reach, f.type);
        }
    }
    // Shows that the walk really reached the property types, so that the removal below is not
    // working with a nearly empty list.
    EXPECT_GT(analytics.size(), 20u);
    std::erase_if(without, [&](std::string_view name) {
        return std::find(analytics.begin(), analytics.end(), name) != analytics.end();
    });
    // The expected names are in alphabetical order to match this sort, so a new one has to go in
    // at its sorted place. AnalyticsEvent stays among them because the walk gathers what the event
    // refers to, not the event itself.
    std::sort(without.begin(), without.end());
    // What the front end sends and no writer writes.
    EXPECT_EQ(without, (std::vector<std::string_view>{"AgentBridgeCommandResult", "AnalyticsEvent",
                                                      "AuthCancelLoginInput", "ExecuteMutationInput",
                                                      "MessengerAuthStatus", "ScriptInputs", "TelegramProbeRequest"}));
    // The total on the right includes builtins, which add no samples, so this holds only if the
    // types give more than one sample on average.
    EXPECT_GT(count, types.types().size());
}

// Supplies the error arm for the first screenshot-event case; the second case carries the success
// arm, so both forms of the result are checked against one declaration.
types::json_result::JsonResult<types::screenshot::EmitScreenshot> json_result_error() {
    return types::json_result::JsonResult<types::screenshot::EmitScreenshot>::err(types::error::Error{5, "gone"});
}

// What each sender really writes has the form its event declares.
TEST(TypeDescriptions, EachEventPayloadHasTheFormItsSenderWrites) {
    namespace ev = plugins::browser::events;
    namespace ext = plugins::browser::extensions::events;
    namespace live = plugins::db::types::live;
    namespace auth = plugins::auth;
    auth::AuthSession session{"u-1", "a@b.c", auth::AuthSessionStatus::Authenticated};
    // One set without a context and one with "ctx", so a single payload covers both states of the
    // optional.
    live::DbPoolChangesPayload changes{
        {live::DbPoolChangesSet{"pool.tabs", std::nullopt, {}}, live::DbPoolChangesSet{"pool.notes", "ctx", {}}}};
    namespace progress = plugins::agent::tools;
    namespace note = plugins::notifications::events;
    namespace sync = plugins::db::sync;
    namespace stream = plugins::browser::stream;
    namespace route = plugins::notifications::route;
    plugins::notifications::envelope::NotificationEnvelope published;
    // The route must be set before the cases are built, because the notification-activated-event
    // case dereferences it.
    published.route = route::NotificationRoute{std::nullopt, route::RouteTarget(route::PasswordsList{})};
    struct Case {
        std::string_view event;
        Json written;
    };
    // Events listed twice differ in an optional value or in the result they carry:
    // agent-tool-progress-event comes with "chat-1" and without a chat, sync-status-event with and
    // without a message, screenshot-event as an error and as a success.
    const Case cases[] = {
        {"close-tab-event", ev::write_json(ev::ok_event<ev::CloseTabEvent>(ev::EventCloseTabData{"tab"}))},
        {"browser-file-dialog-event", ev::write_json(ev::BrowserFileDialogEvent{"tab", true})},
        {"password-import-conflicts-event",
         ev::write_json(ev::PasswordImportConflictsEvent{{ev::PasswordEntryData{"https://h", "u", "p", ""}}})},
        {"audio-event",
         types::json_result::write_json(types::audio::AudioEvent::ok(types::audio::AudioState{40, true}))},
        {"network-change-event",
         types::json_result::write_json(types::network::NetworkChangeEvent::err(types::error::Error{3, "no adapter"}))},
        {"db-pool-changes-event", json::write(changes)},
        {"db-projection-invalidated-event", json::write(live::DbProjectionInvalidatedPayload{"reset"})},
        {"extension-popup-closed-event", ext::write_event(ext::ExtensionPopupClosedEvent{{"tab", "ext"}})},
        {"app-exit-prepare-requested",
         json::write(app_exit::events::AppExitPrepareRequested{7, app_exit::events::AppExitPrepareStage::Save})},
        {"app-exit-confirm-requested", app_exit::events::write_json(app_exit::events::AppExitConfirmRequested{})},
        {"auth-session-changed-event", auth::write_json(auth::AuthSessionChangedEvent{session})},
        {"auth-login-flow-event",
         json::write(auth::AuthLoginFlowEvent{"l-1", auth::AuthLoginFlowStatus::Completed, session, std::nullopt})},
        {"screenshot-event",
         types::screenshot::write_json(types::screenshot::ScreenshotEvent{"app", "cap-1", json_result_error()})},
        {"screenshot-event",
         types::screenshot::write_json(types::screenshot::ScreenshotEvent{
             "app", "cap-2",
             types::json_result::JsonResult<types::screenshot::EmitScreenshot>::ok(
                 types::screenshot::EmitScreenshot{"/p.png", "preview-app.png", "app", 12, 1700000000123})})},
        {"notifications-invalidated-event",
         plugins::notifications::events::write_json(plugins::notifications::events::NotificationsInvalidatedEvent{})},
        {"agent-tool-progress-event", json::write(progress::AgentToolProgressEvent{
                                          "chat-1", "fs_read_file", progress::AgentToolProgressStatus::Started})},
        {"agent-tool-progress-event", json::write(progress::AgentToolProgressEvent{
                                          std::nullopt, "fs_read_file", progress::AgentToolProgressStatus::Finished})},
        {"notification-published-event",
         json::write(note::NotificationPublishedEvent{published,
                                                      plugins::notifications::envelope::SystemDelivery::AlreadyShown})},
        {"notification-activated-event", json::write(note::NotificationActivatedEvent{*published.route})},
        {"sync-status-event", json::write(sync::SyncStatusEvent{{sync::SyncState::Idle, std::nullopt}})},
        {"sync-status-event", json::write(sync::SyncStatusEvent{{sync::SyncState::Offline, "unreachable"}})},
        {"tab-stream-state-event",
         json::write(stream::TabStreamStateEvent{{"t", stream::TabStreamState::Stopped, "hidden"}})},
        {"tab-stream-state-event",
         json::write(stream::TabStreamStateEvent{{"t", stream::TabStreamState::Streaming, std::nullopt}})},
        {"tab-cursor-event", json::write(stream::TabCursorEvent{{"t", "pointer", "https://example.org/"}})},
        {"tab-cursor-event", json::write(stream::TabCursorEvent{{"t", "text", std::nullopt}})},
    };
    // The payload descriptions come from these same bindings, so their names have to be resolved
    // in this collection.
    const auto& types = built_bindings().types();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.written.dump());
        const TypeDesc& desc = event_payload(c.event);
        // A payload must be a named type. The assertions end the whole test at the first case that
        // breaks this, since the lines after them use the name and then the pointer it leads to.
        ASSERT_EQ(desc.kind, TypeDesc::Kind::Reference);
        ASSERT_NE(types.find_named(desc.name), nullptr);
        EXPECT_NE(types.find_named(desc.name)->definition.kind, NamedDefinition::Kind::Unknown);
        expect_form(c.written, desc, types, std::string(c.event));
    }
    // An envelope declares the failure only where its sender can send one.
    EXPECT_EQ(types.find_named(event_payload("close-tab-event").name)->definition.variants.size(), 1u);
    EXPECT_EQ(types.find_named(event_payload("extension-popup-closed-event").name)->definition.variants.size(), 1u);
    const auto& network = types.find_named(event_payload("network-change-event").name)->definition;
    // Guards the index used below. The order counts too: the error variant is expected second.
    ASSERT_EQ(network.variants.size(), 2u);
    EXPECT_EQ(network.variants[1].name, "err");
    EXPECT_EQ(network.variants[1].content->name, "Error");
    // A payload that is not the declared one is caught.
    EXPECT_NONFATAL_FAILURE(expect_form(Json{{"status", "ok"}, {"data", {{"tab", "t"}}}},
                                        event_payload("close-tab-event"), types, "renamed"),
                            "tab");
    // Here "message" is left out. The null session is accepted, so the key comparison is the one
    // failure, with three keys written against a list that still holds "message". It also pins
    // that this key is written as null when there is no message, not omitted.
    EXPECT_NONFATAL_FAILURE(expect_form(Json{{"loginId", "l-1"}, {"status", "completed"}, {"session", nullptr}},
                                        event_payload("auth-login-flow-event"), types, "short"),
                            "message");
}

// Starts from a correctly written value and breaks one thing at a time. EXPECT_NONFATAL_FAILURE
// wants exactly one nonfatal failure containing the given text, so each broken form must be caught
// by an EXPECT in expect_form; an ASSERT would be fatal and would not count.
TEST(TypeDescriptions, AFormThatDiffersFromTheDescriptionIsCaught) {
    TypeCollection types;
    const auto desc = describe_owned_type("CopyJobUpdate", types);
    ASSERT_TRUE(desc);
    Json written = json::write(plugins::files::copy_job::CopyJobUpdate{
        "j", plugins::files::copy_job::CopyJobStatus::Queued, 0, std::nullopt, {}});
    Json renamed = Json::object();
    // Copies the object key by key so that the renamed key keeps its place. Erasing and adding it
    // again could also change the order, and the failure would then no longer prove that the name
    // alone is noticed.
    for (const auto& [key, value] : written.items()) renamed[key == "copiedBytes" ? "copied_bytes" : key] = value;
    EXPECT_NONFATAL_FAILURE(expect_form(renamed, *desc, types, "renamed"), "copied_bytes");
    Json nulled = written;
    // The key list stays correct, so the failure can come only from a null in a field that is not
    // Nullable.
    nulled["jobId"] = nullptr;
    EXPECT_NONFATAL_FAILURE(expect_form(nulled, *desc, types, "nulled"), "jobId");
    Json unnamed = written;
    // Still a string, so it passes the type check and fails only because "paused" is not among the
    // declared names.
    unnamed["status"] = "paused";
    EXPECT_NONFATAL_FAILURE(expect_form(unnamed, *desc, types, "unnamed"), "paused");
}

TEST(TypeDescriptions, OptionalityAndNestingFollowTheTables) {
    TypeCollection types;
    // These five calls register the types along with what they reach. The lookups below
    // dereference find_named without a check and rely on that. All registration is done before the
    // first reference into the collection is taken, so none is held while the collection grows.
    ASSERT_TRUE(describe_owned_type("CopyJobRequest", types));
    ASSERT_TRUE(describe_owned_type("ExtensionMenuItem", types));
    ASSERT_TRUE(describe_owned_type("ExecuteMutationInput", types));
    ASSERT_TRUE(describe_owned_type("AnalyticsEvent", types));
    ASSERT_TRUE(describe_owned_type("ScriptInputs", types));

    // A key the reader lets be missing is marked so; the others are not.
    const auto& request = types.find_named("CopyJobRequest")->definition.fields;
    // Fixes the field count before fields are read by position; a field added in front would shift
    // the indexes used below.
    ASSERT_EQ(request.size(), 3u);
    EXPECT_FALSE(request[0].may_be_missing);
    EXPECT_TRUE(request[2].may_be_missing);
    EXPECT_EQ(request[2].key, "replaceExisting");

    // A menu item's children are a list of menu items: one named type.
    const auto& menu = types.find_named("ExtensionMenuItem")->definition.fields;
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[7].type.name, "List");
    // The element is a reference by name back to the type being described, which is how a
    // recursive type is expressed without endless nesting.
    EXPECT_EQ(menu[7].type.items[0].name, "ExtensionMenuItem");
    EXPECT_EQ(menu[6].type.kind, TypeDesc::Kind::Nullable);
    // ExtensionMenuItemType was not asked for by name; it is in the collection because
    // ExtensionMenuItem refers to it. The names are compared in their declared order.
    EXPECT_EQ(types.find_named("ExtensionMenuItemType")->definition.names,
              (std::vector<std::string_view>{"normal", "checkbox", "radio", "separator"}));

    // The 77 mutations, by name in catalogue order, each with its record.
    const auto& mutation = types.find_named("ExecuteMutationInput")->definition;
    EXPECT_EQ(mutation.kind, NamedDefinition::Kind::Tagged);
    EXPECT_EQ(mutation.tag_key, "name");
    EXPECT_EQ(mutation.content_key, "args");
    // The count and the last name change when a mutation is appended to the catalogue, so both
    // expectations have to be updated along with it.
    ASSERT_EQ(mutation.variants.size(), 77u);
    EXPECT_EQ(mutation.variants.back().name, "searchHistory.record");
    for (const auto& v : mutation.variants) {
        SCOPED_TRACE(v.name);
        // Stops before content is dereferenced. Each mutation's arguments must be a named type
        // that is itself registered, not a description written out in place.
        ASSERT_TRUE(v.content);
        EXPECT_EQ(v.content->kind, TypeDesc::Kind::Reference);
        EXPECT_NE(types.find_named(v.content->name), nullptr);
    }

    // Analytics: 42 events under "event", their properties under "properties".
    const auto& analytics = types.find_named("AnalyticsEvent")->definition;
    EXPECT_EQ(analytics.tag_key, "event");
    EXPECT_EQ(analytics.content_key, "properties");
    // Variants are counted one per event, so a new event changes this number.
    EXPECT_EQ(analytics.variants.size(), 42u);

    const auto& script = types.find_named("ScriptInputs")->definition;
    EXPECT_EQ(script.tag_key, "target");
    ASSERT_EQ(script.variants.size(), 1u);
    // The content is a reference, and the next line finds the type behind it although only
    // ScriptInputs was asked for.
    EXPECT_EQ(script.variants[0].content->name, "TelegramProbeRequest");
    EXPECT_EQ(types.find_named("TelegramProbeRequest")->definition.variants.size(), 12u);
    EXPECT_FALSE(types.failure());
}

}  // namespace
}  // namespace bc::dispatch
