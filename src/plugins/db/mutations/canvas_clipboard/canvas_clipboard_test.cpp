/*
 * Tests the content check without a database, capture and paste against a database fixture, and
 * the all-or-nothing effect of a paste with a second process that gets killed. The paste tests
 * usually capture notes, build a request with move_of or copy_of, run it in a transaction and
 * compare the outcome as text. That a refused paste left no trace is shown by comparing dumps of
 * notes and groups from before and after. For the crash test the executable starts itself again,
 * with a filter and environment variables that wake an otherwise skipped helper test.
 */
#include "plugins/db/mutations/canvas_clipboard/canvas_clipboard.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <functional>
#include <string>
#include <vector>

#include "plugins/db/mutations/canvas_entities.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/uuid.hpp"

// POSIX leaves it to the program to declare this variable; the crash test copies it for the helper
// process.
extern "C" char** environ;

namespace bc::plugins::db::mutations::canvas_clipboard {
namespace {

using namespace mutations::testing;

constexpr const char* clip_op = "0f1d2e3c-4b5a-4697-8a9b-0c1d2e3f4a5b";
// Ids that copies receive, and that some tests give to an extra note of their own.
constexpr const char* clip_fresh = "40000000-0000-4000-8000-0000000000f1";
constexpr const char* clip_fresh_2 = "40000000-0000-4000-8000-0000000000f2";

CanvasGroupMemberRef clip_note(std::string id) { return {CanvasGroupMemberKind::Note, std::move(id)}; }

// Builds roots and entities in pairs, so the result keeps the identity rules until a case breaks
// one on purpose.
CanvasClipboardContent clip_content(std::vector<CanvasClipboardNote> notes) {
    CanvasClipboardContent content{std::string(clipboard_app_name), clip_op, {}, {}};
    for (auto& note : notes) {
        // The id has to be copied here, before the next line moves the note away.
        content.roots.push_back(clip_note(note.id));
        content.entities.push_back(CanvasClipboardEntity{std::move(note)});
    }
    return content;
}

// Contains letters, so its upper-case form is a different text. With an id of digits alone the
// upper-case case would change nothing and expect an error that never comes.
constexpr const char* clip_lettered = "6b1c2c3e-8e51-4f3c-9a57-6d8d2bd1f0a1";

// Each value is already in its stored form, so the note passes validate as it is.
CanvasClipboardNote clip_valid_note(std::string id = clip_lettered) {
    return {std::move(id), {1, 2}, 1, "one", "#010203"};
}

TEST(ClipboardContentCheck, EachRuleInItsOrder) {
    struct Case {
        std::string name;
        std::function<void(CanvasClipboardContent&)> change;
        std::string error;  // empty: valid
    };
    // Each row changes valid content and names the first error that must come out. Among the
    // scales, -0.0 equals zero and is refused, while 1e-310 is still above zero and passes. For
    // colours and content the rule is that the stored form must be given exactly: "#FFAA00"
    // passes, but "#ffaa00", "#FA0" and "#FFAA0080" do not.
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, ""},
        {"app in another case", [](auto& c) { c.app = "Brindlecourt"; }, "unsupported canvas clipboard"},
        {"operation id", [](auto& c) { c.operation_id = "nope"; },
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
        {"no entities", [](auto& c) { c.roots.clear(), c.entities.clear(); }, "invalid clipboard roots"},
        {"two roots one entity", [](auto& c) { c.roots.push_back(clip_note(note_2)); }, "invalid clipboard roots"},
        {"app root", [](auto& c) { c.roots[0].kind = CanvasGroupMemberKind::App; }, "invalid clipboard identity"},
        {"upper-case root id", [](auto& c) { c.roots[0].id = upper_case(clip_lettered); },
         "invalid clipboard identity"},
        {"duplicate before kind",
         [](auto& c) {
             // This root breaks two rules, the repeated id and the kind, and the expected text
             // shows that the repetition is found first. The entity is repeated too, because lists
             // of unequal length would fail even earlier.
             c.roots.push_back({CanvasGroupMemberKind::App, clip_lettered});
             c.entities.push_back(c.entities[0]);
         },
         "duplicate clipboard identity"},
        {"scale 0", [](auto& c) { c.entities[0].note.scale = 0; }, "invalid clipboard geometry"},
        {"scale -0", [](auto& c) { c.entities[0].note.scale = -0.0; }, "invalid clipboard geometry"},
        {"scale -1", [](auto& c) { c.entities[0].note.scale = -1; }, "invalid clipboard geometry"},
        {"scale 1e-310", [](auto& c) { c.entities[0].note.scale = 1e-310; }, ""},
        {"infinite x", [](auto& c) { c.entities[0].note.position.x = HUGE_VAL; }, "invalid clipboard geometry"},
        {"CR LF", [](auto& c) { c.entities[0].note.content = "a\r\nb"; }, "invalid clipboard note data"},
        {"LF", [](auto& c) { c.entities[0].note.content = "a\nb"; }, ""},
        {"empty content", [](auto& c) { c.entities[0].note.content = ""; }, ""},
        {"1501 characters", [](auto& c) { c.entities[0].note.content = std::string(1501, 'x'); },
         "invalid clipboard note data"},
        {"1500 characters", [](auto& c) { c.entities[0].note.content = std::string(1500, 'x'); }, ""},
        {"lower-case colour", [](auto& c) { c.entities[0].note.color = "#ffaa00"; }, "invalid clipboard note data"},
        {"short colour", [](auto& c) { c.entities[0].note.color = "#FA0"; }, "invalid clipboard note data"},
        {"eight digits", [](auto& c) { c.entities[0].note.color = "#FFAA0080"; }, "invalid clipboard note data"},
        {"upper-case colour", [](auto& c) { c.entities[0].note.color = "#FFAA00"; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so one change does not carry over into the next.
        auto content = clip_content({clip_valid_note()});
        c.change(content);
        auto checked = validate_clipboard_content(content);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so the error is
            // not read from a successful result.
            EXPECT_TRUE(checked) << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().to_string(), c.error);
        }
    }
}

// Adds to the canvas fixture the steps the tests share: capture and paste in a transaction each,
// text dumps of the tables, and builders for move and copy requests made from a snapshot.
class CanvasClipboardDbTest : public CanvasFixture {
public:
    // Public, like sql below, because the plans of the case table call it on a
    // CanvasClipboardDbTest reference. A derived test class has no access to protected members
    // through a reference to its base.
    void owner(const char* user) { set_owner(user); }
    void sql(const std::string& text) { exec(text); }

protected:
    Result<CanvasClipboardSnapshot> capture(const std::vector<CanvasGroupMemberRef>& members) {
        return conn().transaction(
            [&](connection::EmbeddedDbTransaction& tx) { return capture_canvas_clipboard(tx, members); });
    }
    // The paste in one transaction, as the worker runs it: "applied",
    // "needsCopyPlan", "stale" or the error's text.
    std::string paste(const CanvasClipboardDbPaste& request) {
        auto outcome = conn().transaction(
            [&](connection::EmbeddedDbTransaction& tx) { return paste_canvas_clipboard(tx, request); });
        if (!outcome) return outcome.error().to_string();
        return std::string(json::enum_name(*outcome));
    }
    // Sorted by id, so equal states give equal texts. Deleted notes are left out here, while the
    // dump of groups shows their deleted flag.
    std::string notes() {
        return rows(
            "SELECT id, context_id AS c, position_x AS x, position_y AS y, scale AS s, color, content, "
            "group_id AS g FROM canvas_note WHERE deleted = false ORDER BY id");
    }
    std::string groups() { return rows("SELECT id, deleted FROM canvas_group ORDER BY id"); }

    // A failed capture is recorded as a test failure and gives an empty snapshot, so the result is
    // not dereferenced without a value.
    CanvasClipboardSnapshot captured(const std::vector<std::string>& ids) {
        std::vector<CanvasGroupMemberRef> members;
        for (const auto& id : ids) members.push_back(clip_note(id));
        auto snapshot = capture(members);
        EXPECT_TRUE(snapshot) << snapshot.error().to_string();
        return snapshot ? *snapshot : CanvasClipboardSnapshot{};
    }
    // Passing on the source context ids is what makes the request a move. Entity id and placement
    // id are the same, as a move demands, and every note goes to the point (100, 200).
    static CanvasClipboardDbPaste move_of(const CanvasClipboardSnapshot& snapshot, std::string target) {
        CanvasClipboardDbPaste request{
            snapshot.content, std::move(target), {}, snapshot.owner_id, snapshot.source_context_ids};
        for (const auto& entity : snapshot.content.entities) {
            request.placements.push_back({entity.note.id, entity.note.id, {100, 200}});
        }
        return request;
    }
    // Without source contexts the request is a copy. The ids are paired with the entities by
    // index, so there may not be more of them than the snapshot has entities.
    static CanvasClipboardDbPaste copy_of(const CanvasClipboardSnapshot& snapshot, std::string target,
                                          std::vector<std::string> ids) {
        CanvasClipboardDbPaste request{snapshot.content, std::move(target), {}, snapshot.owner_id, std::nullopt};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            request.placements.push_back({snapshot.content.entities[i].note.id, ids[i], {50, 60}});
        }
        return request;
    }
};

TEST_F(CanvasClipboardDbTest, CaptureReadsVisibleNotesInMemberOrder) {
    // Writes the rows in SQL, with values the normalisers would change: an eight-digit lower-case
    // colour and a CR LF. The doubled backslashes reach the database as \r and \n, which the E''
    // string turns into the control characters.
    exec(
        replace_names("UPDATE canvas_note SET color = '#ff00aa80', content = E'x\\r\\ny' WHERE id = '{n1}';"
                      "INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) "
                      "VALUES ('{nf}', '{b}', 0.5, -1, 2, '#abcdef', 'in b')",
                      {{"{n1}", note_1}, {"{nf}", clip_fresh}, {"{b}", ctx_b}}));
    // The note of ctx_b is asked for first, and the same order must come back in the context ids
    // and in the entities.
    auto snapshot = captured({clip_fresh, note_1});
    EXPECT_EQ(snapshot.source_context_ids, (std::vector<std::string>{ctx_b, ctx_a}));
    EXPECT_EQ(snapshot.owner_id, std::nullopt);
    ASSERT_EQ(snapshot.content.entities.size(), 2u);
    EXPECT_EQ(snapshot.content.entities[0].note, (CanvasClipboardNote{clip_fresh, {0.5, -1}, 2, "in b", "#ABCDEF"}));
    EXPECT_EQ(snapshot.content.entities[1].note, (CanvasClipboardNote{note_1, {1, 2}, 1, "x\ny", "#FF00AA"}));
    EXPECT_TRUE(uuid::parse_canonical(snapshot.content.operation_id));
    // Each capture draws a new operation id, even for the same note.
    EXPECT_NE(captured({note_1}).content.operation_id, captured({note_1}).content.operation_id);
    // Until here no owner was set, which is why the first snapshot has none. From now on the
    // capture must record the current one.
    set_owner(user_2);
    auto theirs = captured({note_u2});
    EXPECT_EQ(theirs.owner_id, std::optional<std::string>(user_2));
}

TEST_F(CanvasClipboardDbTest, CaptureRefusals) {
    struct Case {
        std::string name;
        std::vector<CanvasGroupMemberRef> members;
        std::string error;
    };
    // The rows stop at different points. The app kind ends the loop after the note before it has
    // been read, the hidden members end it when they are read, and the empty and the repeated list
    // get through the loop and fail the content check.
    const std::vector<Case> cases = {
        {"empty", {}, "invalid clipboard roots"},
        {"note then app", {clip_note(note_1), {CanvasGroupMemberKind::App, app_1}}, "unsupported clipboard kind"},
        {"twice", {clip_note(note_1), clip_note(note_1)}, "duplicate clipboard identity"},
        {"deleted context", {clip_note(note_in_del)}, "clipboard source is unavailable"},
        {"another owner", {clip_note(note_u2)}, "clipboard source is unavailable"},
        {"deleted note", {clip_note(note_del)}, "clipboard source is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = capture(c.members);
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().to_string(), c.error);
    }
}

TEST_F(CanvasClipboardDbTest, PasteEdgeCases) {
    // The plan gets the fixture as well as the snapshot, so it can alter the database between
    // capture and paste. When writes is false, the paste must leave both dumps as they were.
    struct Case {
        std::string name;
        std::function<CanvasClipboardDbPaste(CanvasClipboardDbTest&, const CanvasClipboardSnapshot&)> plan;
        std::string outcome;
        bool writes = false;
    };
    using T = CanvasClipboardDbTest;
    using S = CanvasClipboardSnapshot;
    const std::vector<Case> cases = {
        {"owner changed",
         [](T& t, const S& s) {
             // The snapshot was taken without an owner, so setting one now makes the two differ.
             t.owner(user_1);
             return T::move_of(s, ctx_a);
         },
         "stale"},
        {"invalid content before owner",
         [](T& t, const S& s) {
             // Owner and app are both wrong in this request. The app's error must win, because the
             // content is checked before the owner is read.
             t.owner(user_1);
             auto p = T::move_of(s, ctx_a);
             p.content.app = "x";
             return p;
         },
         "unsupported canvas clipboard"},
        {"deleted target",
         [](T&, const S& s) {
             // The copy itself is well formed and the owner unchanged, so the request gets as far
             // as the check of the target context.
             return T::copy_of(s, ctx_del, {clip_fresh, clip_fresh_2});
         },
         "target context is unavailable"},
        {"short plan",
         [](T&, const S& s) {
             auto p = T::copy_of(s, ctx_b, {clip_fresh, clip_fresh_2});
             // Leaves one placement for two entities.
             p.placements.pop_back();
             return p;
         },
         "incomplete clipboard plan"},
        {"short sources",
         [](T&, const S& s) {
             auto p = T::move_of(s, ctx_b);
             // The list stays present and so still asks for a move, but it is one short of the
             // placements.
             p.source_context_ids->pop_back();
             return p;
         },
         "incomplete source plan"},
        {"copy reuses an id",
         [](T&, const S& s) {
             // The reused id belongs to the first root but sits in the second placement. Comparing
             // each placement with its own root alone would miss it.
             return T::copy_of(s, ctx_b, {clip_fresh, note_1});
         },
         "copies must have new ids"},
        {"placement for another entity",
         [](T&, const S& s) {
             auto p = T::copy_of(s, ctx_b, {clip_fresh, clip_fresh_2});
             // The first root is note_1, so the placement now names the entity of another index.
             p.placements[0].entity_id = note_2;
             return p;
         },
         "invalid clipboard placement identity"},
        {"two placements one id",
         [](T&, const S& s) {
             return T::copy_of(s, ctx_b, {clip_fresh, clip_fresh});
         },
         "invalid clipboard placement identity"},
        {"placement id not a uuid",
         [](T&, const S& s) {
             return T::copy_of(s, ctx_b, {"x", clip_fresh});
         },
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
        {"infinite placement",
         [](T&, const S& s) {
             auto p = T::copy_of(s, ctx_b, {clip_fresh, clip_fresh_2});
             // The fault is in the second placement. That the dumps stay equal shows that the
             // first copy was not written before the second was checked.
             p.placements[1].position.y = -HUGE_VAL;
             return p;
         },
         "invalid clipboard placement"},
        {"move with another id",
         [](T&, const S& s) {
             auto p = T::move_of(s, ctx_b);
             // Only the new id changes. entity_id still names the right root, so the request gets
             // past the identity test and meets the rule for moves.
             p.placements[1].id = clip_fresh;
             return p;
         },
         "move must preserve ids"},
        {"move after an edit",
         [](T& t, const S& s) {
             // The first note still matches and only the second was edited, so the answer comes
             // late in the loop. The first must not have moved by then.
             t.sql(replace_all("UPDATE canvas_note SET content = 'edited' WHERE id = '{n}'", "{n}", note_2));
             return T::move_of(s, ctx_b);
         },
         "needsCopyPlan"},
        {"move after a colour change",
         [](T& t, const S& s) {
             t.sql(replace_all("UPDATE canvas_note SET color = '#FFFFFF' WHERE id = '{n}'", "{n}", note_1));
             return T::move_of(s, ctx_b);
         },
         "needsCopyPlan"},
        {"move after it went to another context",
         [](T& t, const S& s) {
             // Content, colour and scale are as captured; the context alone tells that the source
             // has changed.
             t.sql(replace_names("UPDATE canvas_note SET context_id = '{b}', group_id = NULL WHERE id = '{n}'",
                                 {{"{b}", ctx_b}, {"{n}", note_1}}));
             return T::move_of(s, ctx_b);
         },
         "needsCopyPlan"},
        {"move after a delete",
         [](T& t, const S& s) {
             // A deleted source is no error: read gives none, which counts as a source that does
             // not match.
             t.sql(replace_all("UPDATE canvas_note SET deleted = true WHERE id = '{n}'", "{n}", note_1));
             return T::move_of(s, ctx_b);
         },
         "needsCopyPlan"},
        {"move after a drag",
         [](T& t, const S& s) {
             // The position is not compared, so a note dragged after the cut can still be moved.
             t.sql(replace_all("UPDATE canvas_note SET position_x = 77 WHERE id = '{n}'", "{n}", note_1));
             return T::move_of(s, ctx_b);
         },
         "applied", true},
        {"copy",
         [](T&, const S& s) {
             return T::copy_of(s, ctx_b, {clip_fresh, clip_fresh_2});
         },
         "applied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs this once per test, but each case here needs the fixture's initial
        // rows again, since several plans edit them and two cases write.
        SetUp();
        const auto snapshot = captured({note_1, note_2});
        const auto request = c.plan(*this, snapshot);
        // Taken after the plan has run. Some plans change rows themselves, and an earlier dump
        // would make those edits look like writes of the paste.
        const std::string before = notes() + groups();
        EXPECT_EQ(paste(request), c.outcome);
        if (!c.writes) {
            EXPECT_EQ(notes() + groups(), before);
        }
    }
}

TEST_F(CanvasClipboardDbTest, ACopyCreatesUngroupedNotesOnceOnly) {
    const auto snapshot = captured({note_1});
    // The source note belongs to a group, but the copy must have none. Scale, colour and content
    // come from the note, context and position from the request.
    const auto request = copy_of(snapshot, ctx_b, {clip_fresh});
    ASSERT_EQ(paste(request), "applied");
    EXPECT_EQ(rows(replace_all("SELECT context_id AS c, position_x AS x, position_y AS y, scale AS s, color, content, "
                               "group_id AS g FROM canvas_note WHERE id = '{f}'",
                               "{f}", clip_fresh)),
              replace_all(R"([{"c":"{b}","color":"#010203","content":"one","g":null,"s":1.0,"x":50.0,"y":60.0}])",
                          "{b}", ctx_b));
    const std::string after_first = notes();
    // The same request passes all the checks again, because new ids are compared with the
    // request's own roots and not with the table. The database then refuses the second insert.
    const auto twice = paste(request);
    // rfind from position 0 compares the beginning only, as the database's own details follow.
    EXPECT_EQ(twice.rfind("failed to execute embedded DB mutation SQL: duplicate key value", 0), 0u) << twice;
    EXPECT_EQ(notes(), after_first);
}

// The copies of a paste go to the server many at a time: whatever the
// sequence, the outcome is the one a note-by-note run gives, across the
// points where one round trip ends and the next begins.
TEST_F(CanvasClipboardDbTest, NotesCreatedTogetherMeetTheFirstFailureOfOneByOne) {
    using Args = types::mutation::CanvasNoteCreateArgs;
    // Pads the index to the twelve digits of the last UUID group: 7 gives "...-000000000007".
    const auto fresh = [](std::size_t i) { return fmt::format("50000000-0000-4000-8000-{:012}", i); };
    // change runs after the defaults are set, so a case overrides just the field it is about.
    // Position and content differ from note to note, so values that ended up in the wrong row
    // would show in the dump.
    const auto sequence = [&](std::size_t count, const std::function<void(std::size_t, Args&)>& change) {
        std::vector<Args> notes;
        for (std::size_t i = 0; i < count; ++i) {
            Args args;
            args.id = fresh(i);
            args.context_id = ctx_b;
            args.position_x = static_cast<double>(i);
            args.position_y = -static_cast<double>(i);
            args.scale = 1.5;
            args.color = types::mutation::CanvasNoteColorInput{"#A0B0C0"};
            args.content = fmt::format("note {}", i);
            change(i, args);
            notes.push_back(std::move(args));
        }
        return notes;
    };
    struct Case {
        std::string name;
        std::vector<Args> notes;
        bool writes = false;
    };
    // Two cases put an empty id and a hidden context next to each other, once in each order. Code
    // that looked for one kind of failure first would report the wrong one in one of them. The
    // other failures lie at the start, at the end and deep inside a sequence.
    const std::vector<Case> cases = {
        {"300 notes", sequence(300, [](std::size_t, Args&) {}), true},
        {"a hidden context in the second round trip", sequence(200,
                                                               [](std::size_t i, Args& a) {
                                                                   if (i == 150) a.context_id = ctx_del;
                                                               })},
        {"an empty id right before a hidden context", sequence(200,
                                                               [](std::size_t i, Args& a) {
                                                                   if (i == 140) a.id.clear();
                                                                   if (i == 141) a.context_id = ctx_del;
                                                               })},
        {"a hidden context right before an empty id", sequence(200,
                                                               [](std::size_t i, Args& a) {
                                                                   if (i == 130) a.context_id = ctx_del;
                                                                   if (i == 131) a.id.clear();
                                                               })},
        {"an empty id first", sequence(3,
                                       [](std::size_t i, Args& a) {
                                           if (i == 0) a.id.clear();
                                       })},
        {"an id a note has", sequence(260,
                                      [](std::size_t i, Args& a) {
                                          // note_1 is a row of the fixture, so the id collides
                                          // with stored data and not with another note of the
                                          // sequence.
                                          if (i == 129) a.id = note_1;
                                      })},
        {"an empty context last", sequence(129,
                                           [](std::size_t i, Args& a) {
                                               if (i == 128) a.context_id.clear();
                                           })},
    };
    // Each run in a transaction that is rolled back: the outcome's text and,
    // when it succeeded, the notes it left.
    const auto run = [&](const std::function<Result<void>(connection::DbExecutor&)>& create) {
        std::string outcome;
        std::string written;
        (void)conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            auto done = create(tx);
            outcome = done ? "ok" : done.error().to_string();
            // Queried only on success, because PostgreSQL refuses further statements in a
            // transaction after one has failed. The rows must be read here, inside the
            // transaction, since they are gone once it is rolled back.
            if (done) {
                auto rows = tx.query_rows(
                    "SELECT id, context_id, position_x, position_y, scale, color, content, "
                    "group_id FROM canvas_note ORDER BY id");
                written = rows ? Json(*rows).dump() : rows.error().to_string();
            }
            // Returned after success too: the error makes the transaction roll back, so both ways
            // of creating the notes start from the same rows.
            return fail("rolled back");
        });
        return outcome + written;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference run: one call per note, ending at the first error.
        const std::string one_by_one = run([&](connection::DbExecutor& tx) -> Result<void> {
            for (const auto& args : c.notes) {
                BC_TRY(canvas_entities::create_canvas_note(tx, args, canvas_entities::CreateMode::Create));
            }
            return {};
        });
        const std::string together =
            run([&](connection::DbExecutor& tx) { return canvas_entities::create_canvas_notes(tx, c.notes); });
        EXPECT_EQ(together, one_by_one);
        // Equal texts could still be equally wrong, so the outcome must also begin with "ok"
        // exactly when the case is meant to write. The message is cut to 200 bytes, as a dump of
        // 300 notes would be long.
        EXPECT_EQ(together.starts_with("ok"), c.writes) << together.substr(0, 200);
    }
}

TEST_F(CanvasClipboardDbTest, AMoveIntoItsOwnContextLeavesTheGroup) {
    const auto snapshot = captured({note_1});
    // The target is the context the note is already in, so only its position and group can change.
    ASSERT_EQ(paste(move_of(snapshot, ctx_a)), "applied");
    EXPECT_EQ(rows(replace_all("SELECT context_id AS c, position_x AS x, position_y AS y, group_id AS g "
                               "FROM canvas_note WHERE id = '{n}'",
                               "{n}", note_1)),
              replace_all(R"([{"c":"{a}","g":null,"x":100.0,"y":200.0}])", "{a}", ctx_a));
    // The group kept one member: the fallout dissolved it and freed note 2.
    EXPECT_EQ(groups(), "[]");
    EXPECT_EQ(rows(replace_all("SELECT group_id AS g FROM canvas_note WHERE id = '{n}'", "{n}", note_2)),
              R"([{"g":null}])");
}

TEST_F(CanvasClipboardDbTest, AFailingThirdWriteLeavesAllThreeAndTheirGroups) {
    // Puts a third note into the same group and adds a constraint that refuses x = 999. The value
    // is finite, so the checks of the paste let it through and only the write fails.
    exec(
        replace_names("INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content, "
                      "group_id) VALUES ('{f}', '{a}', 0, 0, 1, '#000000', 'three', '{g}');"
                      "ALTER TABLE canvas_note ADD CONSTRAINT clip_test_refuse CHECK (position_x <> 999)",
                      {{"{f}", clip_fresh}, {"{a}", ctx_a}, {"{g}", group_g}}));
    auto request = move_of(captured({note_1, note_2, clip_fresh}), ctx_b);
    // The last placement is the one refused, so the fallout and the first two moves have already
    // run when the error comes.
    request.placements[2].position.x = 999;
    const std::string before = notes() + groups();
    const auto outcome = paste(request);
    EXPECT_EQ(outcome.rfind("failed to execute embedded DB mutation SQL: new row for relation \"canvas_note\" "
                            "violates check constraint \"clip_test_refuse\"",
                            0),
              0u)
        << outcome;
    // The fallout and both earlier moves must be undone, which the rollback of the transaction
    // around the paste provides.
    EXPECT_EQ(notes() + groups(), before);
}

// ---- a paste is one transaction: a process killed in the middle leaves none -------

// A copy plan of `count` new notes into `target`.
CanvasClipboardDbPaste clip_many(std::size_t count, std::string target) {
    // owner_id and source_context_ids keep their defaults, so the request has no owner and is a
    // copy.
    CanvasClipboardDbPaste request;
    std::vector<CanvasClipboardNote> notes;
    for (std::size_t i = 0; i < count; ++i) notes.push_back({uuid::new_v4(), {double(i), 0}, 1, "n", "#010203"});
    // clip_content takes the vector by value. notes must be copied here and not moved, because the
    // loop below still reads it.
    request.content = clip_content(notes);
    request.context_id = std::move(target);
    for (const auto& note : notes)
        request.placements.push_back({note.id, uuid::new_v4(), {0, double(note.position.x)}});
    return request;
}

// The helper process: pastes 500 notes, commits or not, says so on the pipe
// and waits to be killed. Skipped unless started by the test below.
TEST(CanvasClipboardCrashHelper, PastesAndWaits) {
    const char* conninfo = std::getenv("BC_CLIP_CRASH_CONNINFO");
    const char* stage = std::getenv("BC_CLIP_CRASH_STAGE");
    const char* fd = std::getenv("BC_CLIP_CRASH_FD");
    if (conninfo == nullptr || stage == nullptr || fd == nullptr) {
        GTEST_SKIP() << "only as the crash test's helper";
    }
    auto conn = connection::EmbeddedDbConnection::connect(conninfo);
    ASSERT_TRUE(conn) << conn.error().to_string();
    // tx stays in scope during the endless wait at the end. In the "open" stage it is therefore
    // neither committed nor rolled back by its destructor before the process is killed.
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    auto outcome = paste_canvas_clipboard(*tx, clip_many(500, ctx_b));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    if (std::string_view(stage) == "committed") {
        ASSERT_TRUE(tx->commit());
    }
    // Sent after the stage has been reached, so the parent does not kill the process before the
    // paste is complete.
    const char ready = 'R';
    ASSERT_EQ(::write(std::atoi(fd), &ready, 1), 1);
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
}

TEST_F(CanvasClipboardDbTest, AHelperKilledDuringA500NotePasteLeavesAllOrNone) {
    // Pairs each stage with the number of notes that must survive: none of an uncommitted paste,
    // all 500 of a committed one.
    for (const auto& [stage, expected] : {std::pair{"open", 0}, std::pair{"committed", 500}}) {
        SCOPED_TRACE(stage);
        SetUp();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        env_text.push_back("BC_CLIP_CRASH_CONNINFO=" + m_conninfo);
        env_text.push_back(std::string("BC_CLIP_CRASH_STAGE=") + stage);
        // A pipe made by pipe() has no close-on-exec flag, so the helper inherits the write end
        // under the same number.
        env_text.push_back("BC_CLIP_CRASH_FD=" + std::to_string(fds[1]));
        // The pointers are taken only once env_text is complete. Adding strings later could move
        // the earlier ones and leave the pointers dangling.
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        // A null pointer ends the environment, as it does the argument list below.
        env.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=CanvasClipboardCrashHelper.PastesAndWaits";
        // posix_spawn takes pointers to non-const char, so the arguments live in strings of their
        // own. The filter keeps the child to the helper test, so it does not start this test
        // again.
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
        ::close(fds[1]);
        // The parent has closed its write end. If the helper exits early the pipe hangs up, poll
        // returns at once, and the read below gets 0 bytes and fails the test without waiting for
        // the time limit.
        pollfd pfd{fds[0], POLLIN, 0};
        char ready = 0;
        // A guard against a helper that never gets there, not a timing assumption.
        ASSERT_EQ(::poll(&pfd, 1, 120000), 1);
        ASSERT_EQ(::read(fds[0], &ready, 1), 1);
        ::close(fds[0]);
        // SIGKILL cannot be caught, so no destructor in the helper runs and no orderly rollback is
        // sent.
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Confirms that the helper was still waiting and died from the signal, not from a failed
        // assertion of its own.
        EXPECT_TRUE(WIFSIGNALED(status));
        // A new connection sees committed rows only, not what the helper's open transaction wrote.
        auto fresh = connection::EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(fresh);
        // Counts every note in ctx_b, which holds none before the paste, so the number is that of
        // the surviving copies. Doubled braces in the format are literal: 500 gives [{"n":500}].
        EXPECT_EQ(migrations::testing::sql_rows(
                      *fresh,
                      replace_all("SELECT count(*) AS n FROM canvas_note WHERE context_id = '{b}'", "{b}", ctx_b)),
                  fmt::format(R"([{{"n":{}}}])", expected));
    }
}

}  // namespace
}  // namespace bc::plugins::db::mutations::canvas_clipboard
