/*
 * Defines the mutation box's members where DbMutationInput is a complete type, which
 * std::unique_ptr needs to delete it; moving a box hands over the pointer without copying the
 * mutation.
 */
#include "plugins/db/worker/request.hpp"

#include <memory>
#include <utility>

#include "plugins/db/types/mutation/db_mutation_input.hpp"

namespace bc::plugins::db::worker {

MutationInputBox::MutationInputBox(types::mutation::DbMutationInput input)
    : m_input(std::make_unique<types::mutation::DbMutationInput>(std::move(input))) {}
MutationInputBox::MutationInputBox(MutationInputBox&&) noexcept = default;
MutationInputBox& MutationInputBox::operator=(MutationInputBox&&) noexcept = default;
MutationInputBox::~MutationInputBox() = default;

}  // namespace bc::plugins::db::worker
