// The generated tables against the counts and values they were written from,
// and the authority's answers over them.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/permissions/permissions.hpp"

namespace bc::context {
namespace {

using namespace platform::shell;

// Compares the built-in permission tables with literal expectations, then puts calls to the code
// that answers from them. A command row holds grants; a grant points to a window set by index and
// may name a scope by id, and the tests follow both links back to names and values. The manifest
// tests look identifiers up through resolve_in() and resolve_reference(). The last two tests build
// callers from window labels and check which grants match, first through the Authority and then
// through match() directly.
bool holds(std::span<const std::string_view> items, std::string_view item) {
    return std::ranges::find(items, item) != items.end();
}

// The grant stores an index into this same table's window sets, so a grant must be paired with the
// table it came from.
std::string set_name(const CommandPermissionTable& table, const CommandGrant& grant) {
    return std::string(table.window_sets[grant.window_set].name);
}

// Counts the table in several independent ways, so a row or grant that is lost, added or moved to
// another plugin or window set shows up in at least one of the totals.
TEST(PermissionTables, TranscriptionOfTheCommandTable) {
    const CommandPermissionTable& table = resolved_permissions();
    std::size_t grants = 0;
    std::size_t keys_with_repeats = 0;
    std::map<std::string, std::size_t> per_set;
    std::map<std::string, std::pair<std::size_t, std::size_t>> per_plugin;
    for (const CommandRow& row : table.allowed) {
        // Made anew for each row, because a repeat means the same window set twice within one row,
        // not in two rows.
        std::map<std::string, int> sets_in_row;
        for (const CommandGrant& grant : row.grants) {
            ++grants;
            ++per_set[set_name(table, grant)];
            ++sets_in_row[set_name(table, grant)];
            // The whole table is meant for local callers and names no single webviews; the row's
            // key is printed to find the one that differs.
            EXPECT_TRUE(grant.webview_labels.empty()) << row.key;
            EXPECT_EQ(grant.origin.kind, GrantOrigin::Kind::Local) << row.key;
        }
        // The bool adds 1 per row however often the set repeats: plugin:fs|exists has five grants
        // to primary-windows and counts once.
        keys_with_repeats += std::ranges::any_of(sets_in_row, [](const auto& entry) { return entry.second > 1; });
        auto& plugin = per_plugin[std::string(plugin_of_key(row.key))];
        // The first number of the pair counts rows, the second counts grants, so {"fs", {24, 65}}
        // means 24 commands with 65 grants between them.
        ++plugin.first;
        plugin.second += row.grants.size();
    }
    EXPECT_EQ(table.allowed.size(), 150u);
    // Both breakdowns below must add up to this: by window set, 1 + 89 + 195 + 5 = 290. A change
    // to the data means changing all of these numbers together.
    EXPECT_EQ(grants, 290u);
    EXPECT_EQ(keys_with_repeats, 28u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.app_commands_checked);
    EXPECT_EQ(per_set,
              (std::map<std::string, std::size_t>{
                  {"agent-links", 1}, {"auxiliary-windows", 89}, {"primary-windows", 195}, {"url-bar-fetch", 5}}));
    // The first numbers add up to the 150 rows and the second to the 290 grants. A plugin missing
    // from this list fails the comparison just as a wrong count does.
    const std::map<std::string, std::pair<std::size_t, std::size_t>> expected_plugins = {
        {"app", {8, 16}},
        {"drag", {1, 2}},
        {"event", {4, 9}},
        {"fs", {24, 65}},
        {"global-shortcut", {4, 4}},
        {"http", {5, 10}},
        {"image", {5, 10}},
        {"log", {1, 2}},
        {"menu", {22, 44}},
        {"opener", {3, 4}},
        {"os", {7, 8}},
        {"path", {8, 16}},
        {"resources", {1, 2}},
        {"webview", {12, 16}},
        {"window", {45, 82}},
    };
    EXPECT_EQ(per_plugin, expected_plugins);

    // A label may belong to several window sets, as messenger-overlay does, and the set counts it
    // once.
    std::set<std::string_view> labels;
    for (const WindowSet& set : table.window_sets) {
        labels.insert(set.labels.begin(), set.labels.end());
    }
    EXPECT_EQ(labels.size(), 20u);
    // The order is by the bytes of the key. This check alone would let two equal neighbours
    // through.
    EXPECT_TRUE(std::ranges::is_sorted(table.allowed, {}, &CommandRow::key));
    EXPECT_NE(table.find_allowed("plugin:app|shell_version"), nullptr);
}

// Checks the link from both ends: the scope's values by its id, and the grant that carries that id
// by its key.
TEST(PermissionTables, ScopesAndTheirGrants) {
    const CommandPermissionTable& table = resolved_permissions();
    // id -> the key and window set of the one grant that names it.
    struct Case {
        ScopeId id;
        std::string key;
        std::string set;
        std::vector<ScopeItemValue> allow;
    };
    // Order matters in these lists, since they are compared element by element.
    const std::vector<ScopeItemValue> local = {{"url", "https://*"}, {"url", "http://127.0.0.1:*/*"}};
    const std::vector<ScopeItemValue> https = {{"url", "https://*"}};
    const std::vector<Case> cases = {
        {1, "plugin:opener|open_url", "agent-links", {{"url", "http://*"}, {"url", "https://*"}}},
        {2, "plugin:http|fetch", "primary-windows", local},
        {3, "plugin:http|fetch_cancel", "primary-windows", local},
        {4, "plugin:http|fetch_send", "primary-windows", local},
        {5, "plugin:http|fetch_read_body", "primary-windows", local},
        {6, "plugin:http|fetch_cancel_body", "primary-windows", local},
        // The local data folder is hidden on Linux, where "**" stops.
        {7, "plugin:opener|open_path", "primary-windows", {{"path", "**"}, {"path", "$APPLOCALDATA/**"}}},
        {8, "plugin:http|fetch", "url-bar-fetch", https},
        {9, "plugin:http|fetch_cancel", "url-bar-fetch", https},
        {10, "plugin:http|fetch_send", "url-bar-fetch", https},
        {11, "plugin:http|fetch_read_body", "url-bar-fetch", https},
        {12, "plugin:http|fetch_cancel_body", "url-bar-fetch", https},
    };
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(table.scopes.size(), cases.size());
    std::size_t scoped_grants = 0;
    for (const CommandRow& row : table.allowed) {
        for (const CommandGrant& grant : row.grants) {
            scoped_grants += grant.has_scope;
        }
    }
    // Twelve scoped grants for twelve ids, each of which is found in a grant below, leaves exactly
    // one grant per scope.
    EXPECT_EQ(scoped_grants, 12u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.id);
        // Scopes are stored by rising id without gaps, so index 0 holds id 1 and index 11 holds id
        // 12.
        EXPECT_EQ(table.scopes[i].id, c.id);
        EXPECT_TRUE(table.scopes[i].scope.deny.empty());
        EXPECT_TRUE(std::ranges::equal(table.scopes[i].scope.allow, c.allow));
        const CommandRow* row = table.find_allowed(c.key);
        ASSERT_NE(row, nullptr);
        // Searched by id, because a row can hold more than one scoped grant: plugin:http|fetch has
        // scope 2 for primary-windows and scope 8 for url-bar-fetch. has_scope is tested first so
        // that the id of a grant without a scope is not looked at.
        const auto named =
            std::ranges::find_if(row->grants, [&](const CommandGrant& g) { return g.has_scope && g.scope == c.id; });
        ASSERT_NE(named, row->grants.end());
        EXPECT_EQ(set_name(table, *named), c.set);
    }

    // The entries are then read by position, so their number has to be right before going on.
    ASSERT_EQ(table.global_scopes.size(), 2u);
    EXPECT_EQ(table.global_scopes[0].plugin, "fs");
    EXPECT_EQ(table.global_scopes[1].plugin, "opener");
    // The 58 values in their order: five folders, two runs of folder and
    // "/*", three runs of folder and "/**", then "**" and the screenshots.
    const std::vector<std::string> folders = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    std::vector<std::string> fs = folders;
    for (const auto& [runs, suffix] : {std::pair{2, "/*"}, std::pair{3, "/**"}}) {
        for (int run = 0; run < runs; ++run) {
            for (const auto& folder : folders) {
                fs.push_back(folder);
                fs.push_back(folder + suffix);
            }
        }
    }
    fs.insert(fs.end(), {"**", "$APPLOCALDATA/*/.screenshots", "$APPLOCALDATA/*/.screenshots/**"});
    // Checks the list built here, not the table, so that a slip in the loops above is not mistaken
    // for wrong data.
    ASSERT_EQ(fs.size(), 58u);
    const PermissionScope& fs_scope = table.global_scopes[0].scope;
    ASSERT_EQ(fs_scope.allow.size(), 58u);
    for (std::size_t i = 0; i < fs.size(); ++i) {
        // Compared one by one so that a failure names its position, counted from 1.
        EXPECT_EQ(fs_scope.allow[i], (ScopeItemValue{"path", fs[i]})) << "position " << i + 1;
    }
    const std::vector<ScopeItemValue> opener = {
        {"url", "mailto:*"}, {"url", "tel:*"}, {"url", "http://*"}, {"url", "https://*"}};
    EXPECT_TRUE(std::ranges::equal(table.global_scopes[1].scope.allow, opener));
}

// Compares each manifest's counts with the list, then the sums over all manifests. The list is in
// the order of the table, so a manifest out of place fails too.
TEST(PermissionTables, TranscriptionOfTheManifests) {
    const ManifestTable& table = permission_manifests();
    struct Case {
        std::string key;
        std::size_t commands;
        std::size_t stored;
        std::size_t sets;
        // Signed so that -1 can stand apart from 0: oauth has no default set, while
        // global-shortcut has one without members.
        int default_members;  // -1: no default set
    };
    const std::vector<Case> cases = {
        {"core", 0, 0, 0, 9},           {"core:app", 15, 0, 0, 8},
        {"core:event", 4, 0, 0, 4},     {"core:image", 5, 0, 0, 5},
        {"core:menu", 22, 0, 0, 22},    {"core:path", 8, 0, 0, 8},
        {"core:resources", 1, 0, 0, 1}, {"core:tray", 12, 0, 0, 12},
        {"core:webview", 18, 0, 0, 4},  {"core:window", 78, 0, 0, 28},
        {"dialog", 3, 4, 0, 3},         {"drag", 1, 0, 0, 1},
        {"fs", 25, 90, 151, 3},         {"global-shortcut", 4, 0, 0, 0},
        {"http", 5, 0, 0, 5},           {"log", 1, 0, 0, 1},
        {"notification", 16, 0, 0, 16}, {"oauth", 2, 0, 0, -1},
        {"opener", 3, 1, 0, 3},         {"os", 8, 0, 0, 7},
        {"updater", 4, 0, 0, 4},        {"window-state", 3, 0, 0, 3},
    };
    ASSERT_EQ(table.manifests.size(), cases.size());
    std::size_t commands = 0, stored = 0, sets = 0, defaults = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Manifest& manifest = table.manifests[i];
        SCOPED_TRACE(c.key);
        EXPECT_EQ(manifest.key, c.key);
        EXPECT_EQ(manifest.commands.size(), c.commands);
        EXPECT_EQ(manifest.permissions.size(), c.stored);
        EXPECT_EQ(manifest.sets.size(), c.sets);
        // Told apart from an empty default set, since a reference to a missing one does not
        // resolve.
        EXPECT_EQ(manifest.has_default, c.default_members >= 0);
        // Without this condition the -1 would be cast to the largest std::size_t and compared as a
        // count.
        if (c.default_members >= 0) {
            EXPECT_EQ(manifest.default_members.size(), static_cast<std::size_t>(c.default_members));
        }
        commands += manifest.commands.size();
        stored += manifest.permissions.size();
        sets += manifest.sets.size();
        defaults += manifest.has_default;
        // Every member resolves, and no implied identifier is stored as well.
        for (const auto& member : manifest.default_members) {
            // The manifest is passed along because a member may be a bare identifier of its own
            // manifest or a reference with another manifest's key in front.
            EXPECT_TRUE(resolve_reference(table, manifest, member)) << member;
        }
        for (const PermissionSet& set : manifest.sets) {
            for (const auto& member : set.members) {
                EXPECT_TRUE(resolve_reference(table, manifest, member)) << set.identifier << " " << member;
            }
        }
    }
    // The sums of the columns above; fs alone gives 90 of the 95 stored permissions and all 151
    // sets.
    EXPECT_EQ(commands, 238u);
    EXPECT_EQ(stored, 95u);
    EXPECT_EQ(sets, 151u);
    // One less than the 22 manifests, because oauth has no default set.
    EXPECT_EQ(defaults, 21u);
}

// The answers that 3.101 names, through the resolution rules.
TEST(PermissionTables, ManifestQueries) {
    const ManifestTable& table = permission_manifests();
    const auto manifest = [&](std::string_view key) { return table.find(key); };
    ASSERT_NE(manifest("core"), nullptr);
    using Kind = ResolvedPermission::Kind;

    // An implied permission is worked out from the manifest's command list: after "allow-", the
    // hyphens of fetch-read-body become the underscores of fetch_read_body. The empty permissions
    // list checked below shows that it was not stored.
    const auto read_body = resolve_in(*manifest("http"), "allow-fetch-read-body");
    ASSERT_TRUE(read_body);
    EXPECT_EQ(read_body->kind, Kind::Implied);
    EXPECT_EQ(read_body->command, "fetch_read_body");
    EXPECT_TRUE(read_body->allow);
    EXPECT_TRUE(manifest("http")->permissions.empty());

    const auto write_file = resolve_in(*manifest("fs"), "allow-write-file");
    ASSERT_TRUE(write_file);
    // The stored pointer is read next, so any other kind has to stop the test here.
    ASSERT_EQ(write_file->kind, Kind::Stored);
    EXPECT_EQ(std::vector<std::string_view>(write_file->stored->allow_commands.begin(),
                                            write_file->stored->allow_commands.end()),
              (std::vector<std::string_view>{"write_file", "open", "write"}));
    // The two sides are not mirror images: allowing write-file covers write_file, open and write,
    // while denying it covers write_file only.
    const auto deny_write = resolve_in(*manifest("fs"), "deny-write-file");
    ASSERT_TRUE(deny_write);
    EXPECT_EQ(std::vector<std::string_view>(deny_write->stored->deny_commands.begin(),
                                            deny_write->stored->deny_commands.end()),
              (std::vector<std::string_view>{"write_file"}));
    // write_file is not in the command list, so allow-write-file and deny-write-file can come only
    // from stored permissions.
    EXPECT_FALSE(holds(manifest("fs")->commands, "write_file"));
    EXPECT_FALSE(holds(manifest("fs")->commands, "read_text_file_lines"));

    // A set is returned as its members and is not expanded: one member gives the commands, the
    // other the folders they may touch.
    const auto app_read = resolve_in(*manifest("fs"), "allow-app-read-recursive");
    ASSERT_TRUE(app_read);
    ASSERT_EQ(app_read->kind, Kind::Set);
    ASSERT_EQ(app_read->set->members.size(), 2u);
    EXPECT_EQ(app_read->set->members[0], "read-all");
    EXPECT_EQ(app_read->set->members[1], "scope-app-recursive");
    const auto recursive = resolve_in(*manifest("fs"), "scope-app-recursive");
    ASSERT_TRUE(recursive);
    const std::vector<ScopeItemValue> app_recursive = {{"path", "$APPCONFIG"},    {"path", "$APPCONFIG/**"},
                                                       {"path", "$APPDATA"},      {"path", "$APPDATA/**"},
                                                       {"path", "$APPLOCALDATA"}, {"path", "$APPLOCALDATA/**"},
                                                       {"path", "$APPCACHE"},     {"path", "$APPCACHE/**"},
                                                       {"path", "$APPLOG"},       {"path", "$APPLOG/**"}};
    EXPECT_TRUE(std::ranges::equal(recursive->stored->allow_scope, app_recursive));
    const auto video_index = resolve_in(*manifest("fs"), "scope-video-index");
    ASSERT_TRUE(video_index);
    EXPECT_TRUE(std::ranges::equal(video_index->stored->allow_scope, std::vector<ScopeItemValue>{{"path", "$VIDEO"}}));

    // Split at the last colon: the default set of core:path.
    const auto core_path = resolve_reference(table, *manifest("core"), "core:path:default");
    ASSERT_TRUE(core_path);
    EXPECT_EQ(core_path->kind, Kind::DefaultSet);
    EXPECT_EQ(core_path->manifest->key, "core:path");
    // The oauth manifest exists, but it has no default set to refer to.
    EXPECT_FALSE(resolve_reference(table, *manifest("core"), "oauth:default"));
    // A default set without members still resolves, unlike a missing one.
    const auto shortcut = resolve_reference(table, *manifest("core"), "global-shortcut:default");
    ASSERT_TRUE(shortcut);
    EXPECT_TRUE(shortcut->manifest->default_members.empty());

    // dialog: ask and confirm are stored permissions of `message`; no command ask.
    const auto ask = resolve_in(*manifest("dialog"), "allow-ask");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->kind, Kind::Stored);
    EXPECT_FALSE(holds(manifest("dialog")->commands, "ask"));

    // opener's default set holds no allow permission of open_path; os's all but hostname.
    EXPECT_FALSE(holds(manifest("opener")->default_members, "allow-open-path"));
    EXPECT_TRUE(holds(manifest("opener")->default_members, "allow-default-urls"));
    EXPECT_FALSE(holds(manifest("os")->default_members, "allow-hostname"));
    EXPECT_TRUE(holds(manifest("core:app")->commands, "shell_version"));
    EXPECT_TRUE(holds(manifest("core:app")->default_members, "allow-shell-version"));
    EXPECT_TRUE(resolve_in(*manifest("core:app"), "allow-shell-version"));
    // An unknown identifier gives an empty result; being well formed with "allow-" is not enough,
    // the command must be listed.
    EXPECT_FALSE(resolve_in(*manifest("core:app"), "allow-nothing-here"));
}

// One call against the real table through the authority: the matching
// grants (window set and scope id, 0 for none) or the refusal.
TEST(PermissionTables, TheAuthorityAnswers) {
    Authority authority(permission_producer());
    const CommandPermissionTable& table = resolved_permissions();
    struct Case {
        std::string command;
        std::string label;
        bool remote;
        // In the order of the row's grants and with repeats kept, so plugin:fs|exists from main
        // lists primary-windows five times.
        std::vector<std::pair<std::string, ScopeId>> grants;  // empty: refused
        // Ids of the scopes attached to the matching grants only; a grant without a scope adds
        // nothing.
        std::vector<ScopeId> command_scopes;
        std::string global;  // the plugin's global scope, or empty
    };
    const std::string A = "auxiliary-windows", P = "primary-windows", U = "url-bar-fetch", L = "agent-links";
    // The labels cover the ways in and out: main is in primary-windows, toasts in
    // auxiliary-windows, messenger-overlay in both, and stranger in none. "Main" is refused
    // because labels are compared with their case. A remote caller is refused even from main,
    // since the grants are all local. One command can give different scopes by caller:
    // plugin:http|fetch answers with scope 2 for main and scope 8 for browser-url.
    const std::vector<Case> cases = {
        {"plugin:window|set_size", "toasts", false, {{A, 0}}, {}, ""},
        {"plugin:window|set_fullscreen", "toasts", false, {}, {}, ""},
        {"plugin:window|set_size", "main", false, {{P, 0}}, {}, ""},
        {"plugin:window|set_fullscreen", "main", false, {{P, 0}}, {}, ""},
        {"plugin:window|set_size", "stranger", false, {}, {}, ""},
        {"plugin:os|locale", "stranger", false, {}, {}, ""},
        {"plugin:event|listen", "messenger-overlay", false, {{A, 0}, {P, 0}}, {}, ""},
        {"plugin:window|set_size", "Main", false, {}, {}, ""},
        {"plugin:http|fetch", "browser-url", false, {{U, 8}}, {8}, ""},
        {"plugin:http|fetch", "main", false, {{P, 2}}, {2}, ""},
        {"plugin:http|fetch", "messenger-overlay", false, {{P, 2}}, {2}, ""},
        {"plugin:http|fetch", "toasts", false, {}, {}, ""},
        {"plugin:http|fetch_read_body", "browser-url", false, {{U, 11}}, {11}, ""},
        {"plugin:fs|exists", "main", false, {{P, 0}, {P, 0}, {P, 0}, {P, 0}, {P, 0}}, {}, "fs"},
        {"plugin:fs|read_file", "files", false, {{P, 0}, {P, 0}, {P, 0}}, {}, "fs"},
        {"plugin:fs|read_file", "agent", false, {}, {}, ""},
        {"plugin:fs|read_file", "browser-url", false, {}, {}, ""},
        {"plugin:fs|read_file", "messenger-overlay", false, {{P, 0}, {P, 0}, {P, 0}}, {}, "fs"},
        {"plugin:fs|start_accessing_security_scoped_resource", "main", false, {}, {}, ""},
        {"plugin:fs|exists", "main", true, {}, {}, ""},
        {"plugin:window|set_size", "main", true, {}, {}, ""},
        {"plugin:event|emit_to", "search", false, {{P, 0}, {P, 0}}, {}, ""},
        {"plugin:event|emit_to", "agent", false, {{A, 0}}, {}, ""},
        {"plugin:path|resolve_directory", "main", false, {{P, 0}}, {}, ""},
        {"plugin:log|log", "messenger-overlay", false, {{A, 0}, {P, 0}}, {}, ""},
        {"plugin:app|set_app_theme", "main", false, {}, {}, ""},
        {"plugin:app|shell_version", "tutorial", false, {{A, 0}}, {}, ""},
        {"plugin:resources|close", "sound", false, {{A, 0}}, {}, ""},
        {"plugin:menu|popup", "context-menu-window", false, {{A, 0}}, {}, ""},
        {"plugin:menu|new", "messenger-overlay", false, {{A, 0}, {P, 0}}, {}, ""},
        {"plugin:menu|is_checked", "stranger", false, {}, {}, ""},
        {"plugin:image|rgba", "tutorial-skip", false, {{A, 0}}, {}, ""},
        {"plugin:image|rgba", "dialog-window", false, {{P, 0}}, {}, ""},
        {"plugin:window|toggle_maximize", "tutorial", false, {}, {}, ""},
        {"plugin:window|internal_toggle_maximize", "tutorial", false, {{A, 0}}, {}, ""},
        {"plugin:window|maximize", "messenger-overlay", false, {{P, 0}}, {}, ""},
        {"plugin:window|maximize", "snackbar", false, {}, {}, ""},
        {"plugin:window|is_maximized", "agent", false, {{A, 0}}, {}, ""},
        {"plugin:window|is_maximized", "downloads", false, {{P, 0}, {P, 0}}, {}, ""},
        {"plugin:window|unminimize", "main", false, {}, {}, ""},
        {"plugin:os|locale", "snackbar", false, {{A, 0}}, {}, ""},
        {"plugin:os|platform", "snackbar", false, {}, {}, ""},
        {"plugin:os|platform", "search", false, {{P, 0}}, {}, ""},
        {"plugin:os|exe_extension", "main", false, {{P, 0}}, {}, ""},
        {"plugin:webview|webview_size", "toasts", false, {{A, 0}}, {}, ""},
        {"plugin:webview|set_webview_size", "toasts", false, {}, {}, ""},
        {"plugin:webview|create_webview_window", "agent", false, {}, {}, ""},
        {"plugin:webview|create_webview_window", "dialog-window", false, {{P, 0}}, {}, ""},
        {"plugin:webview|set_webview_focus", "main", false, {}, {}, ""},
        {"plugin:drag|start_drag", "files", false, {{P, 0}, {P, 0}}, {}, ""},
        {"plugin:drag|start_drag", "preview", false, {}, {}, ""},
        {"plugin:global-shortcut|register", "messenger-overlay", false, {{P, 0}}, {}, ""},
        {"plugin:global-shortcut|register", "notifications", false, {}, {}, ""},
        {"plugin:opener|open_url", "agent", false, {{L, 1}}, {1}, "opener"},
        {"plugin:opener|open_url", "main", false, {{P, 0}}, {}, "opener"},
        {"plugin:opener|open_url", "preview", false, {}, {}, ""},
        {"plugin:opener|open_path", "files", false, {{P, 7}}, {7}, "opener"},
        {"plugin:opener|open_path", "agent", false, {}, {}, ""},
        {"plugin:opener|reveal_item_in_dir", "downloads", false, {{P, 0}}, {}, "opener"},
        {"plugin:opener|reveal_item_in_dir", "browser-url", false, {}, {}, ""},
        // Names the table cannot hold.
        {"plugin:window", "main", false, {}, {}, ""},
        {"plugin:window|*", "main", false, {}, {}, ""},
        {"", "main", false, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.label + (c.remote ? " (remote)" : ""));
        // The mask is worked out from the label and this table, so it has to come from the same
        // table that the authority answers from.
        const Caller caller{c.label, c.label, window_set_mask(table, c.label),
                            c.remote ? CallOrigin{GrantOrigin::Kind::Remote, "https://example.com/page"}
                                     : CallOrigin{}};
        const auto found = authority.check(c.command, caller);
        // A refusal is not an error: the call succeeds and the answer has no grants, even for an
        // empty command name.
        ASSERT_TRUE(found) << found.error().to_string();
        std::vector<std::pair<std::string, ScopeId>> seen;
        for (const CommandGrant* grant : found->view()) {
            // 0 can stand for "no scope" because the ids in the table begin at 1.
            seen.emplace_back(set_name(table, *grant), grant->has_scope ? grant->scope : 0);
        }
        EXPECT_EQ(seen, c.grants);
        // Scopes are asked for only once a call is permitted, so in a refused case the last two
        // fields are not compared.
        if (!found->permitted()) {
            continue;
        }
        const auto scopes = authority.scopes(c.command, *found);
        ASSERT_TRUE(scopes) << scopes.error().to_string();
        std::vector<ScopeId> ids;
        for (const PermissionScope* scope : scopes->command_scopes()) {
            // The scope is found by its address, not its values: scopes 2 to 6 hold equal lists,
            // and only the address tells which one was returned. The authority must therefore hand
            // out pointers into the table itself.
            ids.push_back(static_cast<ScopeId>(
                std::ranges::find_if(table.scopes, [&](const ScopeEntry& e) { return &e.scope == scope; })->id));
        }
        EXPECT_EQ(ids, c.command_scopes);
        // Compared as pointers, with null for a plugin without a global scope. The global scope
        // comes with any permitted call of its plugin: open_url from main has it although its own
        // grant has no scope.
        EXPECT_EQ(scopes->global_scope(), c.global.empty() ? nullptr : table.find_global_scope(c.global));
    }
    // The joined lists: scope 1, then the opener's global values.
    const Caller agent{"agent", "agent", window_set_mask(table, "agent"), {}};
    const auto open_url = authority.check("plugin:opener|open_url", agent);
    const auto joined = authority.scopes("plugin:opener|open_url", *open_url)->allow("url");
    EXPECT_EQ(joined,
              (std::vector<std::string_view>{"http://*", "https://*", "mailto:*", "tel:*", "http://*", "https://*"}));
    const auto checked = authority.app_commands_checked();
    // The answer is a bool inside a result that can fail, so success is checked first and the
    // value, false, after it.
    ASSERT_TRUE(checked);
    EXPECT_FALSE(*checked);
    const auto fs = authority.manifest("fs");
    ASSERT_TRUE(fs);
    EXPECT_EQ((*fs)->key, "fs");
}

// Counts commands, not grants, so a label in two window sets or a row with repeated grants still
// adds one per command.
TEST(PermissionTables, HowManyCommandsEachLabelMayCall) {
    const CommandPermissionTable& table = resolved_permissions();
    // The numbers follow from the window sets: auxiliary-windows opens 89 commands, agent-links
    // adds one for agent (90), and url-bar-fetch adds five for browser-url (94). primary-windows
    // reaches all 150, so messenger-overlay gains no command from being in auxiliary-windows as
    // well.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"main", 150},         {"search", 150}, {"messenger-overlay", 150}, {"dialog-window", 150}, {"toasts", 89},
        {"tutorial-skip", 89}, {"agent", 90},   {"browser-url", 94},        {"stranger", 0},
    };
    for (const auto& [label, expected] : cases) {
        SCOPED_TRACE(label);
        const Caller caller{label, label, window_set_mask(table, label), {}};
        const auto permitted = std::ranges::count_if(table.allowed, [&](const CommandRow& row) {
            // Calls match() on the table directly, so this count does not depend on the Authority.
            return match(table, row.key, caller).permitted();
        });
        EXPECT_EQ(static_cast<std::size_t>(permitted), expected);
    }
}

}  // namespace
}  // namespace bc::context
