#include "plugins/db/queries/live/pools.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/db/types/live/pool_events.hpp"
#include "util/text.hpp"

namespace bc::plugins::db::queries::live {

namespace {

using types::live::DbLiveValue;

constexpr std::string_view pools_created_updated[] = {"created_at", "updated_at"};
constexpr std::string_view pools_updated[] = {"updated_at"};
constexpr std::string_view pools_created[] = {"created_at"};
constexpr std::string_view pools_context_times[] = {"last_visit_at", "created_at", "updated_at"};
constexpr std::string_view pools_app_times[] = {"created_at", "last_activated_at", "updated_at"};

constexpr ChangePool pools_catalogue[] = {
    {"pool.context", "context", "",
     "id, title, description, color, last_visit_at, archived, user_id, cef_profile_id, created_at, updated_at",
     PoolScope::Global, PoolDeletedFilter::NotDeleted,
     "SELECT id, title, description, color, last_visit_at, archived, user_id, cef_profile_id, created_at, "
     "updated_at FROM context WHERE deleted = false AND user_id IS NOT DISTINCT FROM (SELECT "
     "last_authenticated_user_id FROM app_state WHERE id = 1) ORDER BY last_visit_at DESC",
     pools_context_times},
    {"pool.cefProfile", "cef_profile", "", "id, name, is_default, user_id, created_at, updated_at", PoolScope::Global,
     PoolDeletedFilter::NotDeleted,
     "SELECT id, name, is_default, user_id, created_at, updated_at FROM cef_profile WHERE deleted = false AND "
     "user_id IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1) ORDER BY "
     "is_default DESC, created_at, id",
     pools_created_updated},
    {"pool.messengerChat", "messenger_chat", "", "id, messenger, auth_id, chat_id, data, updated_at", PoolScope::Global,
     PoolDeletedFilter::NotDeleted,
     "SELECT id, messenger, auth_id, chat_id, data, updated_at FROM messenger_chat WHERE deleted = false",
     pools_updated},
    {"pool.imageCache",
     "image_cache",
     "",
     "id, kind, ref, url",
     PoolScope::Global,
     PoolDeletedFilter::None,
     "SELECT id, kind, ref, url FROM image_cache",
     {}},
    {"pool.llmProvider", "llm_provider", "", "id, name, endpoint, api_key_ref, created_at, updated_at",
     PoolScope::Global, PoolDeletedFilter::None,
     "SELECT id, name, endpoint, api_key_ref, created_at, updated_at FROM llm_provider", pools_created_updated},
    {"pool.aiAgent", "ai_agent", "",
     "id, provider_id, name, model, system_prompt, temperature, max_tool_turns, created_at, updated_at",
     PoolScope::Global, PoolDeletedFilter::None,
     "SELECT id, provider_id, name, model, system_prompt, temperature, max_tool_turns, created_at, updated_at FROM "
     "ai_agent",
     pools_created_updated},
    {"pool.userTutorialState", "user_tutorial_state", "user_id",
     "id, user_id, state_key, completed_revision, enabled, updated_at", PoolScope::Owner, PoolDeletedFilter::NotDeleted,
     "SELECT id, user_id, state_key, completed_revision, enabled, updated_at FROM user_tutorial_state WHERE deleted "
     "= false AND user_id IS NOT DISTINCT FROM $1::uuid AND $1::uuid IS NOT DISTINCT FROM (SELECT "
     "last_authenticated_user_id FROM app_state WHERE id = 1) ORDER BY state_key",
     pools_updated},
    {"pool.statisticsConsent", "statistics_consent", "user_id", "id, user_id, granted, updated_at", PoolScope::Owner,
     PoolDeletedFilter::None,
     "SELECT id, user_id, granted, updated_at FROM statistics_consent WHERE user_id IS NOT DISTINCT FROM $1::uuid "
     "AND $1::uuid IS NOT DISTINCT FROM (SELECT last_authenticated_user_id FROM app_state WHERE id = 1)",
     pools_updated},
    {"pool.canvasApp.byContext", "canvas_app", "context_id",
     "id, context_id, group_id, name, icon, visible_on_canvas, is_attached, position_x, position_y, scale, url, "
     "scroll_x, scroll_y, file_source, file_path, created_at, last_activated_at, updated_at, app_type",
     PoolScope::ByContext, PoolDeletedFilter::NotDeleted, "", pools_app_times, true},
    {"pool.canvasSplit.byContext", "canvas_split", "context_id",
     "id, context_id, group_id, position_x, position_y, scale, left_app_id, right_app_id, updated_at",
     PoolScope::ByContext, PoolDeletedFilter::NotDeleted, "", pools_updated, true},
    {"pool.canvasNote.byContext", "canvas_note", "context_id",
     "id, context_id, group_id, position_x, position_y, scale, color, content, created_at, updated_at",
     PoolScope::ByContext, PoolDeletedFilter::NotDeleted, "", pools_created_updated, true},
    {"pool.canvasFile.byContext", "canvas_file", "context_id",
     "id, context_id, group_id, file_source, file_path, name, is_directory, position_x, position_y, scale, "
     "created_at, updated_at",
     PoolScope::ByContext, PoolDeletedFilter::NotDeleted, "", pools_created_updated, true},
    {"pool.canvasGroup.byContext", "canvas_group", "context_id", "id, context_id, color, updated_at",
     PoolScope::ByContext, PoolDeletedFilter::NotDeleted, "", pools_updated},
    {"pool.messengerAddedChat.byContext", "messenger_added_chat", "context_id",
     "id, context_id, chat_ref, messenger, auth_id, chat_id, title, url, updated_at", PoolScope::ByContext,
     PoolDeletedFilter::NotDeleted, "", pools_updated},
    {"pool.contextRuntime.byContext", "context_runtime", "id",
     "id, active_split_id, active_solo_app_id, active_solo_side, notifications_muted, updated_at", PoolScope::ByContext,
     PoolDeletedFilter::None, "", pools_updated},
    {"pool.stage.byContext",
     "stage",
     "id",
     "id, relative_x, relative_y, scale",
     PoolScope::ByContext,
     PoolDeletedFilter::None,
     "",
     {}},
    {"pool.fileBrowserNavigation.byContext", "file_browser_navigation", "id",
     "id, os_root_kind, os_path, context_root_kind, context_path, context_link_id, updated_at", PoolScope::ByContext,
     PoolDeletedFilter::None, "", pools_updated},
    {"pool.fileBrowserLink.byContext", "file_browser_link", "context_id",
     "id, context_id, target_root_kind, target_path, display_name, created_at, updated_at", PoolScope::ByContext,
     PoolDeletedFilter::None, "", pools_created_updated},
    {"pool.fileBrowserTrashEntry.byContext", "file_browser_trash_entry", "context_id",
     "id, context_id, trash_name, original_relative_path, state, created_at, updated_at", PoolScope::ByContext,
     PoolDeletedFilter::None, "", pools_created_updated},
    {"pool.aiChat.byContext", "ai_chat", "context_id", "id, context_id, agent_id, title, created_at, updated_at",
     PoolScope::ByContext, PoolDeletedFilter::None, "", pools_created_updated},
    {"pool.aiChatMessage.byContext", "ai_chat_message", "context_id",
     "id, context_id, chat_id, role, content, created_at", PoolScope::ByContext, PoolDeletedFilter::None, "",
     pools_created},
};

static_assert(std::size(pools_catalogue) == 21);

constexpr std::string_view pools_owner_subquery = "(SELECT last_authenticated_user_id FROM app_state WHERE id = 1)";

Failure pools_query_failed(Failure cause) {
    return std::move(cause).context("failed to query embedded DB live snapshot");
}

// The executor writes a timestamptz as "...Z", the capture's row images (the
// engine's own JSON of the row, written with the session in UTC) as
// "...+00:00". A mirror that mixed both would see a changed value where
// nothing changed, so reads take the form of the events.
void pools_align_text(std::string& text) {
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, std::string_view("+00:00"));
}

// One key of the live rows of a result: the column it comes from (the last
// column of that name) or the insert marker.
struct PoolsSlot {
    std::string key;
    std::size_t column = 0;
    connection::ResultCells::Kind kind = connection::ResultCells::Kind::Other;
    bool marker = false;
    bool timestamp = false;
};

// The keys once per result, in byte order, as the JSON rows would have them.
std::vector<PoolsSlot> pools_slots(const connection::ResultCells& cells, const LiveRowForm& form) {
    std::vector<std::size_t> order(cells.column_count());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cells.column_name(a) < cells.column_name(b); });
    std::vector<PoolsSlot> slots;
    slots.reserve(order.size() + 1);
    for (std::size_t column : order) {
        const std::string_view name = cells.column_name(column);
        if (!slots.empty() && slots.back().key == name) {
            slots.back().column = column;  // the later column of a name wins
            slots.back().kind = cells.column_kind(column);
            continue;
        }
        PoolsSlot slot{std::string(name), column, cells.column_kind(column)};
        slot.timestamp = std::find(form.timestamp_columns.begin(), form.timestamp_columns.end(), name) !=
                         form.timestamp_columns.end();
        slots.push_back(std::move(slot));
    }
    if (form.insert_marker) {
        const std::string_view marker = types::live::live_op_key;
        auto at = std::lower_bound(slots.begin(), slots.end(), marker,
                                   [](const PoolsSlot& slot, std::string_view key) { return slot.key < key; });
        if (at == slots.end() || at->key != marker) at = slots.insert(at, PoolsSlot{std::string(marker)});
        at->marker = true;
    }
    return slots;
}

DbLiveValue pools_cell(const connection::ResultCells& cells, std::size_t row, const PoolsSlot& slot) {
    using Kind = connection::ResultCells::Kind;
    if (slot.marker) return DbLiveValue("INSERT");
    if (cells.is_null(row, slot.column)) return DbLiveValue();
    switch (slot.kind) {
        case Kind::String: {
            std::string text = cells.string_value(row, slot.column);
            if (slot.timestamp) pools_align_text(text);
            return DbLiveValue(std::move(text));
        }
        case Kind::Bool: return DbLiveValue(cells.bool_value(row, slot.column));
        // As the JSON path converts integers: to the nearest double.
        case Kind::Integer: return DbLiveValue(static_cast<double>(cells.integer_value(row, slot.column)));
        case Kind::Float:
            if (auto d = cells.float_value(row, slot.column)) return DbLiveValue(*d);
            break;
        case Kind::Other: break;
    }
    Json value = cells.value(row, slot.column);
    if (slot.timestamp && value.is_string()) pools_align_text(value.get_ref<std::string&>());
    return DbLiveValue::from_json(std::move(value));
}

// A timestamp's text in the events' form. A text read in place is copied
// into `scratch` first; one already there is changed where it is.
std::string_view pools_aligned(std::string_view text, std::string& scratch) {
    if (text.empty() || text.back() != 'Z') return text;
    if (text.data() != scratch.data()) scratch.assign(text);
    pools_align_text(scratch);
    return scratch;
}

// One cell into the reply's text, as pools_cell's value would be dumped.
// String cells are escaped from the result's own bytes; `scratch` holds a
// converted one (a timestamp) and keeps its room from cell to cell.
void pools_write_cell(TextWriter& out, const connection::ResultCells& cells, std::size_t row, const PoolsSlot& slot,
                      std::string& scratch) {
    using Kind = connection::ResultCells::Kind;
    if (slot.marker) {
        out.string("INSERT");
        return;
    }
    if (cells.is_null(row, slot.column)) {
        out.null();
        return;
    }
    switch (slot.kind) {
        case Kind::String: {
            const std::string_view text = cells.string_text(row, slot.column, scratch);
            out.string(slot.timestamp ? pools_aligned(text, scratch) : text);
            return;
        }
        case Kind::Bool: out.boolean(cells.bool_value(row, slot.column)); return;
        // A float in json::dump's own digits (3 as 3.0), as the tree would be.
        case Kind::Integer: out.real(static_cast<double>(cells.integer_value(row, slot.column))); return;
        case Kind::Float:
            if (auto d = cells.float_value(row, slot.column)) {
                out.real(*d);
                return;
            }
            break;
        case Kind::Other: break;
    }
    out.value(JsonText::from_tree(pools_cell(cells, row, slot).to_json()));
}

// Narrows a card pool's statement to the rows whose box reaches `near`, as
// the canvas tells (a box from the position, `near`'s card size times the
// row's scale). Rows the canvas draws elsewhere than stored are kept too: it
// clamps a position past 1e6 from the origin, a scale outside 0 to 1000 and
// anything not finite, so such a row may stand anywhere in its view.
Result<void> pools_near_filter(const types::PoolNear& near, PoolStatement& statement) {
    const double values[] = {near.left, near.top, near.right, near.bottom, near.width, near.height};
    if (!std::ranges::all_of(values, [](double v) { return std::isfinite(v); }) || near.left > near.right ||
        near.top > near.bottom || near.width < 0 || near.height < 0) {
        return fail(
            "near must be a box of finite numbers (left <= right, top <= bottom) and a card size of at least 0");
    }
    statement.sql +=
        " AND ((position_x BETWEEN -1e6 AND 1e6 AND position_y BETWEEN -1e6 AND 1e6 AND scale BETWEEN 0 AND 1e3) IS "
        "NOT TRUE OR (position_x < $4::float8 AND position_x + $6::float8 * scale > $2::float8 AND position_y < "
        "$5::float8 AND position_y + $7::float8 * scale > $3::float8))";
    for (const double v : values) statement.params.emplace_back(v);
    return {};
}

// The statement of a change pool for this input, or its refusal.
Result<PoolStatement> pools_statement(const ChangePool& pool, const types::SubscribePoolChangesInput& input) {
    if (input.near && !pool.placed) return fail("near is only for the canvas's card pools, not {}", pool.name);
    switch (pool.scope) {
        case PoolScope::Global: return PoolStatement{std::string(pool.sql), {}};
        case PoolScope::Owner:
            if (input.context_id && input.context_id->empty()) {
                return fail("contextId must not be empty for owner-scoped DB subscription");
            }
            // No id means the anonymous owner, matched null-safe.
            return PoolStatement{std::string(pool.sql), {input.context_id ? Json(*input.context_id) : Json(nullptr)}};
        case PoolScope::ByContext: {
            PoolStatement statement =
                BC_TRY(by_context_query(input, pool.scope_column, pool.table, pool.columns, pool.filter));
            if (input.near) BC_TRY(pools_near_filter(*input.near, statement));
            return statement;
        }
    }
    return fail("unknown DB pool changes subscription: {}", util::text::log_excerpt(input.name));
}

// The columns of the columns shape: the row keys without the marker (a
// column of its name is dropped, as the rows shape writes the marker over it).
std::vector<PoolsSlot> pools_column_slots(const connection::ResultCells& cells, const ChangePool& pool) {
    std::vector<PoolsSlot> slots = pools_slots(cells, LiveRowForm{false, pool.timestamp_columns});
    std::erase_if(slots, [](const PoolsSlot& slot) { return slot.key == types::live::live_op_key; });
    return slots;
}

// Whether row `row`'s cell of `slot` holds what the first row's does: both
// null, or the same text, flag, integer or float bits. Other kinds (JSON and
// the like) never count as the same.
bool pools_same_cell(const connection::ResultCells& cells, std::size_t row, const PoolsSlot& slot,
                     std::string_view first, std::string& scratch) {
    using Kind = connection::ResultCells::Kind;
    const bool null = cells.is_null(row, slot.column);
    if (null || cells.is_null(0, slot.column)) return null && cells.is_null(0, slot.column);
    switch (slot.kind) {
        case Kind::String: return cells.string_text(row, slot.column, scratch) == first;
        case Kind::Bool: return cells.bool_value(row, slot.column) == cells.bool_value(0, slot.column);
        case Kind::Integer: return cells.integer_value(row, slot.column) == cells.integer_value(0, slot.column);
        case Kind::Float: {
            const auto a = cells.float_value(row, slot.column);
            const auto b = cells.float_value(0, slot.column);
            return a && b && std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
        }
        case Kind::Other: return false;
    }
    return false;
}

// For each column of the columns shape, whether every row holds the same
// value there: such a column is sent once, under "same", and not in each
// row. Only a result of two rows or more folds anything.
std::vector<bool> pools_same_columns(const connection::ResultCells& cells, const std::vector<PoolsSlot>& slots) {
    std::vector<bool> same(slots.size(), false);
    const std::size_t rows = cells.row_count();
    if (rows < 2) return same;
    std::string first;
    std::string scratch;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const PoolsSlot& slot = slots[i];
        if (slot.kind == connection::ResultCells::Kind::Other) continue;
        if (slot.kind == connection::ResultCells::Kind::String && !cells.is_null(0, slot.column)) {
            first.assign(cells.string_text(0, slot.column, scratch));
        }
        std::size_t row = 1;
        while (row < rows && pools_same_cell(cells, row, slot, first, scratch)) ++row;
        same[i] = row == rows;
    }
    return same;
}

bool pools_columns_shape(const types::SubscribePoolChangesInput& input) {
    return input.shape == types::PoolReplyShape::Columns;
}

// The rows written before the text's room is set from their size: a guess
// from the column count alone is several times off for a pool of notes, and
// every time the text outgrows its room the megabyte written so far moves.
constexpr std::size_t pools_sample_rows = 16;

void pools_reserve_after_sample(TextWriter& out, std::size_t row, std::size_t rows, std::size_t start) {
    if (row + 1 != pools_sample_rows || rows <= pools_sample_rows) return;
    const std::size_t per_row = (out.size() - start) / pools_sample_rows + 1;
    out.reserve(out.size() + per_row * (rows - pools_sample_rows) * 5 / 4 + 64);
}

// The columns shape: the keys once, then each row as an array of its values.
Result<JsonText> pools_columns_text(const connection::ResultCells& cells, const ChangePool& pool) {
    const std::size_t rows = cells.row_count();
    const std::vector<PoolsSlot> slots = pools_column_slots(cells, pool);
    const std::vector<bool> same = pools_same_columns(cells, slots);
    std::string scratch;
    TextWriter out(512);
    out.begin_object().key("initialChanges").begin_array().end_array().key("columns").begin_array();
    for (const PoolsSlot& slot : slots) out.string(slot.key);
    out.end_array();
    if (std::find(same.begin(), same.end(), true) != same.end()) {
        out.key("same").begin_object();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!same[i]) continue;
            out.key(slots[i].key);
            pools_write_cell(out, cells, 0, slots[i], scratch);
        }
        out.end_object();
    }
    out.key("rows").begin_array();
    const std::size_t start = out.size();
    for (std::size_t row = 0; row < rows; ++row) {
        out.begin_array();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!same[i]) pools_write_cell(out, cells, row, slots[i], scratch);
        }
        out.end_array();
        pools_reserve_after_sample(out, row, rows, start);
    }
    out.end_array().end_object();
    return std::move(out).finish();
}

// The columns shape as a tree: what pools_columns_text writes.
void pools_columns_tree(const connection::ResultCells& cells, const ChangePool& pool,
                        types::SubscribePoolChangesOutput& output) {
    const std::vector<PoolsSlot> slots = pools_column_slots(cells, pool);
    const std::vector<bool> same = pools_same_columns(cells, slots);
    std::vector<std::string>& columns = output.columns.emplace();
    std::vector<DbLiveRow::Entry> once;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        columns.push_back(slots[i].key);
        if (same[i]) once.emplace_back(slots[i].key, pools_cell(cells, 0, slots[i]));
    }
    if (!once.empty()) output.same = DbLiveRow::from_pairs(std::move(once));
    auto& rows = output.rows.emplace();
    rows.reserve(cells.row_count());
    for (std::size_t row = 0; row < cells.row_count(); ++row) {
        std::vector<DbLiveValue>& values = rows.emplace_back();
        values.reserve(slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!same[i]) values.push_back(pools_cell(cells, row, slots[i]));
        }
    }
}

// The rows shape: each row an object with the insert marker.
Result<JsonText> pools_rows_text(const connection::ResultCells& cells, const LiveRowForm& form) {
    const std::size_t rows = cells.row_count();
    const std::vector<PoolsSlot> slots = pools_slots(cells, form);
    std::string scratch;
    TextWriter out(512);
    out.begin_object().key("initialChanges").begin_array();
    const std::size_t start = out.size();
    for (std::size_t row = 0; row < rows; ++row) {
        out.begin_object();
        for (const PoolsSlot& slot : slots) {
            out.key(slot.key);
            pools_write_cell(out, cells, row, slot, scratch);
        }
        out.end_object();
        pools_reserve_after_sample(out, row, rows, start);
    }
    out.end_array().end_object();
    return std::move(out).finish();
}

bool pools_keys_ascending(const Json::object_t& members) {
    return std::adjacent_find(members.begin(), members.end(),
                              [](const auto& a, const auto& b) { return !(a.first < b.first); }) == members.end();
}

}  // namespace

std::span<const ChangePool> change_pools() { return pools_catalogue; }

const ChangePool* find_change_pool(std::string_view name) {
    // Lengths first: most names are refused on one integer comparison.
    for (const ChangePool& pool : pools_catalogue) {
        if (pool.name.size() == name.size() && pool.name == name) return &pool;
    }
    return nullptr;
}

Result<PoolStatement> by_context_query(const types::SubscribePoolChangesInput& input, std::string_view scope_column,
                                       std::string_view table, std::string_view columns, PoolDeletedFilter filter) {
    if (!input.context_id || input.context_id->empty()) return fail("contextId is required for scoped DB subscription");
    constexpr std::string_view filter_text = "AND deleted = false";
    PoolStatement statement;
    std::string& sql = statement.sql;
    sql.reserve(columns.size() + 3 * table.size() + 2 * scope_column.size() + 260);
    sql += "SELECT ";
    sql += columns;
    sql += " FROM ";
    sql += table;
    sql += " WHERE ";
    sql += scope_column;
    sql += " = $1::uuid ";
    if (filter == PoolDeletedFilter::NotDeleted) sql += filter_text;
    sql += " AND EXISTS ( SELECT 1 FROM context WHERE context.id = ";
    sql += table;
    sql += '.';
    sql += scope_column;
    sql += " AND context.deleted = false AND context.user_id IS NOT DISTINCT FROM ";
    sql += pools_owner_subquery;
    sql += " )";
    statement.params.emplace_back(*input.context_id);
    return statement;
}

Result<std::vector<DbLiveRow>> query_live_rows(connection::DbExecutor& executor, std::string_view sql,
                                               const connection::Params& params, const LiveRowForm& form) {
    std::vector<DbLiveRow> out;
    BC_TRY(executor.query_cells(sql, params, [&](const connection::ResultCells& cells) {
        const std::vector<PoolsSlot> slots = pools_slots(cells, form);
        const std::size_t rows = cells.row_count();
        out.reserve(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            std::vector<DbLiveRow::Entry> pairs;
            pairs.reserve(slots.size());
            for (const PoolsSlot& slot : slots) pairs.emplace_back(slot.key, pools_cell(cells, row, slot));
            out.push_back(DbLiveRow::from_pairs(std::move(pairs)));
        }
    }));
    return out;
}

// One pass over the row: the values move, the marker wins over a column of
// its name, and the map is built once. Executor rows have their keys in byte
// order already, so the marker is put in its place and nothing is sorted.
DbLiveRow insert_change_from_row(Json row) {
    std::vector<DbLiveRow::Entry> pairs;
    const std::string_view marker = types::live::live_op_key;
    auto add_marker = [&] { pairs.emplace_back(std::string(marker), DbLiveValue("INSERT")); };
    if (!row.is_object()) {
        add_marker();
        return DbLiveRow::from_pairs(std::move(pairs));
    }
    auto& members = row.get_ref<Json::object_t&>();
    pairs.reserve(members.size() + 1);
    if (!pools_keys_ascending(members)) {
        // Any other row: the marker goes last, and the sort makes it win.
        for (auto& [key, value] : members) {
            pairs.emplace_back(key, DbLiveValue::from_json(std::move(value)));
        }
        add_marker();
        return DbLiveRow::from_pairs(std::move(pairs));
    }
    bool marked = false;
    for (auto& [key, value] : members) {
        if (!marked && std::string_view(key) >= marker) {
            add_marker();
            marked = true;
            if (key == marker) continue;
        }
        pairs.emplace_back(key, DbLiveValue::from_json(std::move(value)));
    }
    if (!marked) add_marker();
    // Emptied here, the row's own destruction has no children to gather.
    members.clear();
    return DbLiveRow::from_pairs(std::move(pairs));
}

Result<types::SubscribePoolSnapshotOutput> subscribe_pool_snapshot(connection::DbExecutor& executor,
                                                                   const types::SubscribePoolSnapshotInput& input) {
    if (input.name != snapshot_pool_name)
        return fail("unknown DB pool snapshot subscription: {}", util::text::log_excerpt(input.name));
    auto rows = query_live_rows(executor, snapshot_pool_sql, {}, LiveRowForm{});
    if (!rows) return std::unexpected(pools_query_failed(std::move(rows).error()));
    types::SubscribePoolSnapshotOutput output;
    output.initial_rows = std::move(*rows);
    return output;
}

Result<types::SubscribePoolChangesOutput> subscribe_pool_changes(connection::DbExecutor& executor,
                                                                 const types::SubscribePoolChangesInput& input) {
    const ChangePool* pool = find_change_pool(input.name);
    if (pool == nullptr) return fail("unknown DB pool changes subscription: {}", util::text::log_excerpt(input.name));
    const PoolStatement statement = BC_TRY(pools_statement(*pool, input));
    types::SubscribePoolChangesOutput output;
    if (pools_columns_shape(input)) {
        auto done = executor.query_cells(statement.sql, statement.params, [&](const connection::ResultCells& cells) {
            pools_columns_tree(cells, *pool, output);
        });
        if (!done) return std::unexpected(pools_query_failed(std::move(done).error()));
        return output;
    }
    auto rows = query_live_rows(executor, statement.sql, statement.params, LiveRowForm{true, pool->timestamp_columns});
    if (!rows) return std::unexpected(pools_query_failed(std::move(rows).error()));
    output.initial_changes = std::move(*rows);
    return output;
}

Result<JsonText> subscribe_pool_changes_text(connection::DbExecutor& executor,
                                             const types::SubscribePoolChangesInput& input) {
    const ChangePool* pool = find_change_pool(input.name);
    if (pool == nullptr) return fail("unknown DB pool changes subscription: {}", util::text::log_excerpt(input.name));
    const PoolStatement statement = BC_TRY(pools_statement(*pool, input));
    const LiveRowForm form{true, pool->timestamp_columns};
    Result<JsonText> text = fail("the pool's statement gave no result");
    auto done = executor.query_cells(statement.sql, statement.params, [&](const connection::ResultCells& cells) {
        text = pools_columns_shape(input) ? pools_columns_text(cells, *pool) : pools_rows_text(cells, form);
    });
    if (!done) return std::unexpected(pools_query_failed(std::move(done).error()));
    return text;
}

void install_pool_handlers(worker::DbWorkerHandlers& handlers) {
    handlers.set<worker::SubscribePoolSnapshot>(
        [](worker::DbWorkerContext& context,
           worker::SubscribePoolSnapshot& request) -> Result<types::SubscribePoolSnapshotOutput> {
            return subscribe_pool_snapshot(context.connection, request.input);
        });
    handlers.set<worker::SubscribePoolChanges>(
        [](worker::DbWorkerContext& context,
           worker::SubscribePoolChanges& request) -> Result<types::SubscribePoolChangesOutput> {
            return subscribe_pool_changes(context.connection, request.input);
        });
}

}  // namespace bc::plugins::db::queries::live
