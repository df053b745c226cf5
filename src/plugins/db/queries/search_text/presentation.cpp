/*
 * Turns a matched candidate into the text shown for it, with highlight ranges, within a length
 * limit. `build_text` joins the chosen fields through `PresentationBuilder`, which shifts each
 * field's ranges to their place in the joined text. `window_presentation` then keeps stretches
 * around the focus ranges, puts ellipses in the gaps and moves the highlights to the shortened
 * text. Strings are UTF-8, but lengths and ranges count UTF-16 units, so cuts go through the
 * boundary helpers to avoid splitting a character.
 */
#include "plugins/db/queries/search_text/presentation.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace bc::plugins::db::queries::search::presentation {

namespace {

using F = DbSearchMatchedField;

constexpr std::uint32_t kMaxUnits = std::numeric_limits<std::uint32_t>::max();

// Clamps at the maximum instead of wrapping. Comparing with `kMaxUnits - b` keeps the test itself
// from overflowing.
std::uint32_t presentation_add(std::uint32_t a, std::uint32_t b) { return a > kMaxUnits - b ? kMaxUnits : a + b; }

// Characters above U+FFFF take a surrogate pair in UTF-16, hence two units.
std::uint32_t presentation_width(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The largest character boundary at or below `limit`.
std::uint32_t presentation_floor_boundary(std::string_view text, std::uint32_t limit) {
    // `position` counts UTF-16 units while `pos` is the byte offset that the decoder advances. For
    // "a😀b" and limit 2 the result is 1, because the emoji would end at 3. A limit past the end
    // gives the full length.
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::uint32_t next =
            presentation_add(position, presentation_width(bc::util::text::next_code_point(text, pos)));
        if (next > limit) break;
        position = next;
    }
    return position;
}

// The smallest character boundary at or above `limit` (the text's length at
// most).
std::uint32_t presentation_ceil_boundary(std::string_view text, std::uint32_t limit) {
    // For "a😀b" and limit 2 the result is 3: the scan stops only after a whole character has
    // reached the limit.
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (pos < text.size() && position < limit) {
        position = presentation_add(position, presentation_width(bc::util::text::next_code_point(text, pos)));
    }
    return position;
}

// Null means the field has no ranges, which `push_field` accepts. The pointer refers into `map`,
// so it is good only while the map lives unchanged.
const std::vector<DbSearchRange>* presentation_entry(const text::RangeMap& map, F field) {
    const auto it = map.find(field);
    return it == map.end() ? nullptr : &it->second;
}

bool presentation_ends_with_ellipsis(std::string_view text) {
    return text.size() >= kEllipsis.size() && text.substr(text.size() - kEllipsis.size()) == kEllipsis;
}

}  // namespace

void PresentationBuilder::push_field(DbSearchMatchedField field, std::string_view field_text,
                                     const std::vector<DbSearchRange>* occurrences,
                                     const std::vector<DbSearchRange>* literals, std::string_view separator,
                                     bool record) {
    text += separator;
    // Must be measured after the separator and before the field's text, since the ranges count
    // from the start of the field. With 10 units already in place, [0,4) becomes [10,14).
    const std::uint32_t offset = text::utf16_length(text);
    text += field_text;
    // A field is listed once, in the order of its first push. `record` is false for a field shown
    // without having matched.
    if (record && std::find(matched_fields.begin(), matched_fields.end(), field) == matched_fields.end()) {
        matched_fields.push_back(field);
    }
    if (occurrences) {
        for (const auto& r : *occurrences) {
            ranges.push_back(TaggedRange{presentation_add(r.start, offset), presentation_add(r.end, offset), field});
        }
    }
    if (literals) {
        for (const auto& r : *literals) {
            focus_ranges.push_back(DbSearchRange{presentation_add(r.start, offset), presentation_add(r.end, offset)});
        }
    }
}

// Empties the builder, so it can be called only on an rvalue. Focus ranges are merged here because
// the windows need them sorted and disjoint; the tagged ranges stay as pushed.
BuiltPresentation PresentationBuilder::finish() && {
    return BuiltPresentation{std::move(text), std::move(matched_fields), std::move(ranges),
                             merge_ranges(std::move(focus_ranges))};
}

void push_split_side(PresentationBuilder& builder, DbSearchMatchedField name_field, std::string_view name,
                     DbSearchMatchedField url_field, std::string_view url,
                     const std::set<DbSearchMatchedField>& matched, const text::RangeMap& occurrence_ranges,
                     const text::RangeMap& literal_ranges, std::string_view separator) {
    // A matched url brings the name along only if the name matched too; otherwise the url stands
    // in for it. When the url did not match, the name is shown in any case, so neither side of a
    // split disappears, and it is recorded only if it matched.
    const bool name_matched = matched.contains(name_field);
    if (matched.contains(url_field)) {
        if (name_matched) {
            builder.push_field(name_field, name, presentation_entry(occurrence_ranges, name_field),
                               presentation_entry(literal_ranges, name_field), separator, true);
            // The side's own separator went before the name, so the url takes the one used between
            // fields.
            builder.push_field(url_field, url, presentation_entry(occurrence_ranges, url_field),
                               presentation_entry(literal_ranges, url_field), kFieldSeparator, true);
        } else {
            builder.push_field(url_field, url, presentation_entry(occurrence_ranges, url_field),
                               presentation_entry(literal_ranges, url_field), separator, true);
        }
        return;
    }
    builder.push_field(name_field, name, presentation_entry(occurrence_ranges, name_field),
                       presentation_entry(literal_ranges, name_field), separator, name_matched);
}

std::vector<DbSearchRange> merge_ranges(std::vector<DbSearchRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end());
    std::vector<DbSearchRange> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) {
        // Touching ranges join as well as overlapping ones: [0,3), [3,5), [8,9) become [0,5),
        // [8,9). Comparing with the last output range is enough because the input is sorted. The
        // `max` keeps a longer range from being shortened by one nested in it.
        if (!out.empty() && r.start <= out.back().end) {
            out.back().end = std::max(out.back().end, r.end);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<TaggedRange> merge_tagged_ranges(std::vector<TaggedRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(), [](const TaggedRange& a, const TaggedRange& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        return a.field < b.field;
    });
    std::vector<TaggedRange> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) {
        // Only neighbours in sort order with the same field are joined; overlapping ranges of
        // different fields stay separate and keep their tags.
        if (!out.empty() && out.back().field == r.field && out.back().end >= r.start) {
            out.back().end = std::max(out.back().end, r.end);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::string slice_utf16(std::string_view text, std::uint32_t start, std::uint32_t end) {
    std::string out;
    std::uint32_t position = 0;
    std::size_t pos = 0;
    while (pos < text.size() && position < end) {
        const char32_t c = bc::util::text::next_code_point(text, pos);
        const std::uint32_t next = presentation_add(position, presentation_width(c));
        // A character is copied only if it lies wholly inside the range. Slicing "a😀b" from 0 to 2
        // gives "a", as the emoji spans 1 to 3.
        if (position >= start && next <= end) bc::util::text::append_utf8(out, c);
        position = next;
    }
    return out;
}

BuiltPresentation build_text(const candidate::Candidate& candidate, const candidate::CandidateMatch& match) {
    const std::set<F> matched(match.matched_fields.begin(), match.matched_fields.end());
    const auto& occ = match.occurrence_ranges;
    const auto& lit = match.literal_ranges;
    PresentationBuilder b;
    const auto push = [&](F field, std::string_view value, std::string_view separator) {
        b.push_field(field, value, presentation_entry(occ, field), presentation_entry(lit, field), separator, true);
    };
    const auto& data = candidate.data;
    if (std::holds_alternative<candidate::ContextData>(data)) {
        push(F::Title, candidate.context.title, "");
    } else if (const auto* note = std::get_if<candidate::CanvasNoteData>(&data)) {
        push(F::Content, note->content, "");
    } else if (const auto* chat = std::get_if<candidate::MessengerChatData>(&data)) {
        push(F::Title, chat->title, "");
    } else if (const auto* app = std::get_if<candidate::CanvasAppData>(&data)) {
        // An app shows only the fields that matched, and the separator is added only when the name
        // precedes the url. If neither matched, the text is empty.
        const bool name = matched.contains(F::Name);
        if (name) push(F::Name, app->name, "");
        if (matched.contains(F::Url)) push(F::Url, app->url, name ? kFieldSeparator : std::string_view{});
    } else if (const auto* split = std::get_if<candidate::CanvasSplitData>(&data)) {
        push_split_side(b, F::LeftName, split->left_name, F::LeftUrl, split->left_url, matched, occ, lit, "");
        push_split_side(b, F::RightName, split->right_name, F::RightUrl, split->right_url, matched, occ, lit,
                        kSideSeparator);
    }
    return std::move(b).finish();
}

Presentation window_presentation(BuiltPresentation built, std::uint32_t max_text_length) {
    // A view into `built.text`, so that string must not be moved from or changed while the windows
    // are cut.
    const std::string_view text = built.text;
    const std::uint32_t length = text::utf16_length(text);
    const std::uint32_t budget_limit = max_text_length;
    const auto& focus = built.focus_ranges;

    std::vector<DbSearchRange> windows;
    if (budget_limit >= length) {
        windows.push_back({0, length});
    } else if (focus.empty()) {
        windows.push_back({0, presentation_floor_boundary(text, budget_limit)});
    } else {
        // At least 1 in this branch, so the divisions by `n` below are valid.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(focus.size(), kMaxUnits));
        std::uint32_t needed = 0;
        for (const auto& r : focus) needed = presentation_add(needed, r.end - r.start);
        // Besides the focus text itself, the limit must cover one unit for an ellipsis in each gap
        // between windows, and one at either end where text is left out.
        needed = presentation_add(needed, n - 1);
        if (focus.front().start > 0) needed = presentation_add(needed, 1);
        if (focus.back().end < length) needed = presentation_add(needed, 1);
        // Zero when the focus text alone uses up the limit. The windows then get no surrounding
        // text, and the final cut below enforces the limit.
        const std::uint32_t budget = needed >= budget_limit ? 0 : budget_limit - needed;
        // With length 100, limit 30 and focus [10,15) and [50,55), 13 units are needed and 17 are
        // left: 8 each, plus 1 for the first. The windows become [6,20) and [46,59), which with
        // three ellipses make exactly 30.
        const std::uint32_t share = budget / n;
        const std::uint32_t remainder = budget % n;
        for (std::uint32_t i = 0; i < n; ++i) {
            const auto [s, e] = focus[i];
            const std::uint32_t extra = share + (i < remainder ? 1 : 0);
            // Extra text is split around the focus, but a focus at the very start gives its whole
            // share to the right, and one at the very end takes the whole share on the left.
            const std::uint32_t half = s > 0 ? extra / 2 : 0;
            const std::uint32_t before = e == length ? extra : half;
            const std::uint32_t after = extra - half;
            // Start rounds up and end rounds down, so a window never takes more surrounding text
            // than its share. The comparison guards the unsigned subtraction.
            const std::uint32_t start = presentation_ceil_boundary(text, s > before ? s - before : 0);
            const std::uint32_t end = presentation_floor_boundary(text, std::min(presentation_add(e, after), length));
            windows.push_back({start, std::max(start, end)});
        }
        // Windows that grew into each other become one, so no ellipsis appears between adjoining
        // text.
        windows = merge_ranges(std::move(windows));
    }

    Presentation out;
    out.matched_fields = std::move(built.matched_fields);
    std::vector<TaggedRange> projected;
    std::uint32_t out_units = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        // An ellipsis marks skipped text before the first window or between two windows.
        if ((i == 0 && w.start > 0) || (i > 0 && w.start > windows[i - 1].end)) {
            out.search_text += kEllipsis;
            out_units = presentation_add(out_units, 1);
        }
        const std::uint32_t p = out_units;
        const std::string slice = slice_utf16(text, w.start, w.end);
        out.search_text += slice;
        out_units = presentation_add(out_units, text::utf16_length(slice));
        for (const auto& r : built.ranges) {
            // A highlight survives only if it lies wholly within one window. For window [6,20)
            // placed after a leading ellipsis, `p` is 1 and [10,15) becomes [5,10).
            if (r.start >= w.start && r.end <= w.end) {
                projected.push_back({r.start - w.start + p, r.end - w.start + p, r.field});
            }
        }
    }
    // `back` is valid because each branch above yields at least one window.
    if (windows.back().end < length) {
        out.search_text += kEllipsis;
        out_units = presentation_add(out_units, 1);
    }
    out.truncated_start = windows.front().start > 0;
    out.truncated_end = windows.back().end < length;

    std::vector<DbSearchRange> plain;
    plain.reserve(projected.size());
    for (const auto& r : merge_tagged_ranges(std::move(projected))) plain.push_back({r.start, r.end});
    out.ranges = merge_ranges(std::move(plain));

    // Reached when the focus text is too long by itself. With length 30, limit 10 and focus
    // [0,20), the text built so far has 21 units; it is cut to 9 and an ellipsis fills the tenth.
    if (out_units > budget_limit) {
        const std::uint32_t cut =
            budget_limit == 0 ? 0 : presentation_floor_boundary(out.search_text, budget_limit - 1);
        std::string shortened = slice_utf16(out.search_text, 0, cut);
        // With no room at all even the ellipsis would break the budget.
        if (budget_limit > 0 && !presentation_ends_with_ellipsis(shortened)) shortened += kEllipsis;
        out.search_text = std::move(shortened);
        // Highlights reaching past the cut are dropped whole, not shortened.
        std::erase_if(out.ranges, [&](const DbSearchRange& r) { return r.end > cut; });
        out.truncated_end = true;
    }
    return out;
}

Presentation build_presentation(const candidate::Candidate& candidate, const candidate::CandidateMatch& match,
                                std::uint32_t max_text_length) {
    return window_presentation(build_text(candidate, match), max_text_length);
}

}  // namespace bc::plugins::db::queries::search::presentation
