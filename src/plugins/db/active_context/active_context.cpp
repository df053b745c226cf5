/*
 * Brings the active context and the statistics consent held in memory into line with the database,
 * and passes changes of a context's profile on to the browser. Readers run against an executor and
 * turn rows into plain values; separate functions then apply these to the process state or the
 * hooks. The hooks from opening_hooks do both steps for a connection that has just opened, first
 * for the context and then for the consent.
 */
#include "plugins/db/active_context/active_context.hpp"

#include "analytics/consent.hpp"
#include "plugins/db/hooks/hooks.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::db::active_context {
namespace {

// Consent travels as a byte: 1 is granted, 2 is refused, 0 is undecided. Any other value, such as
// 7, becomes 0.
std::uint8_t consent_byte_or_undecided(std::uint8_t stored) { return stored == 1 || stored == 2 ? stored : 0; }

}  // namespace

bool switch_to(const std::optional<std::string>& context_id) {
    ActiveContext next = context_id ? ActiveContext(Context{*context_id}) : ActiveContext(None{});
    if (!replace(next)) return true;
    log::debug(log_target, "[switch] active context is now {}", debug_text(next));
    return false;
}

// A missing row and a NULL column both mean that no context is active; a failed query alone is an
// error. The cast to text makes the id arrive as a JSON string, which the check below relies on.
Result<std::optional<std::string>> read_active_context_id(connection::DbExecutor& executor) {
    auto row =
        BC_TRY(executor.query_one("SELECT active_context_id::text AS active_context_id FROM app_state WHERE id = 1"));
    if (!row) return std::optional<std::string>();
    const auto found = row->find("active_context_id");
    if (found == row->end() || !found->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(found->get<std::string>());
}

// IS NOT DISTINCT FROM treats two NULLs as equal, so with no last user the consent row without a
// user is found; a plain = would match nothing. No row gives 0, true gives 1 and false gives 2.
Result<std::uint8_t> read_statistics_consent(connection::DbExecutor& executor) {
    auto row =
        BC_TRY(executor.query_one("SELECT statistics_consent.granted AS granted FROM app_state "
                                  "JOIN statistics_consent ON statistics_consent.user_id IS NOT DISTINCT FROM "
                                  "app_state.last_authenticated_user_id WHERE app_state.id = 1"));
    if (!row) return std::uint8_t{0};
    const auto found = row->find("granted");
    if (found == row->end() || !found->is_boolean()) return std::uint8_t{0};
    return std::uint8_t{found->get<bool>() ? std::uint8_t{1} : std::uint8_t{2}};
}

Result<ActiveContextAndConsent> read_active_context_and_consent(connection::DbExecutor& executor) {
    auto statement = active_context_and_consent_statement();
    return active_context_and_consent_of(executor.query_rows(statement.sql, statement.params));
}

// The LEFT JOIN keeps the app_state row when no consent is stored, so the active context is still
// read; an inner join would lose it.
connection::Statement active_context_and_consent_statement() {
    // At most one consent row per owner (unique indexes), so one row at most.
    return connection::Statement{
        "SELECT app_state.active_context_id::text AS active_context_id, statistics_consent.granted AS granted "
        "FROM app_state LEFT JOIN statistics_consent ON statistics_consent.user_id IS NOT DISTINCT FROM "
        "app_state.last_authenticated_user_id WHERE app_state.id = 1",
        {}};
}

// Takes the query's result whole, so a caller that ran the statement itself can hand over a
// failure too, which comes back unchanged. Values that are absent or NULL leave the defaults of
// the new object.
Result<ActiveContextAndConsent> active_context_and_consent_of(Result<connection::Rows> rows) {
    const connection::Rows read = BC_TRY(std::move(rows));
    ActiveContextAndConsent out;
    if (read.empty()) return out;
    const Json& row = read.front();
    if (const auto id = row.find("active_context_id"); id != row.end() && id->is_string()) {
        out.active_context_id = id->get<std::string>();
    }
    if (const auto granted = row.find("granted"); granted != row.end() && granted->is_boolean()) {
        out.consent = granted->get<bool>() ? std::uint8_t{1} : std::uint8_t{2};
    }
    return out;
}

void update_consent(const platform::shell::AppHandle& app, std::uint8_t consent) {
    const std::uint8_t stored = consent_byte_or_undecided(analytics::consent::CURRENT.load(std::memory_order_acquire));
    // Listeners are told only about a change, so reading the same consent again stays silent.
    if (stored == consent) return;
    // set() stores with release ordering; the reads give only 0, 1 or 2.
    analytics::consent::set(analytics::consent::from_byte(consent).value_or(analytics::consent::Consent::Undecided));
    analytics::notify_consent_changed(app, consent);
}

// Gives one binding per touched context, in the order touched. If A was deleted and B is live,
// bindings is [A, B], live is [1] and the ids sent are [B], so row 0 fills bindings[1]. A keeps an
// empty profile, as does a live context whose row is gone or has no profile.
Result<std::vector<ProfileBinding>> read_profile_binding_updates(connection::DbExecutor& executor,
                                                                 const std::vector<live::DirtyIdentity>& touched) {
    std::vector<ProfileBinding> bindings;
    std::vector<std::size_t> live;  // positions in `bindings` of contexts still there
    Json live_ids = Json::array();
    for (const auto& identity : touched) {
        if (identity.table_name != "context") continue;
        if (!identity.deleted) {
            // Records the position before the push below, when the size is still the index the new
            // binding will get.
            live.push_back(bindings.size());
            live_ids.push_back(identity.row_id);
        }
        bindings.push_back({identity.row_id, std::nullopt});
    }
    if (live.empty()) return bindings;
    // One statement however many contexts a mutation touched (a sign-in
    // adopts them all); a row per id sent, in the order sent.
    const auto rows = BC_TRY(executor.query_rows(
        R"(SELECT context.cef_profile_id::text AS profile_id
           FROM unnest($1::text[]) WITH ORDINALITY AS sent (id, ord)
           LEFT JOIN context ON context.id = sent.id::uuid AND context.deleted = false
           ORDER BY sent.ord)",
        {std::move(live_ids)}));
    for (std::size_t i = 0; i < live.size() && i < rows.size(); ++i) {
        const auto found = rows[i].find("profile_id");
        if (found != rows[i].end() && found->is_string()) bindings[live[i]].profile_id = found->get<std::string>();
    }
    return bindings;
}

// Each binding becomes its own task and owns its data, so the tasks may finish in any order. An
// empty profile_id means that the context's tabs are to be closed.
void apply_profile_binding_updates(std::vector<ProfileBinding> bindings) {
    for (auto& binding : bindings) {
        // Detached: closing tabs may wait for them, never on the database thread.
        (void)runtime::spawn([binding = std::move(binding)] {  // refused only at shutdown
            const auto browser = hooks::browser();
            if (binding.profile_id) {
                // With no switch hook set, a binding that has a profile does nothing; it must not
                // fall through to closing the tabs.
                if (browser->switch_context_profile)
                    browser->switch_context_profile(binding.context_id, *binding.profile_id);
            } else if (browser->close_context_tabs) {
                browser->close_context_tabs(binding.context_id);
            }
        });
    }
}

// Each hook holds its own copy of the app handle, so it can run after this function has returned.
// A failed read is returned as an error that names the step, and leaves the state in memory as it
// was.
std::vector<connection::AfterOpenHook> opening_hooks(platform::shell::AppHandle app) {
    std::vector<connection::AfterOpenHook> hooks;
    hooks.emplace_back([app](connection::EmbeddedDbConnection& conn) -> Result<void> {
        auto id = read_active_context_id(conn);
        if (!id) {
            return std::unexpected(
                std::move(id).error().context("[prime_active_context] failed to read active context"));
        }
        switch_to(*id);
        if (const auto notifications = hooks::notifications(); notifications->retain_active_context) {
            notifications->retain_active_context(app);
        }
        return {};
    });
    hooks.emplace_back([app](connection::EmbeddedDbConnection& conn) -> Result<void> {
        auto consent = read_statistics_consent(conn);
        if (!consent) {
            return std::unexpected(
                std::move(consent).error().context("[prime_statistics_consent] failed to read statistics consent"));
        }
        update_consent(app, *consent);
        return {};
    });
    return hooks;
}

}  // namespace bc::plugins::db::active_context
