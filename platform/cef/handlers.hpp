#pragma once

// What the system implements and gives the engine: the client and its
// handlers, the delegates, callbacks, observers and tasks. Every callback is
// made by the engine on its UI thread. Each has a neutral default, so an
// implementation overrides only what it uses. Handlers are reference counted
// like the engine's own objects (see ref_counted.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/ref_counted.hpp"
#include "platform/cef/screencast_frame.hpp"
#include "platform/cef/types.hpp"

namespace bc::platform::cef {

class Browser;
class BrowserView;
class ContextMenuParams;
class MenuModel;
class DownloadItem;
class Frame;
class RequestContext;
class Window;

// A unit of work for cef_post_task; execute runs on the UI thread.
class Task : public RefCounted {
public:
    virtual void execute() = 0;
};

class LifeSpanHandler : public RefCounted {
public:
    // A page asks for a new browser. True cancels it; false lets the engine
    // create it with the same client (settings may be changed in place).
    virtual bool on_before_popup(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                 std::string_view target_url, std::string_view target_frame_name,
                                 WindowOpenDisposition disposition, bool user_gesture, BrowserSettings& settings) {
        (void)browser, (void)frame, (void)target_url, (void)target_frame_name, (void)disposition, (void)user_gesture,
            (void)settings;
        return false;
    }
    // Exactly once per browser, first of all its callbacks.
    virtual void on_after_created(const RefPtr<Browser>& browser) { (void)browser; }
    // Exactly once per browser, after on_after_created; the browser is no
    // longer valid afterwards.
    virtual void on_before_close(const RefPtr<Browser>& browser) { (void)browser; }
};

class LoadHandler : public RefCounted {
public:
    virtual void on_loading_state_change(const RefPtr<Browser>& browser, bool is_loading, bool can_go_back,
                                         bool can_go_forward) {
        (void)browser, (void)is_loading, (void)can_go_back, (void)can_go_forward;
    }
    virtual void on_load_start(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, TransitionType transition) {
        (void)browser, (void)frame, (void)transition;
    }
    virtual void on_load_end(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, int http_status) {
        (void)browser, (void)frame, (void)http_status;
    }
    // error_code is a net error (kErrAborted for a stopped load).
    virtual void on_load_error(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, int error_code,
                               std::string_view error_text, std::string_view failed_url) {
        (void)browser, (void)frame, (void)error_code, (void)error_text, (void)failed_url;
    }
};

class DisplayHandler : public RefCounted {
public:
    virtual void on_address_change(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, std::string_view url) {
        (void)browser, (void)frame, (void)url;
    }
    virtual void on_title_change(const RefPtr<Browser>& browser, std::string_view title) { (void)browser, (void)title; }
    // progress from 0 to 1.
    virtual void on_loading_progress_change(const RefPtr<Browser>& browser, double progress) {
        (void)browser, (void)progress;
    }
    virtual void on_favicon_urlchange(const RefPtr<Browser>& browser, const std::vector<std::string>& icon_urls) {
        (void)browser, (void)icon_urls;
    }
    // playing state: the page started or stopped playing (a media element
    // or an audio context of it runs). Told on changes only, at most a few
    // times a second; whether it is heard is not measured.
    virtual void on_audio_state_change(const RefPtr<Browser>& browser, bool playing) { (void)browser, (void)playing; }
    // A pop-up that sizes itself by its content (an extension's action
    // pop-up) wants this size, in the page's pixels, within its bounds; told
    // again when its content changes size. True when the handler resized
    // its view; false lets the engine resize it.
    virtual bool on_auto_resize(const RefPtr<Browser>& browser, std::int32_t width, std::int32_t height) {
        (void)browser, (void)width, (void)height;
        return false;
    }
};

// One outgoing request, as the resource handler may change it.
struct ResourceRequest {
    std::string url;
    std::string method = "GET";
    // The "User-Agent" header to send; empty keeps the engine's own.
    std::string user_agent;
    // What the request fetches (a Chromium engine asks once per type, with
    // the first request of that type, and keeps the answer for the browser).
    ResourceType resource_type = ResourceType::main_frame;
};

class ResourceRequestHandler : public RefCounted {
public:
    // True lets the request go on; false cancels it. May set
    // request.user_agent. Called on the engine's network side.
    virtual bool on_before_resource_load(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                         ResourceRequest& request) {
        (void)browser, (void)frame, (void)request;
        return true;
    }
    // A URL of a scheme the engine cannot load itself: setting
    // *allow_os_execution hands it to the desktop's opener. Network side.
    virtual void on_protocol_execution(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                       const ResourceRequest& request, bool* allow_os_execution) {
        (void)browser, (void)frame, (void)request, (void)allow_os_execution;
    }
};

class RequestHandler : public RefCounted {
public:
    // True cancels the navigation.
    virtual bool on_before_browse(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, std::string_view url,
                                  bool user_gesture, bool is_redirect) {
        (void)browser, (void)frame, (void)url, (void)user_gesture, (void)is_redirect;
        return false;
    }
    virtual RefPtr<ResourceRequestHandler> get_resource_request_handler(const RefPtr<Browser>& browser,
                                                                        const RefPtr<Frame>& frame,
                                                                        std::string_view url, bool is_navigation,
                                                                        bool is_download) {
        (void)browser, (void)frame, (void)url, (void)is_navigation, (void)is_download;
        return nullptr;
    }
    // The browser stays valid; a reload starts a new renderer.
    virtual void on_render_process_terminated(const RefPtr<Browser>& browser, TerminationStatus status, int error_code,
                                              std::string_view error_text) {
        (void)browser, (void)status, (void)error_code, (void)error_text;
    }
    // A link or form wants its target in a new tab, window or background
    // tab. True cancels the engine's own handling.
    virtual bool on_open_urlfrom_tab(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                     std::string_view target_url, WindowOpenDisposition disposition,
                                     bool user_gesture) {
        (void)browser, (void)frame, (void)target_url, (void)disposition, (void)user_gesture;
        return false;
    }
    // The desktop's opener took a URL that on_protocol_execution allowed.
    virtual void on_external_protocol_launched(const RefPtr<Browser>& browser, std::string_view url) {
        (void)browser, (void)url;
    }
    // The desktop's opener could not take it; `reason` is worded for a
    // person ("No application is set up for mailto: links").
    virtual void on_external_protocol_failed(const RefPtr<Browser>& browser, std::string_view url,
                                             std::string_view reason) {
        (void)browser, (void)url, (void)reason;
    }
    // A request met a certificate error. False cancels it at once; no
    // prompt is ever shown.
    virtual bool on_certificate_error(const RefPtr<Browser>& browser, int cert_error, std::string_view request_url) {
        (void)browser, (void)cert_error, (void)request_url;
        return false;
    }
};

class KeyboardHandler : public RefCounted {
public:
    // Before the page sees the key. True: handled, the page never gets it.
    virtual bool on_pre_key_event(const RefPtr<Browser>& browser, const KeyEvent& event, bool* is_keyboard_shortcut) {
        (void)browser, (void)event, (void)is_keyboard_shortcut;
        return false;
    }
    // After the page let the key pass. True: handled.
    virtual bool on_key_event(const RefPtr<Browser>& browser, const KeyEvent& event) {
        (void)browser, (void)event;
        return false;
    }
};

// Answers a permission prompt. Any thread; only the first call counts.
class PermissionPromptCallback : public RefCounted {
public:
    virtual void cont(PermissionResult result) = 0;
};

// Answers a media-access request. Any thread; only the first call counts.
class MediaAccessCallback : public RefCounted {
public:
    // The allowed subset of the requested kMediaPermission bits.
    virtual void cont(std::uint32_t allowed_permissions) = 0;
    virtual void cancel() = 0;
};

class PermissionHandler : public RefCounted {
public:
    // True: the handler answers through `callback` (now or later); false:
    // the engine's own prompt.
    virtual bool on_show_permission_prompt(const RefPtr<Browser>& browser, std::uint64_t prompt_id,
                                           std::string_view requesting_origin, std::uint32_t requested_permissions,
                                           const RefPtr<PermissionPromptCallback>& callback) {
        (void)browser, (void)prompt_id, (void)requesting_origin, (void)requested_permissions, (void)callback;
        return false;
    }
    virtual bool on_request_media_access_permission(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                                    std::string_view requesting_origin,
                                                    std::uint32_t requested_permissions,
                                                    const RefPtr<MediaAccessCallback>& callback) {
        (void)browser, (void)frame, (void)requesting_origin, (void)requested_permissions, (void)callback;
        return false;
    }
    virtual void on_dismiss_permission_prompt(const RefPtr<Browser>& browser, std::uint64_t prompt_id,
                                              PermissionResult result) {
        (void)browser, (void)prompt_id, (void)result;
    }
};

// Continues a download at a target path (empty: the suggested name in the
// default folder). Any thread; only the first call counts.
class BeforeDownloadCallback : public RefCounted {
public:
    virtual void cont(std::string_view download_path, bool show_dialog) = 0;
};

// Controls a running download. Any thread.
class DownloadItemCallback : public RefCounted {
public:
    virtual void cancel() = 0;
    // Whether the engine did it (an engine that cannot pause answers false).
    virtual bool pause() = 0;
    virtual bool resume() = 0;
};

class DownloadHandler : public RefCounted {
public:
    // Asked before each download a page begins (not for start_download);
    // false cancels it and keeps nothing.
    virtual bool can_download(const RefPtr<Browser>& browser, std::string_view url, std::string_view method) {
        (void)browser, (void)url, (void)method;
        return true;
    }
    // True: the handler takes charge of `callback` (now or later); false:
    // the engine's default handling.
    virtual bool on_before_download(const RefPtr<Browser>& browser, const RefPtr<DownloadItem>& item,
                                    std::string_view suggested_name, const RefPtr<BeforeDownloadCallback>& callback) {
        (void)browser, (void)item, (void)suggested_name, (void)callback;
        return false;
    }
    virtual void on_download_updated(const RefPtr<Browser>& browser, const RefPtr<DownloadItem>& item,
                                     const RefPtr<DownloadItemCallback>& callback) {
        (void)browser, (void)item, (void)callback;
    }
};

// file chooser
// Answers a file dialog. UI thread; only the first call counts.
class FileDialogCallback : public RefCounted {
public:
    // The chosen paths (UTF-8), possibly none.
    virtual void cont(const std::vector<std::string>& file_paths) = 0;
    virtual void cancel() = 0;
};

// The engine's file-dialog modes.
inline constexpr int kFileDialogOpen = 0;
inline constexpr int kFileDialogOpenMultiple = 1;
inline constexpr int kFileDialogOpenFolder = 2;
inline constexpr int kFileDialogSave = 3;

class DialogHandler : public RefCounted {
public:
    // A page asks for files. True: the handler answers through `callback`
    // (now or later); false: the engine shows its own dialog. The string
    // lists are the page's accept filters, the accept extensions (an entry
    // may hold several, separated by ";") and their descriptions.
    virtual bool on_file_dialog(const RefPtr<Browser>& browser, int mode, std::string_view title,
                                std::string_view default_file_path, const std::vector<std::string>& accept_filters,
                                const std::vector<std::string>& accept_extensions,
                                const std::vector<std::string>& accept_descriptions,
                                const RefPtr<FileDialogCallback>& callback) {
        (void)browser, (void)mode, (void)title, (void)default_file_path, (void)accept_filters, (void)accept_extensions,
            (void)accept_descriptions, (void)callback;
        return false;
    }
};

// context menu
// The engine builds the menu; the handler may edit it before it shows and
// answers the commands chosen from it.
class ContextMenuHandler : public RefCounted {
public:
    virtual void on_before_context_menu(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                        const RefPtr<ContextMenuParams>& params, const RefPtr<MenuModel>& model) {
        (void)browser, (void)frame, (void)params, (void)model;
    }
    // True: the handler shows the menu itself; false: the engine's own.
    virtual bool run_context_menu(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                  const RefPtr<ContextMenuParams>& params, const RefPtr<MenuModel>& model) {
        (void)browser, (void)frame, (void)params, (void)model;
        return false;
    }
    // True: handled; false lets the engine run its own command.
    virtual bool on_context_menu_command(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                         const RefPtr<ContextMenuParams>& params, int command_id, int event_flags) {
        (void)browser, (void)frame, (void)params, (void)command_id, (void)event_flags;
        return false;
    }
    virtual void on_context_menu_dismissed(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) {
        (void)browser, (void)frame;
    }
    // The touch-selection menu: the same answers.
    virtual bool run_quick_menu(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) {
        (void)browser, (void)frame;
        return false;
    }
    virtual bool on_quick_menu_command(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, int command_id,
                                       int event_flags) {
        (void)browser, (void)frame, (void)command_id, (void)event_flags;
        return false;
    }
    virtual void on_quick_menu_dismissed(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame) {
        (void)browser, (void)frame;
    }
};

// Logins in the pages. The engine watches the top document of a page whose
// origin is https or a loopback http one, from a world of its own that the
// page's scripts cannot reach, and tells this handler; frames of any other
// document are never watched. Form ids are the engine's, valid while that
// document lives. UI thread.
class LoginHandler : public RefCounted {
public:
    // A form with a password field (and a user-name field before it) is there.
    virtual void on_login_form_seen(const RefPtr<Browser>& browser, std::string_view origin, std::int64_t form_id) {
        (void)browser, (void)origin, (void)form_id;
    }
    // The person focused that form's user-name field; `field` is where it
    // lies in the page's viewport (CSS pixels).
    virtual void on_login_field_focused(const RefPtr<Browser>& browser, std::string_view origin, std::int64_t form_id,
                                        Rect field) {
        (void)browser, (void)origin, (void)form_id, (void)field;
    }
    // A login left the page: its form was submitted, or a password was typed
    // and the page navigated away. Both texts are valid UTF-8 without NUL,
    // the password not empty, each at most kMaxLoginFieldBytes.
    virtual void on_login_submitted(const RefPtr<Browser>& browser, std::string_view origin, std::string_view username,
                                    std::string_view password) {
        (void)browser, (void)origin, (void)username, (void)password;
    }
};

inline constexpr std::size_t kMaxLoginFieldBytes = 1024;

class Client : public RefCounted {
public:
    virtual RefPtr<LifeSpanHandler> get_life_span_handler() { return nullptr; }
    virtual RefPtr<LoadHandler> get_load_handler() { return nullptr; }
    virtual RefPtr<DisplayHandler> get_display_handler() { return nullptr; }
    virtual RefPtr<RequestHandler> get_request_handler() { return nullptr; }
    virtual RefPtr<DownloadHandler> get_download_handler() { return nullptr; }
    virtual RefPtr<KeyboardHandler> get_keyboard_handler() { return nullptr; }
    virtual RefPtr<PermissionHandler> get_permission_handler() { return nullptr; }
    // A message of the page bridge. True when handled.
    virtual bool on_process_message_received(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                             ProcessId source, std::string_view message) {
        (void)browser, (void)frame, (void)source, (void)message;
        return false;
    }
    // file chooser
    virtual RefPtr<DialogHandler> get_dialog_handler() { return nullptr; }
    // messenger channel
    // A message of the page bridge with the origin of the document that
    // posted it, as the engine knew it when it posted (empty when unknown).
    // The engines call this one; by default the origin is not looked at.
    virtual bool on_page_message_received(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame, ProcessId source,
                                          std::string_view message, std::string_view sender_origin) {
        (void)sender_origin;
        return on_process_message_received(browser, frame, source, message);
    }
    // context menu
    virtual RefPtr<ContextMenuHandler> get_context_menu_handler() { return nullptr; }
    // saved logins
    virtual RefPtr<LoginHandler> get_login_handler() { return nullptr; }
};

class DevToolsMessageObserver : public RefCounted {
public:
    // Every raw message from the agent. True means handled: the engine then
    // calls neither of the two below for it.
    virtual bool on_dev_tools_message(const RefPtr<Browser>& browser, std::string_view message) {
        (void)browser, (void)message;
        return false;
    }
    // The result of a method sent by anyone on this browser; `result` is the
    // "result" object on success, the "error" object on failure.
    virtual void on_dev_tools_method_result(const RefPtr<Browser>& browser, int message_id, bool success,
                                            std::string_view result) {
        (void)browser, (void)message_id, (void)success, (void)result;
    }
    virtual void on_dev_tools_event(const RefPtr<Browser>& browser, std::string_view method, std::string_view params) {
        (void)browser, (void)method, (void)params;
    }
    // A Page.screencastFrame event, read without its picture being parsed
    // (screencast_frame.hpp); it comes here instead of on_dev_tools_event. By
    // default it goes on to on_dev_tools_event as the parameters' text.
    virtual void on_screencast_frame(const RefPtr<Browser>& browser, const ScreencastFrame& frame) {
        on_dev_tools_event(browser, "Page.screencastFrame", screencast_params_text(frame));
    }
    virtual void on_dev_tools_agent_attached(const RefPtr<Browser>& browser) { (void)browser; }
    virtual void on_dev_tools_agent_detached(const RefPtr<Browser>& browser) { (void)browser; }
};

class WindowDelegate : public RefCounted {
public:
    // During cef_window_create_top_level, before it returns.
    virtual void on_window_created(const RefPtr<Window>& window) { (void)window; }
    // Once, when the window is gone.
    virtual void on_window_destroyed(const RefPtr<Window>& window) { (void)window; }
    // Asked before every close; false keeps the window.
    virtual bool can_close(const RefPtr<Window>& window) {
        (void)window;
        return true;
    }
    // Empty: the engine chooses.
    virtual Rect get_initial_bounds(const RefPtr<Window>& window) {
        (void)window;
        return {};
    }
    virtual bool is_frameless(const RefPtr<Window>& window) {
        (void)window;
        return false;
    }
    // The window this one is a child of on the window server (it moves and
    // stacks with it); null: a window of its own. Asked once, before
    // on_window_created.
    // (Out of line: Window is not complete here.)
    virtual RefPtr<Window> get_parent_window(const RefPtr<Window>& window, bool& is_menu, bool& can_activate_menu);
};

class BrowserViewDelegate : public RefCounted {
public:
    // The view's browser exists (the view was added to a window).
    virtual void on_browser_created(const RefPtr<BrowserView>& view, const RefPtr<Browser>& browser) {
        (void)view, (void)browser;
    }
    // A pop-up that on_before_popup allowed got its own view (its browser
    // exists, before its on_after_created); true when the delegate placed it
    // in a window of its own, false lets the engine do it.
    virtual bool on_popup_browser_view_created(const RefPtr<BrowserView>& view, const RefPtr<BrowserView>& popup,
                                               bool is_devtools) {
        (void)view, (void)popup, (void)is_devtools;
        return false;
    }
    // The delegate of an allowed pop-up's view, asked before the view is
    // made; null: none. Settings and client may be changed in place.
    virtual RefPtr<BrowserViewDelegate> get_delegate_for_popup_browser_view(const RefPtr<BrowserView>& view,
                                                                            BrowserSettings& settings,
                                                                            RefPtr<Client>& client, bool is_devtools) {
        (void)view, (void)settings, (void)client, (void)is_devtools;
        return nullptr;
    }
};

class RequestContextHandler : public RefCounted {
public:
    // Once per created context: the context, or null when it could not start.
    virtual void on_request_context_initialized(const RefPtr<RequestContext>& context) { (void)context; }
};

class ProfileDeleteCallback : public RefCounted {
public:
    // Once, on the UI thread.
    virtual void on_profile_deleted(std::string_view path, bool success) = 0;
};

// The handlers of a client, asked once each; all null without a client.
struct ClientHandlers {
    RefPtr<LifeSpanHandler> life_span;
    RefPtr<LoadHandler> load;
    RefPtr<DisplayHandler> display;
    RefPtr<RequestHandler> request;
    RefPtr<DownloadHandler> download;
    RefPtr<KeyboardHandler> keyboard;
    RefPtr<PermissionHandler> permission;
    // file chooser
    RefPtr<DialogHandler> dialog;
    // context menu
    RefPtr<ContextMenuHandler> context_menu;
    RefPtr<LoginHandler> login;
};

inline ClientHandlers client_handlers(const RefPtr<Client>& client) {
    ClientHandlers h;
    if (!client) return h;
    h.life_span = client->get_life_span_handler();
    h.load = client->get_load_handler();
    h.display = client->get_display_handler();
    h.request = client->get_request_handler();
    h.download = client->get_download_handler();
    h.keyboard = client->get_keyboard_handler();
    h.permission = client->get_permission_handler();
    // file chooser
    h.dialog = client->get_dialog_handler();
    // context menu
    h.context_menu = client->get_context_menu_handler();
    h.login = client->get_login_handler();
    return h;
}

// page source
// The longest source a frame hands over, in UTF-16 code units; a longer
// document is cut there (a page must not be able to exhaust our memory).
inline constexpr std::size_t kMaxSourceCharacters = 33554432;

// Receives a frame's source (get_source), on the UI thread, at most once.
// `text` is the engine's UTF-16 serialisation and may hold unpaired
// surrogates; `cut` says the document was longer than kMaxSourceCharacters
// and `text` is its start. An engine that cannot deliver releases the
// visitor without a call.
class StringVisitor : public RefCounted {
public:
    virtual void visit(std::u16string_view text, bool cut) = 0;
    // The same from an engine whose serialisation is UTF-8 already (well
    // formed: unpaired surrogates were replaced by U+FFFD), so that a
    // visitor wanting UTF-8 is spared two conversions of the whole text. By
    // default converted and handed to visit().
    virtual void visit_utf8(std::string text, bool cut);
};

}  // namespace bc::platform::cef
