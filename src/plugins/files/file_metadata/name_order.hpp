#pragma once

// The order the file browser draws a folder's names in, made where the
// names are read so a large folder's first draw waits on no sort: folders
// first, then names as people read them ("file 2" before "file 10"), equal
// names in readdir order. The page's collator gives each printable ASCII
// character its place; names of other characters are left for the page,
// which alone can collate them. Pure.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace bc::plugins::files::file_metadata {

// Printable ASCII, ' ' to '~'.
inline constexpr std::size_t name_rank_count = 95;

struct NameOrder {
    // The place of each printable character (equal places for characters
    // the collator holds equal, such as 'a' and 'A').
    std::array<std::uint8_t, name_rank_count> ranks{};
    bool descending = false;
    // The reply gives the names themselves in the drawn order when every one
    // has a key: the page then reads them straight into rows, with no list
    // of places to parse and follow.
    bool names_in_order = false;
    // With names_in_order: only this many names from the start of the drawn
    // order, for a first draw of the rows in view, the folder's count
    // beside them.
    std::optional<std::uint64_t> first;
};

// The page's places read and checked: exactly name_rank_count of them, each
// from 0 to name_rank_count - 1; refused with 503 otherwise.
std::expected<NameOrder, types::error::Error> read_name_order(const std::vector<std::int32_t>& ranks, bool descending);

// Appends to `out` the bytes of a key whose byte order is the collator's
// order of `name`; false (with `out` as it was) when the name holds anything
// but printable ASCII. A run of digits is one number: its place as a digit,
// its length without leading zeros, then its digits.
bool append_name_key(std::string& out, std::string_view name, const NameOrder& order);

// Takes a folder's names one by one, in readdir order (each is read as it
// is added, never kept), and gives the places of those with a key in the
// drawn order; names without one are not in it.
class NameSorter {
public:
    explicit NameSorter(const NameOrder& order) : m_order(order) {}
    // Room for about `bytes` of names, so a large folder's keys are not
    // copied as they grow.
    void reserve(std::size_t bytes);
    void add(std::string_view name, bool folder);
    std::vector<std::uint32_t> places() const;
    // The first `count` of places(), chosen without ordering the rest.
    std::vector<std::uint32_t> first_places(std::size_t count) const;
    // Whether every name added has a key (and so a place).
    bool placed_all() const { return m_keyed.size() == m_count; }

private:
    NameOrder m_order;
    // All keys in one buffer: a folder of 20,000 names makes no 20,000 strings.
    std::string m_keys;
    struct Keyed {
        std::uint32_t place;
        std::uint32_t start;
        std::uint32_t size;
        bool folder;
    };
    std::vector<Keyed> m_keyed;
    std::uint32_t m_count = 0;
};

}  // namespace bc::plugins::files::file_metadata
