#pragma once

// The scale benchmark's workspaces, written straight into the application's
// own database after its migrations: set-based statements (generate_series),
// so a year's worth of rows goes in within seconds. Ids are md5 of a name,
// so the front-end half knows them without asking.

#include <string>
#include <vector>

#include <fmt/format.h>

namespace bc::bench::scale {

struct Workspace {
    const char* name;
    int contexts;
    // The first context's canvas, the one switched to and panned.
    int apps;        // web apps drawn on the canvas
    int split_apps;  // apps held by the splits, not drawn on their own
    int splits;
    int groups;
    int grouped_notes;  // notes spread over the groups
    int files;
    int notes;
    // Rows elsewhere in the workspace.
    int other_notes;  // spread over the contexts after the second
    int chats;
    int usage_events;
    int search_history;
    // The last context: a group of this many notes, one of them at 1e300.
    int hostile_notes;
    int folder_entries;  // files in the first context's own folder
    int columns = 80;    // of the first canvas's grid

    int drawn_boxes() const { return apps + splits + files + notes; }
    int canvas_items() const { return apps + split_apps + splits + files + notes; }
    int searchable() const { return contexts + chats + canvas_items() + other_notes + hostile_notes; }
    int usage_and_history() const { return usage_events + search_history; }
};

// 1,000 contexts, 5,000 items on one canvas, 200,000 searchable entities,
// 1,000,000 usage and history rows, 10,000 chats.
inline constexpr Workspace big{"big", 1000,    60,     40,      20,      50,    1000,  500,
                               4380,  179'000, 10'000, 900'000, 100'000, 5'000, 20'000};
// 10 contexts, 20 items.
inline constexpr Workspace small{"small", 10, 2, 0, 0, 0, 0, 4, 14, 0, 0, 0, 0, 0, 20};
// The small workspace with what the big canvas shows at its switch (12 columns
// of 9 rows of its grid: 12 web apps, 84 files and 12 notes) and nothing
// beyond, the notes without their groups: against it the big workspace
// shows what its size costs beyond the cards in view.
inline constexpr Workspace small_with_big_view{"small", 10, 12, 0, 0, 0, 0, 84, 12, 0, 0, 0, 0, 0, 20, 12};

inline std::string context_id_sql(const std::string& n) {
    return fmt::format("md5('scale-context-' || ({}))::uuid", n);
}

// The statements, in order. Triggers are off for the load (replica role):
// the rows stand as if they had come from the server, and no per-row
// change log or notification is written.
inline std::vector<std::string> seed_statements(const Workspace& w) {
    std::vector<std::string> out;
    const std::string first = context_id_sql("1");
    out.push_back("SET session_replication_role = replica");
    out.push_back(fmt::format(
        "INSERT INTO context (id, title, color, cef_profile_id, last_visit_at) SELECT {}, CASE g WHEN 1 THEN 'Big canvas' "
        "WHEN 2 THEN 'Start here' WHEN {} THEN 'Hostile sizes' ELSE 'Context ' || g || ' ' || substr(md5(g::text), 1, 8) END, "
        "'#336699', (SELECT id FROM cef_profile WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1), "
        "now() - g * interval '1 minute' FROM generate_series(1, {}) g",
        context_id_sql("g"), w.hostile_notes > 0 ? w.contexts : -1, w.contexts));
    // Cells of a grid with room between them, so the view has bare canvas to pan by.
    const auto cell = [&w](const std::string& c) {
        return fmt::format("(({0}) % {1}) * 0.09, (({0}) / {1}) * 0.12", c, w.columns);
    };
    if (w.groups > 0) {
        out.push_back(
            fmt::format("INSERT INTO canvas_group (id, context_id, color) SELECT md5('scale-group-' || g)::uuid, {}, "
                        "'#4E9A6A' FROM generate_series(1, {}) g",
                        first, w.groups));
    }
    out.push_back(fmt::format(
        "INSERT INTO canvas_app (id, context_id, name, position_x, position_y, scale, url, visible_on_canvas) "
        "SELECT md5('scale-app-' || g)::uuid, {}, 'App ' || g, {}, 0.25, 'http://127.0.0.1:9/app' || g, g <= {} "
        "FROM generate_series(1, {}) g",
        first, cell("g - 1"), w.apps, w.apps + w.split_apps));
    if (w.splits > 0) {
        out.push_back(fmt::format(
            "INSERT INTO canvas_split (id, context_id, position_x, position_y, scale, left_app_id, right_app_id) "
            "SELECT md5('scale-split-' || g)::uuid, {}, {}, 0.25, md5('scale-app-' || ({} + 2 * g - 1))::uuid, "
            "md5('scale-app-' || ({} + 2 * g))::uuid FROM generate_series(1, {}) g",
            first, cell(fmt::format("{} + g - 1", w.apps)), w.apps, w.apps, w.splits));
    }
    const int files_from = w.apps + w.splits;
    out.push_back(fmt::format(
        "INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, position_y, scale) "
        "SELECT md5('scale-file-' || g)::uuid, {}, 'context', 'file-' || g || '.txt', 'file-' || g || '.txt', false, {}, 0.25 "
        "FROM generate_series(1, {}) g",
        first, cell(fmt::format("{} + g - 1", files_from)), w.files));
    const int notes_from = files_from + w.files;
    const std::string group_of =
        w.grouped_notes > 0 ? fmt::format("CASE WHEN g <= {} THEN md5('scale-group-' || (1 + (g - 1) % {}))::uuid END",
                                          w.grouped_notes, w.groups)
                            : "NULL::uuid";
    // Written over the past year and edited since, each at its own time, as a
    // person's notes are (one statement's now() would give them all one).
    out.push_back(fmt::format(
        "INSERT INTO canvas_note (id, context_id, group_id, position_x, position_y, scale, content, created_at, "
        "updated_at) SELECT md5('scale-note-' || g)::uuid, {}, {}, {}, 0.25, 'Note ' || g || ' ' || md5(g::text), "
        "now() - (g * 7919 % 525600) * interval '1 minute' - g * interval '1 millisecond', "
        "least(now(), now() - (g * 7919 % 525600) * interval '1 minute' + (g % 4000) * interval '1 minute') "
        "FROM generate_series(1, {}) g",
        first, group_of, cell(fmt::format("{} + g - 1", notes_from)), w.notes));
    if (w.other_notes > 0) {
        out.push_back(fmt::format(
            "INSERT INTO canvas_note (context_id, position_x, position_y, scale, content) "
            "SELECT {}, (g % 40) * 0.1, ((g / 40) % 40) * 0.1, 0.5, 'Note ' || g || ' of a past week ' || md5(g::text) "
            "FROM generate_series(1, {}) g",
            context_id_sql(fmt::format("3 + g % {}", w.contexts - 3)), w.other_notes));
    }
    if (w.hostile_notes > 0) {
        const std::string hostile = context_id_sql(std::to_string(w.contexts));
        out.push_back(fmt::format(
            "INSERT INTO canvas_group (id, context_id, color) VALUES (md5('scale-hostile-group')::uuid, {}, "
            "'#C0504D')",
            hostile));
        // One group holds every note; the first stands at 1e300.
        out.push_back(fmt::format(
            "INSERT INTO canvas_note (id, context_id, group_id, position_x, position_y, scale, content) "
            "SELECT md5('scale-hostile-note-' || g)::uuid, {}, md5('scale-hostile-group')::uuid, "
            "CASE WHEN g = 1 THEN 1e300 ELSE (g % 80) * 0.09 END, CASE WHEN g = 1 THEN 1e300 ELSE (g / 80) * 0.12 END, 0.25, "
            "'Hostile note ' || g FROM generate_series(1, {}) g",
            hostile, w.hostile_notes));
    }
    if (w.chats > 0) {
        out.push_back(fmt::format(
            "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) SELECT md5('scale-chat-' || g)::uuid, 'Telegram', "
            "'scale-account', 'chat-' || g, jsonb_build_object('title', 'Chat ' || g || ' ' || substr(md5(g::text), 1, 10)) "
            "FROM generate_series(1, {}) g",
            w.chats));
    }
    if (w.usage_events > 0) {
        // Opens of contexts, and of the first canvas's web apps, over the past year.
        out.push_back(
            fmt::format("INSERT INTO usage_event (id, context_id, entity_type, entity_id, event_type, occurred_at) "
                        "SELECT md5('scale-usage-' || g)::uuid, CASE WHEN g % 3 = 0 THEN {0} ELSE {1} END, "
                        "CASE WHEN g % 3 = 0 THEN 'canvas_app' ELSE 'context' END::usage_entity_type, "
                        "CASE WHEN g % 3 = 0 THEN md5('scale-app-' || (1 + g % {2}))::uuid ELSE {1} END, 'open', "
                        "now() - (g % 525600) * interval '1 minute' FROM generate_series(1, {3}) g",
                        first, context_id_sql(fmt::format("1 + g % {}", w.contexts)), w.apps, w.usage_events));
    }
    if (w.search_history > 0) {
        out.push_back(fmt::format(
            "INSERT INTO search_query_history (id, context_id, query, created_at) SELECT md5('scale-query-' || g)::uuid, {}, "
            "'query ' || (g % 5000), now() - (g % 525600) * interval '1 minute' FROM generate_series(1, {}) g",
            context_id_sql(fmt::format("1 + g % {}", w.contexts)), w.search_history));
    }
    out.push_back("SET session_replication_role = DEFAULT");
    out.push_back("ANALYZE");
    return out;
}

}  // namespace bc::bench::scale
