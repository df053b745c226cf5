#pragma once

// The route table of the mutation dispatcher, built from the handlers' types.
//
// `Handlers` is a class with one static `handle(DbExecutor&, const V&)` per
// variant V of DbMutationInput that has landed; `Unhandled<...>` names every
// variant that has not. Slot p of the table calls the handler whose argument
// is exactly the variant at position p, or answers not_available. A variant
// in neither list, in both, or named twice, and a name in the list that is no
// variant, stop the build; so no handler can be missing or sit in the wrong
// slot. Compile-time only: the table is constant data.

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugins/db/connection/executor.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::mutations {

using connection::DbExecutor;
using types::mutation::DbMutationInput;

// One route per position of DbMutationInput.
using Route = Result<void> (*)(DbExecutor& executor, const DbMutationInput& mutation);

// The answer of a route whose handler is not in this build:
// "{name} is not available in this build" (the mutation name; the variant
// name for an internal mutation).
Result<void> not_available(DbExecutor& executor, const DbMutationInput& mutation);

// The variants that answer not_available.
template <class... V>
struct Unhandled {};

namespace route_detail {

namespace mt = types::mutation;

template <std::size_t P, bool Public = (P < mt::public_mutation_count)>
struct MutationAt {
    using type = std::variant_alternative_t<P, mt::PublicMutation>;
};
template <std::size_t P>
struct MutationAt<P, false> {
    using type = std::variant_alternative_t<P - mt::public_mutation_count, mt::InternalMutation>;
};

template <class V, class List>
struct ListedTimes;
template <class V, class... L>
struct ListedTimes<V, Unhandled<L...>>
    : std::integral_constant<std::size_t, (std::size_t{std::is_same_v<V, L>} + ... + 0)> {};

// Exact argument type: an overload reached by a conversion does not count.
template <class Handlers, class V>
concept HandledBy = requires {
    static_cast<Result<void> (*)(DbExecutor&, const V&)>(&Handlers::handle);
};

template <class Handlers, class V>
Result<void> route_to(DbExecutor& executor, const DbMutationInput& mutation) {
    if constexpr (HandledBy<Handlers, V>) {
        return Handlers::handle(executor, mutation.get<V>());
    } else {
        return not_available(executor, mutation);
    }
}

template <class Handlers, class List, class V>
consteval bool route_declared() {
    constexpr bool handled = HandledBy<Handlers, V>;
    constexpr std::size_t listed = ListedTimes<V, List>::value;
    static_assert(handled || listed != 0, "a mutation has no handler and is not listed as unhandled");
    static_assert(!handled || listed == 0, "a mutation with a handler is still listed as unhandled");
    static_assert(listed <= 1, "a mutation is listed as unhandled more than once");
    return true;
}

template <class V, std::size_t... P>
consteval std::size_t positions_of(std::index_sequence<P...>) {
    return (std::size_t{std::is_same_v<V, typename MutationAt<P>::type>} + ... + 0);
}

template <class List>
struct ListIsOfMutations;
template <class... L>
struct ListIsOfMutations<Unhandled<L...>>
    : std::bool_constant<((positions_of<L>(std::make_index_sequence<mt::db_mutation_count>{}) == 1) && ... && true)> {};

}  // namespace route_detail

template <class Handlers, class List>
class RouteTable {
    template <std::size_t... P>
    static consteval std::array<Route, sizeof...(P)> build(std::index_sequence<P...>) {
        static_assert(
            (route_detail::route_declared<Handlers, List, typename route_detail::MutationAt<P>::type>() && ...));
        static_assert(route_detail::ListIsOfMutations<List>::value, "a name listed as unhandled is no mutation");
        return {&route_detail::route_to<Handlers, typename route_detail::MutationAt<P>::type>...};
    }
    template <std::size_t... P>
    static consteval std::array<bool, sizeof...(P)> mark(std::index_sequence<P...>) {
        return {route_detail::HandledBy<Handlers, typename route_detail::MutationAt<P>::type>...};
    }

public:
    static constexpr std::size_t size = types::mutation::db_mutation_count;
    // Indexed by DbMutationInput::position().
    static constexpr std::array<Route, size> routes = build(std::make_index_sequence<size>{});
    static constexpr std::array<bool, size> handled = mark(std::make_index_sequence<size>{});
};

}  // namespace bc::plugins::db::mutations
