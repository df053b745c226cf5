/*
 * Holds the parts of record reading and writing that need no templates, together with the failure
 * texts they share. Records arrive as tables of fields plus an array of untyped member pointers,
 * and one index means the same field in both. Reading starts in read_record_fields, which takes an
 * array by position and hands an object to read_object_fields to match by key. The first failure
 * ends a read, so members handled before it keep what was read into them. Writing goes through the
 * table in order and builds one object.
 */
#include "util/json_record.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace bc::json {

// A finite result has a decimal point or an exponent, so it cannot be mistaken for an integer: 3
// gives 3.0 and 1e16 gives 1e16.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Negative zero compares equal to zero, so only the sign bit tells them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, then laid out plainly for moderate
    // exponents and as d.ddde<exp> otherwise.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // longest such text is far shorter than the buffer, so the error code is not looked at.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so the plus in 1.5e+20 has to be stepped
    // over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // For 1234.5 the text is 1.2345e+03, so digits is 12345, length 5, exp10 3, kk 4 and k -1. kk
    // is where the decimal point falls, counted from the first digit.
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;   // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;  // v = digits * 10^k
    // Whole numbers of up to 16 digits: 1500 has digits 15 and k 2, which gives 1500.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // k is negative here, so kk is less than length and there are digits on both sides of the
        // point: 12345 with kk 4 becomes 1234.5.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // At the lower end 0.00001234 has kk -4 and gets four zeros after the point. One step
        // smaller, 0.000001 has kk -5 and falls through to 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        // The exponent counts from the first digit, hence kk - 1: digits 15 with kk 21 give
        // 1.5e20.
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // not survive being read as int64_t.
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
        case Json::value_t::string: return "string " + util::text::debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "discarded value";
    }
    return "value";
}

// Gives `a`, then `a` or `b`, then one of `a`, `b`, `c`. A count of zero would leave the list
// empty after its opening words, so callers handle that case first.
std::string one_of(const std::string_view* names, std::size_t count) {
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Failure invalid_type(const Json& value, std::string_view expected) {
    return Failure(fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected));
}

Failure invalid_value(std::string_view unexpected, std::string_view expected) {
    return Failure(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Failure invalid_length(std::size_t length, std::string_view expected) {
    return Failure(fmt::format("invalid length {}, expected {}", length, expected));
}

// The code lets a caller recognise this failure without matching its text.
Failure missing_field(std::string_view key) {
    return Failure(fmt::format("missing field `{}`", key)).with_code(std::string(missing_field_code));
}

Failure duplicate_field(std::string_view key) {
    return Failure(fmt::format("duplicate field `{}`", key)).with_code(std::string(duplicate_field_code));
}

Failure unknown_field(std::string_view key, const std::string_view* keys, std::size_t count) {
    if (count == 0) return Failure(fmt::format("unknown field `{}`, there are no fields", key));
    return Failure(fmt::format("unknown field `{}`, expected {}", key, one_of(keys, count)));
}

Failure unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    // A name of any length from outside is named by its start and size.
    constexpr std::size_t longest_echoed = 128;
    // Names of up to 128 bytes are shown whole, and only longer ones are cut.
    const std::string shown =
        name.size() > longest_echoed ? util::text::log_excerpt(name, longest_echoed) : std::string(name);
    if (count == 0) return Failure(fmt::format("unknown variant `{}`, there are no variants", shown));
    return Failure(fmt::format("unknown variant `{}`, expected {}", shown, one_of(names, count)));
}

// Keeping repeats is what lets read_object_fields refuse them, since last-wins parsing would
// already have merged them.
Result<Json> parse_keep_duplicates(std::string_view text) { return read_json_text(text, DuplicateKeys::Keep); }

namespace detail {

// Sorts positions and leaves the object alone. The sort is stable, so repeated keys stay in
// written order: b, a, b gives 1, 0, 2.
std::vector<std::size_t> byte_order(const Json::object_t& object) {
    std::vector<std::size_t> order(object.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (object.begin() + static_cast<std::ptrdiff_t>(a))->first <
               (object.begin() + static_cast<std::ptrdiff_t>(b))->first;
    });
    return order;
}

// A null order visits the members as written. Otherwise order must hold one valid position for
// every member of the object. The order decides which failure is met first when several members
// are bad.
Result<void> read_object_fields(const Json::object_t& object, const std::vector<std::size_t>* order,
                                const RecordReader& record, void* const* members, const ReadOptions& options) {
    const std::size_t n_fields = record.size;
    // One bit per field, so a record can have at most 64 fields; a shift by 64 or more is
    // undefined.
    std::uint64_t seen = 0;
    const std::size_t count = object.size();
    for (std::size_t n = 0; n < count; ++n) {
        const auto& entry = *(object.begin() + static_cast<std::ptrdiff_t>(order ? (*order)[n] : n));
        const std::string& key = entry.first;
        std::size_t index = n_fields;
        for (std::size_t i = 0; i < n_fields; ++i) {
            if (record.keys[i].size() == key.size() && record.keys[i] == key) {
                index = i;
                break;
            }
        }
        if (index == n_fields) {
            // Ignored keys never reach the duplicate check, so repeating one is not an error.
            if (record.unknown == Unknown::Ignore) continue;
            return std::unexpected(unknown_field(key, record.keys, n_fields));
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        // Tested before the value is read, so a repeat cannot overwrite what the first occurrence
        // stored.
        if (seen & bit) {
            return std::unexpected(duplicate_field(key));
        }
        seen |= bit;
        if (auto r = record.fields[index].read(entry.second, members[index], options); !r) {
            return r;
        }
    }
    for (std::size_t i = 0; i < n_fields; ++i) {
        // With three fields and only the first and last present, seen is binary 101 and the middle
        // one is reported, unless it may be missing. The failure names the first such field in
        // table order.
        if (!(seen & (std::uint64_t{1} << i)) && !record.fields[i].may_be_missing) {
            return std::unexpected(missing_field(record.keys[i]));
        }
    }
    return {};
}

Result<void> read_record_fields(const Json& j, const RecordReader& record, void* const* members,
                                const ReadOptions& options) {
    const std::size_t n_fields = record.size;
    if (j.is_object()) {
        return read_object_fields(j.get_ref<const Json::object_t&>(), nullptr, record, members, options);
    }
    if (j.is_array()) {
        const auto& array = j.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < n_fields; ++i) {
            if (i < array.size()) {
                if (auto r = record.fields[i].read(array[i], members[i], options); !r) return r;
            } else if (!record.fields[i].defaulted) {
                return std::unexpected(invalid_length(i, fmt::format("struct {} with {} element{}", record.name,
                                                                     n_fields, n_fields == 1 ? "" : "s")));
            }
        }
        // Checked after the fields are read, so a bad element is reported ahead of surplus ones.
        if (array.size() > n_fields) {
            return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
        }
        return {};
    }
    return std::unexpected(invalid_type(j, fmt::format("struct {}", record.name)));
}

bool reread_in_byte_order(const Json& j, const ReadOptions& options) {
    // With fewer than two members there is only one possible order, so a second pass could change
    // nothing.
    return j.is_object() && options.order == KeyOrder::Sorted && j.size() >= 2;
}

Json write_fields(const FieldWriter* fields, std::size_t count, const void* const* members) {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    // Members are pairs with a const key, so every regrowth would copy them
    // all: one allocation up front.
    object.reserve(count);
    // A writer told to omit absent values may add nothing, so count is an upper bound on the size
    // of the result.
    for (std::size_t i = 0; i < count; ++i) fields[i].write(object, fields[i].key, members[i], fields[i].omit_absent);
    return out;
}

// Takes string members out of the record instead of copying them, so the caller must not rely on
// their contents afterwards.
Json write_fields_moving_text(const FieldWriter* fields, std::size_t count, void* const* members) {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The text flag must be set only for members that really are std::string, because the cast
        // below has no check of its own.
        if (fields[i].text) {
            add_member(object, fields[i].key, std::move(*static_cast<std::string*>(members[i])));
        } else {
            fields[i].write(object, fields[i].key, members[i], fields[i].omit_absent);
        }
    }
    return out;
}

}  // namespace detail

}  // namespace bc::json
