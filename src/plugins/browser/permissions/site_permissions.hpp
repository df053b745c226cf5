#pragma once

// The per-site permissions (the engine's content settings) of the site a tab
// shows, read and written through the request context of the tab's profile.
//
// Two rules of ours on top of the engine: set answers what the engine says
// (false for a type it cannot apply), and set and reset refuse a tab whose
// site changed since its last listing, so a redirect between the listing and
// the click never grants a permission to a site the user did not see. A tab
// never listed is not checked. The listed origin is dropped with the tab.
//
// Threads: the tab is looked up on the caller's thread (a runtime task);
// every engine call runs on the engine's UI thread and only plain records
// cross back. The listed origins sit under a lock of their own, never held
// with the tab registry's.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cef/objects.hpp"
#include "util/json_record.hpp"
#include "util/json_text.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::site_permissions {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::site_permissions";

namespace cef = platform::cef;

enum class SitePermissionValue { Allow, Block, Ask };

struct SitePermission {
    std::string key;
    SitePermissionValue value = SitePermissionValue::Ask;
    std::vector<SitePermissionValue> values;
    bool is_default = false;
    bool is_managed = false;
    bool is_embargoed = false;
    friend bool operator==(const SitePermission&, const SitePermission&) = default;
};

struct PermissionKey {
    int type;
    std::string_view key;
};
// Display order.
extern const std::array<PermissionKey, 38> PERMISSION_KEYS;

struct RestrictedValues {
    int type;
    std::vector<SitePermissionValue> values;
};
extern const std::array<RestrictedValues, 17> RESTRICTED_VALUES;

// The entry at `index` of the engine's list, or nothing for a missing
// dictionary, a type outside PERMISSION_KEYS or a value outside 1 to 3.
std::optional<SitePermission> read_entry(const cef::Value& list, std::size_t index);
// UI thread. The main frame's URL; nothing without a frame or for an empty URL.
std::optional<std::string> site_url(cef::Browser& browser);

// The reply of a listing: the JSON of those records, as a tree or, for a
// caller that passes text on, as the same text json::dump would write.
using ListReply = std::variant<Json, JsonText>;

// The site permissions of one application's tabs, through their request
// contexts: a change applies only to the site the tab's last listing showed,
// which is kept per tab until its record leaves the registry. Made once by
// the composition root and handed on with the browser's services; tests make
// their own. Any thread (the engine's work is done on its UI thread).
class SitePermissions {
public:
    // The records are `tabs`: their releases end what is kept per tab.
    explicit SitePermissions(std::shared_ptr<store::TabRegistry> tabs);
    ~SitePermissions();
    SitePermissions(const SitePermissions&) = delete;
    SitePermissions& operator=(const SitePermissions&) = delete;

    std::vector<SitePermission> list(std::string_view tab_id);
    // The same as the command's reply, answered through `done` once: on the UI
    // thread when the step ran there, on the caller's when the tab is unknown or
    // the post was refused ([] then, and when the step is dropped unrun). The
    // caller holds no thread while the UI thread works.
    void list_reply(std::string_view tab_id, bool as_text, std::function<void(ListReply)> done);
    bool set(std::string_view tab_id, std::string_view key, SitePermissionValue value);
    bool reset(std::string_view tab_id);

    struct Listed;

private:
    std::shared_ptr<store::TabRegistry> m_tabs;
    std::shared_ptr<Listed> m_listed;
};

// "allow", "block", "ask", or a one-key object of one of them with null.
// Anything else fails with the text of an unknown variant or a wrong type.
Result<SitePermissionValue> read_value(const Json& value);

constexpr auto json_enum(bc::json::Tag<SitePermissionValue>) {
    using V = SitePermissionValue;
    return bc::json::enumeration<V>("SitePermissionValue", {{V::Allow, "allow"}, {V::Block, "block"}, {V::Ask, "ask"}});
}
constexpr auto json_record(bc::json::Tag<SitePermission>) {
    using namespace bc::json;
    using T = SitePermission;
    return record<T>("SitePermission", Unknown::Ignore, field("key", &T::key), field("value", &T::value),
                     field("values", &T::values), field("isDefault", &T::is_default),
                     field("isManaged", &T::is_managed), field("isEmbargoed", &T::is_embargoed));
}

}  // namespace bc::plugins::browser::site_permissions
