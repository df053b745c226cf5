/*
 * Builds the engine's part of a context menu from what lay under the pointer and answers what its
 * clipboard entries would copy. engine_entries lays out groups of entries, using two helpers that
 * keep a separator from leading the menu or following another. offered adjusts a finished list,
 * and copied_text maps a chosen command id back to one of the facts. Nothing is kept between
 * calls, so the facts must still be at hand when a command is answered.
 */
#include "platform/cef/context_menu_entries.hpp"

namespace bc::platform::cef::menu_entries {
namespace {

void add(std::vector<ContextMenuEntry>& out, int id, std::string label, bool enabled = true) {
    out.push_back({MenuItemType::command, id, std::move(label), enabled});
}
// Does nothing on an empty list or right after another separator, so a group can end with this
// call without knowing what follows.
void separate(std::vector<ContextMenuEntry>& out) {
    if (!out.empty() && out.back().type != MenuItemType::separator)
        out.push_back({MenuItemType::separator, -1, {}, true});
}

}  // namespace

std::vector<ContextMenuEntry> engine_entries(const ContextMenuFacts& facts, History history) {
    std::vector<ContextMenuEntry> out;
    // The flag alone is not enough: a link or media flag with an empty address counts as absent,
    // and such a spot can still get the page's entries.
    const bool link = (facts.type_flags & kContextMenuTypeLink) != 0 && !facts.link_url.empty();
    const bool media = (facts.type_flags & kContextMenuTypeMedia) != 0 && !facts.source_url.empty();
    const bool selection = (facts.type_flags & kContextMenuTypeSelection) != 0;
    const bool editable = (facts.type_flags & kContextMenuTypeEditable) != 0;
    if (link) {
        add(out, open_link_new_tab, "Open link in new tab");
        add(out, open_link_new_window, "Open link in new window");
        add(out, open_link_private, "Open link in private window");
        separate(out);
        add(out, save_link, "Save link as…");
        add(out, copy_link, "Copy link address");
        separate(out);
    }
    if (media && facts.media_type == ContextMenuMediaType::image) {
        add(out, open_image_new_tab, "Open image in new tab");
        add(out, save_image, "Save image as…");
        add(out, copy_image_address, "Copy image address");
        separate(out);
    } else if (media) {
        const bool video = facts.media_type == ContextMenuMediaType::video;
        add(out, save_media, video ? "Save video as…" : "Save audio as…");
        add(out, copy_media_address, video ? "Copy video address" : "Copy audio address");
        separate(out);
    }
    if (editable) {
        add(out, cut, "Cut", selection);
        add(out, copy, "Copy", selection);
        add(out, paste, "Paste");
        separate(out);
        add(out, select_all, "Select all");
        separate(out);
    } else if (selection) {
        add(out, copy, "Copy");
        separate(out);
    }
    if (!link && !media && !editable && !selection) {
        add(out, back, "Back", history.can_go_back);
        add(out, forward, "Forward", history.can_go_forward);
        add(out, reload, "Reload");
        separate(out);
        add(out, save_page, "Save as…");
        add(out, print, "Print…");
        separate(out);
        add(out, view_source, "View page source");
    }
    // Adds nothing after the groups above that already end in a separator; after the page's
    // entries, which end in "View page source", it sets the inspector apart.
    separate(out);
    add(out, inspect, "Inspect");
    return out;
}

std::vector<ContextMenuEntry> offered(std::vector<ContextMenuEntry> entries) {
    // Other ids keep their state: a disabled Back (33000) lies outside 26500 to 28500 and stays
    // disabled.
    for (auto& e : entries) {
        if (is_client_command(e.command_id)) e.enabled = true;
    }
    return entries;
}

std::optional<std::string> copied_text(int command_id, const ContextMenuFacts& facts) {
    const std::string* text = nullptr;
    switch (command_id) {
        case copy_link: text = &facts.link_url; break;
        case copy_image_address:
        case copy_media_address: text = &facts.source_url; break;
        case copy:
        // Cut only yields the text here; nothing is removed from the field.
        case cut: text = &facts.selection_text; break;
        default: return std::nullopt;
    }
    if (text->empty()) return std::nullopt;
    return *text;
}

}  // namespace bc::platform::cef::menu_entries
