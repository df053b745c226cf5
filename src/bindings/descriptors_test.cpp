#include "bindings/descriptors.hpp"
#include "types/descriptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using bc::bindings::CommandDescriptor;
using bc::bindings::CommandRow;
using bc::bindings::SignatureParam;
using bc::json::Primitive;
using bc::json::TypeCollection;
using bc::json::TypeDesc;

// A compact form of a description: "str" for the primitive string, "u8",
// "?T" for a nullable, "()" for unit, Name<T> for a reference.
std::string form(const TypeDesc& d) {
    switch (d.kind) {
        case TypeDesc::Kind::Primitive: {
            static constexpr std::string_view names[] = {"bool", "i32", "u32", "u64", "usize", "u8",
                                                         "str",  "i8",  "i16", "u16", "i64",   "f64"};
            return std::string(names[static_cast<std::size_t>(d.primitive)]);
        }
        case TypeDesc::Kind::Nullable: return "?" + form(d.items[0]);
        case TypeDesc::Kind::Tuple: {
            std::string out = "(";
            for (std::size_t i = 0; i < d.items.size(); ++i) out += (i ? ", " : "") + form(d.items[i]);
            return out + ")";
        }
        case TypeDesc::Kind::Reference: {
            std::string out(d.name);
            if (d.items.empty()) return out;
            out += "<";
            for (std::size_t i = 0; i < d.items.size(); ++i) out += (i ? ", " : "") + form(d.items[i]);
            return out + ">";
        }
    }
    return {};
}

std::vector<std::string_view> names_of(const TypeCollection& types) {
    std::vector<std::string_view> names;
    for (const auto& t : types.types()) names.push_back(t.name);
    return names;
}

const CommandRow& row(std::string_view name) {
    const auto rows = bc::bindings::command_rows();
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == name; });
    EXPECT_NE(it, rows.end()) << name;
    return *it;
}

CommandDescriptor describe(std::string_view name, TypeCollection& types) {
    return bc::bindings::describe_row(row(name), types, {});
}

std::string arguments_of(const CommandDescriptor& d) {
    std::string out;
    for (const auto& a : d.arguments) out += (out.empty() ? "" : " ") + a.name + ":" + form(a.type);
    return out;
}

TEST(CommandDescriptors, RowsStandInCommandOrderTypedFirst) {
    const auto rows = bc::bindings::command_rows();
    ASSERT_GE(rows.size(), 167u);
    EXPECT_EQ(rows[0].name, "is_performance_overlay_enabled");
    EXPECT_EQ(rows[150].name, "agent_register_attachment_paths");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(rows[i].declaration == bc::dispatch::Declaration::NameOnly, i >= 151 && i < 167);
    }
}

TypeCollection& exported_types() {
    static TypeCollection types;
    return types;
}

const bc::bindings::DescriptorExport& exported() {
    static const bc::bindings::DescriptorExport out = bc::bindings::export_descriptors(exported_types(), {});
    return out;
}

const CommandDescriptor& descriptor(std::string_view name) {
    const auto& typed = exported().typed;
    const auto it =
        std::find_if(typed.begin(), typed.end(), [&](const CommandDescriptor& d) { return d.name == name; });
    EXPECT_NE(it, typed.end()) << name;
    return *it;
}

TEST(CommandDescriptors, ExportHasOneDescriptorPerTypedRowInOrder) {
    const auto& typed = exported().typed;
    ASSERT_EQ(typed.size(), 151u);
    EXPECT_EQ(typed.capacity(), 151u);
    const auto rows = bc::bindings::command_rows();
    for (std::size_t n = 0; n < typed.size(); ++n) EXPECT_EQ(typed[n].name, rows[n].name) << n;
    EXPECT_EQ(std::count_if(typed.begin(), typed.end(), [](const auto& d) { return d.async; }), 85);
    EXPECT_EQ(std::count_if(typed.begin(), typed.end(), [](const auto& d) { return !d.documentation.empty(); }), 26);
    EXPECT_EQ(std::count_if(typed.begin(), typed.end(), [](const auto& d) { return d.deprecation.has_value(); }), 0);
    std::vector<std::string_view> added;
    for (const auto& d : exported().added) added.push_back(d.name);
    EXPECT_EQ(added, (std::vector<std::string_view>{
                         "start_browser_tab_stream", "stop_browser_tab_stream", "send_browser_tab_input",
                         "get_context_folder", "get_sync_status", "convert_office_to_pdf", "get_panel_address",
                         "get_dropped_file_paths", "answer_permission_prompt", "open_browser_tab_menu",
                         "choose_browser_tab_menu", "pick_and_add_extension", "list_folder_entries",
                         "answer_password_offer", "fill_saved_password", "get_named_files_metadata"}));
    CommandDescriptor shutdown = descriptor("shutdown");
    shutdown.name = "reboot";
    EXPECT_EQ(shutdown, descriptor("reboot"));
}

TEST(CommandDescriptors, ArgumentsAndResultsUnderTheirDeclaredNames) {
    struct Case {
        std::string_view command;
        bool async;
        std::string arguments;
        std::string result;  // "-" for none
    };
    const Case cases[] = {
        {"is_performance_overlay_enabled", false, "", "bool"},
        {"set_current_window_focus", true, "", "-"},
        {"set_current_webview_focus", true, "", "-"},
        {"reveal_main_window", true, "", "-"},
        {"get_crash_dumps_enabled", false, "", "bool"},
        {"cancel_all_downloads", false, "", "usize"},
        {"open_browser_tab", false, "id:String", "-"},
        {"get_update_state", false, "", "Result<AppUpdateState, UpdateError>"},
        {"reboot", false, "", "Result<(), Error>"},
        {"set_browser_rect", false, "id:String x:i32 y:i32 width:i32 height:i32 position_anchor:?BrowserPositionAnchor",
         "-"},
        {"auth_logout", true, "", "Result<AuthCommandOutput, String>"},
        {"keychain_set_secret", true, "key:String secret:List<u8>", "Result<(), String>"},
        {"list_tree_children", true, "folder_path:Path limit:?usize", "Result<List<TreeFolderMetadata>, Error>"},
        {"request_app_exit", false, "confirm:bool exit_code:?i32", "-"},
        {"start_copy_job", true, "request:CopyJobRequest on_update:Channel<CopyJobUpdate>", "Result<String, String>"},
        {"format_browser_urls", true, "urls:List<String>", "?List<?BrowserUrlPresentation>"},
        {"search_file_browser", false, "root_str:String search_string:str max_depth:?usize filter:List<String>",
         "Result<SearchEventData, Error>"},
        {"close_browser_tab", false, "id:String", "Result<ScrollPoint, Error>"},
        {"get_browser_link", false, "id:str", "?String"},
        {"create_browser_tab", false,
         "id:str url:str profile_id:String context_id:?String rect:Rect scroll_pos:ScrollPoint "
         "user_agent:?String attach_to:?String scripts:?List<TabScript> "
         "position_anchor:?BrowserPositionAnchor",
         "bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const CommandDescriptor& d = descriptor(c.command);
        EXPECT_EQ(d.async, c.async);
        EXPECT_EQ(arguments_of(d), c.arguments);
        EXPECT_EQ(d.result ? form(*d.result) : "-", c.result);
    }
}

TEST(CommandDescriptors, DocumentationKeepsLinesBlanksAndQuotes) {
    EXPECT_EQ(descriptor("sleep").documentation,
              " Перевести систему в спящий режим.\n\n - `hibernate = false` — обычный \"сон\" (Suspend).\n"
              " - `hibernate = true` — гибернация (Hibernate).");
    EXPECT_EQ(descriptor("show_window_without_focus").documentation, " Показывает окно, не отдавая ему фокус");
    EXPECT_EQ(descriptor("get_crash_dumps_enabled").documentation,
              " `true`, если подключ LocalDumps есть и `DumpFolder` указывает в наш каталог.");
    EXPECT_EQ(descriptor("open_browser_tab").documentation, "");
    // Every line of every text begins with the blank after the comment marker
    // (an empty line stays empty).
    for (const auto& d : exported().typed) {
        if (d.documentation.empty()) continue;
        SCOPED_TRACE(d.name);
        std::size_t at = 0;
        while (at <= d.documentation.size()) {
            const std::size_t end = std::min(d.documentation.find('\n', at), d.documentation.size());
            const std::string_view line = std::string_view(d.documentation).substr(at, end - at);
            EXPECT_TRUE(line.empty() || line.front() == ' ') << line;
            at = end + 1;
        }
    }
    for (std::string_view ours :
         {"analytics_set_telegram_status", "pick_and_import_passwords_csv", "agent_pick_attachments"}) {
        SCOPED_TRACE(ours);
        EXPECT_NE(descriptor(ours).documentation.find("\xd0"), std::string::npos);  // Cyrillic
    }
    EXPECT_EQ(std::count(descriptor("pick_and_import_passwords_csv").documentation.begin(),
                         descriptor("pick_and_import_passwords_csv").documentation.end(), '\n'),
              2);
    EXPECT_EQ(std::count(descriptor("agent_pick_attachments").documentation.begin(),
                         descriptor("agent_pick_attachments").documentation.end(), '\n'),
              4);
}

TEST(CommandDescriptors, SharedTypesAreDescribedFromTheirOwnTables) {
    exported();
    const TypeCollection& types = exported_types();
    EXPECT_FALSE(types.failure());
    struct Case {
        std::string_view type;
        bc::json::NamedDefinition::Kind kind;
        std::vector<std::string_view> keys;  // fields, or the enumeration's names
    };
    using Kind = bc::json::NamedDefinition::Kind;
    const Case cases[] = {
        {"Rect", Kind::Record, {"x", "y", "width", "height"}},
        {"Error", Kind::Record, {"code", "message"}},
        {"AppLocale", Kind::Enumeration, {"en", "ru"}},
        {"TooltipPosition", Kind::Enumeration, {"top", "bottom", "left", "right", "cursor"}},
        {"EnergySource", Kind::Tagged, {}},
        {"SearchEventData", Kind::Tagged, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const bc::json::NamedType* named = types.find_named(c.type);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->definition.kind, c.kind);
        std::vector<std::string_view> keys = named->definition.names;
        for (const auto& f : named->definition.fields) keys.push_back(f.key);
        EXPECT_EQ(keys, c.keys);
    }
    // The search steps stand inline, so the shared Error is the only "Error".
    const auto& steps = types.find_named("SearchEventData")->definition;
    EXPECT_EQ(steps.content_key, "data");
    ASSERT_EQ(steps.variants.size(), 7u);
    EXPECT_EQ(steps.variants[6].name, "error");
    ASSERT_EQ(steps.variants[6].fields.size(), 3u);
    EXPECT_EQ(steps.variants[6].fields[0].key, "message");
    EXPECT_EQ(steps.variants[3].fields[2].key, "snippets");
    EXPECT_EQ(types.find_named("Error")->definition.fields[0].key, "code");
}

TEST(CommandDescriptors, WithoutTheOwnersOnlySharedTypesAreDescribed) {
    exported();
    std::vector<std::string_view> unknown;
    for (const auto& t : exported_types().types()) {
        if (t.definition.kind == bc::json::NamedDefinition::Kind::Unknown) unknown.push_back(t.name);
    }
    std::sort(unknown.begin(), unknown.end());
    // The owners' types, which only the level that knows every owner finds
    // (its test lists what stays unknown there).
    const std::vector<std::string_view> expected = {
        "ActiveContextTransition",
        "AgentAttachmentPick",
        "AgentBridgeCommandResult",
        "AgentChatHistoryMessage",
        "AgentProviderModel",
        "AnalyticsEvent",
        "AppDisplayMode",
        "AppUpdateState",
        "AttachedWindowBounds",
        "AuthCancelLoginInput",
        "AuthCommandOutput",
        "AuthStartLoginOutput",
        "BrowserPositionAnchor",
        "BrowserUrlPresentation",
        "CanvasAppPreviewsByContextInput",
        "CanvasAppPreviewsByContextOutput",
        "CanvasAppUsageStatsResult",
        "CanvasClipboardApplyOutcome",
        "CanvasClipboardPasteArgs",
        "CanvasClipboardRead",
        "CanvasClipboardWriteArgs",
        "CanvasPendingCutChangedEvent",
        "ClipboardPayload",
        "CopyJobRequest",
        "CopyJobUpdate",
        "CrashDumpsError",
        "DbEmbeddedProbe",
        "DbEmbeddedStatus",
        "DbGlobalSearchInput",
        "DbGlobalSearchOutput",
        "EventPasswordImportComplete",
        "ExecuteMutationInput",
        "ExtensionActionBadge",
        "ExtensionActionResult",
        "ExtensionInfo",
        "ExtensionMenuItem",
        "ExtensionOpStatus",
        "FileBrowserSortPreference",
        "ImportConflictAction",
        "LinkTargetResult",
        "MessengerAuthStatus",
        "NotificationEnvelope",
        "NotificationRoute",
        "NotificationTemplates",
        "PasswordEntryData",
        "PasswordOperationResult",
        "ReplaceMovePathRequest",
        "ReplaceMovePathResult",
        "ScriptInputs",
        "SearchHistoryEntry",
        "SitePermission",
        "SitePermissionValue",
        "SubscribePoolChangesInput",
        "SubscribePoolChangesOutput",
        "SubscribePoolSnapshotInput",
        "SubscribePoolSnapshotOutput",
        "SyncStatus",
        "TabScript",
        "UpdateError",
    };
    EXPECT_EQ(unknown, expected);
    for (std::string_view name : unknown) {
        TypeCollection scratch;
        EXPECT_FALSE(bc::types::describe_shared_type(name, scratch)) << name;
    }
}

TEST(CommandDescriptors, NamedTypesEnterInFirstUseOrderInnerFirst) {
    TypeCollection types;
    describe("create_browser_tab", types);
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"String", "Rect", "ScrollPoint", "TabScript", "List",
                                                              "BrowserPositionAnchor"}));
    describe("close_browser_tab", types);
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"String", "Rect", "ScrollPoint", "TabScript", "List",
                                                              "BrowserPositionAnchor", "Error", "Result"}));

    TypeCollection copy;
    describe("start_copy_job", copy);
    EXPECT_EQ(names_of(copy),
              (std::vector<std::string_view>{"CopyJobRequest", "CopyJobUpdate", "Channel", "String", "Result"}));
    EXPECT_FALSE(types.failure());
}

TEST(CommandDescriptors, NameCursorDescribesOnlyParametersThatTookAName) {
    const CommandRow& rect = row("set_browser_rect");
    std::vector<SignatureParam> params;
    for (const auto& p : rect.params) params.push_back(bc::bindings::signature_param(p, {}));
    bool result_described = false;
    const bc::bindings::Describe result = [&](TypeCollection&) {
        result_described = true;
        return TypeDesc::of(Primitive::Bool);
    };

    TypeCollection types;
    const std::string_view three[] = {"id", "x", "y"};
    const CommandDescriptor short_names = bc::bindings::describe_signature(false, "set_browser_rect", types, three, {},
                                                                           std::nullopt, true, params, result);
    EXPECT_EQ(arguments_of(short_names), "id:String x:i32 y:i32");
    EXPECT_EQ(types.find_named("BrowserPositionAnchor"), nullptr);
    EXPECT_FALSE(short_names.result);
    EXPECT_FALSE(result_described);

    const std::string_view surplus[] = {"id", "x", "y", "width", "height", "position_anchor", "extra", "more"};
    const CommandDescriptor all = bc::bindings::describe_signature(false, "set_browser_rect", types, surplus, "doc",
                                                                   std::nullopt, false, params, result);
    EXPECT_EQ(arguments_of(all), "id:String x:i32 y:i32 width:i32 height:i32 position_anchor:?BrowserPositionAnchor");
    ASSERT_TRUE(all.result);
    EXPECT_EQ(form(*all.result), "bool");
    EXPECT_EQ(all.documentation, "doc");

    // A shell-supplied parameter between described ones keeps its name's place.
    const SignatureParam between[] = {params[0], SignatureParam{true, {}}, params[1]};
    const std::string_view names[] = {"a", "window", "b"};
    const CommandDescriptor kept =
        bc::bindings::describe_signature(true, "c", types, names, {}, std::nullopt, true, between, {});
    EXPECT_EQ(arguments_of(kept), "a:String b:i32");
}

TEST(CommandDescriptors, ResultOfUnitOrErrorAndTheNoResultFlagDiffer) {
    TypeCollection types;
    const bc::bindings::Describe unit_or_error = [](TypeCollection& c) {
        return bc::json::result_of(c, TypeDesc::unit(), bc::bindings::describe_not_built("Error", c));
    };
    const CommandDescriptor reboot = bc::bindings::describe_row(row("reboot"), types, {}, {}, false, unit_or_error);
    const CommandDescriptor shutdown = bc::bindings::describe_row(row("shutdown"), types, {}, {}, false, unit_or_error);
    ASSERT_TRUE(reboot.result);
    EXPECT_EQ(form(*reboot.result), "Result<(), Error>");
    CommandDescriptor renamed = shutdown;
    renamed.name = "reboot";
    EXPECT_EQ(renamed, reboot);
    EXPECT_EQ(names_of(types), (std::vector<std::string_view>{"Error", "Result"}));
}

}  // namespace
