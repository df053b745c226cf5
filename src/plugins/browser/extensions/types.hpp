#pragma once

// The records through which the extension subsystem describes extensions to
// the front end, the reader of an action's context-menu text, and the
// snapshot of one engine extension.
//
// Records are plain owned values, written as compact JSON objects with
// camelCase keys in field order, every key present (absent optionals as
// null). Only the menu items are read from JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::browser::extensions::types {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extensions::types";

enum class ExtensionPageKind : std::uint8_t {
    unknown,
    action_popup,
    options,
    override_newtab,
    override_bookmarks,
    override_history,
    web_accessible,
    devtools,
    side_panel,
};

enum class ExtensionDisableReason : std::uint8_t {
    user_action,
    blocked_by_policy,
    corrupted,
    permissions_increase,
    external_extension,
    other,
};

struct ExtensionPage {
    std::string url;
    std::string title;
    ExtensionPageKind kind = ExtensionPageKind::unknown;
    friend bool operator==(const ExtensionPage&, const ExtensionPage&) = default;
};

struct ExtensionInfo {
    std::string id;
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> description;
    std::string version;
    std::string path;
    std::optional<std::string> icon_path;
    std::optional<std::string> homepage_url;
    bool enabled = false;
    std::vector<ExtensionDisableReason> disable_reasons;
    std::vector<ExtensionPage> pages;
    friend bool operator==(const ExtensionInfo&, const ExtensionInfo&) = default;
};

struct ExtensionActionBadge {
    std::string text;
    std::string text_color;
    std::string background_color;
    friend bool operator==(const ExtensionActionBadge&, const ExtensionActionBadge&) = default;
};

enum class ExtensionActionResult : std::uint8_t { none, popup, clicked };

enum class ExtensionOpStatus : std::uint8_t { success, unknown_id, blocked_by_policy, no_registry, internal_error };

enum class ExtensionMenuItemType : std::uint8_t { normal, checkbox, radio, separator };

struct ExtensionMenuItem {
    std::string id;
    std::string title;
    ExtensionMenuItemType item_type = ExtensionMenuItemType::normal;
    bool enabled = false;
    bool visible = false;
    bool checked = false;
    std::optional<std::int32_t> radio_group;
    std::vector<ExtensionMenuItem> children;
    friend bool operator==(const ExtensionMenuItem&, const ExtensionMenuItem&) = default;
};

enum class ExtensionLoadError : std::uint8_t {
    unknown,
    invalid_manifest,
    file_not_found,
    install_blocked_by_policy,
    install_error,
};

struct ExtensionLoadFailure {
    std::optional<std::string> path;
    std::optional<std::string> error;
    ExtensionLoadError reason = ExtensionLoadError::unknown;
    friend bool operator==(const ExtensionLoadFailure&, const ExtensionLoadFailure&) = default;
};

// JSON names (camelCase).
std::string_view json_name(ExtensionPageKind kind);
std::string_view json_name(ExtensionDisableReason reason);
std::string_view json_name(ExtensionActionResult result);
std::string_view json_name(ExtensionOpStatus status);
std::string_view json_name(ExtensionMenuItemType type);
std::string_view json_name(ExtensionLoadError error);

Json write_json(const ExtensionPage& page);
Json write_json(const ExtensionInfo& info);
Json write_json(const ExtensionActionBadge& badge);
Json write_json(const ExtensionMenuItem& item);
Json write_json(const ExtensionLoadFailure& failure);
Json write_json(ExtensionActionResult result);
Json write_json(ExtensionOpStatus status);
Json write_json(const std::vector<ExtensionInfo>& list);
Json write_json(const std::vector<ExtensionMenuItem>& list);

// The declared forms of the records and names above, as their writers write
// them.
constexpr std::string_view json_type_name(json::Tag<ExtensionInfo>) { return "ExtensionInfo"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionActionBadge>) { return "ExtensionActionBadge"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionMenuItem>) { return "ExtensionMenuItem"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionActionResult>) { return "ExtensionActionResult"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionOpStatus>) { return "ExtensionOpStatus"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionPage>) { return "ExtensionPage"; }
constexpr std::string_view json_type_name(json::Tag<ExtensionLoadFailure>) { return "ExtensionLoadFailure"; }
json::NamedDefinition describe_json(json::Tag<ExtensionInfo>, json::TypeCollection& types);
// What the writers write for: every page kind, a full and a bare extension,
// every menu item type, every load error, every result and status.
std::vector<ExtensionPage> json_samples(json::Tag<ExtensionPage>);
std::vector<ExtensionInfo> json_samples(json::Tag<ExtensionInfo>);
std::vector<ExtensionActionBadge> json_samples(json::Tag<ExtensionActionBadge>);
std::vector<ExtensionMenuItem> json_samples(json::Tag<ExtensionMenuItem>);
std::vector<ExtensionLoadFailure> json_samples(json::Tag<ExtensionLoadFailure>);
std::vector<ExtensionActionResult> json_samples(json::Tag<ExtensionActionResult>);
std::vector<ExtensionOpStatus> json_samples(json::Tag<ExtensionOpStatus>);
json::NamedDefinition describe_json(json::Tag<ExtensionActionBadge>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<ExtensionMenuItem>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<ExtensionActionResult>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<ExtensionOpStatus>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<ExtensionPage>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<ExtensionLoadFailure>, json::TypeCollection& types);

// Log names: "UserAction", and a list as "[UserAction, Corrupted]".
std::string_view log_name(ExtensionDisableReason reason);
std::string log_list(const std::vector<ExtensionDisableReason>& reasons);

// Engine codes: 1 to 8 their kinds, anything else unknown; 0 to 4 their
// statuses and load errors (others internal error and unknown).
ExtensionPageKind page_kind_of(std::int32_t code);
ExtensionOpStatus op_status_of(int code);
ExtensionLoadError load_error_of(int code);
ExtensionActionResult action_result_of(int code);

// The reasons of the six low bits, in bit order; higher bits are ignored.
std::vector<ExtensionDisableReason> parse_disable_reasons(std::uint32_t mask);

// An optional text in its log form: None, or Some("...") quoted and escaped.
std::string debug_option(const std::optional<std::string>& text);

// An engine text: valid UTF-8 as it is, anything else the empty text.
std::string ustr(std::string_view engine_text);

// The largest menu text read; a longer one fails before it is parsed.
inline constexpr std::size_t max_menu_text_bytes = 1024 * 1024;
// Arrays and objects nested in one another, the outer array the first.
inline constexpr std::size_t max_menu_depth = 127;

// One pass over the text (no recursion, so deep input needs no stack). Fails
// as a whole, with a message naming the fault and its line and column.
Result<std::vector<ExtensionMenuItem>> read_menu(std::string_view text);

// The most pages a snapshot reads, whatever the engine's count.
inline constexpr std::uint32_t max_pages = 4096;

// UI thread. Never fails. An icon path is admitted to the application's
// asset scope (when the application handle is set) only as an existing
// regular file inside the extension's folder; the record keeps the engine's
// text either way.
ExtensionInfo snapshot_ext(const platform::cef::RefPtr<platform::cef::Extension>& extension);

}  // namespace bc::plugins::browser::extensions::types
