#include "plugins/db/mutations/canvas_group_plan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "types/canvas_geometry.hpp"

namespace bc::plugins::db::mutations::canvas_group_plan {
namespace {

using types::mutation::CanvasGroupCreateArgs;
using types::mutation::CanvasGroupMemberKind;
using types::mutation::CanvasGroupMemberPatchArgs;
namespace geometry = bc::types::canvas_geometry;

constexpr std::array<std::string_view, 5> palette = {"#48C2FF", "#FFA348", "#D448FF", "#48FFB6", "#4854FF"};

std::string_view kind_word(CanvasGroupMemberKind kind) {
    switch (kind) {
        case CanvasGroupMemberKind::App: return "app";
        case CanvasGroupMemberKind::Split: return "split";
        case CanvasGroupMemberKind::File: return "file";
        case CanvasGroupMemberKind::Note: return "note";
    }
    return "app";
}

// "kind:id", compared as bytes: the planner's only tie-break.
std::string member_key(const CanvasGroupMemberRef& member) {
    const std::string_view kind = kind_word(member.kind);
    std::string key;
    key.reserve(kind.size() + 1 + member.id.size());
    key.append(kind).append(1, ':').append(member.id);
    return key;
}

geometry::AxisPair kind_size(const geometry::CanvasGeometry& geo, CanvasGroupMemberKind kind) {
    switch (kind) {
        case CanvasGroupMemberKind::App:
        case CanvasGroupMemberKind::Split: return geo.app;
        case CanvasGroupMemberKind::File: return geo.file;
        case CanvasGroupMemberKind::Note: return geo.note;
    }
    return geo.app;
}

// std::min and std::max are not symmetric with NaN, so such a rectangle is
// kept out of every contact rather than touching depending on argument order.
bool has_nan(const Rect& r) {
    return std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.width) || std::isnan(r.height) ||
           std::isnan(r.x + r.width) || std::isnan(r.y + r.height);
}

bool in_contact(const Rect& a, const Rect& b, const geometry::CanvasGeometry& geo) {
    const double ox = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x) + geo.gap.x;
    const double oy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y) + geo.gap.y;
    const double ex = geo.contact_epsilon.x;
    const double ey = geo.contact_epsilon.y;
    return (ox > ex && oy >= -ey) || (ox >= -ex && oy > ey);
}

std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// One row with its key, so keys are built once per plan.
struct KeyedRow {
    const GroupMemberRow* row;
    std::string key;
};

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// A total order over everything a row carries, so that sorting the rows
// first makes the plan a function of the set of rows, not of their order.
bool row_before(const KeyedRow& a, const KeyedRow& b) {
    const GroupMemberRow& ra = *a.row;
    const GroupMemberRow& rb = *b.row;
    return std::tie(ra.group_id, a.key, ra.context_id) < std::tie(rb.group_id, b.key, rb.context_id) ||
           (std::tie(ra.group_id, a.key, ra.context_id) == std::tie(rb.group_id, b.key, rb.context_id) &&
            std::make_tuple(bits(ra.position_x), bits(ra.position_y), bits(ra.scale)) <
                std::make_tuple(bits(rb.position_x), bits(rb.position_y), bits(rb.scale)));
}

// The colour of the next new group: the first free palette colour, or, with
// all five in use, the palette taken round by the count of new groups so far.
std::string next_color(std::set<std::string, std::less<>>& used, std::size_t made_so_far) {
    for (const std::string_view color : palette) {
        if (!used.contains(color)) {
            used.emplace(color);
            return std::string(color);
        }
    }
    return std::string(palette[made_so_far % palette.size()]);
}

}  // namespace

std::vector<std::vector<std::size_t>> connected_components(std::span<const Rect> rects) {
    const geometry::CanvasGeometry& geo = geometry::canvas_geometry();
    const std::size_t n = rects.size();

    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;

    // Sweep along x. Once b.x >= a.x, ox is at most (a.right - b.x) + gap
    // (rounding is monotonic), so a rectangle whose right edge plus the gap
    // ends more than epsilon before the current left edge can touch nothing
    // later in the sweep and leaves the active list. Only pairs that could
    // touch are tested, with the same test as a pairwise comparison.
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!has_nan(rects[i])) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return rects[a].x < rects[b].x || (rects[a].x == rects[b].x && a < b);
    });
    std::vector<std::size_t> active;
    for (const std::size_t i : order) {
        const Rect& b = rects[i];
        for (std::size_t k = 0; k < active.size();) {
            const Rect& a = rects[active[k]];
            if ((a.x + a.width - b.x) + geo.gap.x < -geo.contact_epsilon.x) {
                active[k] = active.back();
                active.pop_back();
                continue;
            }
            if (in_contact(a, b, geo)) {
                const std::size_t ra = find_root(parent, active[k]);
                const std::size_t rb = find_root(parent, i);
                if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
            }
            ++k;
        }
        active.push_back(i);
    }

    std::vector<std::vector<std::size_t>> components;
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot_of_root(n, none);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = find_root(parent, i);
        if (slot_of_root[root] == none) {
            slot_of_root[root] = components.size();
            components.emplace_back();
        }
        components[slot_of_root[root]].push_back(i);
    }
    return components;
}

namespace {

// The members that stay in a group, split into clusters of touching cards.
struct GroupClusters {
    std::vector<std::size_t> stayers;
    std::vector<std::vector<std::size_t>> clusters;
};

GroupClusters cluster_stayers(std::span<const KeyedRow> members,
                              const std::unordered_set<CanvasGroupMemberRef>& departing) {
    const geometry::CanvasGeometry& geo = geometry::canvas_geometry();
    GroupClusters out;
    std::vector<Rect> rects;
    out.stayers.reserve(members.size());
    rects.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const GroupMemberRow& row = *members[i].row;
        if (departing.contains(row.member)) continue;
        const geometry::AxisPair size = kind_size(geo, row.member.kind);
        out.stayers.push_back(i);
        rects.push_back({row.position_x, row.position_y, size.x * row.scale, size.y * row.scale});
    }

    // Components hold stayer indices in ascending order, hence in key
    // order. Larger clusters first, then by the smallest key; keys are
    // unique within a group, so the order is total.
    out.clusters = connected_components(rects);
    const auto first_key = [&](const std::vector<std::size_t>& c) -> const std::string& {
        return members[out.stayers[c.front()]].key;
    };
    std::stable_sort(out.clusters.begin(), out.clusters.end(), [&](const auto& a, const auto& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return first_key(a) < first_key(b);
    });
    return out;
}

// The cluster that keeps the group's id: the anchor's, else the largest;
// none when no cluster has two members.
std::optional<std::size_t> keeper_cluster(std::span<const KeyedRow> members, const GroupClusters& found,
                                          const std::optional<CanvasGroupMemberRef>& anchor) {
    const auto& clusters = found.clusters;
    std::optional<std::size_t> keeper;
    if (anchor) {
        for (std::size_t c = 0; c < clusters.size() && !keeper; ++c) {
            if (clusters[c].size() < 2) continue;
            for (const std::size_t s : clusters[c]) {
                if (members[found.stayers[s]].row->member == *anchor) {
                    keeper = c;
                    break;
                }
            }
        }
    }
    if (!keeper && !clusters.empty() && clusters.front().size() >= 2) keeper = 0;
    return keeper;
}

// Every member of the group moves from it to its target (none for those
// that leave it or stay alone).
void patch_group_members(CanvasGroupUpdateArgs& update, std::span<const KeyedRow> members, const std::string& group,
                         std::vector<std::optional<std::string>>& target) {
    update.members.reserve(update.members.size() + members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        CanvasGroupMemberPatchArgs patch;
        patch.member = members[i].row->member;
        patch.expected_group_id = group;
        patch.group_id = std::move(target[i]);
        update.members.push_back(std::move(patch));
    }
}

}  // namespace

std::vector<CanvasGroupUpdateArgs> plan_group_fallout(std::span<const GroupMemberRow> rows,
                                                      const std::unordered_set<CanvasGroupMemberRef>& departing,
                                                      const std::optional<CanvasGroupMemberRef>& anchor,
                                                      const std::unordered_map<std::string, std::string>& group_colors,
                                                      const std::function<std::string()>& new_group_id) {
    // Sorted by group, then member key: each group is one run of rows in key
    // order, so clusters come out key-sorted and nothing depends on the order
    // in which the rows arrived.
    std::vector<KeyedRow> sorted;
    sorted.reserve(rows.size());
    for (const GroupMemberRow& row : rows) sorted.push_back({&row, member_key(row.member)});
    std::sort(sorted.begin(), sorted.end(), row_before);

    std::set<std::string, std::less<>> affected;
    for (const KeyedRow& k : sorted) {
        if (departing.contains(k.row->member)) affected.insert(k.row->group_id);
    }

    std::set<std::string, std::less<>> used_colors;
    for (const std::string& group : affected) {
        if (const auto it = group_colors.find(group); it != group_colors.end()) used_colors.insert(it->second);
    }

    std::size_t made = 0;
    std::map<std::string, CanvasGroupUpdateArgs, std::less<>> plan;

    for (const std::string& group : affected) {
        const auto first =
            std::lower_bound(sorted.begin(), sorted.end(), group,
                             [](const KeyedRow& k, const std::string& g) { return k.row->group_id < g; });
        const auto last = std::upper_bound(first, sorted.end(), group,
                                           [](const std::string& g, const KeyedRow& k) { return g < k.row->group_id; });
        const std::span<const KeyedRow> members(first, last);

        // Target of each member; departing members and lone stayers keep none.
        std::vector<std::optional<std::string>> target(members.size());
        const GroupClusters found = cluster_stayers(members, departing);
        const auto& stayers = found.stayers;
        const auto& clusters = found.clusters;
        const std::optional<std::size_t> keeper = keeper_cluster(members, found, anchor);

        // A group's members share its context (the schema holds them to it);
        // the row with the smallest key names it, whatever the input order.
        const std::string& context_id = members.front().row->context_id;
        auto element = plan.find(context_id);
        if (element == plan.end()) {
            element = plan.emplace(context_id, CanvasGroupUpdateArgs{}).first;
            element->second.context_id = context_id;
        }
        CanvasGroupUpdateArgs& update = element->second;

        for (std::size_t c = 0; c < clusters.size(); ++c) {
            if (clusters[c].size() < 2) continue;
            std::string assigned;
            if (keeper == c) {
                assigned = group;
            } else {
                assigned = new_group_id();
                update.create_groups.push_back({assigned, next_color(used_colors, made)});
                ++made;
            }
            for (const std::size_t s : clusters[c]) target[stayers[s]] = assigned;
        }
        if (!keeper) update.delete_group_ids.push_back(group);

        patch_group_members(update, members, group, target);
    }

    std::vector<CanvasGroupUpdateArgs> result;
    result.reserve(plan.size());
    for (auto& [context, update] : plan) result.push_back(std::move(update));
    return result;
}

}  // namespace bc::plugins::db::mutations::canvas_group_plan
