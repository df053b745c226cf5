#include "plugins/files/file_metadata/name_order.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <span>

#include <fmt/format.h>

namespace bc::plugins::files::file_metadata {

std::expected<NameOrder, types::error::Error> read_name_order(const std::vector<std::int32_t>& ranks, bool descending) {
    if (ranks.size() != name_rank_count) {
        return std::unexpected(types::error::Error{
            503, fmt::format("nameRanks holds a place for each of the {} printable characters, not {}", name_rank_count,
                             ranks.size())});
    }
    NameOrder order;
    order.descending = descending;
    for (std::size_t i = 0; i < name_rank_count; ++i) {
        if (ranks[i] < 0 || ranks[i] >= static_cast<std::int32_t>(name_rank_count)) {
            return std::unexpected(types::error::Error{503, fmt::format("a place in nameRanks is from 0 to {}, not {}",
                                                                        name_rank_count - 1, ranks[i])});
        }
        order.ranks[i] = static_cast<std::uint8_t>(ranks[i]);
    }
    return order;
}

bool append_name_key(std::string& out, std::string_view name, const NameOrder& order) {
    const std::size_t was = out.size();
    const auto code_of = [&](char c) {
        return static_cast<char>(0x21 + order.ranks[static_cast<unsigned char>(c) - 0x20]);
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            out.resize(was);
            return false;
        }
        if (!digit(c)) {
            out += code_of(c);
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && digit(name[end])) ++end;
        std::size_t from = i;
        while (from + 1 < end && name[from] == '0') ++from;
        out += code_of('0');
        out += static_cast<char>(std::min<std::size_t>(0xff, end - from));
        out.append(name.substr(from, end - from));
        i = end - 1;
    }
    return true;
}

void NameSorter::reserve(std::size_t bytes) {
    m_keys.reserve(bytes);
    m_keyed.reserve(bytes / 16);
}

void NameSorter::add(std::string_view name, bool folder) {
    const auto start = static_cast<std::uint32_t>(m_keys.size());
    if (append_name_key(m_keys, name, m_order)) {
        m_keyed.push_back({m_count, start, static_cast<std::uint32_t>(m_keys.size()) - start, folder});
    }
    ++m_count;
}

namespace {

// One name being ordered: eight bytes of its key from the current offset
// as one number (what most comparisons need, beside the rest), and where
// the whole key lies.
struct OrderSlot {
    std::uint64_t head;
    std::uint32_t place;
    std::uint32_t start;
    std::uint32_t size;
};

struct KeyOrder {
    std::string_view keys;
    bool descending;
    std::vector<OrderSlot> spare;

    std::string_view key(const OrderSlot& s, std::size_t offset) const {
        return s.size > offset ? keys.substr(s.start + offset, s.size - offset) : std::string_view();
    }

    // Keys hold no zero byte, so a short key's padding sorts it first, as a
    // prefix should; descending, the heads are turned over.
    std::uint64_t head_at(const OrderSlot& s, std::size_t offset) const {
        std::uint64_t head = 0;
        for (std::size_t i = offset; i < offset + 8; ++i) {
            head = head << 8 | (i < s.size ? static_cast<unsigned char>(keys[s.start + i]) : 0u);
        }
        return descending ? ~head : head;
    }

    // `run`, whose keys agree before `offset`, in order: bytes compared
    // unsigned, as the page compares its one-byte keys, equal keys by place.
    void sort(std::span<OrderSlot> run, std::size_t offset) {
        if (run.size() < 2) return;
        if (run.size() < 48) {
            std::ranges::sort(run, [&](const OrderSlot& a, const OrderSlot& b) {
                const int order = key(a, offset).compare(key(b, offset));
                if (order != 0) return descending ? order > 0 : order < 0;
                return a.place < b.place;
            });
            return;
        }
        // A byte at a time from the last: a stable radix sort, so equal
        // heads keep their place order.
        std::array<std::array<std::uint32_t, 256>, 8> counts{};
        for (OrderSlot& s : run) {
            s.head = head_at(s, offset);
            for (std::size_t byte = 0; byte < 8; ++byte) ++counts[byte][(s.head >> (8 * byte)) & 0xff];
        }
        spare.resize(std::max(spare.size(), run.size()));
        for (std::size_t byte = 0; byte < 8; ++byte) {
            auto& count = counts[byte];
            if (std::ranges::find(count, run.size()) != count.end()) continue;  // one value: nothing moves
            std::uint32_t at = 0;
            for (auto& n : count) at += std::exchange(n, at);
            for (const OrderSlot& s : run) spare[count[(s.head >> (8 * byte)) & 0xff]++] = s;
            std::copy_n(spare.begin(), run.size(), run.begin());
        }
        // Equal heads whose keys go on are ordered by what follows.
        for (std::size_t from = 0; from < run.size();) {
            std::size_t to = from + 1;
            bool goes_on = run[from].size > offset + 8;
            for (; to < run.size() && run[to].head == run[from].head; ++to)
                goes_on = goes_on || run[to].size > offset + 8;
            if (goes_on) sort(run.subspan(from, to - from), offset + 8);
            from = to;
        }
    }
};

}  // namespace

namespace {

// The keyed names as slots, folders first, each part in place order; and
// how many folders lead.
template <class KeyedNames>
std::pair<std::vector<OrderSlot>, std::size_t> slots_of(const KeyedNames& keyed) {
    std::vector<OrderSlot> slots;
    slots.reserve(keyed.size());
    for (const bool folders : {true, false}) {
        for (const auto& k : keyed) {
            if (k.folder == folders) slots.push_back({0, k.place, k.start, k.size});
        }
    }
    const auto folders = static_cast<std::size_t>(std::ranges::count_if(keyed, [](const auto& k) { return k.folder; }));
    return {std::move(slots), folders};
}

std::vector<std::uint32_t> places_of(std::span<const OrderSlot> slots) {
    std::vector<std::uint32_t> places;
    places.reserve(slots.size());
    for (const OrderSlot& s : slots) places.push_back(s.place);
    return places;
}

}  // namespace

std::vector<std::uint32_t> NameSorter::places() const {
    auto [slots, folders] = slots_of(m_keyed);
    KeyOrder order{m_keys, m_order.descending, {}};
    order.sort(std::span(slots).first(folders), 0);
    order.sort(std::span(slots).subspan(folders), 0);
    return places_of(slots);
}

std::vector<std::uint32_t> NameSorter::first_places(std::size_t count) const {
    auto [slots, folders] = slots_of(m_keyed);
    const std::size_t take = std::min(count, slots.size());
    KeyOrder order{m_keys, m_order.descending, {}};
    // The same order as KeyOrder::sort: bytes unsigned, equal keys by place.
    const auto before = [&](const OrderSlot& a, const OrderSlot& b) {
        const int by_key = order.key(a, 0).compare(order.key(b, 0));
        if (by_key != 0) return m_order.descending ? by_key > 0 : by_key < 0;
        return a.place < b.place;
    };
    // The folders lead: the files are reached only when they fall short.
    const auto part = [&](std::span<OrderSlot> run, std::size_t wanted) {
        if (wanted >= run.size()) return order.sort(run, 0);
        std::partial_sort(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(wanted), run.end(), before);
    };
    part(std::span(slots).first(folders), take);
    if (take > folders) part(std::span(slots).subspan(folders), take - folders);
    return places_of(std::span(slots).first(take));
}

}  // namespace bc::plugins::files::file_metadata
