/*
 * Holds one database mutation, public or internal, in a two-way variant and gives both kinds a
 * single run of positions. The names are looked up from that position, so the variant order and
 * the name tables must stay in step.
 */
#include "plugins/db/types/mutation/db_mutation_input.hpp"

namespace bc::plugins::db::types::mutation {

// The move members below are declared noexcept, so an internal record whose move could throw would
// end the process; this stops the build instead.
static_assert(std::is_nothrow_move_constructible_v<InternalMutation> &&
              std::is_nothrow_move_assignable_v<InternalMutation>);

DbMutationInput::DbMutationInput(ExecuteMutationInput mutation) : m_mutation(std::move(mutation)) {}
DbMutationInput::DbMutationInput(InternalMutation mutation)
    : m_mutation(std::in_place_type<Internal>, std::move(mutation)) {}

DbMutationInput::DbMutationInput(const DbMutationInput&) = default;
DbMutationInput::DbMutationInput(DbMutationInput&&) noexcept = default;
DbMutationInput& DbMutationInput::operator=(const DbMutationInput&) = default;
DbMutationInput& DbMutationInput::operator=(DbMutationInput&&) noexcept = default;
DbMutationInput::~DbMutationInput() = default;
bool operator==(const DbMutationInput&, const DbMutationInput&) = default;

DbMutationInput DbMutationInput::set_context_cef_profile(std::string context_id, std::string cef_profile_id) {
    return DbMutationInput(SetContextCefProfile{std::move(context_id), std::move(cef_profile_id)});
}

std::size_t DbMutationInput::position() const {
    if (const auto* p = std::get_if<ExecuteMutationInput>(&m_mutation)) return p->position();
    // With only two alternatives, a failed first lookup means Internal is held.
    // SetContextCefProfile has index 2 among the internal ones, giving 77 + 2 = 79.
    return public_mutation_count + std::get_if<Internal>(&m_mutation)->value.index();
}

std::string_view DbMutationInput::name() const {
    const std::size_t p = position();
    return p < public_mutation_count ? public_mutation_names[p] : variant_name_at(p);
}

std::string_view DbMutationInput::variant_name_at(std::size_t position) {
    assert(position < db_mutation_count);
    // The reverse of position(): 79 is past the public names, so 79 - 77 = 2 picks
    // "SetContextCefProfile".
    return position < public_mutation_count ? public_variant_names[position]
                                            : internal_variant_names[position - public_mutation_count];
}

}  // namespace bc::plugins::db::types::mutation
