#pragma once

// The engine's own context-menu entries, as both engines build them from
// what lay under the pointer, and what their clipboard entries copy. The
// numbers are the engine's; the client's own commands have a range of their
// own that the engine never uses.

#include <optional>
#include <string>
#include <vector>

#include "platform/cef/objects.hpp"

namespace bc::platform::cef::menu_entries {

enum Command : int {
    back = 33000,
    forward = 33001,
    reload = 33002,
    view_source = 35002,
    save_page = 35004,
    print = 35011,
    open_link_new_tab = 50100,
    open_link_new_window = 50101,
    open_link_private = 50102,
    save_link = 50103,
    copy_link = 50104,
    save_image = 50120,
    copy_image_address = 50121,
    open_image_new_tab = 50123,
    save_media = 50130,
    copy_media_address = 50131,
    cut = 50152,
    copy = 50153,
    paste = 50154,
    select_all = 50157,
    inspect = 50162,
};

// Params that hold what lay under the pointer, as both engines hand them over.
class FactsParams final : public ContextMenuParams {
public:
    explicit FactsParams(ContextMenuFacts facts) : m_facts(std::move(facts)) {}
    std::uint32_t type_flags() const override { return m_facts.type_flags; }
    std::string selection_text() const override { return m_facts.selection_text; }
    ContextMenuFacts facts() const override { return m_facts; }

private:
    const ContextMenuFacts m_facts;
};

inline constexpr int first_client_command = 26500;
inline constexpr int last_client_command = 28500;
inline bool is_client_command(int id) { return id >= first_client_command && id <= last_client_command; }

struct History {
    bool can_go_back = false;
    bool can_go_forward = false;
};

// The menu before the client edits it: the link's, the media's, the field's
// or the selection's entries, or the page's when there is none of those; the
// inspector's last.
std::vector<ContextMenuEntry> engine_entries(const ContextMenuFacts& facts, History history);

// The menu as the person is offered it: the client's own entries whatever
// state the client left them in, as the engine build its handler was
// written for reports them (it appends its entry disabled and still
// answers its command).
std::vector<ContextMenuEntry> offered(std::vector<ContextMenuEntry> entries);

// The text a clipboard entry copies; none for other entries or when there is
// nothing to copy.
std::optional<std::string> copied_text(int command_id, const ContextMenuFacts& facts);

}  // namespace bc::platform::cef::menu_entries
