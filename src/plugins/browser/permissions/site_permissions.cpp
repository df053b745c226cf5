#include "plugins/browser/permissions/site_permissions.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::site_permissions {

using V = SitePermissionValue;

const std::array<PermissionKey, 38> PERMISSION_KEYS = {{
    {4, "geolocation"},
    {9, "mediastreamCamera"},
    {58, "cameraPanTiltZoom"},
    {8, "mediastreamMic"},
    {32, "sensors"},
    {5, "notifications"},
    {2, "javascript"},
    {1, "images"},
    {3, "popups"},
    {59, "windowManagement"},
    {25, "ads"},
    {21, "backgroundSync"},
    {30, "sound"},
    {12, "automaticDownloads"},
    {15, "protectedMediaIdentifier"},
    {13, "midiSysex"},
    {51, "clipboardReadWrite"},
    {35, "usbGuard"},
    {43, "hidGuard"},
    {39, "serialGuard"},
    {48, "fileSystemWriteGuard"},
    {61, "localFonts"},
    {20, "bluetoothGuard"},
    {42, "bluetoothScanning"},
    {112, "handTracking"},
    {54, "vr"},
    {55, "ar"},
    {38, "idleDetection"},
    {73, "federatedIdentityApi"},
    {94, "autoPictureInPicture"},
    {97, "capturedSurfaceControl"},
    {101, "automaticFullscreen"},
    {105, "keyboardLock"},
    {106, "pointerLock"},
    {113, "webAppInstallation"},
    {100, "webPrinting"},
    {127, "localNetwork"},
    {128, "loopbackNetwork"},
}};

const std::array<RestrictedValues, 17> RESTRICTED_VALUES = {{
    {32, {V::Allow, V::Block}},
    {2, {V::Allow, V::Block}},
    {1, {V::Allow, V::Block}},
    {3, {V::Allow, V::Block}},
    {25, {V::Allow, V::Block}},
    {21, {V::Allow, V::Block}},
    {30, {V::Allow, V::Block}},
    {15, {V::Allow, V::Block}},
    {35, {V::Block, V::Ask}},
    {43, {V::Block, V::Ask}},
    {39, {V::Block, V::Ask}},
    {48, {V::Block, V::Ask}},
    {20, {V::Block, V::Ask}},
    {42, {V::Block, V::Ask}},
    {73, {V::Allow, V::Block}},
    {94, {V::Allow, V::Block}},
    {101, {V::Allow, V::Block}},
}};

namespace {

const PermissionKey* key_of_type(int type) {
    const auto it = std::find_if(PERMISSION_KEYS.begin(), PERMISSION_KEYS.end(),
                                 [type](const PermissionKey& row) { return row.type == type; });
    return it == PERMISSION_KEYS.end() ? nullptr : &*it;
}

const PermissionKey* key_named(std::string_view key) {
    const auto it = std::find_if(PERMISSION_KEYS.begin(), PERMISSION_KEYS.end(),
                                 [key](const PermissionKey& row) { return row.key == key; });
    return it == PERMISSION_KEYS.end() ? nullptr : &*it;
}

int engine_value(V value) { return static_cast<int>(value) + 1; }

// The site a URL belongs to: the web origin of an http(s) URL, the URL
// itself otherwise.
std::string origin_of(std::string_view url) { return relaunch::url::web_origin(url).value_or(std::string(url)); }

}  // namespace

struct SitePermissions::Listed {
    struct Site {
        std::string url;     // as the tab showed it
        std::string origin;  // origin_of(url)
    };
    std::mutex mutex;
    std::map<std::string, Site, std::less<>> sites;  // tab id -> the site of its last listing
    std::uint64_t release_listener = 0;
};

namespace {

using Listed = SitePermissions::Listed;
using ListedRef = std::shared_ptr<Listed>;
using ListedSite = Listed::Site;

// A tab listed again on the same address keeps its origin: parsing the URL
// is the dearer part of remembering it.
void remember_listing(Listed& listed, std::string_view tab_id, const std::string& url) {
    {
        std::lock_guard lock(listed.mutex);
        const auto it = listed.sites.find(tab_id);
        if (it != listed.sites.end() && it->second.url == url) return;
    }
    ListedSite site{url, origin_of(url)};
    std::lock_guard lock(listed.mutex);
    listed.sites.insert_or_assign(std::string(tab_id), std::move(site));
}

std::optional<std::string> listed_origin(Listed& listed, std::string_view tab_id) {
    std::lock_guard lock(listed.mutex);
    const auto it = listed.sites.find(tab_id);
    if (it == listed.sites.end()) return std::nullopt;
    return it->second.origin;
}

struct Site {
    std::string url;
    cef::RefPtr<cef::RequestContext> context;
};

// UI thread.
std::optional<Site> site_of(cef::Browser& browser) {
    auto url = site_url(browser);
    if (!url) return std::nullopt;
    auto host = browser.host();
    if (!host) return std::nullopt;
    auto context = host->request_context();
    if (!context) return std::nullopt;
    return Site{std::move(*url), std::move(context)};
}

// UI thread: false, with the warning, when the tab was listed for another site.
bool still_listed_site(std::string_view op, std::string_view tab_id, const std::optional<std::string>& listed,
                       std::string_view url) {
    if (!listed || *listed == origin_of(url)) return true;
    log::warn(log_target, "site_permissions::{}: tab '{}' shows another site than its last listing", op,
              util::text::log_excerpt(tab_id));
    return false;
}

}  // namespace

namespace {

// What one engine entry says, read once for both the record and the reply.
struct EntryFields {
    const PermissionKey* key = nullptr;
    V value = V::Ask;
    std::uint8_t values = 0;  // a bit per SitePermissionValue, in its order
    bool is_default = false;
    bool is_managed = false;
    bool is_embargoed = false;
};

constexpr std::uint8_t bit(V value) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(value)); }

std::uint8_t settable_values(int type) {
    const auto restricted = std::find_if(RESTRICTED_VALUES.begin(), RESTRICTED_VALUES.end(),
                                         [type](const RestrictedValues& row) { return row.type == type; });
    if (restricted == RESTRICTED_VALUES.end()) return bit(V::Allow) | bit(V::Block) | bit(V::Ask);
    std::uint8_t bits = 0;
    for (const V value : restricted->values) bits |= bit(value);
    return bits;
}

std::optional<EntryFields> entry_fields(const cef::Value& list, std::size_t index) {
    auto entry = list.list_at(index);
    if (!entry || entry->type() != cef::ValueType::dictionary) return std::nullopt;
    const int type = entry->dict_int("type");
    const auto* key = key_of_type(type);
    if (!key) return std::nullopt;
    const int raw = entry->dict_int("value");
    if (raw < 1 || raw > 3) return std::nullopt;
    EntryFields fields;
    fields.key = key;
    fields.value = static_cast<V>(raw - 1);
    // A value in force that could not be set is still offered, in its place.
    fields.values = static_cast<std::uint8_t>(settable_values(type) | bit(fields.value));
    fields.is_default = entry->dict_bool("is_default");
    fields.is_managed = entry->dict_bool("is_managed");
    fields.is_embargoed = entry->dict_bool("is_embargoed");
    return fields;
}

constexpr std::array<V, 3> ALL_VALUES = {V::Allow, V::Block, V::Ask};

// The entry as json::write writes its SitePermission, built without the
// record: the listing's reply is the larger part of its cost.
Json entry_json(const EntryFields& fields) {
    Json values(Json::value_t::array);
    auto& items = values.get_ref<Json::array_t&>();
    items.reserve(3);
    for (const V value : ALL_VALUES) {
        if (fields.values & bit(value)) items.emplace_back(json::enum_name(value));
    }
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(6);
    members.emplace_back("key", fields.key->key);
    members.emplace_back("value", json::enum_name(fields.value));
    members.emplace_back("values", std::move(values));
    members.emplace_back("isDefault", fields.is_default);
    members.emplace_back("isManaged", fields.is_managed);
    members.emplace_back("isEmbargoed", fields.is_embargoed);
    return out;
}

// The same entry as text, for a caller that takes the reply as text.
void write_entry(TextWriter& out, const EntryFields& fields) {
    out.begin_object().key("key").string(fields.key->key).key("value").string(json::enum_name(fields.value));
    out.key("values").begin_array();
    for (const V value : ALL_VALUES) {
        if (fields.values & bit(value)) out.string(json::enum_name(value));
    }
    out.end_array().key("isDefault").boolean(fields.is_default).key("isManaged").boolean(fields.is_managed);
    out.key("isEmbargoed").boolean(fields.is_embargoed).end_object();
}

}  // namespace

std::optional<SitePermission> read_entry(const cef::Value& list, std::size_t index) {
    const auto fields = entry_fields(list, index);
    if (!fields) return std::nullopt;
    SitePermission permission;
    permission.key = std::string(fields->key->key);
    permission.value = fields->value;
    for (const V value : ALL_VALUES) {
        if (fields->values & bit(value)) permission.values.push_back(value);
    }
    permission.is_default = fields->is_default;
    permission.is_managed = fields->is_managed;
    permission.is_embargoed = fields->is_embargoed;
    return permission;
}

std::optional<std::string> site_url(cef::Browser& browser) {
    auto frame = browser.main_frame();
    if (!frame) return std::nullopt;
    auto url = frame->url();
    if (url.empty()) return std::nullopt;
    return url;
}

namespace {

// UI thread. The engine's list of the tab's site, the origin it showed
// remembered; null after the warning when there is none.
cef::RefPtr<cef::Value> engine_listing(Listed& listed, const std::string& tab_id, cef::RefPtr<cef::Browser> browser) {
    auto site = site_of(*browser);
    browser = nullptr;
    if (!site) {
        log::warn(log_target, "site_permissions::list: no url or request context for browser");
        return nullptr;
    }
    // Only a listing that showed a site is one the user may act on.
    remember_listing(listed, tab_id, site->url);
    auto entries = site->context->site_permissions(site->url);
    if (!entries) {
        log::warn(log_target, "site_permissions::list: get_site_permissions returned None for '{}'",
                  util::text::log_excerpt(site->url));
    }
    return entries;
}

// The text of each entry met, by type, value and flags (at most 38 x 3 x 8):
// a site's listing repeats the same few entries, and writing their text is
// most of what its reply costs.
struct EntryTexts {
    std::mutex mutex;
    std::unordered_map<unsigned, JsonText> texts;

    // Under the lock. Null only if the writer refused the entry (not reached).
    const JsonText* of(const EntryFields& fields) {
        const auto row = static_cast<unsigned>(fields.key - PERMISSION_KEYS.data());
        const unsigned flags =
            (fields.is_default ? 1u : 0u) | (fields.is_managed ? 2u : 0u) | (fields.is_embargoed ? 4u : 0u);
        const unsigned slot = (row * 3 + static_cast<unsigned>(fields.value)) * 8 + flags;
        if (const auto it = texts.find(slot); it != texts.end()) return &it->second;
        TextWriter entry(192);
        write_entry(entry, fields);
        auto text = std::move(entry).finish();
        if (!text) return nullptr;
        return &texts.emplace(slot, std::move(*text)).first->second;
    }
};

EntryTexts& ENTRY_TEXTS() {
    static auto* texts = new EntryTexts();  // lives for the process
    return *texts;
}

// The reply of a listing, written straight from the engine's entries.
ListReply reply_of(const cef::Value* entries, bool as_text) {
    const std::size_t size = entries ? entries->list_size() : 0;
    if (as_text) {
        // About 130 bytes an entry.
        TextWriter out(size * 160 + 2);
        out.begin_array();
        auto& texts = ENTRY_TEXTS();
        std::lock_guard lock(texts.mutex);
        for (std::size_t i = 0; i < size; ++i) {
            const auto fields = entry_fields(*entries, i);
            if (!fields) continue;
            if (const auto* text = texts.of(*fields)) {
                out.value(*text);
            } else {
                write_entry(out, *fields);
            }
        }
        out.end_array();
        if (auto text = std::move(out).finish()) return std::move(*text);
        return Json::array();  // not reached: the writer's calls are in order
    }
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (auto fields = entry_fields(*entries, i)) items.push_back(entry_json(*fields));
    }
    return out;
}

// Answers once: with the listing, or [] when the step is destroyed unrun.
class ListAnswer {
public:
    explicit ListAnswer(std::function<void(ListReply)> done) : m_done(std::move(done)) {}
    ListAnswer(ListAnswer&& other) noexcept : m_done(std::exchange(other.m_done, nullptr)) {}
    ListAnswer& operator=(ListAnswer&&) = delete;
    ~ListAnswer() { send(Json::array()); }
    void send(ListReply reply) {
        if (auto done = std::exchange(m_done, nullptr)) done(std::move(reply));
    }

private:
    std::function<void(ListReply)> m_done;
};

void forget_listing(Listed& listed, std::string_view tab_id) {
    std::lock_guard lock(listed.mutex);
    if (const auto it = listed.sites.find(tab_id); it != listed.sites.end()) listed.sites.erase(it);
}

}  // namespace

SitePermissions::SitePermissions(std::shared_ptr<store::TabRegistry> tabs)
    : m_tabs(std::move(tabs)), m_listed(std::make_shared<Listed>()) {
    // A tab's listed site goes with its record.
    m_listed->release_listener =
        m_tabs->add_release_listener([weak = std::weak_ptr<Listed>(m_listed)](std::string_view id) {
            if (auto listed = weak.lock()) forget_listing(*listed, id);
        });
}

SitePermissions::~SitePermissions() { m_tabs->remove_release_listener(m_listed->release_listener); }

std::vector<SitePermission> SitePermissions::list(std::string_view tab_id) {
    auto browser = m_tabs->tab_browser(tab_id);
    if (!browser) return {};
    auto answer = ui_thread::dispatch_cef_ui(
        [listed = m_listed, id = std::string(tab_id), browser = std::move(browser)]() mutable {
            std::vector<SitePermission> permissions;
            auto entries = engine_listing(*listed, id, std::move(browser));
            if (!entries) return permissions;
            for (std::size_t i = 0; i < entries->list_size(); ++i) {
                if (auto permission = read_entry(*entries, i)) permissions.push_back(std::move(*permission));
            }
            return permissions;
        });
    return answer ? std::move(*answer) : std::vector<SitePermission>{};
}

void SitePermissions::list_reply(std::string_view tab_id, bool as_text, std::function<void(ListReply)> done) {
    auto browser = m_tabs->tab_browser(tab_id);
    if (!browser) return done(Json::array());
    auto answer = std::make_shared<ListAnswer>(std::move(done));
    const bool posted = ui_thread::run_on_cef_ui(
        [listed = m_listed, id = std::string(tab_id), browser = std::move(browser), answer, as_text]() mutable {
            const auto entries = engine_listing(*listed, id, std::move(browser));
            answer->send(reply_of(entries.get(), as_text));
            // The engine's list goes after the answer, off the caller's wait.
        });
    // A refused step is kept unrun for ever: answer now.
    if (!posted) answer->send(Json::array());
}

bool SitePermissions::set(std::string_view tab_id, std::string_view key, SitePermissionValue value) {
    auto browser = m_tabs->tab_browser(tab_id);
    if (!browser) return false;
    const auto* row = key_named(key);
    if (!row) {
        log::warn(log_target, "site_permissions::set: unknown permission key '{}'", util::text::log_excerpt(key));
        return false;
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser), type = row->type, name = row->key,
                                              setting = engine_value(value), id = std::string(tab_id),
                                              listed = listed_origin(*m_listed, tab_id)]() mutable {
        auto site = site_of(*browser);
        browser = nullptr;
        if (!site) {
            log::warn(log_target, "site_permissions::set: no url or request context for browser");
            return false;
        }
        if (!still_listed_site("set", id, listed, site->url)) return false;
        const bool applied = site->context->set_content_setting(site->url, site->url, type, setting);
        if (!applied) {
            log::warn(log_target, "site_permissions::set: the engine cannot apply '{}'", util::text::log_excerpt(name));
        }
        return applied;
    });
    return answer.value_or(false);
}

bool SitePermissions::reset(std::string_view tab_id) {
    auto browser = m_tabs->tab_browser(tab_id);
    if (!browser) return false;
    auto answer = ui_thread::dispatch_cef_ui(
        [browser = std::move(browser), id = std::string(tab_id), listed = listed_origin(*m_listed, tab_id)]() mutable {
            auto site = site_of(*browser);
            browser = nullptr;
            if (!site) {
                log::warn(log_target, "site_permissions::reset: no url or request context for browser");
                return false;
            }
            if (!still_listed_site("reset", id, listed, site->url)) return false;
            // What the engine answers is not looked at: the reset was handed over.
            (void)site->context->reset_site_permissions(site->url);
            return true;
        });
    return answer.value_or(false);
}

Result<SitePermissionValue> read_value(const Json& value) { return json::read<SitePermissionValue>(value); }

}  // namespace bc::plugins::browser::site_permissions
