// The full Chromium's extension manager (see chromium_extensions.hpp).
#include "platform/cef/chromium/chromium_extensions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/profile_extensions.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::cef::chromium {

namespace ext {

constexpr std::string_view k_ext_log = "cef.chromium.extensions";
// Both the worker hook and the pop-up's page script take the function of this name and then delete
// the global. The events it raises are told apart by this name in extension_session_event_in, so
// Runtime.addBinding, the two scripts and that check must use the same constant.
constexpr std::string_view k_ext_binding = "__bcExtension";
// The gap is counted from the moment a read is sent, not from its answer. arm_read also uses it as
// the delay before it looks again when a read is still running.
constexpr std::chrono::milliseconds k_extension_read_gap{100};
constexpr std::size_t k_max_menu_items = 1000;
// The failures must follow one another: one answered read sets the count back to zero. As
// worker_call waits two seconds at most, a silent worker is stopped after about three such waits
// and the gaps between them.
constexpr int k_max_failed_reads = 3;
// Besides the links themselves, this bounds the browsers asked about in one mapping, the icons
// waiting for a read and the tab targets that trigger_action walks. It is also the size past which
// stored tab states are thinned out.
constexpr std::size_t k_max_mapped_tabs = 1024;
constexpr int k_max_map_tries = 6;
// The wait doubles with each try: 250, 500, 1000, 2000, 4000 and 8000 ms after tries one to six.
// The sixth try can thus come 7750 ms after the first at the earliest, and the 30 second limit
// ends the tries only when they were held up.
constexpr std::chrono::milliseconds k_first_map_retry{250};
constexpr std::chrono::seconds k_map_tries_for{30};
constexpr std::size_t k_max_badge_text = 64;
// The same number cuts two kinds of text: a manifest's default title in bytes (text_field) and a
// title read from the worker in JavaScript string units (the hook's slice).
constexpr std::size_t k_max_title = 1024;
constexpr std::size_t k_max_action_icon_bytes = 4 * 1024 * 1024;

// ---- files -----------------------------------------------------------------

// A regular file inside `dir` (no link on the way out of it), at most `cap` bytes.
std::optional<std::string> read_bounded(const std::filesystem::path& file, std::size_t cap) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the S_ISREG test
    // below gets the chance to refuse it. O_NOFOLLOW concerns the last component of the path.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owned(fd);
    struct stat st {};
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that is read even when the path is replaced in between. A file of exactly `cap` bytes
    // passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // One read may return less than asked for, so the loop goes on until the size taken from fstat
    // is filled. It stops early at the end of a file that shrank or on an error, and the resize
    // below then cuts the zero bytes that were not filled.
    while (got < out.size()) {
        const auto n = ::read(fd, out.data() + got, out.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// A manifest-relative path that stays inside the folder: no "..", no
// absolute path, no NUL.
std::optional<std::filesystem::path> inside(const std::filesystem::path& dir, std::string_view relative) {
    if (relative.empty() || relative.size() > 1024 || relative.find('\0') != std::string_view::npos)
        return std::nullopt;
    // A leading slash means the extension's root: "/popup.html" becomes "popup.html". Left in
    // place, it would make `rel` absolute, and `base / rel` would then drop the base altogether.
    std::string_view rest = relative;
    while (rest.starts_with("/")) rest.remove_prefix(1);
    const std::filesystem::path rel(rest);
    // Any ".." part is refused before the file system is asked, even in a path such as "a/../b"
    // that would end up inside the folder.
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    // weakly_canonical resolves the links in the part of the path that exists, so the prefix test
    // below judges where the path really leads. The file itself need not exist: a result says
    // nothing about whether it can be opened.
    const auto full = std::filesystem::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // The closing slash keeps a sibling folder out: with the base "/x/ab", the path
    // "/x/abc/icon.png" would match "/x/ab" but does not match "/x/ab/".
    const auto b = base.string() + "/";
    if (!full.string().starts_with(b)) return std::nullopt;
    return full;
}

// Chromium's id of an extension: 32 letters a-p from the SHA-256 of its
// public key (the manifest's "key") or of its folder's absolute path.
std::string derive_id(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    // A failed digest gives an empty id. read_record takes that as no id from the key and goes on
    // to the folder's path, and record_by_id finds nothing for an empty one.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
    std::string out;
    // Half of the digest is used, each byte giving two letters with the high four bits first. The
    // byte 0x3f, for example, becomes 'd' (3) and 'p' (15), and 16 bytes make the 32 letters.
    for (int i = 0; i < 16; ++i) {
        out.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        out.push_back(static_cast<char>('a' + (digest[i] & 15)));
    }
    return out;
}

// A missing key, a value of another type and an empty string all give the same empty text, so
// callers test for empty alone. Longer text is cut to `cap` bytes, not refused.
std::string text_field(const Json& j, std::string_view key, std::size_t cap = 4096) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    auto s = it->get<std::string>();
    if (s.size() > cap) s.resize(cap);
    return s;
}

// ---- records ---------------------------------------------------------------

struct ActionState {
    // An empty text means no badge: action_badge then answers 0 and leaves its outputs alone. All
    // five fields take part in the comparison that decides whether a browser is told of a change,
    // so a field added here widens what counts as a change.
    std::string text;
    std::uint32_t text_color = 0;
    std::uint32_t background = 0;
    std::string title;
    std::string icon;  // a path inside the folder, set by setIcon({path})
    friend bool operator==(const ActionState&, const ActionState&) = default;
};

// Items are kept in one flat list in the order they were created, and `parent` holds the id of
// another item or is empty at the top level. The tree is built from it in menu_json each time a
// menu is asked for.
struct MenuItem {
    std::string id;
    std::string parent;
    std::string title;
    std::string type = "normal";
    bool checked = false;
    bool enabled = true;
    bool visible = true;
    bool on_action = false;  // its contexts include the action
};

// The target is stored beside the tab id because a browser can come to show another page target.
// tab_of accepts the link only while the browser's current target is this one, so a stale link
// counts as none before link_tabs has removed it.
struct TabLink {
    int tab = 0;
    std::string target;
};

// A browser not mapped yet is asked about again a few times, further apart
// each time, and not for ever.
struct MapTries {
    std::string target;
    int count = 0;
    // Start of the time in which tries are made. It is set again, with the count back at zero,
    // when the browser's target differs from the one stored here.
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point next{};
};

// One extension folder in one profile. The hub owns it through a shared_ptr, and answers that
// arrive later hold a weak_ptr, so a record erased by uninstall turns them into no-ops. The first
// part comes from the manifest; the rest follows the extension's worker and the state of its
// action, and must be reset when that worker or the browser process goes.
struct Record {
    std::filesystem::path profile;
    std::filesystem::path dir;
    std::string folder_name;
    // First derived from the manifest's key or the folder's path, then replaced by the id Chromium
    // gives when the load succeeds. Pop-ups and worker attachments are matched with this value.
    std::string id;
    std::string name, short_name, description, version, homepage;
    // The ordering by size matters: icon_for looks for the first entry at least as large as asked
    // for.
    std::map<int, std::filesystem::path> icons;         // the extension's, by size
    std::map<int, std::filesystem::path> action_icons;  // the action's default, by size
    // Empty when the manifest names none or names one that leads out of the folder. That choice
    // decides what a click does: with a pop-up click_action opens it, without one the click is
    // sent on through Chromium.
    std::string popup;                                  // the default pop-up, relative
    std::string options_page;
    bool has_action = false;
    std::string default_title;
    bool enabled = true;
    bool loaded = false;
    // Set from the sending of Extensions.loadUnpacked until its answer. It keeps set_enabled from
    // sending a second load while the first is under way, a time in which `loaded` is still false.
    bool loading = false;

    // The worker, while one is attached.
    std::string worker_session;
    std::string worker_target;
    // Drawn anew for each worker that attaches, and used both in the script that defines the
    // function and in the calls to it. Changing it while a worker is hooked would leave
    // worker_call naming a function that does not exist there.
    std::string hook;  // the worker's hook function name
    std::uint64_t worker_gen = 0;
    // What is left of the report allowance, counted in reports. admit_report takes one for each
    // report and refills it by the time passed; an attaching worker starts with a full allowance.
    double tokens = k_extension_reports_per_second;
    std::chrono::steady_clock::time_point refill{};

    // The action as last read: for every tab and per Chromium tab id.
    ActionState global;
    std::map<int, ActionState> tabs;
    // Chromium tab ids whose state should be read next. read_tabs takes the whole set when it
    // sends a read, so what is reported while that read runs gathers here for the following one.
    std::set<int> dirty;
    bool dirty_all = false;
    // Set while a posted read is waiting for its time. Further calls of arm_read then do nothing,
    // which is how a burst of reports ends in one read.
    bool read_armed = false;
    // Set from the start of a read, or of the mapping that goes before it, until the answer.
    // arm_read puts a new read off while it is set, so two reads of one extension do not overlap.
    bool reading = false;
    std::vector<MenuItem> menu;
    int failed_reads = 0;
    // Set when the hook script is sent, before its answer, and taken back when the script did not
    // go in. While it is false worker_call sends nothing and answers with no value.
    bool hooked = false;
    // Our browsers -> Chromium's tab ids, as this extension's worker told
    // them (its own answers serve only its own reads and requests), each
    // with the page target it was told for.
    std::map<std::int32_t, TabLink> tab_of_browser;
    std::map<std::int32_t, MapTries> map_tries;
    // One mapping at a time: a second request adds its function to `map_waiters` and is answered
    // together with the running one.
    bool mapping = false;
    std::vector<std::function<void()>> map_waiters;
    bool remap_armed = false;
    // Tabs linked since their last read: their bars showed the global state.
    std::set<int> newly_linked;
    // The browsers told of this action since they were made. A tab's bar may
    // read the action before its browser exists, so each browser is told once
    // at the first read after it came, whatever it shows.
    std::set<std::int32_t> introduced;
    // Late hooks tried on this worker since it last came up.
    int late_hooks = 0;
    // setIcon's paths not read back yet (the getters do not tell them).
    std::optional<std::string> pending_global_icon;
    // An empty string here is a real value, not a missing one: setIcon was called without a path
    // that stays inside the folder. At the next read it clears the tab's own icon, and the global
    // icon shows again.
    std::map<int, std::string> pending_icons;
    // When the last read was sent. The default value lies far enough back for a first read to go
    // without waiting.
    std::chrono::steady_clock::time_point last_read{};
};

// The entry is made before Chromium has opened the page, with `target`, `session` and `state`
// still empty. The creation's answer or the attaching page fills in the target, whichever comes
// first, and the attachment adds the session. Taking the entry out of the hub is what marks the
// pop-up as closed, so later answers look it up again and stop when it is gone.
struct Popup {
    std::string ext_id;
    std::filesystem::path profile;
    std::int32_t owner = 0;
    std::string target;
    std::string session;
    std::weak_ptr<BrowserState> state;
    Rect anchor{};
    // Its content's size as last measured, and the measuring under way.
    int width = 0;
    int height = 0;
    bool measuring = false;
    bool measure_again = false;
    int measures = 0;
};

}  // namespace ext

// State shared by all profiles of one engine core. Commands go out through a profile, worker
// events find their record by session, and the results are stored in the records before the shell
// or the observers are told. ChromiumExtensions reads from here, and its registrations hold the
// hub weakly, so they can outlive it.
struct ExtensionHub {
    std::vector<std::shared_ptr<ext::Record>> records;
    // Each observer is kept with the number its registration knows it by; that number is the key
    // for removing it, so the same observer added twice has two entries that go separately.
    std::vector<std::pair<std::uint64_t, RefPtr<ExtensionObserver>>> observers;
    std::uint64_t next_observer = 1;
    RefPtr<ExtensionShellHandler> shell;
    std::vector<ext::Popup> popups;
    // Counts reports refused for their size as well as those over the allowed rate.
    std::uint64_t dropped = 0;
    std::uint64_t reads = 0;
    std::uint64_t crashes = 0;
};

namespace ext {

// The hub comes into being at the first use. Functions that handle events test `extension_hub`
// themselves instead, so an event alone does not create one.
ExtensionHub& hub_of(EngineCore& core) {
    if (!core.extension_hub) core.extension_hub = std::make_shared<ExtensionHub>();
    return *core.extension_hub;
}

std::shared_ptr<Record> record_by_id(ExtensionHub& hub, std::string_view id) {
    if (id.empty()) return nullptr;
    for (const auto& r : hub.records) {
        if (r->id == id) return r;
    }
    return nullptr;
}

std::shared_ptr<Record> record_by_session(ExtensionHub& hub, const std::string& session) {
    // Records without a worker hold an empty session, so an empty argument would match the first
    // of them.
    if (session.empty()) return nullptr;
    for (const auto& r : hub.records) {
        if (r->worker_session == session) return r;
    }
    return nullptr;
}

// __MSG_name__ from the default locale's messages (bounded), else the text.
std::string localised(const std::filesystem::path& dir, const std::string& locale, const std::string& text) {
    // Eight characters are the opening "__MSG_" and the closing "__" with no name between them, so
    // the text must be longer. The locale becomes a folder name below, hence no slash and no ".."
    // in it. In all these cases, and when no message is found, the text is returned as it came.
    if (!text.starts_with("__MSG_") || !text.ends_with("__") || text.size() <= 8 || locale.empty() ||
        locale.find('/') != std::string::npos || locale.find("..") != std::string::npos) {
        return text;
    }
    // "__MSG_appName__" has 15 characters: seven are taken from position 6, giving "appName", and
    // lowered to "appname". The keys of the file are lowered in the same way, so the match ignores
    // case.
    const std::string key = ascii_lowered(text.substr(6, text.size() - 8));
    const auto file = read_bounded(dir / "_locales" / locale / "messages.json", k_max_manifest_bytes);
    if (!file) return text;
    auto parsed = json::parse(*file);
    if (!parsed || !parsed->is_object()) return text;
    for (const auto& [k, v] : parsed->items()) {
        if (ascii_lowered(k) == key && v.is_object()) {
            const auto m = text_field(v, "message");
            if (!m.empty()) return m;
        }
    }
    return text;
}

void read_icons(const std::filesystem::path& dir, const Json& node, std::map<int, std::filesystem::path>& out) {
    // A single path instead of a table of sizes is stored as size 16.
    if (node.is_string()) {
        if (auto p = inside(dir, node.get<std::string>())) out[16] = *p;
        return;
    }
    if (!node.is_object()) return;
    std::size_t n = 0;
    for (const auto& [size, path] : node.items()) {
        // Only the first 32 entries are looked at. A key that does not start with a number, a size
        // outside 1 to 4096 or a path leading out of the folder skips that entry alone and leaves
        // the others in use.
        if (++n > 32 || !path.is_string()) continue;
        int s = 0;
        const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), s);
        if (ec != std::errc() || s <= 0 || s > 4096) continue;
        if (auto p = inside(dir, path.get<std::string>())) out[s] = *p;
    }
}

// A record from the folder's manifest; nothing for a folder without a
// readable Manifest V3 manifest (logged once, with why).
std::shared_ptr<Record> read_record(const std::filesystem::path& profile, const std::filesystem::path& dir,
                                    std::string& why) {
    const auto text = read_bounded(dir / "manifest.json", k_max_manifest_bytes);
    if (!text) {
        why = "no readable manifest.json of at most 1 MiB";
        return nullptr;
    }
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) {
        why = parsed ? std::string("the manifest is not a JSON object") : parsed.error().to_string();
        return nullptr;
    }
    const Json& m = *parsed;
    if (m.value("manifest_version", 0) != 3) {
        why = "only Manifest V3 extensions load on this Chromium";
        return nullptr;
    }
    auto r = std::make_shared<Record>();
    r->profile = profile;
    r->dir = dir;
    r->folder_name = dir.filename().string();
    const auto locale = text_field(m, "default_locale", 64);
    r->name = localised(dir, locale, text_field(m, "name", 256));
    r->short_name = localised(dir, locale, text_field(m, "short_name", 256));
    r->description = localised(dir, locale, text_field(m, "description", 4096));
    r->version = text_field(m, "version", 64);
    r->homepage = text_field(m, "homepage_url", 2048);
    if (auto it = m.find("icons"); it != m.end()) read_icons(dir, *it, r->icons);
    if (auto it = m.find("action"); it != m.end() && it->is_object()) {
        r->has_action = true;
        r->popup = text_field(*it, "default_popup", 1024);
        // A pop-up path that leads out of the folder counts as no pop-up. The extension still
        // loads, and a click on its action is then dispatched like that of an extension without
        // one.
        if (!r->popup.empty() && !inside(dir, r->popup)) r->popup.clear();
        r->default_title = text_field(*it, "default_title", k_max_title);
        if (auto icon = it->find("default_icon"); icon != it->end()) read_icons(dir, *icon, r->action_icons);
    }
    if (auto it = m.find("options_ui"); it != m.end() && it->is_object())
        r->options_page = text_field(*it, "page", 1024);
    // The page named in "options_ui" wins; the older "options_page" key is looked at when that
    // gave nothing.
    if (r->options_page.empty()) r->options_page = text_field(m, "options_page", 1024);
    const auto key = text_field(m, "key", 16384);
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (!key.empty()) {
        // A key that is not valid padded base64 is passed over without an error, and the id then
        // comes from the folder's path below.
        if (auto der = util::base64::decode(key, util::base64::Alphabet::Standard, util::base64::Padding::Required)) {
            r->id = derive_id(*der);
        }
    }
    if (r->id.empty()) r->id = derive_id(absolute.string());
    // The first read of the worker is compared with this state, so a title that is still the
    // manifest's does not look like a change.
    r->global.title = r->default_title;
    return r;
}

// ---- the objects handed out ------------------------------------------------

std::filesystem::path icon_for(const std::map<int, std::filesystem::path>& icons, int size) {
    // With sizes 16, 48 and 128, asking for 32 gives the 48 one, and asking for 200 gives the 128
    // one. An empty table gives an empty path, which callers use to go on to another table.
    if (icons.empty()) return {};
    // The smallest at least `size`, else the largest.
    const auto it = icons.lower_bound(size);
    return it != icons.end() ? it->second : icons.rbegin()->second;
}

// A snapshot for the caller: it answers from its own copy of the record, so it stays valid after
// an uninstall but does not follow later changes. After an extension is switched on or off, a
// fresh object has to be fetched to see it.
class ChromiumExtension final : public Extension {
public:
    ChromiumExtension(std::shared_ptr<EngineCore> core, Record record)
        : m_count(std::move(core)), m_record(std::move(record)) {}
    std::string id() override { return m_record.id; }
    std::string name() override { return m_record.name; }
    std::string short_name() override { return m_record.short_name; }
    std::string description() override { return m_record.description; }
    std::string version() override { return m_record.version; }
    std::string path() override { return m_record.dir.string(); }
    // Falls back to the action's default icons when the extension has none of its own. With
    // neither, the result is an empty string.
    std::string icon_path(int size) override {
        auto p = icon_for(m_record.icons, size);
        if (p.empty()) p = icon_for(m_record.action_icons, size);
        return p.string();
    }
    std::string homepage_url() override { return m_record.homepage; }
    bool is_enabled() override { return m_record.enabled; }
    std::uint32_t disable_reasons() override { return m_record.enabled ? 0u : 1u; }
    std::uint32_t page_count() override { return static_cast<std::uint32_t>(kinds().size()); }
    // `count` goes in as the room in `out` and comes back as the number written. The two vectors
    // are appended to, one URL and one title for each number in `out`; with room for one and two
    // pages there, only the first is given.
    void pages(std::vector<std::string>& urls, std::vector<std::string>& titles, std::uint32_t& count,
               std::int32_t* out) override {
        const auto k = kinds();
        const std::string base = "chrome-extension://" + m_record.id + "/";
        std::uint32_t written = 0;
        for (const auto& [kind, page] : k) {
            if (written >= count) break;
            urls.push_back(base + page);
            titles.push_back(m_record.name);
            out[written++] = kind;
        }
        count = written;
    }

private:
    // The one place that decides which pages exist, used by both page_count and pages so that the
    // two agree. The pop-up is kind 1 and the options page kind 2, in that order.
    std::vector<std::pair<std::int32_t, std::string>> kinds() const {
        std::vector<std::pair<std::int32_t, std::string>> out;
        if (!m_record.popup.empty()) out.emplace_back(1, m_record.popup);
        if (!m_record.options_page.empty()) out.emplace_back(2, m_record.options_page);
        return out;
    }
    LiveCount m_count;
    Record m_record;
};

// Copies just the fields that ChromiumExtension answers from and leaves out the worker's state,
// the tab states and the waiting functions. A getter added to that class needs its field copied
// here, or it would answer with the default value.
RefPtr<Extension> object_of(EngineCore& core, const Record& r) {
    Record copy;
    copy.profile = r.profile;
    copy.dir = r.dir;
    copy.id = r.id;
    copy.name = r.name;
    copy.short_name = r.short_name;
    copy.description = r.description;
    copy.version = r.version;
    copy.homepage = r.homepage;
    copy.icons = r.icons;
    copy.action_icons = r.action_icons;
    copy.popup = r.popup;
    copy.options_page = r.options_page;
    copy.enabled = r.enabled;
    return make_ref<ChromiumExtension>(core.shared_from_this(), std::move(copy));
}

// The PNG file of an action icon, as the image the Parts ask for.
class FileImage final : public Image {
public:
    FileImage(std::shared_ptr<EngineCore> core, std::string png) : m_count(std::move(core)), m_png(std::move(png)) {}
    bool is_empty() override { return m_png.empty(); }
    std::optional<std::vector<std::uint8_t>> as_png(float scale, bool, int& w, int& h) override {
        // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
        // type, then 4 each of width and height. The bytes 00 00 00 30 give a width of 48. The
        // picture is handed out as stored, without scaling, hence scale 1 alone.
        if (scale != 1.0f || m_png.size() < 24) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(m_png.data());
        // The IHDR's width and height, big-endian.
        w = static_cast<int>((p[16] << 24) | (p[17] << 16) | (p[18] << 8) | p[19]);
        h = static_cast<int>((p[20] << 24) | (p[21] << 16) | (p[22] << 8) | p[23]);
        return std::vector<std::uint8_t>(m_png.begin(), m_png.end());
    }
    // Nothing is decoded here: callers get a size of zero and no pixels, and must use as_png.
    std::vector<std::uint8_t> get_as_bitmap(float, ColorType, AlphaType, int& w, int& h) override {
        w = h = 0;
        return {};
    }

private:
    LiveCount m_count;
    std::string m_png;
};

// ---- reporting -------------------------------------------------------------

std::vector<RefPtr<ExtensionObserver>> observers_of(ExtensionHub& hub) {
    // A copy, so that an observer which registers or removes another one during its call does not
    // disturb the loop. The references in it also keep each observer alive until the calls are
    // done.
    std::vector<RefPtr<ExtensionObserver>> out;
    for (auto& [id, o] : hub.observers) out.push_back(o);
    return out;
}

// After the current call has answered, as the model does.
void report_later(EngineCore& core, const Record& r, void (ExtensionObserver::*report)(const RefPtr<Extension>&)) {
    // The object is built now, while the record still exists, because uninstall erases the record
    // right after this call. The list of observers, on the other hand, is taken when the posted
    // task runs.
    auto object = object_of(core, r);
    core.post([weak = core.weak_from_this(), object, report] {
        auto c = weak.lock();
        if (!c || !c->extension_hub) return;
        for (const auto& o : observers_of(*c->extension_hub)) ((*o).*report)(object);
    });
}

void report_installed(EngineCore& core, const Record& r) {
    auto object = object_of(core, r);
    for (const auto& o : observers_of(hub_of(core))) o->on_extension_installed(object, false);
}

// The codes used in this code are 1 for a manifest that cannot be read or is refused, 2 for a
// folder whose manifest is missing when the load fails, and 4 for other failures.
void report_load_error(EngineCore& core, const std::filesystem::path& dir, const std::string& error, int code) {
    log::warn(k_ext_log, "extension {} not loaded: {}", dir.string(), util::text::log_excerpt(error, 300));
    for (const auto& o : observers_of(hub_of(core))) o->on_extension_load_error(dir.string(), error, code);
}

// Looks through all profiles, as identifiers arrive without one. A browser already closed counts
// as not found, so callers treat it like an unknown id.
std::shared_ptr<BrowserState> browser_state(EngineCore& core, std::int32_t id) {
    for (const auto& [folder, p] : core.profiles) {
        for (const auto& b : p->live) {
            if (b->id == id && !b->closed) return b;
        }
    }
    return nullptr;
}

std::shared_ptr<Profile> profile_at(EngineCore& core, const std::filesystem::path& folder) {
    const auto it = core.profiles.find(folder);
    return it == core.profiles.end() ? nullptr : it->second;
}

// ---- loading ---------------------------------------------------------------

void load_one(Profile& profile, const std::shared_ptr<Record>& r, std::function<void(bool)> done) {
    // Every way out of the answer below calls `done` once, with false when the record is gone or
    // the load failed. load_profile_extensions_in counts its pending loads down in that call, so a
    // return without it would leave the profile's setup waiting.
    r->loading = true;
    std::weak_ptr<Record> weak = r;
    EngineCore* core = profile.core;
    profile.send(
        "Extensions.loadUnpacked", Json{{"path", r->dir.string()}}, std::nullopt,
        [weak, core, done = std::move(done)](DevToolsResult result) {
            auto rec = weak.lock();
            if (!rec) {
                if (done) done(false);
                return;
            }
            rec->loading = false;
            if (!result) {
                // Chromium says why only in words: whether the manifest is there is the fact.
                std::error_code ec;
                const bool missing = !std::filesystem::is_regular_file(rec->dir / "manifest.json", ec);
                report_load_error(*core, rec->dir, result.error().message, missing ? 2 : 4);
                if (done) done(false);
                return;
            }
            const std::string id = result->value("id", "");
            // Chromium's own id replaces the derived one from here on; the URLs of the extension's
            // pages and worker carry this id, and they are matched with the record by it.
            if (!id.empty()) rec->id = id;
            rec->loaded = true;
            if (done) done(true);
        },
        std::chrono::milliseconds(20000));
}

// Reads the profile's folders into records: new ones are added, known ones
// kept (with what was read of their workers). Answers the new ones.
std::vector<std::shared_ptr<Record>> scan(Profile& profile, bool report_fresh = true) {
    auto& hub = hub_of(*profile.core);
    const auto disabled = profile_extensions::disabled(profile.folder);
    std::vector<std::shared_ptr<Record>> fresh;
    for (const auto& dir : profile_extensions::installed(profile.folder)) {
        // A folder is known by profile and path together. Skipping known ones is what lets scan
        // run again and again without losing the state of a running worker or reporting an
        // extension twice.
        const bool known = std::any_of(hub.records.begin(), hub.records.end(),
                                       [&](const auto& r) { return r->profile == profile.folder && r->dir == dir; });
        if (known) continue;
        std::string why;
        auto r = read_record(profile.folder, dir, why);
        if (!r) {
            report_load_error(*profile.core, dir, why, 1);
            continue;
        }
        // The search covers the records of all profiles, so an id already held in another profile
        // is refused too.
        if (record_by_id(hub, r->id)) {
            report_load_error(*profile.core, dir, fmt::format("an extension with id {} is installed already", r->id),
                              4);
            continue;
        }
        // The switch is kept by folder name, not by id, so it is known before Chromium has ever
        // loaded the extension.
        r->enabled = !disabled.contains(r->folder_name);
        hub.records.push_back(r);
        fresh.push_back(r);
    }
    // A listing taken before this profile was known holds none of these:
    // its observers hear of each, after the call that found them answered.
    for (const auto& r : report_fresh ? fresh : std::vector<std::shared_ptr<Record>>{}) {
        auto object = object_of(*profile.core, *r);
        profile.core->post([weak = profile.core->weak_from_this(), object] {
            auto c = weak.lock();
            if (!c || !c->extension_hub) return;
            for (const auto& o : observers_of(*c->extension_hub)) o->on_extension_installed(object, false);
        });
    }
    return fresh;
}

// ---- the worker ------------------------------------------------------------

// Runs in the worker before the extension's first statement. It keeps the
// originals it needs, so what the extension replaces later cannot change
// what we read or run.
// It answers "in" once in, "later" in a worker whose extension APIs are not
// bound yet (a restarted one caught early): nothing is taken then.
std::string hook_script(const std::string& hook, bool needs_action) {
    // The script goes through fmt, so braces meant for JavaScript are doubled and single ones are
    // arguments. It reports through the binding as objects with a kind "k": "a" and "i" for the
    // action, "mc", "mu", "mr" and "mx" for menus, "ot", "ct", "nt", "at" and "ow" for tabs and
    // windows. worker_report reads the same letters, so both change together. Opening and closing
    // tabs and opening windows are only reported, not passed on to Chromium. The function it
    // defines answers the calls "read", "tabs" and "menu".
    return fmt::format(R"JS((() => {{
if (Object.prototype.hasOwnProperty.call(globalThis, "{hook}")) return "in";
{{ const c = globalThis.chrome; if (!c || !c.runtime || !c.windows || !c.tabs || ({action} && !c.action)) return "later"; }}
const B = globalThis["{binding}"]; try {{ delete globalThis["{binding}"]; }} catch (e) {{}}
const J = JSON.stringify, isArray = Array.isArray;
const send = (o) => {{ try {{ B(J(o)); }} catch (e) {{}} }};
const C = globalThis.chrome || {{}}; const A = C.action, M = C.contextMenus, T = C.tabs, W = C.windows;
const num = (v) => typeof v === "number" && Number.isFinite(v) ? v : null;
const S = (v, n) => String(v === undefined || v === null ? "" : v).slice(0, n);
const K = {{}};
// Changes are told at most every 50 ms, whatever the extension does: a
// flood of setters costs one report.
// The first change after a quiet spell goes at once.
const pend = new Set(); let timer = null, last = 0;
const flush = () => {{ timer = null; last = Date.now(); const ts = [...pend]; pend.clear(); send({{k: "a", ts}}); }};
const note = (t) => {{ pend.add(t === null ? "g" : t); if (pend.size > 64) {{ pend.clear(); pend.add("g"); }}
  if (timer === null) timer = setTimeout(flush, Math.max(0, last + 50 - Date.now())); }};
// Each setter reaches Chromium at most once a frame per tab: the first call
// of a frame at once, the latest of the rest at the frame's end, the others
// dropped (their promises and callbacks answered with the latest one's). A
// flood would otherwise hold up Chromium's browser process, and with it every
// page of the profile.
const FRAME = 16, held = new Map();
const answer = (ws, ok, v) => {{ for (const w of ws) {{ try {{ w(ok, v); }} catch (e) {{}} }} }};
const run = (f, a, ws, after) => {{ const r = f.apply(A, a); Promise.resolve(r).then((v) => {{ after(); answer(ws, true, v); }}, (e) => answer(ws, false, e)); return r; }};
const frameEnd = (key) => setTimeout(() => {{ const h = held.get(key); if (!h || !h.next) {{ held.delete(key); return; }}
  const n = h.next; h.next = null; try {{ run(n.f, n.a, n.ws, n.after); }} catch (e) {{ answer(n.ws, false, e); }} frameEnd(key); }}, FRAME);
const paced = (key, f, a, after) => {{
  const cb = a.length && typeof a[a.length - 1] === "function" ? a.pop() : null;
  const h = held.get(key);
  if (!h) {{ if (held.size < 1024) {{ held.set(key, {{next: null}}); frameEnd(key); }}
    const r = run(f, a, [], after); if (cb) {{ Promise.resolve(r).then(() => cb(), () => cb()); return undefined; }} return r; }}
  let ws = [], p;
  if (h.next) ws = h.next.ws.length < 64 ? h.next.ws : (answer(h.next.ws, true, undefined), []);
  if (cb) ws.push(() => cb()); else p = new Promise((ok, no) => ws.push((good, v) => good ? ok(v) : no(v)));
  h.next = {{f, a, ws, after}};
  return p; }};
if (A) {{
  for (const k of ["getBadgeText", "getBadgeBackgroundColor", "getBadgeTextColor", "getTitle"]) if (typeof A[k] === "function") K[k] = A[k].bind(A);
  for (const k of ["setBadgeText", "setBadgeBackgroundColor", "setBadgeTextColor", "setTitle", "enable", "disable", "setPopup"]) {{
    const f = A[k]; if (typeof f !== "function") continue;
    const on = k === "enable" || k === "disable";
    A[k] = function (...a) {{ const t = on ? num(a[0]) : num(a[0] && a[0].tabId);
      return paced((on ? "able" : k) + ":" + t, f, a, () => note(t)); }};
  }}
  const si = A.setIcon;
  if (typeof si === "function") A.setIcon = function (...a) {{ const d = a[0] || {{}};
    const p = typeof d.path === "string" ? d.path : (d.path && typeof d.path === "object" ? Object.values(d.path)[0] : "");
    const t = num(d.tabId);
    return paced("setIcon:" + t, si, a, () => send({{k: "i", t, p: S(p, 1024)}})); }};
}}
const menuClicked = [], onclick = new Map();
const listen = (ev, list) => {{ if (!ev) return; const add = ev.addListener.bind(ev), rem = ev.removeListener.bind(ev);
  ev.addListener = (f) => {{ if (typeof f === "function") list.push(f); return add(f); }};
  ev.removeListener = (f) => {{ const i = list.indexOf(f); if (i >= 0) list.splice(i, 1); return rem(f); }}; }};
if (M) {{
  listen(M.onClicked, menuClicked);
  const list = (v) => {{ const out = []; if (!isArray(v)) v = [v]; for (let i = 0; i < v.length && i < 16; ++i) out[i] = S(v[i], 32); return out; }};
  const pick = (p) => {{ const o = {{}}; for (const k of ["parentId", "title", "type", "checked", "enabled", "visible", "contexts"]) if (p && p[k] !== undefined) o[k] = k === "contexts" ? list(p[k]) : (typeof p[k] === "boolean" ? p[k] : S(p[k], 300)); return o; }};
  const cr = M.create, up = M.update, rm = M.remove, ra = M.removeAll;
  M.create = function (p, ...a) {{ const id = cr.call(M, p, ...a); const o = pick(p); o.id = S(p && p.id !== undefined ? p.id : id, 300);
    if (p && typeof p.onclick === "function") onclick.set(o.id, p.onclick); send({{k: "mc", p: o}}); return id; }};
  M.update = function (id, p, ...a) {{ const r = up.call(M, id, p, ...a); send({{k: "mu", id: S(id, 300), p: pick(p)}}); return r; }};
  M.remove = function (id, ...a) {{ const r = rm.call(M, id, ...a); onclick.delete(S(id, 300)); send({{k: "mr", id: S(id, 300)}}); return r; }};
  M.removeAll = function (...a) {{ const r = ra.apply(M, a); onclick.clear(); send({{k: "mx"}}); return r; }};
}}
const done = (cb) => {{ if (typeof cb === "function") {{ try {{ cb(); }} catch (e) {{}} return undefined; }} return Promise.resolve(); }};
if (T) {{
  const tc = T.create, tu = T.update, tr = T.remove;
  T.create = function (p, cb) {{ send({{k: "ot", u: S(p && p.url, 8192), a: !p || p.active !== false}}); return done(cb); }};
  T.remove = function (ids, cb) {{ for (const i of [].concat(ids).slice(0, 64)) send({{k: "ct", t: num(i)}}); return done(cb); }};
  T.update = function (...a) {{ const id = typeof a[0] === "number" ? a.shift() : null; const p = Object.assign({{}}, a[0] || {{}}); const cb = a[1];
    if (p.url !== undefined) {{ send({{k: "nt", t: id, u: S(p.url, 8192)}}); delete p.url; }}
    if (p.active) {{ send({{k: "at", t: id}}); delete p.active; }}
    if (Object.keys(p).length) return id === null ? tu.call(T, p, cb) : tu.call(T, id, p, cb); return done(cb); }};
  void tc; void tr;
}}
if (W) {{
  const wc = W.create; void wc;
  W.create = function (p, cb) {{ const u = p && p.url !== undefined ? [].concat(p.url)[0] : "";
    send({{k: "ow", u: S(u, 8192), w: S(p && p.type, 16), s: S(p && p.state, 16)}}); return done(cb); }};
}}
const getAll = W && W.getAll ? W.getAll.bind(W) : null, getTab = T && T.get ? T.get.bind(T) : null;
const read = async (d) => {{ const g = (k, x) => K[k] ? K[k](d).catch(() => x) : Promise.resolve(x);
  const [t, b, c, ti] = await Promise.all([g("getBadgeText", ""), g("getBadgeBackgroundColor", [0, 0, 0, 0]), g("getBadgeTextColor", [0, 0, 0, 0]), g("getTitle", "")]);
  return [S(t, {badge}), b, c, S(ti, {title})]; }};
const tabOf = (id) => getTab ? getTab(id).catch(() => ({{id}})) : Promise.resolve({{id}});
Object.defineProperty(globalThis, "{hook}", {{ enumerable: false, value: async (op, a, b, extra) => {{
  if (op === "read") {{ const out = {{g: await read({{}}), t: {{}}}};
    for (let i = 0; isArray(a) && i < a.length && i < 64; ++i) out.t[a[i]] = await read({{tabId: a[i]}}); return J(out); }}
  // Every window with its tabs' ids, read in plain loops (what the extension
  // puts on the prototypes later is not asked).
  if (op === "tabs") {{ if (!getAll) return "[]"; const w = await getAll({{populate: true}}); const out = [];
    for (let i = 0; isArray(w) && i < w.length && i < 1024; ++i) {{ const x = w[i], ids = [];
      for (let j = 0; x && isArray(x.tabs) && j < x.tabs.length && j < 64; ++j) {{ const t = x.tabs[j] || {{}};
        ids[ids.length] = [num(t.id), num(t.openerTabId)]; }}
      out[out.length] = [num(x && x.id), ids]; }}
    return J(out); }}
  if (op === "menu") {{ const tab = await tabOf(b); const info = Object.assign({{menuItemId: a, editable: false}}, extra && typeof extra === "object" ? extra : {{}});
    const f = onclick.get(String(a)); if (f) {{ try {{ f(info, tab); }} catch (e) {{}} }}
    const fs = []; for (let i = 0; i < menuClicked.length; ++i) fs[i] = menuClicked[i];
    for (let i = 0; i < fs.length; ++i) {{ try {{ fs[i](info, tab); }} catch (e) {{}} }} return 1; }}
  return null; }} }});
return "in";
}})();)JS",
                       fmt::arg("binding", k_ext_binding), fmt::arg("hook", hook), fmt::arg("badge", k_max_badge_text),
                       fmt::arg("title", k_max_title), fmt::arg("action", needs_action ? "true" : "false"));
}

std::string random_hook() {
    // Two random 32-bit numbers, each padded to eight hexadecimal digits, so the name has a fixed
    // length of 7 + 16 characters. It is put into script text in quotes and needs no escaping.
    std::random_device rd;
    return fmt::format("__bcExt{:08x}{:08x}", rd(), rd());
}

// `args` is JavaScript source put between the call's brackets: with `"read", [3,7]` the worker
// runs the hook function with the text "read" and a list of two tabs. Callers must therefore
// encode values as JSON. `then` gets no value when the worker is not hooked, the command failed or
// the script threw, so it has to treat these alike.
void worker_call(Profile& profile, const Record& r, const std::string& args,
                 std::function<void(std::optional<Json>)> then = {}) {
    // Before the hook is in, an evaluation would run ahead of the worker's
    // script and be where its start pauses: the hook would come too late.
    if (r.worker_session.empty() || !r.hooked) {
        if (then) then(std::nullopt);
        return;
    }
    profile.send(
        "Runtime.evaluate",
        Json{{"expression", fmt::format("globalThis[\"{}\"]({})", r.hook, args)},
             {"awaitPromise", true},
             {"returnByValue", true},
             {"silent", true}},
        r.worker_session,
        [then = std::move(then), what = args.substr(0, 16)](DevToolsResult res) {
            if (!res || res->contains("exceptionDetails")) {
                log::debug(k_ext_log, "worker call {} failed: {}", what,
                           util::text::log_excerpt(res ? json::dump(*res) : res.error().message, 300));
            }
            if (!then) return;
            if (!res || res->contains("exceptionDetails")) {
                then(std::nullopt);
                return;
            }
            // The hook returns its tables as JSON text, so callers parse the string once more. A
            // result without a value arrives as a JSON null, which is different from the missing
            // value of a failed call.
            then(res->value("result", Json::object()).value("value", Json()));
        },
        std::chrono::milliseconds(2000));
}

// Chromium gives colours as [red, green, blue, alpha]; the result has alpha in the top byte. [255,
// 128, 0, 255] becomes 0xFFFF8000. A value that is not a list of four gives 0, and an entry that
// is not a whole number counts as 0.
std::uint32_t argb(const Json& rgba) {
    if (!rgba.is_array() || rgba.size() != 4) return 0;
    std::uint32_t out = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int v = rgba[i].is_number_integer() ? std::clamp(rgba[i].get<int>(), 0, 255) : 0;
        out |= static_cast<std::uint32_t>(v) << (i == 3 ? 24 : 16 - 8 * i);
    }
    return out;
}

// Starts from the state before because a read does not carry the icon, which must be kept. An
// answer of the wrong shape leaves everything as it was, while a single text of the wrong type
// becomes empty.
ActionState action_of(const Json& read, const ActionState& before) {
    ActionState s = before;
    if (!read.is_array() || read.size() != 4) return s;
    s.text = read[0].is_string() ? read[0].get<std::string>() : std::string();
    s.background = argb(read[1]);
    s.text_color = argb(read[2]);
    s.title = read[3].is_string() ? read[3].get<std::string>() : std::string();
    return s;
}

// Leaves out browsers whose creation has not been reported yet, so the shell is not told of an
// action for a browser it has not heard of.
std::vector<std::shared_ptr<BrowserState>> tabs_of(Profile& profile) {
    std::vector<std::shared_ptr<BrowserState>> out;
    for (const auto& b : profile.live) {
        if (!b->closed && b->created_reported) out.push_back(b);
    }
    return out;
}

// Chromium's tab id of a browser, as this extension's worker told it, while
// the browser still shows the page it was told for.
std::optional<int> tab_of(const Record& r, const BrowserState& b) {
    const auto it = r.tab_of_browser.find(b.id);
    // An empty target can belong to no link, so a browser without a page target counts as
    // unmapped.
    if (it == r.tab_of_browser.end() || b.target_id.empty() || it->second.target != b.target_id) return std::nullopt;
    return it->second.tab;
}

std::shared_ptr<BrowserState> browser_of_tab(EngineCore& core, Profile& profile, const Record& r, int tab) {
    for (const auto& [browser, link] : r.tab_of_browser) {
        if (link.tab != tab) continue;
        auto b = browser_state(core, browser);
        // The link alone is not enough: it may name a browser that is closed, belongs to another
        // profile or shows another target by now. tab_of checks the last of these again.
        if (b && b->profile.lock().get() == &profile && tab_of(r, *b) == tab) return b;
    }
    return nullptr;
}

void tell_updated(EngineCore& core, const Record& r, const std::shared_ptr<BrowserState>& state) {
    auto& hub = hub_of(core);
    if (!hub.shell) return;
    // A reference of its own keeps the handler alive during the call, even if the handler is
    // replaced from inside it.
    auto shell = hub.shell;
    shell->on_extension_action_updated(object_of(core, r),
                                       state ? browser_facade(core.shared_from_this(), state) : RefPtr<Browser>());
}

// The profile's browsers this extension has no tab id for that may be
// asked about now; `wanted` is asked about whatever its tries say (a
// person's action on it).
std::vector<std::shared_ptr<BrowserState>> unmapped_due(Profile& profile, Record& r, std::int32_t wanted = 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto live = tabs_of(profile);
    // This function does more than look: it forgets the tries of browsers that are gone and makes
    // entries for new ones. Without the first part the table would grow with every browser ever
    // opened.
    std::erase_if(r.map_tries, [&](const auto& e) {
        return std::none_of(live.begin(), live.end(), [&](const auto& b) { return b->id == e.first; });
    });
    std::vector<std::shared_ptr<BrowserState>> out;
    for (const auto& b : live) {
        if (b->target_id.empty() || tab_of(r, *b)) continue;
        auto& tries = r.map_tries[b->id];
        // A new entry has an empty target and so is always started here, due at once. The same
        // happens when the browser moved to another target, which gives that target its full
        // number of tries.
        if (tries.target != b->target_id) tries = MapTries{b->target_id, 0, now, now};
        const bool due = tries.count < k_max_map_tries && now - tries.first <= k_map_tries_for && now >= tries.next;
        // `wanted` passes the limits on count and time, so a menu click still has its tab asked
        // for after the ordinary tries are spent.
        if (due || b->id == wanted) out.push_back(b);
        if (out.size() >= k_max_mapped_tabs) break;
    }
    return out;
}

// The tab a window of ours was made with: its only tab not opened by
// another of its tabs (a page's own window.open can add one beside it).
std::optional<int> first_tab(const Json& tabs) {
    std::set<int> ids;
    for (const auto& t : tabs) {
        // Each entry is a pair of tab id and opener id, the latter null when there is none. The
        // ids are gathered first because an opener may stand after the tab it opened.
        if (!t.is_array() || t.size() != 2 || !t[0].is_number_integer()) return std::nullopt;
        ids.insert(t[0].get<int>());
    }
    std::optional<int> out;
    for (const auto& t : tabs) {
        // An opener counts only when it is a tab of the same window. [[5, null], [6, 5]] gives 5,
        // and [[6, 2]] gives 6, as 2 is not in this window.
        if (t[1].is_number_integer() && ids.contains(t[1].get<int>())) continue;
        // Two tabs without an opener here, as in [[5, null], [7, null]], leave it open which was
        // first: no answer is given rather than a guess.
        if (out) return std::nullopt;
        out = t[0].get<int>();
    }
    return out;
}

// Links the browsers to the tab ids the worker gave for their windows: a
// window holding one browser of ours, each tab id for one browser only.
void link_tabs(Profile& profile, Record& r, const std::map<int, std::vector<std::shared_ptr<BrowserState>>>& windows,
               const Json& answer) {
    std::map<int, std::shared_ptr<BrowserState>> found;
    std::set<int> twice;
    for (std::size_t i = 0; i < answer.size() && i < 1024; ++i) {
        const Json& w = answer[i];
        if (!w.is_array() || w.size() != 2 || !w[0].is_number_integer() || !w[1].is_array()) continue;
        const auto ours = windows.find(w[0].get<int>());
        // `windows` holds what Chromium said of our pages and `answer` what the worker said of its
        // windows; the window id joins them. With two of our browsers in one window there is no
        // telling which of them a tab belongs to, so neither is linked.
        if (ours == windows.end() || ours->second.size() != 1) continue;
        const auto tab = first_tab(w[1]);
        if (!tab) continue;
        // A tab id met for two windows goes into `twice` and is linked to neither below.
        if (!found.emplace(*tab, ours->second.front()).second) twice.insert(*tab);
    }
    const auto live = tabs_of(profile);
    // Old links go before new ones are written: those of closed browsers, those told for another
    // target, and those whose tab id has just been found again. The last part keeps one tab id
    // from staying with two browsers.
    std::erase_if(r.tab_of_browser, [&](const auto& e) {
        const auto b = std::find_if(live.begin(), live.end(), [&](const auto& s) { return s->id == e.first; });
        return b == live.end() || (*b)->target_id != e.second.target || found.contains(e.second.tab);
    });
    for (const auto& [tab, b] : found) {
        if (twice.contains(tab) || r.tab_of_browser.size() >= k_max_mapped_tabs) continue;
        const auto before = r.tab_of_browser.find(b->id);
        if (before == r.tab_of_browser.end() || before->second.tab != tab || before->second.target != b->target_id) {
            r.newly_linked.insert(tab);
        }
        r.tab_of_browser[b->id] = TabLink{tab, b->target_id};
        r.map_tries.erase(b->id);
    }
    // Marks without a link are dropped, since no read could use them and they would stay for ever.
    std::erase_if(r.newly_linked, [&](int tab) {
        return std::none_of(r.tab_of_browser.begin(), r.tab_of_browser.end(),
                            [&](const auto& e) { return e.second.tab == tab; });
    });
}

void arm_read(Profile& profile, const std::shared_ptr<Record>& r);

using MappedWindows = std::map<int, std::vector<std::shared_ptr<BrowserState>>>;

// Browsers still unmapped are asked about again once the first of them is
// due.
void arm_remap(const std::shared_ptr<Profile>& p, const std::shared_ptr<Record>& rec) {
    std::weak_ptr<Profile> wp = p;
    std::weak_ptr<Record> wr = rec;
    // One timer per extension is enough, as it is set for the earliest browser due and a new one
    // is armed after the next mapping. Without a worker there is nobody to ask.
    if (rec->remap_armed || rec->worker_session.empty()) return;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& b : tabs_of(*p)) {
        if (tab_of(*rec, *b)) continue;
        const auto t = rec->map_tries.find(b->id);
        // A browser is left out when its six tries are spent or its next one would fall after the
        // 30 seconds. When that is true of all of them, no timer is set and the retries end.
        if (t == rec->map_tries.end() || t->second.count >= k_max_map_tries ||
            t->second.next - t->second.first > k_map_tries_for) {
            continue;
        }
        next = next ? std::min(*next, t->second.next) : t->second.next;
    }
    if (!next) return;
    rec->remap_armed = true;
    // The earliest time may have passed while the answer was on its way; the wait is then zero,
    // not negative.
    const auto wait =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()));
    p->core->post_delayed(
        [wp, wr] {
            auto p = wp.lock();
            auto rec = wr.lock();
            if (!p || !rec) return;
            rec->remap_armed = false;
            // Goes through arm_read and not map_tabs, because read_action maps the due browsers
            // first and then reads their state, which a new link needs anyway.
            arm_read(*p, rec);
        },
        wait);
}

// The worker's list of tabs (`value`) against the windows our browsers are
// in: the links made, the waiters run, the rest tried again later.
void finish_mapping(const std::shared_ptr<Profile>& p, const std::shared_ptr<Record>& rec, const MappedWindows& windows,
                    const std::optional<Json>& value) {
    // Cleared before the waiters run, since one of them may ask for another mapping and would
    // otherwise be queued behind a round that is already over.
    rec->mapping = false;
    std::optional<Json> parsed;
    // An answer that is missing, longer than 256 KiB or not a JSON list makes no links. The
    // waiters below run all the same, and what they need is found unmapped.
    if (value && value->is_string() && value->get_ref<const std::string&>().size() <= 256 * 1024) {
        if (auto j = json::parse(value->get<std::string>()); j && j->is_array()) parsed = std::move(*j);
    }
    if (parsed) link_tabs(*p, *rec, windows, *parsed);
    log::debug(k_ext_log, "{}: {} browsers mapped to tabs ({} windows asked about)", rec->id,
               rec->tab_of_browser.size(), windows.size());
    // Moved out first: a waiter that calls map_tabs adds to the same list, which must not happen
    // to the one being walked.
    auto waiters = std::move(rec->map_waiters);
    rec->map_waiters.clear();
    for (auto& w : waiters) w();
    arm_remap(p, rec);
}

// Maps the due browsers of the profile to Chromium's tab ids: our window
// of each page (Browser.getWindowForTarget) against the windows the worker
// lists (chrome.windows, whose ids are the same). Runs `then` after.
// Browsers still unmapped are tried again later, a few times.
void map_tabs(Profile& profile, const std::shared_ptr<Record>& r, std::function<void()> then, std::int32_t wanted = 0) {
    if (r->worker_session.empty() || !r->hooked) {
        if (then) then();
        return;
    }
    // `then` runs at once when there is no worker or no browser to ask about, and otherwise after
    // the answers. Callers cannot rely on either, nor on their browser being mapped when it runs.
    auto due = unmapped_due(profile, *r, wanted);
    if (due.empty()) {
        if (then) then();
        return;
    }
    // Added before the test for a running mapping, so that the waiter is answered by that round
    // when there is one.
    if (then) r->map_waiters.push_back(std::move(then));
    if (r->mapping) return;  // the running one answers these too
    r->mapping = true;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& b : due) {
        auto& tries = r->map_tries[b->id];
        ++tries.count;
        // The try is counted when it is made, whether or not it leads to a link. After the first
        // the wait is 250 ms, after the third 250 * 4 = 1000 ms. The shift is limited to 8 because
        // requests for a `wanted` browser can raise the count beyond six.
        tries.next = now + k_first_map_retry * (1 << std::min(tries.count - 1, 8));
    }
    auto windows = std::make_shared<MappedWindows>();
    // One more than the browsers asked about, for the call of `finish` after the loop. With three
    // browsers the count starts at 4, so the worker is asked after three answers and the end of
    // the loop, even if an answer comes while the loop still runs.
    auto left = std::make_shared<std::size_t>(due.size() + 1);
    std::weak_ptr<Profile> wp = profile.weak_from_this();
    std::weak_ptr<Record> wr = r;
    auto finish = [wp, wr, windows, left] {
        if (--*left != 0) return;
        auto p = wp.lock();
        auto rec = wr.lock();
        if (!p || !rec) return;
        // The worker is asked last, when all the window ids are in: its list can then be compared
        // in one go by finish_mapping.
        worker_call(*p, *rec, "\"tabs\"", [wp, wr, windows](std::optional<Json> value) {
            auto p = wp.lock();
            auto rec = wr.lock();
            if (!p || !rec) return;
            finish_mapping(p, rec, *windows, value);
        });
    };
    for (const auto& b : due) {
        profile.send("Browser.getWindowForTarget", Json{{"targetId", b->target_id}}, std::nullopt,
                     [windows, finish, weak = std::weak_ptr<BrowserState>(b)](DevToolsResult res) mutable {
                         // A browser that is gone or an answer without a window id adds nothing,
                         // but `finish` is still called; a missing call would leave `mapping` set
                         // and the waiters unanswered.
                         auto s = weak.lock();
                         if (res && s && res->contains("windowId") && (*res)["windowId"].is_number_integer()) {
                             (*windows)[(*res)["windowId"].get<int>()].push_back(s);
                         }
                         finish();
                     });
    }
    finish();
}

// The tab target holding a page: the one in the page's window (each of
// our windows holds one tab).
void trigger_action(Profile& profile, const std::string& ext_id, const std::shared_ptr<BrowserState>& state) {
    // The action is triggered on a target of type "tab", while a browser knows its page target.
    // The window joins the two: first the page's window is asked for, then all tab targets, then
    // the window of each, and the one in the same window gets the click. A failure at any step
    // ends the chain without a click.
    std::weak_ptr<Profile> wp = profile.weak_from_this();
    profile.send(
        "Browser.getWindowForTarget", Json{{"targetId", state->target_id}}, std::nullopt,
        [wp, ext_id](DevToolsResult window) {
            auto p = wp.lock();
            if (!p || !window) return;
            const int wanted = window->value("windowId", 0);
            p->send("Target.getTargets", Json{{"filter", Json::array({Json{{"type", "tab"}}})}}, std::nullopt,
                    [wp, ext_id, wanted](DevToolsResult tabs) {
                        auto p = wp.lock();
                        if (!p || !tabs) return;
                        const Json infos = tabs->value("targetInfos", Json::array());
                        // Shared by all the answers below and set by the first tab found in the
                        // window, so that one click triggers the action once even if several tabs
                        // match.
                        auto left = std::make_shared<bool>(false);
                        for (std::size_t i = 0; i < infos.size() && i < k_max_mapped_tabs; ++i) {
                            const std::string tab = infos[i].value("targetId", "");
                            p->send("Browser.getWindowForTarget", Json{{"targetId", tab}}, std::nullopt,
                                    [wp, ext_id, wanted, tab, left](DevToolsResult w) {
                                        auto p = wp.lock();
                                        if (!p || !w || *left || w->value("windowId", 0) != wanted) return;
                                        *left = true;
                                        p->send("Extensions.triggerAction", Json{{"id", ext_id}, {"targetId", tab}},
                                                std::nullopt, [ext_id](DevToolsResult r) {
                                                    if (!r) {
                                                        log::warn(k_ext_log, "the click on {} was refused: {}", ext_id,
                                                                  util::text::log_excerpt(r.error().message, 200));
                                                    }
                                                });
                                    });
                        }
                    });
        });
}

void read_action(Profile& profile, const std::shared_ptr<Record>& r);

void arm_read(Profile& profile, const std::shared_ptr<Record>& r) {
    // The way to ask for a read: it may be called as often as changes come in, and the calls made
    // before the read starts are folded into one.
    if (r->read_armed) return;
    r->read_armed = true;
    // At once after a quiet spell; later changes wait for the gap, and so
    // does one that finds a read (or a mapping) still running.
    const auto now = std::chrono::steady_clock::now();
    // With the last read sent 30 ms ago the wait is 70 ms, with one sent 200 ms ago it is zero.
    // While a read is running the full gap is taken.
    const auto wait =
        r->reading ? std::chrono::milliseconds(k_extension_read_gap)
        : r->last_read + k_extension_read_gap > now
            ? std::chrono::duration_cast<std::chrono::milliseconds>(r->last_read + k_extension_read_gap - now)
            : std::chrono::milliseconds(0);
    profile.core->post_delayed(
        [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r)] {
            auto p = wp.lock();
            auto rec = wr.lock();
            if (!p || !rec) return;
            rec->read_armed = false;
            // The running read may have been sent before the change that asked for this one, so
            // the request is kept alive by arming again and not dropped.
            if (rec->reading) {
                arm_read(*p, rec);
                return;
            }
            read_action(*p, rec);
        },
        wait);
}

void read_tabs(Profile& profile, const std::shared_ptr<Record>& r);

void read_action(Profile& profile, const std::shared_ptr<Record>& r) {
    if (r->worker_session.empty() || !r->hooked) return;
    // Tabs not mapped yet are mapped first (a few tries each).
    if (!unmapped_due(profile, *r).empty()) {
        // Set during the mapping too, which keeps arm_read from starting a second read meanwhile.
        // The waiter clears it just before read_tabs, which sets it again for the read itself.
        r->reading = true;
        map_tabs(profile, r, [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r)] {
            auto p = wp.lock();
            auto rec = wr.lock();
            if (!p || !rec) return;
            rec->reading = false;
            read_tabs(*p, rec);
        });
        return;
    }
    read_tabs(profile, r);
}

// The icon setIcon gave last, over what was read.
void apply_icon(std::optional<std::string>& pending, ActionState& s) {
    // No value means that setIcon was not called since the last read, and the icon stays. An empty
    // string is a value and clears it.
    if (pending) s.icon = std::move(*pending);
    pending.reset();
}

// A worker that cannot answer a few reads in a row is busy with itself (a
// flood of its own): it is stopped, and Chromium starts it again at its next
// event.
void note_failed_read(Profile& p, Record& rec) {
    // The count goes back to zero after the stop, so another stop needs three further failures. A
    // worker that is not hooked is left alone: its calls fail without having been sent.
    if (rec.hooked && ++rec.failed_reads >= k_max_failed_reads && !rec.worker_target.empty()) {
        log::warn(k_ext_log, "the service worker of {} does not answer; stopping it", rec.id);
        p.send("Target.closeTarget", Json{{"targetId", rec.worker_target}}, std::nullopt, [](DevToolsResult) {});
        rec.failed_reads = 0;
    }
}

// The tabs' own states of a read (`per_tab`, limited to the tabs asked
// about in `list`): each stored, and each browser whose bar shows another
// state than before told once. The tabs read go into `read`.
void apply_tab_reads(Profile& p, Record& rec, const Json& list, const Json& per_tab, const ActionState& global_before,
                     const ActionState& global, std::set<std::int32_t>& told, std::set<int>& read) {
    auto& core = *p.core;
    for (const auto& [key, value] : per_tab.items()) {
        int tab = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), tab);
        // JSON object keys are text, so the tab id is parsed from it. Answers for tabs that were
        // not in the request are passed over, which keeps the table of states to tabs we asked
        // about.
        if (ec != std::errc() || std::find(list.begin(), list.end(), Json(tab)) == list.end()) continue;
        read.insert(tab);
        // What the tab's bar shows: its own icon or the global one; a tab
        // read for the first time showed the global state.
        const auto shown_with = [](ActionState s, const ActionState& g) {
            if (s.icon.empty()) s.icon = g.icon;
            return s;
        };
        auto before = rec.tabs.find(tab);
        // A tab read before it was linked to its browser: that browser
        // still shows the global state.
        const bool fresh = rec.newly_linked.erase(tab) > 0;
        // What the tab's browser was last shown, to be compared with the new state: the old global
        // state for a first read or a new link, otherwise the tab's old state with the old global
        // icon filled in.
        const ActionState shown =
            before == rec.tabs.end() || fresh ? global_before : shown_with(before->second, global_before);
        ActionState now = action_of(value, before == rec.tabs.end() ? ActionState{} : before->second);
        if (auto icon = rec.pending_icons.find(tab); icon != rec.pending_icons.end()) {
            now.icon = std::move(icon->second);
            rec.pending_icons.erase(icon);
        }
        rec.tabs[tab] = now;
        // Both sides are compared as shown, not as stored. If the global icon goes from a.png to
        // b.png and the tab has no icon of its own, its stored state is the same but its browser
        // is still told.
        if (shown_with(now, global) == shown) continue;
        // `told` is shared by all steps of one read; the insert both tests and marks, so a browser
        // hears of a read once whichever step reaches it first. The new state is stored above
        // before the call, as the shell may ask for the badge from inside it.
        if (auto b = browser_of_tab(core, p, rec, tab); b && told.insert(b->id).second) tell_updated(core, rec, b);
    }
}

// Each browser of the profile not told of the action since it came is told
// now (once in all with `told`); those gone are forgotten.
void introduce_browsers(Profile& p, Record& rec, std::set<std::int32_t>& told) {
    const auto live = tabs_of(p);
    std::erase_if(rec.introduced, [&](std::int32_t id) {
        return std::none_of(live.begin(), live.end(), [&](const auto& b) { return b->id == id; });
    });
    for (const auto& b : live) {
        // The insert marks the browser as introduced and also skips those already known. One that
        // was told earlier in this read is marked as well but not told again.
        if (!rec.introduced.insert(b->id).second) continue;
        if (told.insert(b->id).second) tell_updated(*p.core, rec, b);
    }
}

// A read's answer (`parsed`: the global state and the tabs' own): stored,
// and every browser whose bar changed told once.
void apply_read(Profile& p, Record& rec, const Json& list, const Json& parsed) {
    auto& core = *p.core;
    // Kept for the comparisons, because `rec.global` is overwritten a few lines down, before the
    // tabs are looked at.
    const ActionState global_before = rec.global;
    ActionState global = action_of(parsed.value("g", Json()), rec.global);
    apply_icon(rec.pending_global_icon, global);
    // Stored before anybody is told: the shell may call action_icon or action_badge from inside
    // its handler, and these read the record.
    rec.global = global;
    std::set<std::int32_t> told;
    std::set<int> read;
    Json per_tab = parsed.value("t", Json::object());
    if (!per_tab.is_object()) per_tab = Json::object();
    apply_tab_reads(p, rec, list, per_tab, global_before, global, told, read);
    // Icons of tabs not read: kept for when they are.
    for (auto& [tab, icon] : rec.pending_icons) {
        // apply_tab_reads has already taken the icons of the tabs it handled out of this table, so
        // what is left belongs to tabs without an answer in this read.
        rec.tabs[tab].icon = std::move(icon);
        if (auto b = browser_of_tab(core, p, rec, tab); b && told.insert(b->id).second) tell_updated(core, rec, b);
    }
    rec.pending_icons.clear();
    introduce_browsers(p, rec, told);
    // Only what still has no tab of its own state lives on the global one.
    if (rec.tabs.size() > k_max_mapped_tabs) {
        // States of tabs without a live browser are removed, but only once more than 1024 have
        // gathered; until then a few stale ones are kept.
        std::erase_if(rec.tabs, [&](const auto& e) { return !browser_of_tab(core, p, rec, e.first); });
    }
    if (global == global_before) return;
    // A change for every tab: each browser whose bar shows the global
    // state (not mapped, or mapped but not read this time) hears of it.
    for (const auto& b : tabs_of(p)) {
        const auto t = tab_of(rec, *b);
        // A tab that was read had its comparison with the new global state in apply_tab_reads
        // already. Telling it again here would repeat the call or report a change that its own
        // value hides.
        if ((t && read.contains(*t)) || told.contains(b->id)) continue;
        told.insert(b->id);
        tell_updated(core, rec, b);
    }
}

void read_tabs(Profile& profile, const std::shared_ptr<Record>& r) {
    if (r->worker_session.empty()) return;
    r->reading = true;
    r->last_read = std::chrono::steady_clock::now();
    ++hub_of(*profile.core).reads;
    // Taken and emptied before the read is sent. A change reported while the worker answers goes
    // into the new set and is read next time; emptying it after the answer would lose that change.
    std::set<int> tabs = std::move(r->dirty);
    r->dirty.clear();
    r->dirty_all = false;
    // Every mapped tab of the profile is read: a global change shows in each
    // one that has no value of its own (bounded by the hook to 64).
    for (const auto& b : tabs_of(profile)) {
        if (auto t = tab_of(*r, *b)) tabs.insert(*t);
    }
    Json list = Json::array();
    for (int t : tabs) {
        // The same limit as in the hook's loop. The set is ordered, so with more than 64 tabs
        // those with the smallest ids are read.
        if (list.size() >= 64) break;
        list.push_back(t);
    }
    std::weak_ptr<Profile> wp = profile.weak_from_this();
    std::weak_ptr<Record> wr = r;
    worker_call(profile, *r, fmt::format("\"read\", {}", json::dump(list)), [wp, wr, list](std::optional<Json> value) {
        auto p = wp.lock();
        auto rec = wr.lock();
        if (!p || !rec) return;
        // Cleared before the checks, so that the arm_read of a failed read sees no read running
        // and can go as soon as the gap allows.
        rec->reading = false;
        if (!value || !value->is_string() || value->get_ref<const std::string&>().size() > 256 * 1024) {
            // A worker busy past the call's limit has changed something no
            // later report may tell of: what this read was for is read again.
            for (const auto& t : list) rec->dirty.insert(t.get<int>());
            note_failed_read(*p, *rec);
            arm_read(*p, rec);
            return;
        }
        rec->failed_reads = 0;
        auto parsed = json::parse(value->get<std::string>());
        if (!parsed || !parsed->is_object()) return;
        apply_read(*p, *rec, list, *parsed);
    });
}

// Follows the worker's menu calls one by one: "mx" empties the list, "mr" removes one item with
// its descendants, "mc" adds and "mu" changes one. The reports must be applied in the order they
// come, as an update of an item not yet added finds nothing.
void apply_menu(Record& r, const Json& report) {
    const std::string k = report.value("k", "");
    if (k == "mx") {
        r.menu.clear();
        return;
    }
    if (k == "mr") {
        const std::string id = report.value("id", "");
        // Its children go with it.
        std::set<std::string> gone{id};
        // Repeated until a pass finds nothing new. Removing "a" takes its child "b" and then b's
        // child "c"; one pass would miss "c" if it stands before "b" in the list, which an update
        // of its parent can bring about.
        for (bool more = true; more;) {
            more = false;
            for (const auto& m : r.menu) {
                if (gone.contains(m.parent) && gone.insert(m.id).second) more = true;
            }
        }
        std::erase_if(r.menu, [&](const MenuItem& m) { return gone.contains(m.id); });
        return;
    }
    const Json p = report.value("p", Json::object());
    if (!p.is_object()) return;
    // Fields that are absent or of another type keep their value, so the same function serves a
    // new item with its defaults and a partial update. The hook turns numeric ids into text, which
    // is why a parent is looked for as a string.
    auto fill = [&](MenuItem& m) {
        if (auto v = p.find("parentId"); v != p.end() && v->is_string()) m.parent = v->get<std::string>();
        if (auto v = p.find("title"); v != p.end() && v->is_string()) m.title = v->get<std::string>();
        if (auto v = p.find("type"); v != p.end() && v->is_string()) {
            const auto t = v->get<std::string>();
            if (t == "normal" || t == "checkbox" || t == "radio" || t == "separator") m.type = t;
        }
        if (auto v = p.find("checked"); v != p.end() && v->is_boolean()) m.checked = v->get<bool>();
        if (auto v = p.find("enabled"); v != p.end() && v->is_boolean()) m.enabled = v->get<bool>();
        if (auto v = p.find("visible"); v != p.end() && v->is_boolean()) m.visible = v->get<bool>();
        if (auto v = p.find("contexts"); v != p.end() && v->is_array()) {
            // Decides whether a top-level item shows in the action's menu. An item whose report
            // names no contexts keeps `on_action` false and does not show there.
            m.on_action = std::any_of(v->begin(), v->end(), [](const Json& c) {
                return c.is_string() && (c.get<std::string>() == "action" || c.get<std::string>() == "all");
            });
        }
    };
    if (k == "mc") {
        const std::string id = p.value("id", "");
        if (id.empty() || r.menu.size() >= k_max_menu_items) return;
        // A second item with the same id is ignored and the first kept, so an id stands for one
        // item in updates, removals and clicks.
        if (std::any_of(r.menu.begin(), r.menu.end(), [&](const MenuItem& m) { return m.id == id; })) return;
        MenuItem m;
        m.id = id;
        fill(m);
        r.menu.push_back(std::move(m));
    } else if (k == "mu") {
        const std::string id = report.value("id", "");
        for (auto& m : r.menu) {
            if (m.id == id) fill(m);
        }
    }
}

// Builds the nested menu from the flat list, one call per parent. Levels 0 to 8 are given and
// deeper ones are empty; this limit also ends the recursion if items name each other as parents.
Json menu_json(const Record& r, const std::string& parent, int depth) {
    Json out = Json::array();
    if (depth > 8) return out;
    // Adjacent radio items of one level share a group, and any other item between them starts a
    // new one: radio, radio, separator, radio gives the groups 1, 1, none, 2. Each level counts
    // from 1 again.
    int group = 0;
    bool in_radio = false;
    for (const auto& m : r.menu) {
        // The contexts are checked at the top level alone; children come along with their parent
        // whatever their own contexts are. Hidden items are included, with "visible" false for the
        // reader to act on.
        if (m.parent != parent || (depth == 0 && !m.on_action)) continue;
        if (m.type == "radio") {
            if (!in_radio) ++group;
            in_radio = true;
        } else {
            in_radio = false;
        }
        out.push_back(Json{{"id", m.id},
                           {"title", m.title},
                           {"type", m.type},
                           {"enabled", m.enabled},
                           {"visible", m.visible},
                           {"checked", m.checked},
                           {"radioGroup", m.type == "radio" ? Json(group) : Json()},
                           {"children", menu_json(r, m.id, depth + 1)}});
    }
    return out;
}

// Takes one report of the hook. Changes of the action are only noted, and a read is armed to fetch
// the values; menu reports change the record directly; the rest are requests about tabs and
// windows, passed to the shell at once.
void worker_report(Profile& profile, const std::shared_ptr<Record>& r, const Json& report) {
    auto& core = *profile.core;
    auto& hub = hub_of(core);
    const std::string k = report.value("k", "");
    // Inside this function the name means the tab id in a field of the report and hides the
    // function of the same name that maps a browser. A null or missing field, as sent for a change
    // that names no tab, gives no value.
    auto tab_of = [&](const char* key) -> std::optional<int> {
        const auto it = report.find(key);
        if (it == report.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int>();
    };
    if (k == "a" || k == "i") {
        if (k == "i") {
            const std::string path = report.value("p", "");
            const auto t = tab_of("t");
            // The path comes from the worker and is checked like one from the manifest. A path
            // that leads out of the folder, or none at all (setIcon given image data), is stored
            // as empty and clears the icon.
            const std::string icon =
                path.empty() || !inside(r->dir, path) ? std::string() : inside(r->dir, path)->string();
            if (!t)
                r->pending_global_icon = icon;
            else if (r->pending_icons.size() < k_max_mapped_tabs || r->pending_icons.contains(*t))
                r->pending_icons[*t] = icon;
        }
        if (auto t = tab_of("t")) {
            if (r->dirty.size() < 64)
                r->dirty.insert(*t);
            else
                r->dirty_all = true;
        } else {
            r->dirty_all = true;
        }
        if (const auto ts = report.find("ts"); ts != report.end() && ts->is_array()) {
            // The list holds tab ids and perhaps the letter "g" for the global state. The letter
            // needs no entry, since a read fetches the global state in any case.
            for (std::size_t i = 0; i < ts->size() && i < 64; ++i) {
                if ((*ts)[i].is_number_integer() && r->dirty.size() < 64) r->dirty.insert((*ts)[i].get<int>());
            }
        }
        arm_read(profile, r);
        return;
    }
    if (k == "mc" || k == "mu" || k == "mr" || k == "mx") {
        apply_menu(*r, report);
        return;
    }
    // Requests for tabs and windows need a handler. The hook has already answered the extension,
    // so without one the request ends here.
    if (!hub.shell) return;
    auto shell = hub.shell;
    auto ext = object_of(core, *r);
    // The browser is looked up through this extension's own links. When the tab is not mapped the
    // shell gets no browser but still the tab id, or -1 when the report named none.
    auto target = [&]() -> RefPtr<Browser> {
        const auto t = tab_of("t");
        auto b = t ? browser_of_tab(core, profile, *r, *t) : nullptr;
        return b ? browser_facade(core.shared_from_this(), b) : RefPtr<Browser>();
    };
    if (k == "ot") {
        (void)shell->on_extension_open_tab(ext, nullptr, report.value("u", ""), 0, report.value("a", true), false);
    } else if (k == "ow") {
        (void)shell->on_extension_open_window(ext, nullptr, report.value("u", ""), 0, 0, Rect{}, false);
    } else if (k == "ct") {
        (void)shell->on_extension_close_tab(ext, target(), tab_of("t").value_or(-1));
    } else if (k == "at") {
        (void)shell->on_extension_activate_tab(ext, target(), tab_of("t").value_or(-1));
    } else if (k == "nt") {
        (void)shell->on_extension_navigate_tab(ext, target(), tab_of("t").value_or(-1), report.value("u", ""));
    }
}

void install_hook(Profile& profile, const std::shared_ptr<Record>& r, bool paused);

// A late hook is tried again this often and this many times while the
// restarted worker has no context to take it.
constexpr std::chrono::milliseconds k_late_hook_gap{300};
// Ten tries 300 ms apart give a restarted worker about three seconds, plus the time of the answers
// in between. The eleventh timer logs the failure and sets no further one.
constexpr int k_max_late_hooks = 10;

void hook_late(Profile& profile, const std::shared_ptr<Record>& r, std::chrono::milliseconds after) {
    profile.core->post_delayed(
        [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r), session = r->worker_session] {
            auto p = wp.lock();
            auto rec = wr.lock();
            // The session was noted when the timer was set. If the breakpoint has let the hook in
            // meanwhile, or another worker has attached in place of this one, the timer is out of
            // date and does nothing.
            if (!p || !rec || rec->hooked || rec->worker_session != session) return;
            if (++rec->late_hooks > k_max_late_hooks) {
                log::warn(k_ext_log, "the restarted service worker of {} could not be hooked", rec->id);
                return;
            }
            if (rec->late_hooks == 1)
                log::warn(k_ext_log, "the restarted service worker of {} is hooked late", rec->id);
            install_hook(*p, rec, false);
        },
        after);
}

void catch_worker_start(Profile& profile, const std::string& session) {
    profile.send("Debugger.enable", Json::object(), session);
    // The debugger has to be enabled first for the breakpoint to be set. When it hits, the worker
    // stops ahead of its script and Debugger.paused arrives in extension_session_event_in, which
    // installs the hook and lets the worker go on.
    profile.send("Debugger.setInstrumentationBreakpoint", Json{{"instrumentation", "beforeScriptExecution"}}, session);
}

void install_hook(Profile& profile, const std::shared_ptr<Record>& r, bool paused) {
    // Set ahead of the answer so that the mapping started below may already call the worker:
    // commands of one session run in order, the hook script first. The answer takes it back if the
    // script did not go in.
    r->hooked = true;
    // A hook that did not go in (a restarted worker whose extension APIs are
    // not bound yet) is tried again, and the worker's real start is caught
    // at its first statement as at its first start; nothing read meanwhile
    // counts.
    profile.send("Runtime.evaluate",
                 Json{{"expression", hook_script(r->hook, r->has_action)}, {"silent", true}, {"returnByValue", true}},
                 r->worker_session,
                 [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r), session = r->worker_session,
                  paused](DevToolsResult res) {
                     auto p = wp.lock();
                     auto rec = wr.lock();
                     if (!p || !rec || rec->worker_session != session) return;
                     // The answer "later" is a failure like an exception or a refused command: the
                     // script took nothing and can be run again. One that finds the hook already
                     // there also says "in", so a repeated run does no harm.
                     const bool in = res && !res->contains("exceptionDetails") &&
                                     res->value("result", Json::object()).value("value", Json()) == Json("in");
                     if (in) {
                         rec->late_hooks = 0;
                         return;
                     }
                     log::debug(k_ext_log, "the service worker of {} is not hooked yet: {}", rec->id,
                                util::text::log_excerpt(res ? json::dump(*res) : res.error().message, 200));
                     // From here worker_call refuses calls again, and the debugger is armed once
                     // more as it was at the attachment. The breakpoint and the timer then both
                     // lead back to install_hook, and the timer stands down if the other came
                     // first.
                     rec->hooked = false;
                     catch_worker_start(*p, session);
                     hook_late(*p, rec, k_late_hook_gap);
                 });
    // Must follow the evaluation above, which runs while the worker is held at its first
    // statement. Resumed first, the extension could run before its setters and listeners are
    // wrapped.
    if (paused) profile.send("Debugger.resume", Json::object(), r->worker_session);
    // Disabled, the debugger forgets the breakpoint: nothing else pauses it.
    profile.send("Debugger.disable", Json::object(), r->worker_session);
    // What Chromium kept of the action across the worker's restart.
    r->dirty_all = true;
    // A new worker is a new chance for the browsers its last one could not
    // map (their tries were spent on it): they are tried afresh.
    r->map_tries.clear();
    // The read is armed after the mapping, so that the first one already covers the tabs the
    // worker could name. It is armed when nothing could be mapped as well, since the global state
    // is wanted anyway.
    map_tabs(profile, r, [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r)] {
        auto p = wp.lock();
        auto rec = wr.lock();
        if (p && rec) arm_read(*p, rec);
    });
}

// A token bucket: its size is one second's worth of reports, so a quiet extension may send that
// many at once and then as many per second as the rate allows. Half a second of quiet gives back
// half of the bucket.
bool admit_report(ExtensionHub& hub, Record& r) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - r.refill).count();
    r.refill = now;
    // The limit also covers the first report, where `refill` still has its default value and the
    // time passed comes out very large.
    r.tokens = std::min(k_extension_reports_per_second, r.tokens + seconds * k_extension_reports_per_second);
    if (r.tokens < 1) {
        ++hub.dropped;
        return false;
    }
    r.tokens -= 1;
    return true;
}

// ---- pop-ups ---------------------------------------------------------------

void popup_closed(EngineCore& core, const Popup& popup) {
    auto& hub = hub_of(core);
    auto r = record_by_id(hub, popup.ext_id);
    // Without its record the pop-up's end is not reported. This is why uninstall closes the
    // pop-ups before it erases the record. An owner that has closed by now is given as no browser.
    if (!hub.shell || !r) return;
    auto owner = browser_state(core, popup.owner);
    auto shell = hub.shell;
    shell->on_extension_action_popup_closed(object_of(core, *r),
                                            owner ? browser_facade(core.shared_from_this(), owner) : RefPtr<Browser>());
}

// The caller has already taken the entry out of the hub, and `popup` is its copy. A pop-up with a
// live browser is closed through that, one known by its target alone through Chromium. One with
// neither is still being created; the answer in open_popup finds no entry and closes the page
// then.
void close_popup(EngineCore& core, Profile* profile, Popup popup) {
    if (auto s = popup.state.lock(); s && !s->closed) {
        request_browser_close(s, true);
    } else if (profile && !popup.target.empty()) {
        profile->send("Target.closeTarget", Json{{"targetId", popup.target}}, std::nullopt, [](DevToolsResult) {});
    }
    popup_closed(core, popup);
}

// The content's shrink-to-fit size, as Chromium's own pop-ups size
// themselves: the root's max-content width, then its height laid out at
// that width. The viewport (the window opens at the largest size) never
// counts, and the root's style is put back in the same task, so the page
// sees no resize of ours.
constexpr std::string_view k_popup_measure = R"((() => {
  const d = document.documentElement;
  if (!d) return null;
  const style = d.getAttribute("style");
  try {
    d.style.setProperty("height", "auto", "important");
    d.style.setProperty("width", "max-content", "important");
    const w = Math.min(MAXW, Math.max(MINS, Math.ceil(d.getBoundingClientRect().width)));
    d.style.setProperty("width", w + "px", "important");
    return [w, Math.ceil(d.getBoundingClientRect().height)];
  } finally {
    if (style === null) d.removeAttribute("style"); else d.setAttribute("style", style);
  }
})())";
// In the pop-up's page, before its own scripts: the binding is taken out
// of the page's reach, Escape closes, and the root's or body's size change
// asks for a measure (one a gap; the first observation comes after the
// first layout).
constexpr std::string_view k_popup_page_script = R"((() => {{
  const B = globalThis["{binding}"];
  delete globalThis["{binding}"];
  addEventListener("keydown", (e) => {{ if (e.key === "Escape") B("escape"); }}, true);
  let waiting = false, body = null;
  const seen = new ResizeObserver(() => {{
    if (document.body && document.body !== body) {{
      if (body) seen.unobserve(body);
      body = document.body;
      seen.observe(body);
    }}
    if (waiting) return;
    waiting = true;
    setTimeout(() => {{ waiting = false; B("resize"); }}, {gap});
  }});
  const start = () => {{
    if (!document.documentElement) return false;
    seen.observe(document.documentElement);
    return true;
  }};
  if (!start()) document.addEventListener("readystatechange", start, {{ once: true }});
}})();)";
// A page that keeps changing its size is followed this many times, at most
// once a gap.
constexpr int k_max_popup_measures = 300;
// Used twice: as the delay in the page between a size change and its report, and as the wait here
// between the end of one measurement and the next.
constexpr std::chrono::milliseconds k_popup_measure_gap{100};

// The pointer leads into the hub's vector and is good only until a pop-up is added or removed.
// Answers that come later therefore keep the session and look the entry up again.
Popup* popup_by_session(ExtensionHub& hub, const std::string& session) {
    for (auto& p : hub.popups) {
        if (!session.empty() && p.session == session) return &p;
    }
    return nullptr;
}

// Sizes the pop-up by its content, within Chromium's pop-up bounds: its
// shell is told (and resizes its view), or the engine resizes it.
void apply_popup_size(Profile& profile, const std::shared_ptr<BrowserState>& s, int width, int height) {
    // The stored features are kept in step, so a shell that reads them later finds the measured
    // size and not the largest one the window was opened with.
    if (s->popup_features) {
        s->popup_features->width = width;
        s->popup_features->height = height;
    }
    auto h = client_handlers(s->client);
    // True from the shell means that it resizes the view itself. Otherwise the viewport is set
    // below, with the position left as it is.
    if (h.display && h.display->on_auto_resize(browser_facade(profile.core->shared_from_this(), s), width, height)) {
        return;
    }
    set_viewport(s, Rect{s->bounds.x, s->bounds.y, width, height});
}

// One measurement at a time: requests that come meanwhile are folded into one that follows. The
// answer clamps the size, applies it if it changed, and after the gap lets the next one start.
void measure_popup(Profile& profile, Popup& popup) {
    if (popup.measuring) {
        popup.measure_again = true;
        return;
    }
    if (popup.measures >= k_max_popup_measures) return;
    // Counts for the whole life of the pop-up. Once 300 are used up its last size stays, however
    // its content changes.
    ++popup.measures;
    popup.measuring = true;
    std::string script(k_popup_measure);
    auto put = [&](std::string_view name, int value) {
        // Replaces the first place where the name stands, and each name stands once in the script.
        // A name missing there would make replace throw, as find would give a position past the
        // end.
        script.replace(script.find(name), name.size(), std::to_string(value));
    };
    put("MAXW", k_max_popup_width);
    put("MINS", k_min_popup_side);
    profile.send(
        "Runtime.evaluate", Json{{"expression", script}, {"returnByValue", true}}, popup.session,
        [wp = profile.weak_from_this(), session = popup.session](DevToolsResult r) {
            auto p = wp.lock();
            if (!p || !p->core->extension_hub) return;
            auto* it = popup_by_session(*p->core->extension_hub, session);
            if (!it) return;
            // A failed or timed-out call, or a page without a root element, gives null here. The
            // size then stays as it was, but the code below still frees the pop-up for the next
            // measurement.
            const Json value = r ? r->value("result", Json::object()).value("value", Json()) : Json();
            auto s = it->state.lock();
            const bool read = value.is_array() && value.size() == 2 &&
                              std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_number(); });
            if (s && !s->closed && read) {
                const int w = std::clamp(value[0].get<int>(), k_min_popup_side, k_max_popup_width);
                const int h = std::clamp(value[1].get<int>(), k_min_popup_side, k_max_popup_height);
                // Our own resize reports back from the page: the same size ends it there.
                if (w != it->width || h != it->height) {
                    it->width = w;
                    it->height = h;
                    apply_popup_size(*p, s, w, h);
                }
            }
            // `measuring` stays set until this delay has passed, so measurements are at least one
            // gap apart even when the page answers at once.
            p->core->post_delayed(
                [wp, session] {
                    auto p = wp.lock();
                    if (!p || !p->core->extension_hub) return;
                    auto* again = popup_by_session(*p->core->extension_hub, session);
                    if (!again) return;
                    again->measuring = false;
                    // The flag is cleared before the new measurement starts; left set, it would
                    // make each measurement cause another.
                    if (std::exchange(again->measure_again, false)) measure_popup(*p, *again);
                },
                k_popup_measure_gap);
        },
        std::chrono::milliseconds(5000));
}

int open_popup(EngineCore& core, const std::shared_ptr<BrowserState>& owner, const std::shared_ptr<Record>& r,
               Rect anchor) {
    // Answers 1 when the pop-up is being opened or is open already, and 0 when it cannot be. A 1
    // does not mean that the page exists: Chromium may still refuse it, which ends in
    // popup_closed.
    auto profile = owner->profile.lock();
    if (!profile || profile->state != Profile::State::ready || !r->loaded || !r->enabled || r->popup.empty() ||
        profile->folder != r->profile) {
        return 0;
    }
    auto& hub = hub_of(core);
    // One pop-up of an extension per tab: a second open keeps the first.
    for (const auto& p : hub.popups) {
        if (p.owner == owner->id && p.ext_id == r->id) return 1;
    }
    Popup popup;
    popup.ext_id = r->id;
    popup.profile = profile->folder;
    popup.owner = owner->id;
    popup.anchor = anchor;
    // Entered before the request is sent, because attach_extension_target_in recognises the page
    // by this entry and the page can attach ahead of the answer.
    hub.popups.push_back(popup);
    const std::string url = "chrome-extension://" + r->id + "/" + r->popup;
    std::weak_ptr<Profile> wp = profile;
    std::weak_ptr<EngineCore> wc = core.weak_from_this();
    const auto owner_id = owner->id;
    const std::string ext = r->id;
    profile->send_creation(
        Json{{"url", url}, {"newWindow", true}, {"width", k_max_popup_width}, {"height", k_max_popup_height}},
        [wc, wp, owner_id, ext](DevToolsResult res) {
            auto c = wc.lock();
            if (!c || !c->extension_hub) return;
            auto& popups = c->extension_hub->popups;
            // Empty when the request failed. An entry matches without a target yet or with this
            // very one; an entry with another target belongs to a pop-up opened later for the same
            // tab and must be left alone.
            const std::string target = res ? res->value("targetId", "") : std::string();
            // Its page is often attached (and named) before this answer comes.
            auto it = std::find_if(popups.begin(), popups.end(), [&](const Popup& p) {
                return p.owner == owner_id && p.ext_id == ext &&
                       (p.target.empty() || (!target.empty() && p.target == target));
            });
            if (!res) {
                log::warn(k_ext_log, "pop-up of {} not opened: {}", ext, res.error().message);
                if (it != popups.end()) {
                    // Copied before the erase, as the report below needs its fields and the
                    // iterator is dead by then.
                    Popup gone = *it;
                    popups.erase(it);
                    popup_closed(*c, gone);
                }
                return;
            }
            // The entry was removed while the page was being created, for instance by
            // close_action_popup. Nothing else knows this page, so it has to be closed here.
            if (it == popups.end()) {
                // Closed before Chromium answered.
                if (auto p = wp.lock()) p->queue_close_target(target);
                return;
            }
            it->target = target;
        },
        std::chrono::milliseconds(10000));
    return 1;
}

}  // namespace ext

// ---- the manager -----------------------------------------------------------

namespace ext {

// Holding the registration keeps the observer registered; letting go of the last reference takes
// it out. The observer itself is owned by the hub's list.
class ExtensionRegistration final : public Registration {
public:
    ExtensionRegistration(std::shared_ptr<EngineCore> core, std::uint64_t id)
        : m_count(core, &core->registrations), m_id(id) {}
    ~ExtensionRegistration() override {
        const auto& core = m_count.core();
        // The list may be touched on the UI thread alone, but the last reference can go on any
        // thread, so the removal is posted from elsewhere. The weak reference covers a hub that is
        // gone when the task runs.
        auto drop = [hub = std::weak_ptr<ExtensionHub>(core->extension_hub), id = m_id] {
            if (auto h = hub.lock()) std::erase_if(h->observers, [id](const auto& e) { return e.first == id; });
        };
        if (core->on_ui())
            drop();
        else
            core->post(drop);
    }

private:
    LiveCount m_count;
    std::uint64_t m_id;
};

// The manager handed to callers. Its methods work on the UI thread and before the shutdown;
// otherwise they do nothing and answer 0, null, an empty text or the error 4. Browsers and
// extensions are looked up afresh in each call, so ids of things that have gone are simply not
// found.
class ChromiumExtensions final : public ExtensionManager {
public:
    explicit ChromiumExtensions(std::shared_ptr<EngineCore> core) : m_count(std::move(core)) {}
    RefPtr<Registration> add_observer(RefPtr<ExtensionObserver> observer) override {
        if (!observer || !ui()) return nullptr;
        auto& hub = hub_of(core());
        const auto id = hub.next_observer++;
        hub.observers.emplace_back(id, std::move(observer));
        return make_ref<ExtensionRegistration>(m_count.core(), id);
    }
    void set_shell_handler(RefPtr<ExtensionShellHandler> handler) override {
        if (ui()) hub_of(core()).shell = std::move(handler);
    }
    int visit_all(RefPtr<ExtensionVisitor> visitor) override {
        if (!visitor || !ui()) return 0;
        // Profiles not running yet are read from their folders.
        for (const auto& [folder, profile] : core().profiles) {
            // A profile that runs has been scanned when its extensions were loaded. For an idle
            // one the folders are the only source, and scan skips those it has already read.
            if (profile->state == Profile::State::idle) scan(*profile);
        }
        // A copy of the list, so a visitor may uninstall an extension during its visit. The result
        // is 1 even when the visitor ends the walk early.
        auto records = hub_of(core()).records;
        for (const auto& r : records) {
            if (!visitor->visit(object_of(core(), *r))) break;
        }
        return 1;
    }
    RefPtr<Extension> get(std::string_view id) override {
        if (!ui()) return nullptr;
        auto r = record_by_id(hub_of(core()), id);
        return r ? object_of(core(), *r) : nullptr;
    }
    int set_enabled(std::string_view id, bool enabled) override {
        if (!ui()) return 4;
        auto r = record_by_id(hub_of(core()), id);
        if (!r) return 1;
        // Saved before anything changes: if that fails, the record, the running extension and the
        // observers still agree on the old state.
        if (auto saved = profile_extensions::set_disabled(r->profile, r->folder_name, !enabled); !saved) {
            log::error(k_ext_log, "the switch of {} was not saved: {}", r->id, saved.error().to_string());
            return 4;
        }
        r->enabled = enabled;
        auto profile = profile_at(core(), r->profile);
        const bool running = profile && profile->state == Profile::State::ready;
        if (!enabled) {
            // Done while the extension is still loaded, so its pages are closed by us and their
            // owners are told.
            close_popups_of(r->id);
            if (running && r->loaded) {
                profile->send("Extensions.uninstall", Json{{"id", r->id}}, std::nullopt, [](DevToolsResult) {});
            }
            r->loaded = false;
            // Without the session, events still on their way from the old worker match no record,
            // and worker_call has nobody to send to.
            forget_worker(*r);
            report_later(core(), *r, &ExtensionObserver::on_extension_disabled);
            return kExtensionOk;
        }
        // A profile that is not running needs nothing here: load_profile_extensions_in loads the
        // enabled records when it starts.
        if (running && !r->loaded && !r->loading) load_one(*profile, r, {});
        report_later(core(), *r, &ExtensionObserver::on_extension_enabled);
        return kExtensionOk;
    }
    int uninstall(std::string_view id) override {
        if (!ui()) return 4;
        auto& hub = hub_of(core());
        auto r = record_by_id(hub, id);
        if (!r) return 1;
        // This must come before the record is erased below, as popup_closed looks the record up to
        // report the end of a pop-up.
        close_popups_of(r->id);
        auto profile = profile_at(core(), r->profile);
        if (profile && profile->state == Profile::State::ready && r->loaded) {
            profile->send("Extensions.uninstall", Json{{"id", r->id}}, std::nullopt, [](DevToolsResult) {});
        }
        (void)profile_extensions::set_disabled(r->profile, r->folder_name, false);
        // The report object is built in this call, so the erase that follows does not matter to
        // it. With the erase the weak references in pending answers run out as well.
        report_later(core(), *r, &ExtensionObserver::on_extension_uninstalled);
        std::erase(hub.records, r);
        // The folder goes off the UI thread; a half-removed one is no
        // published folder once its manifest is gone, so it is removed first.
        const auto dir = r->dir;
        // If the job is not taken, the folder is removed right here on the calling thread: slower
        // for the caller, but the extension must not come back with the next scan.
        if (!core().run_job("chromium-files", [dir] {
                std::error_code ec;
                std::filesystem::remove(dir / "manifest.json", ec);
                std::filesystem::remove_all(dir, ec);
                if (ec) log::warn(k_ext_log, "extension folder {} not removed: {}", dir.string(), ec.message());
            })) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        return kExtensionOk;
    }
    int open_action_popup(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) override {
        if (!browser || !ui()) return 0;
        auto state = browser_state(core(), browser->identifier());
        auto r = record_by_id(hub_of(core()), id);
        if (!state || !r) return 0;
        return open_popup(core(), state, r, anchor);
    }
    int close_action_popup(const RefPtr<Browser>& browser, std::string_view id) override {
        if (!browser || !ui()) return 0;
        auto& popups = hub_of(core()).popups;
        auto it = std::find_if(popups.begin(), popups.end(),
                               [&](const Popup& p) { return p.owner == browser->identifier() && p.ext_id == id; });
        if (it == popups.end()) return 0;
        Popup gone = *it;
        popups.erase(it);
        close_popup(core(), profile_at(core(), gone.profile).get(), gone);
        return 1;
    }
    int close_all_action_popups(const RefPtr<Browser>& browser) override {
        if (!browser || !ui()) return 0;
        return close_where([&](const Popup& p) { return p.owner == browser->identifier(); });
    }
    // Answers 0 when nothing was done, 1 when the pop-up is opening or open, and 2 when the click
    // was sent on to the extension. The 2 comes before Chromium has answered; a refusal is only
    // logged by trigger_action.
    int click_action(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) override {
        if (!browser || !ui()) return 0;
        auto state = browser_state(core(), browser->identifier());
        auto r = record_by_id(hub_of(core()), id);
        if (!state || !r || !r->has_action || !r->enabled || !r->loaded) return 0;
        if (!r->popup.empty()) return open_popup(core(), state, r, anchor) != 0 ? 1 : 0;
        auto profile = state->profile.lock();
        if (!profile || profile->folder != r->profile) return 0;
        // Chromium's own dispatch, on the page's tab target: it starts a
        // stopped (or crashed) worker as a click in a browser would.
        trigger_action(*profile, r->id, state);
        return 2;
    }
    // The choice goes from the tab's own icon to the one set for all tabs, then to the manifest's
    // action icons and last to the extension's icons. The file is read anew at each call.
    RefPtr<Image> action_icon(const RefPtr<Browser>& browser, std::string_view id) override {
        if (!ui()) return nullptr;
        auto r = record_by_id(hub_of(core()), id);
        if (!r) return nullptr;
        std::string path = r->global.icon;
        if (const auto* s = tab_state(r, browser); s && !s->icon.empty()) path = s->icon;
        if (path.empty()) {
            auto p = icon_for(r->action_icons, 32);
            if (p.empty()) p = icon_for(r->icons, 32);
            path = p.string();
        }
        if (path.empty()) return nullptr;
        auto png = read_bounded(path, k_max_action_icon_bytes);
        // FileImage takes width and height from fixed places of a PNG, so another format must not
        // get through to it.
        if (!png || !png->starts_with("\x89PNG\r\n\x1a\n")) return nullptr;
        return make_ref<FileImage>(m_count.core(), std::move(*png));
    }
    // The outputs are written only when the answer is 1. A tab with a stored state is judged by
    // that state alone, so an empty text there means no badge even if the global one has text.
    int action_badge(const RefPtr<Browser>& browser, std::string_view id, std::string& text, std::uint32_t& text_color,
                     std::uint32_t& background_color) override {
        if (!ui()) return 0;
        auto r = record_by_id(hub_of(core()), id);
        if (!r || !r->enabled) return 0;
        const ActionState* s = tab_state(r, browser);
        if (!s) s = &r->global;
        if (s->text.empty()) return 0;
        text = s->text;
        text_color = s->text_color;
        background_color = s->background;
        return 1;
    }
    // An extension without items for its action gives an empty string, not an empty JSON list, so
    // the caller can test for a menu simply.
    std::string action_context_menu(const RefPtr<Browser>& browser, std::string_view id) override {
        (void)browser;
        if (!ui()) return {};
        auto r = record_by_id(hub_of(core()), id);
        if (!r || !r->enabled) return {};
        const Json menu = menu_json(*r, "", 0);
        return menu.empty() ? std::string() : json::dump(menu);
    }
    // Answers 1 once the click has been accepted. The call to the worker may still wait for the
    // tab to be mapped, and its result does not come back here.
    int execute_action_context_menu(const RefPtr<Browser>& browser, std::string_view id,
                                    std::string_view item_id) override {
        if (!browser || !ui()) return 0;
        auto state = browser_state(core(), browser->identifier());
        auto r = record_by_id(hub_of(core()), id);
        if (!state || !r || !r->enabled || !r->loaded) return 0;
        const auto item =
            std::find_if(r->menu.begin(), r->menu.end(), [&](const MenuItem& m) { return m.id == item_id; });
        if (item == r->menu.end() || !item->enabled || item->type == "separator") return 0;
        auto profile = state->profile.lock();
        if (!profile || profile->folder != r->profile) return 0;
        Json info = Json::object();
        if (!item->parent.empty()) info["parentMenuItemId"] = item->parent;
        if (item->type == "checkbox" || item->type == "radio") {
            info["wasChecked"] = item->checked;
            // A click on a checkbox turns its state around and one on a radio item always sets it.
            // The old value goes along as "wasChecked", and the new one is stored here so that the
            // next menu shows it.
            info["checked"] = item->type == "radio" ? true : !item->checked;
            item->checked = info["checked"].get<bool>();
        }
        const std::string args =
            fmt::format("\"menu\", {}, {{tab}}, {}", json::dump(Json(std::string(item_id))), json::dump(info));
        // The tab id may not be known yet, so the text is completed in this function, which runs
        // at once for a mapped browser and after the mapping otherwise.
        dispatch_with_tab(*profile, r, state->id, [args](Profile& p, const Record& rec, int tab) {
            std::string a = args;
            a.replace(a.find("{tab}"), 5, std::to_string(tab));
            worker_call(p, rec, a);
        });
        return 1;
    }
    // Answers the number of loads started, not of extensions found. Those that are not loaded now
    // are reported as installed in this call, the others when Chromium has taken them.
    int load_installed(std::string_view profile_folder) override {
        if (!ui()) return 0;
        auto profile = profile_at(core(), std::filesystem::path(profile_folder));
        if (!profile) return 0;
        // Reported below, once each is loaded.
        auto fresh = scan(*profile, false);
        int started = 0;
        for (const auto& r : fresh) {
            // An extension that is switched off is installed all the same, so observers hear of it
            // without a load. The same goes below for a profile that is not ready or runs on the
            // headless shell.
            if (!r->enabled) {
                report_installed(core(), *r);
                continue;
            }
            if (profile->state != Profile::State::ready || is_headless_shell(profile->binary)) {
                report_installed(core(), *r);
                continue;
            }
            ++started;
            // A failed load is not reported as installed; load_one has told the observers of the
            // error by then.
            load_one(*profile, r, [core = m_count.core(), wr = std::weak_ptr<Record>(r)](bool ok) {
                if (auto rec = wr.lock(); rec && ok) report_installed(*core, *rec);
            });
        }
        return started;
    }

private:
    EngineCore& core() const { return *m_count.core(); }
    // The shutdown flag is atomic because calls may come from other threads, and these are turned
    // away here too.
    bool ui() const { return m_count.core()->on_ui() && !m_count.core()->shut_down.load(); }
    // The browser's own state, when it is mapped; one not mapped yet is
    // shown the global state and mapped soon (the answer follows as a change).
    const ActionState* tab_state(const std::shared_ptr<Record>& r, const RefPtr<Browser>& browser) const {
        if (!browser) return nullptr;
        auto state = browser_state(core(), browser->identifier());
        if (!state) return nullptr;
        const auto t = tab_of(*r, *state);
        if (!t) {
            auto profile = state->profile.lock();
            // The call comes from drawing a tab's bar, so it must not wait for Chromium: it arms a
            // read, which maps the tab first, and the shell is told when the answer is in. The
            // test for due browsers keeps repeated drawing from arming reads after the tries are
            // spent.
            if (profile && profile->folder == r->profile && !r->worker_session.empty() && r->hooked &&
                !unmapped_due(*profile, *r).empty()) {
                arm_read(*profile, r);
            }
            return nullptr;
        }
        // The pointer leads into the record's map and is meant for use within the same call. Null
        // stands for no state of its own, and callers then take the global one.
        const auto s = r->tabs.find(*t);
        return s == r->tabs.end() ? nullptr : &s->second;
    }
    void dispatch_with_tab(Profile& profile, const std::shared_ptr<Record>& r, std::int32_t browser,
                           std::function<void(Profile&, const Record&, int)> run) {
        auto state = browser_state(core(), browser);
        if (!state) return;
        if (auto t = tab_of(*r, *state)) {
            run(profile, *r, *t);
            return;
        }
        // The browser is passed as `wanted`, so it is asked about even when its tries are spent.
        // If it has no tab id after that, `run` is not called and the click is lost.
        map_tabs(
            profile, r,
            [wp = profile.weak_from_this(), wr = std::weak_ptr<Record>(r), ws = std::weak_ptr<BrowserState>(state),
             run] {
                auto p = wp.lock();
                auto rec = wr.lock();
                auto s = ws.lock();
                if (!p || !rec || !s) return;
                if (auto t = tab_of(*rec, *s)) run(*p, *rec, *t);
            },
            browser);
    }
    void close_popups_of(const std::string& id) {
        (void)close_where([&](const Popup& p) { return p.ext_id == id; });
    }
    int close_where(const std::function<bool(const Popup&)>& which) {
        auto& popups = hub_of(core()).popups;
        // All matching entries are taken out first and closed afterwards, because close_popup
        // calls the shell, which may open or close pop-ups and so change the list in the middle of
        // a walk.
        std::vector<Popup> gone;
        for (auto it = popups.begin(); it != popups.end();) {
            if (which(*it)) {
                gone.push_back(*it);
                it = popups.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& p : gone) close_popup(core(), profile_at(core(), p.profile).get(), p);
        return static_cast<int>(gone.size());
    }
    static void forget_worker(Record& r) {
        r.worker_session.clear();
        r.worker_target.clear();
    }

    LiveCount m_count;
};

// Callers get null when extensions are switched off in the settings or when the call does not come
// from the UI thread.
RefPtr<ExtensionManager> extension_manager_in(const std::shared_ptr<EngineCore>& core) {
    if (!core->settings.extensions || !core->on_ui()) return nullptr;
    return make_ref<ChromiumExtensions>(core);
}

void load_profile_extensions_in(Profile& profile, std::uint64_t gen) {
    if (!profile.core->settings.extensions) return;
    auto& hub = hub_of(*profile.core);
    scan(profile);
    for (const auto& r : hub.records) {
        if (r->profile != profile.folder) continue;
        // Cleared for disabled ones too: the process that has just started has nothing loaded,
        // whatever the record said of the last one.
        r->loaded = false;
        // A profile kept on the shell (its full browser cannot run) has no extension system to load into.
        if (!r->enabled || is_headless_shell(profile.binary)) continue;
        // Raised for each load before it is sent. With no extension to load the counter is not
        // touched and setup_done is not called from here.
        ++profile.setup_pending;
        Profile* p = &profile;
        std::weak_ptr<Profile> wp = profile.weak_from_this();
        load_one(profile, r, [wp, p, gen](bool) {
            auto self = wp.lock();
            if (!self) return;
            // The last answer, good or bad, ends the setup: one extension that fails to load does
            // not keep the profile from becoming ready. The generation is the one the loads were
            // started for.
            if (--p->setup_pending == 0) p->setup_done(gen);
        });
    }
}

// True means the target has been dealt with here; false leaves it to the caller. Claimed are the
// service workers of known extensions of this profile and the pages of pop-ups opened by
// open_popup, not other pages of an extension.
bool attach_extension_target_in(Profile& profile, const Json& params) {
    if (!profile.core->settings.extensions || !profile.core->extension_hub) return false;
    auto& hub = *profile.core->extension_hub;
    const auto info = params.value("targetInfo", Json::object());
    const std::string type = info.value("type", "");
    const std::string url = info.value("url", "");
    const std::string session = params.value("sessionId", "");
    const std::string target = info.value("targetId", "");
    const bool waiting = params.value("waitingForDebugger", false);
    if (!url.starts_with("chrome-extension://") || url.size() < 19 + 32) return false;
    // The scheme with its "://" is 19 characters long and the id 32, so the id is cut out by
    // position. The length test above makes sure that it is all there.
    const std::string id = url.substr(19, 32);
    auto r = record_by_id(hub, id);
    if (!r || r->profile != profile.folder) return false;
    if (type == "service_worker") {
        // Overwrites what was left of an earlier worker: one extension has one worker session at a
        // time, and events of the old session no longer find the record.
        r->worker_session = session;
        r->worker_target = target;
        r->worker_gen = profile.generation;
        r->hook = random_hook();
        r->hooked = false;
        r->late_hooks = 0;
        r->tokens = k_extension_reports_per_second;
        // The binding lives on this worker's session only: no page, and no
        // other extension, can call it.
        profile.send("Runtime.enable", Json::object(), session);
        profile.send("Runtime.addBinding", Json{{"name", std::string(k_ext_binding)}}, session);
        catch_worker_start(profile, session);
        // Comes last: the worker is held until then, so that the binding and the breakpoint are in
        // place before its script starts. Let go earlier, it could pass its first statement
        // unhooked.
        if (waiting) profile.send("Runtime.runIfWaitingForDebugger", nullptr, session);
        log::debug(k_ext_log, "service worker of {} attached", r->id);
        return true;
    }
    if (type != "page") return false;
    // Our pop-up page: handed to its owner tab as one of its pop-ups.
    auto it = std::find_if(hub.popups.begin(), hub.popups.end(), [&](const Popup& p) {
        return p.ext_id == id && p.session.empty() && (p.target == target || p.target.empty());
    });
    // An extension page that no open_popup asked for, such as its options page in a tab, is left
    // to the ordinary handling.
    if (it == hub.popups.end()) return false;
    auto owner = browser_state(*profile.core, it->owner);
    // The owner closed while its pop-up was being created. The page is refused while still paused,
    // and nothing is left to own it.
    if (!owner) {
        profile.refuse_paused_target(target, session);
        hub.popups.erase(it);
        return true;
    }
    it->target = target;
    it->session = session;
    const int x = it->anchor.x;
    // The pop-up opens below its anchor, aligned to the left: an anchor at x 100, y 40 and 24 high
    // gives left=100 and top=64.
    const int y = it->anchor.y + it->anchor.height;
    // Has the form of the event Chromium sends for window.open, so that decide_popup can treat the
    // action's pop-up like a window opened by the owner's page. The size is the largest allowed;
    // measuring brings it down later.
    const Json opened{{"url", url},
                      {"userGesture", true},
                      {"windowFeatures", Json::array({"popup", fmt::format("left={}", x), fmt::format("top={}", y),
                                                      fmt::format("width={}", k_max_popup_width),
                                                      fmt::format("height={}", k_max_popup_height)})}};
    if (waiting) {
        profile.paused_popups[session] = std::chrono::steady_clock::now();
        profile.last_popup_step = profile.paused_popups[session];
    }
    profile.decide_popup(owner, params, opened);
    // An entry exists only when decide_popup let the page become a browser. If it did not, `state`
    // stays empty and the page gets neither binding nor script.
    if (auto b = profile.by_target.find(target); b != profile.by_target.end()) {
        it->state = b->second;
        // Escape closes it, as Chromium's own pop-ups close; a change of its
        // content's size is told (at most once a gap) to be measured again.
        profile.send("Runtime.addBinding", Json{{"name", std::string(k_ext_binding)}}, session);
        profile.send("Page.addScriptToEvaluateOnNewDocument",
                     Json{{"source", fmt::format(k_popup_page_script, fmt::arg("binding", k_ext_binding),
                                                 fmt::arg("gap", k_popup_measure_gap.count()))}},
                     session);
    }
    return true;
}

// True means that the event is used up. Events of a pop-up's session other than our binding go on
// to the browser's own handling, while a worker's session belongs to this code alone and all its
// events end here.
bool extension_session_event_in(Profile& profile, const DevToolsEvent& event) {
    if (!profile.core->extension_hub) return false;
    auto& hub = *profile.core->extension_hub;
    // A pop-up page of ours.
    for (auto it = hub.popups.begin(); it != hub.popups.end(); ++it) {
        if (it->session != event.session_id || it->session.empty()) continue;
        if (event.method == "Runtime.bindingCalled" && event.params.value("name", "") == k_ext_binding) {
            const std::string payload = event.params.value("payload", "");
            if (payload == "escape") {
                // Copied and erased before the closing, since close_popup tells the shell and the
                // list may change under the iterator.
                Popup gone = *it;
                hub.popups.erase(it);
                close_popup(*profile.core, &profile, gone);
            } else if (payload == "resize") {
                measure_popup(profile, *it);
            }
            return true;
        }
        // The first size comes from here even if the page reported none. The event is still passed
        // on, as the browser has its own use for it.
        if (event.method == "Page.loadEventFired") measure_popup(profile, *it);
        return false;  // the browser's own handling goes on
    }
    auto r = record_by_session(hub, event.session_id);
    if (!r) return false;
    if (event.method == "Debugger.paused") {
        install_hook(profile, r, true);
        return true;
    }
    if (event.method == "Inspector.targetReloadedAfterCrash") {
        // The breakpoint may come too late for the restarted script: then
        // the hook goes in after its first statements (listeners it added
        // before are not seen; the action's state is read back all the same).
        r->late_hooks = 0;
        hook_late(profile, r, k_late_hook_gap);
        return true;
    }
    if (event.method == "Inspector.targetCrashed") {
        // What DevTools starts again in this session is a worker without
        // the extension's APIs: the session is let go, and the worker the
        // extension system starts at its next event attaches anew (paused,
        // so the hook goes in before its first statement).
        log::warn(k_ext_log, "the service worker of {} crashed; the extension system starts it again at its next event",
                  r->id);
        ++hub.crashes;
        r->hooked = false;
        // Cleared before the detach is sent, so that events still arriving for this session find
        // no record and nothing is read from the crashed worker.
        r->worker_session.clear();
        r->worker_target.clear();
        profile.send("Target.detachFromTarget", Json{{"sessionId", event.session_id}}, std::nullopt,
                     [](DevToolsResult) {});
        return true;
    }
    if (event.method != "Runtime.bindingCalled" || event.params.value("name", "") != k_ext_binding) return true;
    const std::string payload = event.params.value("payload", "");
    // Checked before the text is parsed. Such a report is dropped whole, and unlike one over the
    // rate it does not arm a read.
    if (payload.size() > k_max_extension_report) {
        ++hub.dropped;
        return true;
    }
    // The values of the action can be read back, which makes a dropped change harmless for the
    // badge and title. This is the reason for arming a read although the report itself is not
    // looked at.
    if (!admit_report(hub, *r)) {
        // What was dropped is read back with the next read.
        r->dirty_all = true;
        arm_read(profile, r);
        return true;
    }
    auto report = json::parse(payload);
    if (!report || !report->is_object()) return true;
    worker_report(profile, r, *report);
    return true;
}

// Called with a target, a session or both; an empty one is not compared, as records and pop-ups
// without one hold an empty string too. Pop-ups found here are only reported as closed, for their
// page is already gone.
void extension_target_gone_in(Profile& profile, const std::string& target, const std::string& session) {
    if (!profile.core->extension_hub) return;
    auto& hub = *profile.core->extension_hub;
    for (const auto& r : hub.records) {
        if (r->profile != profile.folder) continue;
        if ((!target.empty() && r->worker_target == target) || (!session.empty() && r->worker_session == session)) {
            log::debug(k_ext_log, "service worker of {} went", r->id);
            r->worker_session.clear();
            r->worker_target.clear();
        }
    }
    for (auto it = hub.popups.begin(); it != hub.popups.end();) {
        if ((!target.empty() && it->target == target) || (!session.empty() && it->session == session)) {
            Popup gone = *it;
            it = hub.popups.erase(it);
            popup_closed(*profile.core, gone);
        } else {
            ++it;
        }
    }
}

void extensions_process_ended_in(Profile& profile) {
    if (!profile.core->extension_hub) return;
    auto& hub = *profile.core->extension_hub;
    for (const auto& r : hub.records) {
        if (r->profile != profile.folder) continue;
        // Everything that pointed into the ended process is void: sessions, targets and tab ids
        // mean nothing to the next one. What came from the manifest stays, and the records are
        // loaded again when the profile starts.
        r->loaded = false;
        r->loading = false;
        r->worker_session.clear();
        r->worker_target.clear();
        // The answer that would clear this flag may not come any more. Left set, it would make
        // arm_read put off reads for ever once the profile runs again.
        r->reading = false;
    }
    std::vector<Popup> gone;
    // Collected and erased first, reported afterwards, so that a shell that reacts to the report
    // finds the list already without them.
    std::erase_if(hub.popups, [&](const Popup& p) {
        if (p.profile != profile.folder) return false;
        gone.push_back(p);
        return true;
    });
    for (const auto& p : gone) popup_closed(*profile.core, p);
    for (const auto& r : hub.records) {
        if (r->profile != profile.folder) continue;
        r->tab_of_browser.clear();
        r->map_tries.clear();
        r->introduced.clear();
        r->mapping = false;
        // The waiters are dropped without being run: they would act on a worker and tabs that no
        // longer exist.
        r->map_waiters.clear();
    }
}

// Each running extension of the profile reads its action again.
void read_profile_actions(Profile& profile) {
    if (!profile.core->extension_hub) return;
    // Records without a hooked worker are passed over; their worker's own attachment leads to a
    // first read through install_hook.
    for (const auto& r : profile.core->extension_hub->records) {
        if (r->profile == profile.folder && !r->worker_session.empty() && r->hooked) arm_read(profile, r);
    }
}

// Mapped now, so what the extension set for it shows from the start.
void extension_tab_added_in(Profile& profile) { read_profile_actions(profile); }

// A press in the owner's page closes the pop-ups that belong to it, of whatever extension. Pop-ups
// of other tabs stay open.
void extension_owner_pressed_in(Profile& profile, std::int32_t browser_id) {
    if (!profile.core->extension_hub) return;
    auto& hub = *profile.core->extension_hub;
    std::vector<Popup> gone;
    std::erase_if(hub.popups, [&](const Popup& p) {
        if (p.owner != browser_id) return false;
        gone.push_back(p);
        return true;
    });
    for (const auto& p : gone) close_popup(*profile.core, &profile, p);
}

// Figures over all profiles. Without a hub all of them are at their defaults, and asking does not
// create one.
ExtensionRecordCounts extension_record_counts_in(const std::shared_ptr<EngineCore>& core) {
    ExtensionRecordCounts out;
    if (!core->extension_hub) return out;
    const auto& hub = *core->extension_hub;
    out.extensions = hub.records.size();
    for (const auto& r : hub.records) {
        out.workers += r->worker_session.empty() ? 0 : 1;
        out.hooked_workers += !r->worker_session.empty() && r->hooked ? 1 : 0;
    }
    // A pop-up counts as pending until its page has attached, and as open from then on; the two
    // figures do not overlap.
    for (const auto& p : hub.popups) (p.session.empty() ? out.pending_popups : out.popups) += 1;
    for (const auto& r : hub.records) out.tab_ids += r->tab_of_browser.size();
    out.dropped_reports = hub.dropped;
    out.reads = hub.reads;
    out.crashes = hub.crashes;
    return out;
}

}  // namespace ext

// From here on there are only the entry points for the rest of the engine, each passing straight
// on to the function in `ext` that does the work.
RefPtr<ExtensionManager> extension_manager(const std::shared_ptr<EngineCore>& core) {
    return ext::extension_manager_in(core);
}
void load_profile_extensions(Profile& profile, std::uint64_t gen) { ext::load_profile_extensions_in(profile, gen); }
bool attach_extension_target(Profile& profile, const Json& params) {
    return ext::attach_extension_target_in(profile, params);
}
bool extension_session_event(Profile& profile, const DevToolsEvent& event) {
    return ext::extension_session_event_in(profile, event);
}
void extension_target_gone(Profile& profile, const std::string& target, const std::string& session) {
    ext::extension_target_gone_in(profile, target, session);
}
void extensions_process_ended(Profile& profile) { ext::extensions_process_ended_in(profile); }
void extension_tab_added(Profile& profile) { ext::extension_tab_added_in(profile); }
// A committed page and an added tab both lead to a new read for each hooked worker of the profile,
// not just for the tab concerned. arm_read folds several of them in quick succession into one.
void extension_tab_committed(Profile& profile) { ext::read_profile_actions(profile); }
void extension_owner_pressed(Profile& profile, std::int32_t browser_id) {
    ext::extension_owner_pressed_in(profile, browser_id);
}
ExtensionRecordCounts extension_record_counts(const std::shared_ptr<EngineCore>& core) {
    return ext::extension_record_counts_in(core);
}

}  // namespace bc::platform::cef::chromium
