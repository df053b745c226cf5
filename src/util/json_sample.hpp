#pragma once

// Sample values of described types, written by their real writers, so that a
// test can hold what the writers produce against the declared types.
//
// A record's sample is built from its own field table: once with every
// optional member set (one element in each list) and once with them unset;
// an enumeration gives each of its names. A type with JSON of its own gives
// its samples beside its description:
//
//   std::vector<T> json_samples(bc::json::Tag<T>);
//
// or else is sampled by its plain value T{}.
//
// Only the units that describe types instantiate these (json_describe.hpp
// includes this header for them).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_record.hpp"

namespace bc::json {

template <class T>
concept HasSamples = requires {
    { json_samples(Tag<T>{}) } -> std::convertible_to<std::vector<T>>;
};

// Which sample of a type: every optional member set, or none.
enum class Fill : std::uint8_t { Set, Unset };

namespace detail {

// Below this nesting a sample's optional members and lists stay empty, so a
// type that reaches itself ends.
inline constexpr int sample_depth = 4;

template <class T>
T sample_value(Fill fill, int depth);

template <class T>
struct SampleTristate;
template <class T>
struct SampleTristate<Tristate<T>> {
    using type = T;
};

template <class M>
void sample_member(void* member, Fill fill, int depth) {
    *static_cast<M*>(member) = sample_value<M>(fill, depth);
}

template <class T>
T sample_record(Fill fill, int depth) {
    static constexpr auto def = json_record(Tag<T>{});
    // One sampler per member type, shared by the records that have it.
    static constexpr auto samplers = std::apply(
        [](const auto&... f) {
            return std::array<void (*)(void*, Fill, int), sizeof...(f)>{
                &sample_member<typename std::remove_cvref_t<decltype(f)>::Member>...};
        },
        def.fields);
    T out{};
    const auto members = member_addresses(out);
    for (std::size_t i = 0; i < samplers.size(); ++i) samplers[i](members[i], fill, depth + 1);
    return out;
}

template <class T>
T sample_value(Fill fill, int depth) {
    const bool set = fill == Fill::Set && depth < sample_depth;
    if constexpr (HasSamples<T>) {
        std::vector<T> all = json_samples(Tag<T>{});
        return fill == Fill::Set ? all.front() : all.back();
    } else if constexpr (std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return T{7};
    } else if constexpr (std::is_floating_point_v<T>) {
        return T{1.5};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return "/tmp/sample";
    } else if constexpr (std::is_same_v<T, Json>) {
        return Json{{"key", "value"}, {"list", {1, nullptr}}};
    } else if constexpr (IsOptional<T>::value) {
        if (!set) return std::nullopt;
        return sample_value<typename T::value_type>(fill, depth);
    } else if constexpr (IsTristate<T>::value) {
        if (!set) return T{};
        return T(sample_value<typename SampleTristate<T>::type>(fill, depth));
    } else if constexpr (IsVector<T>::value) {
        T out;
        if (set) out.push_back(sample_value<typename T::value_type>(fill, depth));
        return out;
    } else if constexpr (HasEnum<T>) {
        static constexpr auto def = json_enum(Tag<T>{});
        return def.values[fill == Fill::Set ? 0 : def.values.size() - 1].first;
    } else if constexpr (HasRecord<T>) {
        return sample_record<T>(fill, depth);
    } else {
        // A type with JSON of its own and no samples: its plain value (the
        // list of types without samples names it).
        return T{};
    }
}

}  // namespace detail

// The JSON that T's writer writes for each of its samples, repeats dropped.
template <class T>
std::vector<Json> samples_of() {
    std::vector<Json> out;
    const auto add = [&](Json written) {
        for (const Json& known : out) {
            if (known == written) return;
        }
        out.push_back(std::move(written));
    };
    if constexpr (HasSamples<T>) {
        for (const T& value : json_samples(Tag<T>{})) add(write(value));
    } else if constexpr (HasEnum<T>) {
        static constexpr auto def = json_enum(Tag<T>{});
        for (const auto& [value, name] : def.values) add(write(value));
    } else if constexpr (HasRecord<T>) {
        add(write(detail::sample_value<T>(Fill::Set, 0)));
        add(write(detail::sample_value<T>(Fill::Unset, 0)));
    } else {
        // JSON of its own and no samples given: its plain value (a type
        // without members has no other).
        add(write(T{}));
    }
    return out;
}

// A record's sample built from its table, for json_samples of types that
// hold records.
template <class T>
T sample(Fill fill) {
    return detail::sample_value<T>(fill, 0);
}

// One value per alternative of `Variant`, each built from its table with
// `fill`, handed to `wrap`: the samples of a type that holds a variant.
template <class Variant, class Wrap>
auto each_alternative(Wrap wrap, Fill fill = Fill::Set) {
    using R = decltype(wrap(std::variant_alternative_t<0, Variant>{}));
    std::vector<R> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (out.push_back(wrap(sample<std::variant_alternative_t<I, Variant>>(fill))), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return out;
}

}  // namespace bc::json
