/*
 * Builds a known set of search rows and turns a search result into plain text that a test can
 * compare with a literal. The fixture opens a database, sets the similarity threshold and runs the
 * seed SQL; a test then passes JSON to `search`, which decodes it, calls `global_search` and
 * formats the outcome. Ids in that output are replaced by the labels of one shared map, so the map
 * and the seed SQL have to agree. Failures come back as prefixed strings, which lets a test
 * compare them the same way as results.
 */
#pragma once

// For the search tests and the benchmark-free checks: a small workspace of
// contexts, apps with hosts, a split, notes and messenger chats, committed on
// a fresh database, and a connection set up as the database thread's is
// (word-similarity threshold 0.5).
//
// Owners: every context is anonymous except FOREIGN (user UF). ARCHIVED is
// archived, DELETED soft-deleted. The current owner starts anonymous.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/open/open.hpp"
#include "plugins/db/queries/search/run.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::search::testing {

// Being an inline variable, it is one pointer shared by the translation units that include this
// header, and its initializer runs once, before the tests start. `WorkspaceFixture::SetUp` hands
// it to `open`.
inline connection::testing::TestServer* search_test_server = migrations::testing::add_schema_test_server("search");

// Goes into the seed SQL through the `uf` argument, as the owner of both the 'Foreign' profile and
// the FOREIGN context, so the two must keep the same value.
inline constexpr const char* user_foreign = "aaaaaaaa-0000-4000-8000-0000000000ff";

// Short names of the seed's rows, for readable expectations.
inline const std::map<std::string, std::string>& workspace_names() {
    // Built on the first call and shared afterwards. The first digit of an id tells its table: 1
    // context, 2 canvas_app, 3 canvas_split, 4 canvas_note, 6 messenger_added_chat. The 5 ids are
    // not row ids but the `chat_ref` values of chats, which is what a messenger hit carries as its
    // id. A row added to the seed needs an entry here as well if its id can appear in a summary.
    static const std::map<std::string, std::string> names = {
        {"10000000-0000-4000-8000-000000000001", "TRAVEL"},
        {"10000000-0000-4000-8000-000000000002", "RABOTA"},
        {"10000000-0000-4000-8000-000000000003", "CAFE"},
        {"10000000-0000-4000-8000-000000000004", "ARCHIVED"},
        {"10000000-0000-4000-8000-000000000005", "FOREIGN"},
        {"10000000-0000-4000-8000-000000000006", "DELETED"},
        {"10000000-0000-4000-8000-000000000007", "TRAVEL_OLD"},
        {"20000000-0000-4000-8000-000000000001", "booking"},
        {"20000000-0000-4000-8000-000000000002", "maps"},
        {"20000000-0000-4000-8000-000000000003", "docs"},
        {"20000000-0000-4000-8000-000000000004", "pochta"},
        {"20000000-0000-4000-8000-000000000005", "foreign_app"},
        {"20000000-0000-4000-8000-000000000006", "deleted_app"},
        {"20000000-0000-4000-8000-000000000007", "archived_app"},
        {"20000000-0000-4000-8000-000000000008", "guide"},
        {"30000000-0000-4000-8000-000000000001", "split"},
        {"40000000-0000-4000-8000-000000000001", "pack_note"},
        {"40000000-0000-4000-8000-000000000002", "creme_note"},
        {"40000000-0000-4000-8000-000000000003", "foreign_note"},
        {"40000000-0000-4000-8000-000000000004", "deleted_ctx_note"},
        {"40000000-0000-4000-8000-000000000005", "obrien_note"},
        {"50000000-0000-4000-8000-000000000001", "buddies"},
        {"50000000-0000-4000-8000-000000000002", "agency"},
        {"50000000-0000-4000-8000-000000000003", "desk"},
        {"60000000-0000-4000-8000-000000000001", "added_buddies_travel"},
        {"60000000-0000-4000-8000-000000000002", "added_buddies_cafe"},
        {"60000000-0000-4000-8000-000000000003", "added_agency"},
        {"60000000-0000-4000-8000-000000000004", "added_desk"},
    };
    return names;
}

// An id without a label is returned unchanged, so an unexpected row shows up in the compared text
// as its raw UUID and the test fails with a readable difference.
inline std::string workspace_name(const std::string& id) {
    auto found = workspace_names().find(id);
    return found == workspace_names().end() ? id : found->second;
}

// The statement order follows the references: the foreign profile comes before the context that
// names it, contexts before the apps, notes and chats placed in them, and apps before the split
// that joins two of them. Contexts are inserted through a SELECT because those without a profile
// of their own take the id of the default profile that has no user, which must already exist and
// be unique, since a scalar subquery returning two rows is an error. The casts are needed because
// the VALUES list holds plain literals.
inline std::string workspace_seed_sql() {
    // The rows are chosen to hit particular cases. TRAVEL and TRAVEL_OLD share a title and differ
    // by a year in their last visit. The booking url has user info, a port and capital letters,
    // while guide has a file url with no host. The buddies chat is added to two contexts under one
    // `chat_ref`, and desk is the one chat without an avatar row. The emoji in the O'Brien note
    // takes two UTF-16 units, so offsets after it differ from character counts. The text is a
    // format string: a literal brace added to the SQL must be doubled.
    return fmt::format(
        R"(INSERT INTO cef_profile (id, name, user_id, is_default) VALUES
             ('bbbbbbbb-0000-4000-8000-0000000000ff', 'Foreign', '{uf}', true);
           INSERT INTO context (id, title, color, last_visit_at, user_id, archived, deleted, cef_profile_id)
           SELECT v.id::uuid, v.title, v.color, v.visit::timestamptz, v.user_id::uuid, v.archived, v.deleted,
                  coalesce(v.profile::uuid, (SELECT id FROM cef_profile WHERE user_id IS NULL AND is_default))
           FROM (VALUES
             ('10000000-0000-4000-8000-000000000001', 'Travel plans', '#111111', '2026-01-02Z', NULL, false, false, NULL),
             ('10000000-0000-4000-8000-000000000002', 'Работа и Проекты', '#222222', '2026-01-01Z', NULL, false, false, NULL),
             ('10000000-0000-4000-8000-000000000003', 'Café Crème', '#333333', '2026-01-01Z', NULL, false, false, NULL),
             ('10000000-0000-4000-8000-000000000004', 'Travel archive', '#444444', '2026-01-01Z', NULL, true, false, NULL),
             ('10000000-0000-4000-8000-000000000005', 'Travel foreign', '#555555', '2026-01-01Z', '{uf}', false, false,
              'bbbbbbbb-0000-4000-8000-0000000000ff'),
             ('10000000-0000-4000-8000-000000000006', 'Travel deleted', '#666666', '2026-01-01Z', NULL, false, true, NULL),
             ('10000000-0000-4000-8000-000000000007', 'Travel plans', '#777777', '2025-01-01Z', NULL, false, false, NULL)
           ) AS v (id, title, color, visit, user_id, archived, deleted, profile);
           INSERT INTO canvas_app (id, context_id, name, url, icon, position_x, position_y, deleted) VALUES
             ('20000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 'Booking',
              'https://user@www.Booking.com:8443/hotels?q=1', NULL, 0, 0, false),
             ('20000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000001', 'Travel Maps',
              'https://maps.example.com/x', NULL, 0, 0, false),
             ('20000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000001', 'Docs',
              'https://docs.example.org', 'icon-docs', 0, 0, false),
             ('20000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-000000000002', 'Почта',
              'https://mail.example.ru', NULL, 0, 0, false),
             ('20000000-0000-4000-8000-000000000005', '10000000-0000-4000-8000-000000000005', 'Travel secret app',
              'https://x.test', NULL, 0, 0, false),
             ('20000000-0000-4000-8000-000000000006', '10000000-0000-4000-8000-000000000001', 'Travel gone',
              'https://gone.test', NULL, 0, 0, true),
             ('20000000-0000-4000-8000-000000000007', '10000000-0000-4000-8000-000000000004', 'Archived travel app',
              'https://archived.test', NULL, 0, 0, false),
             ('20000000-0000-4000-8000-000000000008', '10000000-0000-4000-8000-000000000001', 'Travel guide',
              'file:///guide.html', NULL, 0, 0, false);
           INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
             ('30000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 0, 0,
              '20000000-0000-4000-8000-000000000001', '20000000-0000-4000-8000-000000000002');
           INSERT INTO canvas_note (id, context_id, position_x, position_y, content) VALUES
             ('40000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001', 0, 0,
              'Pack the travel adapter'),
             ('40000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000003', 0, 0,
              'Crème brûlée recipe'),
             ('40000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000005', 0, 0, 'travel secret'),
             ('40000000-0000-4000-8000-000000000005', '10000000-0000-4000-8000-000000000003', 0, 0,
              'Meeting with O''Brien 😀 at noon');
           INSERT INTO canvas_note (id, context_id, position_x, position_y, content)
             SELECT '40000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-000000000006', 0, 0, 'travel old';
           INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) VALUES
             ('60000000-0000-4000-8000-000000000001', '10000000-0000-4000-8000-000000000001',
              '50000000-0000-4000-8000-000000000001', 'Telegram', 'auth', 'c1', 'Travel buddies'),
             ('60000000-0000-4000-8000-000000000002', '10000000-0000-4000-8000-000000000003',
              '50000000-0000-4000-8000-000000000001', 'Telegram', 'auth', 'c1', 'Travel buddies'),
             ('60000000-0000-4000-8000-000000000003', '10000000-0000-4000-8000-000000000001',
              '50000000-0000-4000-8000-000000000002', 'External', 'auth', 'c2', 'Travel agency'),
             ('60000000-0000-4000-8000-000000000004', '10000000-0000-4000-8000-000000000002',
              '50000000-0000-4000-8000-000000000003', 'Telegram', 'auth', 'c3', 'Travel desk');
           INSERT INTO image_cache (id, kind, ref, url) VALUES
             ('70000000-0000-4000-8000-000000000001', 'messenger-avatar', '50000000-0000-4000-8000-000000000001',
              'https://avatars.test/buddies.png'),
             ('70000000-0000-4000-8000-000000000002', 'messenger-avatar', '50000000-0000-4000-8000-000000000002',
              'https://avatars.test/agency.png');)",
        fmt::arg("uf", user_foreign));
}

// The output in short form: one line per context hit and per entity hit,
// "ctx NAME|text|ranges|fields" and "GROUP> kind NAME|text|ranges|fields",
// extras (icon, avatar, truncation) appended when present.
inline std::string workspace_summary(const types::search::DbGlobalSearchOutput& output) {
    // Ranges are written half-open and back to back: {0,6} and {10,12} give "[0,6)[10,12)". An
    // empty list gives an empty column between the bars.
    auto ranges = [](const std::vector<types::search::DbSearchRange>& list) {
        std::string out;
        for (const auto& r : list) out += fmt::format("[{},{})", r.start, r.end);
        return out;
    };
    // Fields use their JSON spelling and keep the order of the hit, so an expectation also pins
    // that order.
    auto fields = [](const std::vector<types::search::DbSearchMatchedField>& list) {
        std::string out;
        for (const auto& f : list) {
            if (!out.empty()) out += ",";
            out += json::write(f).get<std::string>();
        }
        return out;
    };
    // Both marks carry their own leading space, so a hit that was not cut adds nothing to its
    // line.
    auto flags = [](bool start, bool end) { return std::string(start ? " <cut" : "") + (end ? " cut>" : ""); };
    std::string out;
    // Hits are written in the order received and never sorted here, which is why comparing the
    // summary also checks the ranking.
    for (const auto& hit : output.contexts) {
        out += fmt::format("ctx {}|{}|{}|{}{}\n", workspace_name(hit.id), hit.search_text, ranges(hit.ranges),
                           fields(hit.matched_fields), flags(hit.truncated_start, hit.truncated_end));
    }
    // The context name is repeated on every entity line instead of having a line of its own, so a
    // group without entities leaves no trace in the summary.
    for (const auto& group : output.entity_groups) {
        for (const auto& entity : group.entities) {
            // The generic lambda is compiled once per hit kind, so the members used outside the
            // `if constexpr` blocks must exist in all of them.
            std::visit(
                [&](const auto& hit) {
                    using H = std::decay_t<decltype(hit)>;
                    std::string extra;
                    // A compile-time test is needed because an ordinary `if` would require an
                    // `icon` member in the other kinds too. Docs is the one seeded app with a
                    // stored icon, 'icon-docs'.
                    if constexpr (std::is_same_v<H, types::search::DbSearchEntityHit::CanvasApp>) {
                        if (hit.icon) extra += " icon=" + *hit.icon;
                    }
                    if constexpr (std::is_same_v<H, types::search::DbSearchEntityHit::MessengerChat>) {
                        // The hit's id is the chat itself, which can be added to several contexts.
                        // The added-chat id tells them apart: the buddies chat can show
                        // `via=added_buddies_travel` or `via=added_buddies_cafe`.
                        extra += " via=" + workspace_name(hit.added_chat_id);
                        // `template` is required here because the type of `hit` depends on the
                        // lambda's parameter.
                        extra += " " + json::write(hit.messenger).template get<std::string>();
                        if (hit.avatar_url) extra += " avatar=" + *hit.avatar_url;
                    }
                    out += fmt::format("{}> {} {}|{}|{}|{}{}{}\n", workspace_name(group.context.id),
                                       json::write(entity.kind()).get<std::string>(), workspace_name(hit.id),
                                       hit.search_text, ranges(hit.ranges), fields(hit.matched_fields),
                                       flags(hit.truncated_start, hit.truncated_end), extra);
                },
                entity.value());
        }
    }
    // History entries close the summary, one line each, after all hits.
    for (const auto& query : output.search_history) out += "history " + query + "\n";
    return out;
}

// A fresh seeded database and a connection to it set up as the worker's.
class WorkspaceFixture : public migrations::testing::SchemaFixture {
protected:
    // The order matters: `open` has to provide `m_conn` before the threshold can be set on it, and
    // the seed needs the open connection.
    void SetUp() override {
        open(search_test_server);
        auto threshold = open::configure_word_similarity_threshold(*m_conn);
        // A failed assertion returns from `SetUp` at once, so nothing is seeded, and GoogleTest
        // then skips the test body.
        ASSERT_TRUE(threshold.has_value()) << threshold.error().to_string();
        exec(workspace_seed_sql());
    }

    // Reads `input` as the command does and runs the search: the summary, or
    // "READ: ..." / "ERROR: ..." with the failure's text.
    std::string search(const Json& input) {
        // Decoding from JSON rather than taking a ready struct puts input validation under test as
        // well. Rejected input ends here with the "READ: " prefix, before the database is queried,
        // so a test can tell it from a failure of the search itself.
        auto read = json::read<types::search::DbGlobalSearchInput>(input);
        if (!read) return "READ: " + read.error().to_string();
        auto output = global_search(conn(), *read);
        if (!output) return "ERROR: " + output.error().to_string();
        return workspace_summary(*output);
    }
};

}  // namespace bc::plugins::db::queries::search::testing
