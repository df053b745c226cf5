#pragma once

// What the database thread executes: one public mutation, carried unchanged,
// or one of the internal mutations that only native code issues. Internal
// mutations have no JSON form, so the front end cannot send them.
//
// Positions: the 77 public mutations in catalogue order (0 to 76), then the
// internal ones in the order declared below (77 to 82).

#include <array>
#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/db/types/mutation/agent_resource_type.hpp"
#include "plugins/db/types/mutation/envelope.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// Sent when a user signs in: the anonymous local data becomes theirs.
struct ClaimLocalDataForUser {
    std::string user_id;
    friend bool operator==(const ClaimLocalDataForUser&, const ClaimLocalDataForUser&) = default;
};

struct RemoveCefProfile {
    std::string cef_profile_id;
    friend bool operator==(const RemoveCefProfile&, const RemoveCefProfile&) = default;
};

struct SetContextCefProfile {
    std::string context_id;
    std::string cef_profile_id;
    friend bool operator==(const SetContextCefProfile&, const SetContextCefProfile&) = default;
};

struct UpsertAgentResourceEmbedding {
    std::string context_id;
    std::string resource_key;
    AgentResourceType resource_type = AgentResourceType::CanvasNote;
    std::vector<double> embed_vector;
    std::string content_hash;
    friend bool operator==(const UpsertAgentResourceEmbedding&, const UpsertAgentResourceEmbedding&) = default;
};

struct RemoveAgentResourceEmbedding {
    std::string context_id;
    AgentResourceType resource_type = AgentResourceType::CanvasNote;
    std::string resource_key;
    friend bool operator==(const RemoveAgentResourceEmbedding&, const RemoveAgentResourceEmbedding&) = default;
};

// Drops the context's file embeddings whose key is not kept; an empty list
// drops them all.
struct PruneFileEmbeddings {
    std::string context_id;
    std::vector<std::string> kept_resource_keys;
    friend bool operator==(const PruneFileEmbeddings&, const PruneFileEmbeddings&) = default;
};

#define BC_INTERNAL_MUTATIONS(X)    \
    X(ClaimLocalDataForUser)        \
    X(RemoveCefProfile)             \
    X(SetContextCefProfile)         \
    X(UpsertAgentResourceEmbedding) \
    X(RemoveAgentResourceEmbedding) \
    X(PruneFileEmbeddings)

#define BC_LIST_INTERNAL(Variant) , Variant
using InternalMutation = VariantOfRest<void BC_INTERNAL_MUTATIONS(BC_LIST_INTERNAL)>::type;
#undef BC_LIST_INTERNAL

inline constexpr std::size_t internal_mutation_count = std::variant_size_v<InternalMutation>;
inline constexpr std::size_t db_mutation_count = public_mutation_count + internal_mutation_count;

inline constexpr std::array<std::string_view, internal_mutation_count> internal_variant_names = {
#define BC_LIST_INTERNAL_NAME(Variant) #Variant,
    BC_INTERNAL_MUTATIONS(BC_LIST_INTERNAL_NAME)
#undef BC_LIST_INTERNAL_NAME
};

class DbMutationInput {
public:
    // A public mutation, held unchanged.
    DbMutationInput(ExecuteMutationInput mutation);
    template <class V>
    requires IsAlternativeOf<std::remove_cvref_t<V>, PublicMutation>::value ||
        std::is_same_v<std::remove_cvref_t<V>, PublicMutation>
        DbMutationInput(V&& mutation) : DbMutationInput(ExecuteMutationInput(std::forward<V>(mutation))) {}
    template <class V>
    requires IsAlternativeOf<std::remove_cvref_t<V>, InternalMutation>::value DbMutationInput(V&& mutation)
        : DbMutationInput(InternalMutation(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(mutation))) {}

    // Copying, moving, destroying and comparing visit every variant, public
    // and internal, so they are compiled once, in db_mutation_input.cpp.
    DbMutationInput(const DbMutationInput&);
    DbMutationInput(DbMutationInput&&) noexcept;
    DbMutationInput& operator=(const DbMutationInput&);
    DbMutationInput& operator=(DbMutationInput&&) noexcept;
    ~DbMutationInput();
    friend bool operator==(const DbMutationInput&, const DbMutationInput&);

    // Built by the browser's profile switch; validates nothing.
    static DbMutationInput set_context_cef_profile(std::string context_id, std::string cef_profile_id);

    // 0 to 82 (see the top of this file).
    std::size_t position() const;
    std::string_view variant_name() const { return variant_name_at(position()); }
    // The mutation name of a public mutation; the variant name of an internal one.
    std::string_view name() const;
    static std::string_view variant_name_at(std::size_t position);

    // The public mutation, or null for an internal one.
    const ExecuteMutationInput* public_mutation() const { return std::get_if<ExecuteMutationInput>(&m_mutation); }

    // The variant V (public or internal); it must be the one held.
    template <class V>
    const V& get() const {
        if constexpr (IsAlternativeOf<V, PublicMutation>::value) {
            const auto* held = std::get_if<ExecuteMutationInput>(&m_mutation);
            assert(held != nullptr);
            return held->template get<V>();
        } else {
            const auto* internal = std::get_if<Internal>(&m_mutation);
            assert(internal != nullptr);
            const V* held = std::get_if<V>(&internal->value);
            assert(held != nullptr);
            return *held;
        }
    }

private:
    struct Internal {
        InternalMutation value;
        friend bool operator==(const Internal&, const Internal&) = default;
    };
    explicit DbMutationInput(InternalMutation mutation);

    std::variant<ExecuteMutationInput, Internal> m_mutation;
};

}  // namespace bc::plugins::db::types::mutation
