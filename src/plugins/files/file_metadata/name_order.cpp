#include "plugins/files/file_metadata/name_order.hpp"

#include <algorithm>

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

void NameSorter::add(std::string_view name, bool folder) {
    const auto start = static_cast<std::uint32_t>(m_keys.size());
    if (append_name_key(m_keys, name, m_order)) {
        m_keyed.push_back({m_count, start, static_cast<std::uint32_t>(m_keys.size()) - start, folder});
    }
    ++m_count;
}

std::vector<std::uint32_t> NameSorter::places() const {
    std::vector<Keyed> sorted = m_keyed;
    const std::string_view keys = m_keys;
    const auto key = [&](const Keyed& k) { return keys.substr(k.start, k.size); };
    // std::string_view compares as unsigned bytes, as the page compares its
    // one-byte keys; a stable sort keeps equal names in readdir order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder;
        return m_order.descending ? key(b) < key(a) : key(a) < key(b);
    });
    std::vector<std::uint32_t> places;
    places.reserve(sorted.size());
    for (const Keyed& k : sorted) places.push_back(k.place);
    return places;
}

}  // namespace bc::plugins::files::file_metadata
