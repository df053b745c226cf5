#include "plugins/browser/site_permissions.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "plugins/browser/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/url/url.hpp"

namespace bc::plugins::browser::site_permissions {

using V = SitePermissionValue;

const std::array<PermissionKey, 38> PERMISSION_KEYS = {{
    {4, "geolocation"},          {9, "mediastreamCamera"},     {58, "cameraPanTiltZoom"},
    {8, "mediastreamMic"},       {32, "sensors"},              {5, "notifications"},
    {2, "javascript"},           {1, "images"},                {3, "popups"},
    {59, "windowManagement"},    {25, "ads"},                  {21, "backgroundSync"},
    {30, "sound"},               {12, "automaticDownloads"},   {15, "protectedMediaIdentifier"},
    {13, "midiSysex"},           {51, "clipboardReadWrite"},   {35, "usbGuard"},
    {43, "hidGuard"},            {39, "serialGuard"},          {48, "fileSystemWriteGuard"},
    {61, "localFonts"},          {20, "bluetoothGuard"},       {42, "bluetoothScanning"},
    {112, "handTracking"},       {54, "vr"},                   {55, "ar"},
    {38, "idleDetection"},       {73, "federatedIdentityApi"}, {94, "autoPictureInPicture"},
    {97, "capturedSurfaceControl"}, {101, "automaticFullscreen"}, {105, "keyboardLock"},
    {106, "pointerLock"},        {113, "webAppInstallation"},  {100, "webPrinting"},
    {127, "localNetwork"},       {128, "loopbackNetwork"},
}};

const std::array<RestrictedValues, 17> RESTRICTED_VALUES = {{
    {32, {V::Allow, V::Block}}, {2, {V::Allow, V::Block}},  {1, {V::Allow, V::Block}},   {3, {V::Allow, V::Block}},
    {25, {V::Allow, V::Block}}, {21, {V::Allow, V::Block}}, {30, {V::Allow, V::Block}},  {15, {V::Allow, V::Block}},
    {35, {V::Block, V::Ask}},   {43, {V::Block, V::Ask}},   {39, {V::Block, V::Ask}},    {48, {V::Block, V::Ask}},
    {20, {V::Block, V::Ask}},   {42, {V::Block, V::Ask}},   {73, {V::Allow, V::Block}},  {94, {V::Allow, V::Block}},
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

struct Listed {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> origins;  // tab id -> origin of its last listing
};

Listed& LISTED() {
    static auto* listed = new Listed();  // lives for the process
    return *listed;
}

void remember_listing(std::string_view tab_id, std::string origin) {
    auto& listed = LISTED();
    std::lock_guard lock(listed.mutex);
    listed.origins.insert_or_assign(std::string(tab_id), std::move(origin));
}

std::optional<std::string> listed_origin(std::string_view tab_id) {
    auto& listed = LISTED();
    std::lock_guard lock(listed.mutex);
    const auto it = listed.origins.find(tab_id);
    if (it == listed.origins.end()) return std::nullopt;
    return it->second;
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
    log::warn(log_target, "site_permissions::{}: tab '{}' shows another site than its last listing", op, tab_id);
    return false;
}

}  // namespace

std::optional<SitePermission> read_entry(const cef::Value& list, std::size_t index) {
    auto entry = list.list_at(index);
    if (!entry || entry->type() != cef::ValueType::dictionary) return std::nullopt;
    const int type = entry->dict_int("type");
    const auto* key = key_of_type(type);
    if (!key) return std::nullopt;
    const int raw = entry->dict_int("value");
    if (raw < 1 || raw > 3) return std::nullopt;
    SitePermission permission;
    permission.key = std::string(key->key);
    permission.value = static_cast<V>(raw - 1);
    const auto restricted = std::find_if(RESTRICTED_VALUES.begin(), RESTRICTED_VALUES.end(),
                                         [type](const RestrictedValues& row) { return row.type == type; });
    for (const V value : {V::Allow, V::Block, V::Ask}) {
        const bool settable = restricted == RESTRICTED_VALUES.end() ||
                              std::ranges::find(restricted->values, value) != restricted->values.end();
        if (settable || value == permission.value) permission.values.push_back(value);
    }
    permission.is_default = entry->dict_bool("is_default");
    permission.is_managed = entry->dict_bool("is_managed");
    permission.is_embargoed = entry->dict_bool("is_embargoed");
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

struct Listing {
    std::vector<SitePermission> permissions;
    std::optional<std::string> url;
};

// UI thread. The tab's listing, and the origin it showed remembered.
std::vector<SitePermission> list_on_ui(std::string tab_id, cef::RefPtr<cef::Browser> browser) {
    auto site = site_of(*browser);
    browser = nullptr;
    if (!site) {
        log::warn(log_target, "site_permissions::list: no url or request context for browser");
        return {};
    }
    // Only a listing that showed a site is one the user may act on.
    remember_listing(tab_id, origin_of(site->url));
    auto entries = site->context->site_permissions(site->url);
    if (!entries) {
        log::warn(log_target, "site_permissions::list: get_site_permissions returned None for '{}'", site->url);
        return {};
    }
    std::vector<SitePermission> permissions;
    for (std::size_t i = 0; i < entries->list_size(); ++i) {
        if (auto permission = read_entry(*entries, i)) permissions.push_back(std::move(*permission));
    }
    return permissions;
}

// Answers once: with the listing, or [] when the step is destroyed unrun.
class ListAnswer {
public:
    explicit ListAnswer(std::function<void(std::vector<SitePermission>)> done) : m_done(std::move(done)) {}
    ListAnswer(ListAnswer&& other) noexcept : m_done(std::exchange(other.m_done, nullptr)) {}
    ListAnswer& operator=(ListAnswer&&) = delete;
    ~ListAnswer() { send({}); }
    void send(std::vector<SitePermission> permissions) {
        if (auto done = std::exchange(m_done, nullptr)) done(std::move(permissions));
    }

private:
    std::function<void(std::vector<SitePermission>)> m_done;
};

}  // namespace

std::vector<SitePermission> list(std::string_view tab_id) {
    auto browser = store::tab_browser(tab_id);
    if (!browser) return {};
    auto answer = ui_thread::dispatch_cef_ui([id = std::string(tab_id), browser = std::move(browser)]() mutable {
        return list_on_ui(std::move(id), std::move(browser));
    });
    return answer ? std::move(*answer) : std::vector<SitePermission>{};
}

void list(std::string_view tab_id, std::function<void(std::vector<SitePermission>)> done) {
    auto browser = store::tab_browser(tab_id);
    if (!browser) return done({});
    auto answer = std::make_shared<ListAnswer>(std::move(done));
    const bool posted = ui_thread::run_on_cef_ui([id = std::string(tab_id), browser = std::move(browser), answer]() mutable {
        answer->send(list_on_ui(std::move(id), std::move(browser)));
    });
    // A refused step is kept unrun for ever: answer now.
    if (!posted) answer->send({});
}

bool set(std::string_view tab_id, std::string_view key, SitePermissionValue value) {
    auto browser = store::tab_browser(tab_id);
    if (!browser) return false;
    const auto* row = key_named(key);
    if (!row) {
        log::warn(log_target, "site_permissions::set: unknown permission key '{}'", key);
        return false;
    }
    auto answer = ui_thread::dispatch_cef_ui([browser = std::move(browser), type = row->type, name = row->key,
                                              setting = engine_value(value), id = std::string(tab_id),
                                              listed = listed_origin(tab_id)]() mutable {
        auto site = site_of(*browser);
        browser = nullptr;
        if (!site) {
            log::warn(log_target, "site_permissions::set: no url or request context for browser");
            return false;
        }
        if (!still_listed_site("set", id, listed, site->url)) return false;
        const bool applied = site->context->set_content_setting(site->url, site->url, type, setting);
        if (!applied) log::warn(log_target, "site_permissions::set: the engine cannot apply '{}'", name);
        return applied;
    });
    return answer.value_or(false);
}

bool reset(std::string_view tab_id) {
    auto browser = store::tab_browser(tab_id);
    if (!browser) return false;
    auto answer = ui_thread::dispatch_cef_ui(
        [browser = std::move(browser), id = std::string(tab_id), listed = listed_origin(tab_id)]() mutable {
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

void forget_tab(std::string_view tab_id) {
    auto& listed = LISTED();
    std::lock_guard lock(listed.mutex);
    if (const auto it = listed.origins.find(tab_id); it != listed.origins.end()) listed.origins.erase(it);
}

namespace testing {
void reset() {
    auto& listed = LISTED();
    std::lock_guard lock(listed.mutex);
    listed.origins.clear();
}
}  // namespace testing

}  // namespace bc::plugins::browser::site_permissions
