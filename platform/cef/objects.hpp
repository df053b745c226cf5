#pragma once

// The engine's objects, as the system calls them. Every object is reference
// counted (ref_counted.hpp). Thread rules are written per call: "any thread"
// calls may come from command threads; every other call is UI thread only
// (the model engine's strict mode records a violation for one made
// elsewhere). Getters that fail give nothing (null, empty, false).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/handlers.hpp"
#include "platform/cef/ref_counted.hpp"
#include "platform/cef/types.hpp"
#include "platform/cef/values.hpp"
#include "platform/windowing/server.hpp"

namespace bc::platform::cef {

// The lowest id of a DevTools message the system sends.
inline constexpr std::int64_t kFirstCallerDevToolsId = 1000000;

class BrowserHost;
class Registration;

// Keeps an observer registered; releasing the last reference removes it.
class Registration : public RefCounted {};

class Frame : public RefCounted {
public:
    // Any thread. Starts a navigation of this frame.
    virtual void load_url(std::string_view url) = 0;
    // Any thread. Runs `code` in the frame's page, not awaited; script_url
    // and start_line name the source in the page's errors.
    virtual void execute_java_script(std::string_view code, std::string_view script_url, int start_line) = 0;
    // Any thread. The committed URL (empty before the first commit).
    virtual std::string url() const = 0;
    // Any thread.
    virtual bool is_main() const = 0;
    // Any thread. Unique within the browser.
    virtual std::int64_t identifier() const = 0;
    // messenger channel
    // Any thread. Runs `code` only in a document of this frame whose origin
    // is `expected_origin`, never in one that replaced it meanwhile; `done`
    // learns whether it ran and the origin of the document it found (empty
    // when there was none), on the UI thread. Engines that cannot tell run
    // nothing.
    using ExecuteDone = std::function<void(bool ran, std::string document_origin)>;
    virtual void execute_java_script_in_origin(std::string_view code, std::string_view script_url, int start_line,
                                               std::string_view expected_origin, ExecuteDone done) {
        (void)code, (void)script_url, (void)start_line, (void)expected_origin;
        if (done) done(false, {});
    }

    // page source
    // UI thread only. Serialises the frame's document once and hands it to
    // `visitor` later, on the UI thread (see StringVisitor). A renderer that
    // ends, a navigation or a close first releases the visitor unanswered.
    virtual void get_source(RefPtr<StringVisitor> visitor) = 0;
    // UI thread only. False once the frame's browser closed (the model also
    // for a sub-frame it no longer lists).
    virtual bool is_valid() const = 0;
};

class Browser : public RefCounted {
public:
    // UI thread only.
    virtual RefPtr<BrowserHost> host() = 0;
    // UI thread only. Null once the browser is closed.
    virtual RefPtr<Frame> main_frame() = 0;
    // messenger channel
    // Any thread. As main_frame()->execute_java_script_in_origin, but handed
    // to the engine at once where it knows the main frame's document off the
    // UI thread; `done` then runs on a thread of the engine's, maybe not the
    // UI thread. False when the engine cannot: nothing was done and `done` is
    // left to the caller, which goes through the UI thread.
    virtual bool execute_in_main_document(std::string_view code, std::string_view script_url,
                                          std::string_view expected_origin, Frame::ExecuteDone& done) {
        (void)code, (void)script_url, (void)expected_origin, (void)done;
        return false;
    }
    // Any thread. Unique in the process: one counter for the whole engine.
    virtual std::int32_t identifier() const = 0;
    // Any thread. False once on_before_close was delivered.
    virtual bool is_valid() const = 0;
    // Any thread.
    virtual bool can_go_back() const = 0;
    virtual bool can_go_forward() const = 0;
    virtual bool is_loading() const = 0;
    // Any thread; asynchronous.
    virtual void go_back() = 0;
    virtual void go_forward() = 0;
    virtual void reload() = 0;
    virtual void stop_load() = 0;
};

// A download the engine runs. Any thread (a snapshot per call).
class DownloadItem : public RefCounted {
public:
    virtual std::uint32_t id() const = 0;
    virtual std::string url() const = 0;
    // The target path; empty until one is chosen, the name used once complete.
    virtual std::string full_path() const = 0;
    virtual std::int64_t received_bytes() const = 0;
    // -1 when unknown.
    virtual std::int64_t total_bytes() const = 0;
    virtual bool is_in_progress() const = 0;
    virtual bool is_complete() const = 0;
    virtual bool is_canceled() const = 0;
    virtual bool is_interrupted() const = 0;
    // 0-100; -1 while the total is unknown.
    virtual int percent_complete() const = 0;
    // Bytes per second over the last second.
    virtual std::int64_t current_speed() const = 0;
    // Microseconds since 1601-01-01 UTC; 0 until the download ended.
    virtual std::int64_t end_time() const = 0;
    // The URL as it was asked for, before redirects.
    virtual std::string original_url() const = 0;
};

class Image;

// Receives download_image's answer on the UI thread: the image, null when
// none came (network error, HTTP error, no decodable image). http_status is
// 0 without an HTTP answer.
class DownloadImageCallback : public RefCounted {
public:
    virtual void on_download_image_finished(std::string_view image_url, int http_status, RefPtr<Image> image) = 0;
};

// context menu
// The engine's item types, as numbered by the engine.
enum class MenuItemType { none = 0, command = 1, check = 2, radio = 3, separator = 4, submenu = 5 };
// Bits of ContextMenuParams::type_flags.
inline constexpr std::uint32_t kContextMenuTypePage = 1u << 0;
inline constexpr std::uint32_t kContextMenuTypeFrame = 1u << 1;
inline constexpr std::uint32_t kContextMenuTypeLink = 1u << 2;
inline constexpr std::uint32_t kContextMenuTypeMedia = 1u << 3;
inline constexpr std::uint32_t kContextMenuTypeSelection = 1u << 4;
inline constexpr std::uint32_t kContextMenuTypeEditable = 1u << 5;

enum class ContextMenuMediaType { none, image, video, audio };

// What lay under the pointer where a menu was asked for. Texts are UTF-8
// and bounded by the engine; URLs are empty when there is none.
struct ContextMenuFacts {
    std::uint32_t type_flags = kContextMenuTypePage;
    // In the view's coordinates.
    int x = 0;
    int y = 0;
    std::string link_url;
    std::string link_text;
    std::string source_url;  // the image's, video's or audio's
    ContextMenuMediaType media_type = ContextMenuMediaType::none;
    std::string selection_text;
    bool editable = false;
    std::string page_url;
    std::string frame_url;  // the frame's, when it is not the main frame
};

// Where the menu was asked for. UI thread only, and only during the call
// that handed it over.
class ContextMenuParams : public RefCounted {
public:
    virtual std::uint32_t type_flags() const = 0;
    // The selected text as the page holds it (UTF-8, possibly empty).
    virtual std::string selection_text() const = 0;
    virtual ContextMenuFacts facts() const = 0;
};

// The menu the engine is about to show, which the handler may edit. UI
// thread only. Indexes run from 0 to count() - 1.
class MenuModel : public RefCounted {
public:
    virtual std::size_t count() const = 0;
    virtual MenuItemType type_at(std::size_t index) const = 0;
    // -1 for a separator.
    virtual int command_id_at(std::size_t index) const = 0;
    // False when there is no item with that id (nothing changes).
    virtual bool remove(int command_id) = 0;
    virtual bool remove_at(std::size_t index) = 0;
    virtual bool add_separator() = 0;
    virtual bool add_item(int command_id, std::string_view label) = 0;
    virtual bool set_enabled(int command_id, bool enabled) = 0;
};

// A menu the engine shows, as the person is to see it.
struct ContextMenuEntry {
    MenuItemType type = MenuItemType::command;
    int command_id = -1;
    std::string label;
    bool enabled = true;
    friend bool operator==(const ContextMenuEntry&, const ContextMenuEntry&) = default;
};
struct ShownContextMenu {
    ContextMenuFacts facts;
    std::vector<ContextMenuEntry> entries;
};
// What a chosen entry left for the embedder: a headless engine has no system
// clipboard, so its copy and paste entries are done by the application.
struct ContextMenuCommandOutcome {
    // False when no menu was open or it has no such entry.
    bool chosen = false;
    // The client's handler took the command.
    bool handled = false;
    std::optional<std::string> copy_text;
    bool paste = false;
};

class BrowserHost : public RefCounted {
public:
    // UI thread only.
    virtual RefPtr<Browser> browser() = 0;
    // Any thread. Asynchronous: on_before_close follows (exactly once, after
    // on_after_created). Without force the page's beforeunload may keep it.
    virtual void close_browser(bool force) = 0;
    // UI thread only.
    virtual RefPtr<RequestContext> request_context() = 0;
    virtual void set_audio_muted(bool muted) = 0;
    virtual bool is_audio_muted() = 0;
    // Fetches an image without the page: is_favicon sends and accepts no
    // cookies; images whose larger side exceeds max_image_size (0: no limit)
    // are dropped, and when none fits the smallest is scaled down to it. The
    // answer always comes, posted, unless the browser closes first (then the
    // callback is released unanswered).
    virtual void download_image(std::string_view image_url, bool is_favicon, std::uint32_t max_image_size,
                                bool bypass_cache, RefPtr<DownloadImageCallback> callback) = 0;
    // Starts a download of `url` (the download handler is asked as usual).
    virtual void start_download(std::string_view url) = 0;
    virtual void set_focus(bool focus) = 0;
    // UI thread only. Null when the observer cannot be added.
    virtual RefPtr<Registration> add_dev_tools_message_observer(RefPtr<DevToolsMessageObserver> observer) = 0;
    // UI thread only. `message` must be a JSON object with an integer "id"
    // from kFirstCallerDevToolsId to 2147483647 (lower ids are the engine's
    // own), a string "method" and an optional object "params"; it is sent as
    // it is. False (nothing sent) for anything else or when the agent cannot
    // take it. The result reaches every observer of this browser.
    virtual bool send_dev_tools_message(std::string_view message) = 0;
    // file chooser
    // UI thread only. The X11 window the browser is shown in, when it has
    // one on a display (never on a headless engine).
    virtual std::optional<std::uint64_t> native_window_handle() { return std::nullopt; }
    // context menu
    // UI thread only. The person right-clicks at (x, y) of the view: the
    // engine presses there, learns what lies under the point, builds its
    // menu and hands it to the client's context-menu handler. `shown` runs
    // once, on the UI thread: with the menu the engine shows, or with nothing
    // when the page kept the click for itself, the handler showed the menu,
    // a newer request replaced this one or the browser closed. The menu stays
    // open until a command or a dismissal (or the next request).
    using ContextMenuShownCallback = std::function<void(std::optional<ShownContextMenu>)>;
    virtual void show_context_menu(int x, int y, ContextMenuShownCallback shown) = 0;
    // UI thread only. The person chose an entry of the open menu, which then
    // closes; the handler is asked first, then the engine runs its own.
    virtual ContextMenuCommandOutcome run_context_menu_command(int command_id, int event_flags) = 0;
    // UI thread only. The open menu closes unused; false when none was open.
    virtual bool dismiss_context_menu() = 0;
    // saved logins
    // UI thread only. Fills the user name and password of login form
    // `form_id` (as the login handler heard of it) of the main frame's
    // document, only while that document is of `origin` (https, or http on a
    // loopback host), the form's action stays on that origin and both fields
    // are shown on the page; never into a sub-frame. `done` runs once, on
    // the UI thread.
    using LoginFillDone = std::function<void(LoginFill)>;
    virtual void fill_login(std::int64_t form_id, std::string_view origin, std::string_view username,
                            std::string_view password, LoginFillDone done) = 0;
};

class View : public RefCounted {
public:
    // UI thread only.
    virtual void set_bounds(Rect bounds) = 0;
    virtual Rect bounds() = 0;
};

// What a page's window.open asked of its pop-up window, each part only
// when it was given (CSS pixels, as the page wrote them).
struct PopupFeatures {
    std::optional<std::int32_t> x, y, width, height;
    friend bool operator==(const PopupFeatures&, const PopupFeatures&) = default;
};

class BrowserView : public View {
public:
    // UI thread only. Null until the view was added to a window.
    virtual RefPtr<Browser> browser() = 0;
    // UI thread only. The features of a pop-up's view; nothing for other views.
    virtual std::optional<PopupFeatures> popup_features() { return std::nullopt; }
};

class Window : public View {
public:
    // UI thread only, as every call of a window.
    // Adding a browser view creates its browser.
    virtual void add_child_view(RefPtr<BrowserView> view) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Asks the delegate's can_close; when it agrees the window goes (and
    // on_window_destroyed follows).
    virtual void close() = 0;
    virtual bool is_closed() = 0;
    virtual bool is_visible() = 0;
    virtual void activate() = 0;
    virtual Rect client_area_bounds_in_screen() = 0;
    // The window server's window (0 once closed).
    virtual windowing::WindowId window_handle() = 0;
    // The views added to the window, in order.
    virtual std::vector<RefPtr<BrowserView>> child_views() = 0;
};

// The global preference manager and each request context.
class PreferenceManager : public RefCounted {
public:
    // UI thread only. False with a reason in `error`: an unknown name or a
    // value of the wrong type.
    virtual bool set_preference(std::string_view name, const RefPtr<Value>& value, std::string& error) = 0;
    // Whether the engine knows a preference of this name.
    virtual bool has_preference(std::string_view name) = 0;
};

class RequestContext : public PreferenceManager {
public:
    // UI thread only, as every call below.
    // Answers whether the engine applied it; value kContentSettingDefault
    // removes the site's exception.
    virtual bool set_content_setting(std::string_view requesting_url, std::string_view top_level_url, int content_type,
                                     int value) = 0;
    // A list of dictionaries with "type", "value" (integers) and
    // "is_default", "is_managed", "is_embargoed" (booleans) for the site of
    // `url`; null when the engine cannot answer.
    virtual RefPtr<Value> site_permissions(std::string_view url) = 0;
    // Removes the site's exceptions; false when the engine could not.
    virtual bool reset_site_permissions(std::string_view url) = 0;
    virtual std::string cache_path() = 0;
};

// ---- the global managers ------------------------------------------------------

class ProfileManager : public RefCounted {
public:
    // UI thread only. Deletes a profile's folder; `callback` is answered
    // once, on the UI thread (or destroyed unanswered when the engine gives
    // up).
    virtual void delete_profile(std::string_view path, RefPtr<ProfileDeleteCallback> callback) = 0;
    // Whether the profile's process, when one runs, runs on the binary its
    // installed extensions ask for. An engine with one binary answers true.
    virtual bool runs_on_wanted_binary(std::string_view path) {
        (void)path;
        return true;
    }
    // Why the binary the profile's installed extensions ask for cannot run it
    // (missing, no program, or it failed to start for this profile); empty
    // when it can. An engine with one binary answers empty.
    virtual std::string wanted_binary_problem(std::string_view path) {
        (void)path;
        return {};
    }
    // Stops the profile's process once its browsers are closed, so that the
    // next browser starts it on the wanted binary. `done` is answered once, on
    // the UI thread: false when the browsers did not close in time and the
    // process goes on as it was.
    virtual void restart_on_wanted_binary(std::string_view path, std::function<void(bool)> done) {
        (void)path;
        done(true);
    }
};

// A saved password (cef_password_entry_create). Immutable; any thread.
class PasswordEntry final : public RefCounted {
public:
    PasswordEntry(std::string url, std::string username, std::string password, std::string note)
        : m_url(std::move(url)), m_username(std::move(username)), m_password(std::move(password)),
          m_note(std::move(note)) {}
    const std::string& url() const { return m_url; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    const std::string& note() const { return m_note; }

private:
    std::string m_url, m_username, m_password, m_note;
};

class PasswordObserver : public RefCounted {
public:
    virtual void on_password_added(const RefPtr<PasswordEntry>& entry) { (void)entry; }
    virtual void on_password_changed(const RefPtr<PasswordEntry>& entry) { (void)entry; }
    virtual void on_password_removed(const RefPtr<PasswordEntry>& entry) { (void)entry; }
};

class PasswordVisitor : public RefCounted {
public:
    // False stops the visit.
    virtual bool visit(const RefPtr<PasswordEntry>& entry, int index, int total) = 0;
    // Once, at the end of the visit (also an empty one).
    virtual void on_visit_done(bool success) { (void)success; }
};

struct PasswordImportFailure {
    std::string url;
    std::string username;
    int reason = 0;  // 0 to 10
};

enum class ImportConflictAction { replace, replace_all, skip_all, cancel };

class ImportConflictResolver : public RefCounted {
public:
    // Any thread; only the first call counts.
    virtual void resolve(ImportConflictAction action, std::vector<std::int32_t> indices) = 0;
};

class CsvImportCallback : public RefCounted {
public:
    virtual void on_import_complete(int imported, int failed, const std::vector<PasswordImportFailure>& failures) = 0;
    // The import waits until `resolver` is answered.
    virtual void on_import_conflicts(const std::vector<RefPtr<PasswordEntry>>& entries,
                                     RefPtr<ImportConflictResolver> resolver) = 0;
};

// Result codes of add, update and remove.
inline constexpr int kPasswordOk = 0;

class PasswordManager : public RefCounted {
public:
    // UI thread only, as every call below.
    virtual RefPtr<Registration> add_observer(RefPtr<PasswordObserver> observer) = 0;
    // The store's result code (kPasswordOk when done, 1 to 5 otherwise).
    virtual int add_password(const RefPtr<PasswordEntry>& entry) = 0;
    virtual int update_password(const RefPtr<PasswordEntry>& entry) = 0;
    virtual int remove_password(const RefPtr<PasswordEntry>& entry) = 0;
    // False when the visit cannot start (the visitor then hears nothing).
    virtual bool visit_all(RefPtr<PasswordVisitor> visitor) = 0;
    // Imports CSV text (the system has read and checked the file); false
    // when it cannot start.
    virtual bool import_csv(std::string_view csv, RefPtr<CsvImportCallback> callback) = 0;
    // Sites (web origins, "https://example.com") whose logins the person
    // asked never to be offered for keeping; kept as durably as the entries.
    virtual bool is_never_saved(std::string_view origin) = 0;
    // kPasswordOk once it is kept; 1 for a text that is no web origin or a
    // full list, 3 when it could not be written.
    virtual int set_never_saved(std::string_view origin) = 0;
};

// An installed extension of the extension manager. UI thread only. Texts
// are the engine's bytes (meant as UTF-8; the reader checks them), empty
// when absent.
class Extension : public RefCounted {
public:
    virtual std::string id() = 0;
    virtual std::string name() = 0;
    virtual std::string short_name() = 0;
    virtual std::string description() = 0;
    virtual std::string version() = 0;
    virtual std::string path() = 0;
    // The icon file the engine picks for `size` pixels.
    virtual std::string icon_path(int size) = 0;
    virtual std::string homepage_url() = 0;
    virtual bool is_enabled() = 0;
    // Bits 0 to 5: user action, policy, corrupted, permissions increase,
    // external extension, other.
    virtual std::uint32_t disable_reasons() = 0;
    virtual std::uint32_t page_count() = 0;
    // Appends the pages' URLs and titles, writes at most `count` kind codes
    // into `kinds` and sets `count` to the number written.
    virtual void pages(std::vector<std::string>& urls, std::vector<std::string>& titles, std::uint32_t& count,
                       std::int32_t* kinds) = 0;
};

class ExtensionVisitor : public RefCounted {
public:
    // Once per installed extension; false stops the visit.
    virtual bool visit(const RefPtr<Extension>& extension) = 0;
};

// Reports of the extension manager, UI thread, in the engine's order. An
// extension argument may be null.
class ExtensionObserver : public RefCounted {
public:
    virtual void on_extension_installed(const RefPtr<Extension>& extension, bool is_update) {
        (void)extension, (void)is_update;
    }
    virtual void on_extension_uninstalled(const RefPtr<Extension>& extension) { (void)extension; }
    virtual void on_extension_enabled(const RefPtr<Extension>& extension) { (void)extension; }
    virtual void on_extension_disabled(const RefPtr<Extension>& extension) { (void)extension; }
    // Codes 0 to 4: unknown, invalid manifest, file not found, blocked by
    // policy, install error.
    virtual void on_extension_load_error(const std::optional<std::string>& path,
                                         const std::optional<std::string>& error, int code) {
        (void)path, (void)error, (void)code;
    }
};

// What extensions ask of the embedding application, UI thread. A request
// answered true is the application's; the engine then does nothing itself.
// Extensions and browsers may be null.
class ExtensionShellHandler : public RefCounted {
public:
    virtual bool on_extension_open_tab(const RefPtr<Extension>& extension, const RefPtr<Browser>& source,
                                       const std::string& url, int reason, bool active, bool user_gesture) = 0;
    virtual bool on_extension_open_window(const RefPtr<Extension>& extension, const RefPtr<Browser>& source,
                                          const std::string& url, int type, int state, Rect bounds,
                                          bool user_gesture) = 0;
    virtual bool on_extension_navigate_tab(const RefPtr<Extension>& extension, const RefPtr<Browser>& target,
                                           int tab_id, const std::optional<std::string>& url) = 0;
    virtual bool on_extension_activate_tab(const RefPtr<Extension>& extension, const RefPtr<Browser>& target,
                                           int tab_id) = 0;
    virtual bool on_extension_close_tab(const RefPtr<Extension>& extension, const RefPtr<Browser>& target,
                                        int tab_id) = 0;
    virtual bool on_extension_update_window(const RefPtr<Extension>& extension, int window_id, bool focused, int state,
                                            Rect bounds) = 0;
    virtual bool on_extension_close_window(const RefPtr<Extension>& extension, int window_id) = 0;
    virtual void on_extension_action_popup_closed(const RefPtr<Extension>& extension, const RefPtr<Browser>& owner) = 0;
    // `browser` null: a change for every tab.
    virtual void on_extension_action_updated(const RefPtr<Extension>& extension, const RefPtr<Browser>& browser) = 0;
};

// Pixel layouts of Image::get_as_bitmap (the engine's values).
enum class ColorType : int { rgba_8888 = 0, bgra_8888 = 1 };
enum class AlphaType : int { opaque = 0, premultiplied = 1, postmultiplied = 2 };

// An image (an action icon, a downloaded favicon): representations per scale factor.
class Image : public RefCounted {
public:
    virtual bool is_empty() = 0;
    // None when the image has no representation at that scale.
    virtual std::optional<std::vector<std::uint8_t>> as_png(float scale, bool with_transparency, int& pixel_width,
                                                            int& pixel_height) = 0;
    // The representation at `scale` as pixel_width x pixel_height x 4 bytes in
    // that colour and alpha layout (postmultiplied: straight alpha); empty
    // when there is none.
    virtual std::vector<std::uint8_t> get_as_bitmap(float scale, ColorType color_type, AlphaType alpha_type,
                                                    int& pixel_width, int& pixel_height) = 0;
};

// Extension operation statuses (0 done, 1 to 4 failures).
inline constexpr int kExtensionOk = 0;

class ExtensionManager : public RefCounted {
public:
    // UI thread only, as every call below.
    virtual RefPtr<Registration> add_observer(RefPtr<ExtensionObserver> observer) = 0;
    virtual void set_shell_handler(RefPtr<ExtensionShellHandler> handler) = 0;
    // 0 when the visit did not run; the visitor has seen every extension
    // when it returns.
    virtual int visit_all(RefPtr<ExtensionVisitor> visitor) = 0;
    // Null for an unknown id.
    virtual RefPtr<Extension> get(std::string_view id) = 0;
    virtual int set_enabled(std::string_view id, bool enabled) = 0;
    virtual int uninstall(std::string_view id) = 0;
    // 0 when no pop-up was opened.
    virtual int open_action_popup(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) = 0;
    // 0 when the extension had no pop-up open for the browser.
    virtual int close_action_popup(const RefPtr<Browser>& browser, std::string_view id) = 0;
    // The number of pop-ups closed.
    virtual int close_all_action_popups(const RefPtr<Browser>& browser) = 0;
    // 1: a pop-up opened, 2: the click was handled, anything else: nothing.
    virtual int click_action(const RefPtr<Browser>& browser, std::string_view id, Rect anchor) = 0;
    // `browser` may be null (the extension's global icon and badge).
    virtual RefPtr<Image> action_icon(const RefPtr<Browser>& browser, std::string_view id) = 0;
    // 0: no badge. Colours are ARGB.
    virtual int action_badge(const RefPtr<Browser>& browser, std::string_view id, std::string& text,
                             std::uint32_t& text_color, std::uint32_t& background_color) = 0;
    // A JSON array of menu items; empty when there is none.
    virtual std::string action_context_menu(const RefPtr<Browser>& browser, std::string_view id) = 0;
    virtual int execute_action_context_menu(const RefPtr<Browser>& browser, std::string_view id,
                                            std::string_view item_id) = 0;
    // The profile's extensions folder gained an extension: loads the enabled
    // ones its running process has not loaded. The number of loads started;
    // their results reach the observers. An engine that loads nothing from
    // profile folders answers 0.
    virtual int load_installed(std::string_view profile_folder) {
        (void)profile_folder;
        return 0;
    }
};

struct WebNotification {
    std::string id;
    std::string origin;
    std::string title;
    std::string body;
    std::string document_url;
    std::string service_worker_scope;
    // 0 when the notification comes from no browser (a service worker).
    std::int32_t browser_id = 0;
    double timestamp = 0;
    int source_type = 0;
    bool is_renotify = false;
};

class WebNotificationObserver : public RefCounted {
public:
    // Null when the engine reported a notification without its object.
    virtual void on_notification_received(const WebNotification* notification) = 0;
    // The page or worker that raised a notification closed it (id, origin
    // and browser_id are set). Observers that keep nothing need not listen.
    virtual void on_notification_closed(const WebNotification& notification) { (void)notification; }
};

// What the person did with a notification the observers heard of.
enum class NotificationAction : std::uint8_t { Click, Close };

class NotificationManager : public RefCounted {
public:
    // UI thread only.
    virtual RefPtr<Registration> add_observer(RefPtr<WebNotificationObserver> observer) = 0;
    // Tells the page (or its service worker) that raised notification `id`
    // of `origin` what the person did, as a browser would: a click or close
    // event on its Notification, notificationclick or notificationclose in
    // the worker. Any thread; unknown notifications are ignored.
    virtual void notification_action(std::string_view origin, std::string_view id, NotificationAction action) = 0;
};

}  // namespace bc::platform::cef
