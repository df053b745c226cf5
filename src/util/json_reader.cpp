#include "util/json_reader.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bc::json {

namespace {

using Members = Json::object_t;

constexpr std::size_t reader_no_position = static_cast<std::size_t>(-1);
// Below this many members a scan is cheaper than hashing.
constexpr std::size_t reader_index_from = 16;
// A container this long is probably wide: it is given, once, room for as
// many entries as the rest of the text could hold (a member takes at least 4
// bytes, an element 2). The room is only address space until it is written,
// so the doubling's copies and fresh pages are saved.
constexpr std::size_t reader_wide_from = 1 << 15;

const Members::value_type& reader_member(const Members& members, std::size_t n) {
    return *(members.begin() + static_cast<std::ptrdiff_t>(n));
}

// Positions of an open object's members by key, so that finding a repeated
// key costs the same for the millionth member as for the first. Open
// addressing over positions (with a part of each key's hash, so that growing
// never reads the keys again); the keys themselves stay in the members.
class KeyIndex {
public:
    // The position of `key` among `members`; when it is not there, `position`
    // (where the caller puts it) is recorded and npos returned.
    std::size_t find_or_add(const Members& members, const std::string& key, std::size_t position) {
        if (members.size() < reader_index_from) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (reader_member(members, i).first == key) return i;
            }
            return reader_no_position;
        }
        if (m_slots.empty()) {
            m_slots.assign(64, Slot{});
            for (std::size_t i = 0; i < members.size(); ++i) {
                insert(hash_of(reader_member(members, i).first), i);
            }
        } else if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
        }
        const std::uint32_t hash = hash_of(key);
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot slot = m_slots[at];
            if (slot.position_plus_one == 0) break;
            const std::size_t found = slot.position_plus_one - 1;
            if (slot.hash == hash && reader_member(members, found).first == key) return found;
        }
        insert(hash, position);
        return reader_no_position;
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position_plus_one = 0;  // 0: empty
    };

    static std::uint32_t hash_of(const std::string& key) {
        return static_cast<std::uint32_t>(std::hash<std::string>{}(key));
    }

    void insert(std::uint32_t hash, std::size_t position) {
        const std::size_t mask = m_slots.size() - 1;
        std::size_t at = hash & mask;
        while (m_slots[at].position_plus_one != 0) at = (at + 1) & mask;
        m_slots[at] = Slot{hash, static_cast<std::uint32_t>(position + 1)};
        ++m_count;
    }

    void grow() {
        std::vector<Slot> old(m_slots.size() * 2, Slot{});
        old.swap(m_slots);
        m_count = 0;
        for (const Slot& slot : old) {
            if (slot.position_plus_one != 0) insert(slot.hash, slot.position_plus_one - 1);
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

// An array or object being read.
struct OpenValue {
    bool is_object = false;
    Json::array_t elements;
    Members members;
    KeyIndex index;
    // The member that the next value is for.
    std::size_t target = 0;
};

// The library's SAX events turned into a value, one open container per
// level on a heap stack (no recursion), refusing a level past the bound.
class ReaderSax {
public:
    ReaderSax(DuplicateKeys duplicates, std::size_t text_size) : m_duplicates(duplicates), m_text_size(text_size) {
        m_open.reserve(16);
    }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(Json::string_t& k) {
        OpenValue& top = m_open.back();
        const std::size_t next = top.members.size();
        if (m_duplicates == DuplicateKeys::LastWins) {
            const std::size_t found = top.index.find_or_add(top.members, k, next);
            if (found != reader_no_position) {
                top.target = found;
                return true;
            }
        }
        if (next == reader_wide_from) top.members.reserve(next + m_text_size / 4);
        // The vector's own append: the map's would search every key again.
        top.members.emplace_back(std::move(k), nullptr);
        top.target = next;
        return true;
    }

    bool end_object() {
        Members members = std::move(m_open.back().members);
        m_open.pop_back();
        return put(Json(std::move(members)));
    }

    bool end_array() {
        Json::array_t elements = std::move(m_open.back().elements);
        m_open.pop_back();
        return put(Json(std::move(elements)));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (m_error.empty()) m_error = e.what();
        return false;
    }

    const std::string& error() const { return m_error; }
    Json take() { return std::move(m_root); }

private:
    bool open(bool is_object) {
        if (m_open.size() >= max_json_depth) {
            m_error = fmt::format("JSON nested deeper than {} levels", max_json_depth);
            return false;
        }
        m_open.emplace_back().is_object = is_object;
        return true;
    }

    bool put(Json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return true;
        }
        OpenValue& top = m_open.back();
        if (top.is_object) {
            (top.members.begin() + static_cast<std::ptrdiff_t>(top.target))->second = std::move(value);
        } else {
            if (top.elements.size() == reader_wide_from) top.elements.reserve(reader_wide_from + m_text_size / 2);
            top.elements.push_back(std::move(value));
        }
        return true;
    }

    DuplicateKeys m_duplicates;
    std::size_t m_text_size;
    std::vector<OpenValue> m_open;
    Json m_root;
    std::string m_error;
};

}  // namespace

Result<Json> read_json_text(std::string_view text, DuplicateKeys duplicates) {
    ReaderSax sax(duplicates, text.size());
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    return sax.take();
}

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace bc::json
