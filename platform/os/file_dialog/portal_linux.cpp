// The desktop's portal over GIO: each dialog has a main context of its own on
// the calling thread and a private bus connection (GLib's shared session bus
// would end the process when the bus goes away), so dialogs of several tabs
// never wait for each other. One idle connection is kept for the next dialog
// on the same bus, which spares it the bus's greeting. The Request's
// Response is subscribed before the call, as the portal may answer before
// its reply is read. A connection's "closed" signal goes to the context it
// was made in, so a closed bus is noticed by looking at it while waiting.

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/os/file_dialog/file_dialog.hpp"
#include "util/log.hpp"

namespace bc::platform::os::file_dialog {
namespace {

// Used both as the destination of the call and as the name whose owner is watched, so the two must
// stay the same.
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* chooser_interface = "org.freedesktop.portal.FileChooser";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
// Bounds on what the portal answers.
constexpr std::size_t max_uris = 4096;
// Compared with the string's length without its closing NUL. A longer URI is skipped with a
// warning and the rest of the answer is still used.
constexpr std::size_t max_uri_bytes = 64 * 1024;

// Shared by the whole process, so two dialogs get different request paths even when they use the
// same kept connection one after the other.
std::atomic<std::uint64_t> g_next_token{1};

// `none` means that the dialog is still running. `no_portal` alone leads to the fallback without a
// chooser; `cancelled` gives nothing to the caller.
enum class Ending { none, answered, cancelled, no_portal };

// The state of one dialog, on the stack of show(). The callbacks get a raw pointer to it and run
// on the same thread, inside iterations of `context`, so no field needs a lock. It must outlive
// every pending operation and subscription, which show() sees to before it returns.
struct DialogState {
    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    GCancellable* cancellable = nullptr;
    int pending = 0;  // async operations whose callback has not run
    Ending ending = Ending::none;
    std::string no_portal_reason;
    Choice choice;
    // The path now subscribed to, compared with the handle the portal returns.
    std::string request_path;
    std::string address;  // of the bus
    // Zero means not subscribed; show() removes those that are set.
    guint response_subscription = 0;
    guint owner_subscription = 0;
    bool finished() const { return ending != Ending::none; }
    // The first ending wins. An error that comes in late, such as the cancellation during
    // clean-up, cannot replace an answer.
    void end(Ending e) {
        if (ending == Ending::none) ending = e;
    }
};

// Copies the message; the caller still owns the error and clears it.
std::string error_text(GError* error) { return error != nullptr ? std::string(error->message) : "unknown error"; }

// Tells a missing portal from one that failed. Only the former makes a save fall back to a free
// name, while errors such as a refused access cancel the dialog. The error is matched by GLib's
// code first and then by the D-Bus name it carries.
bool is_no_portal_error(GError* error) {
    if (error == nullptr) return false;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return true;
    }
    // Returns a newly allocated string, or null for an error that did not come over the bus;
    // g_free accepts both.
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool unknown =
        remote != nullptr && (std::string_view(remote) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                              std::string_view(remote) == "org.freedesktop.DBus.Error.NameHasNoOwner");
    g_free(remote);
    return unknown;
}

// "/org/freedesktop/portal/desktop/request/<sender without ':', '.' as '_'>/<token>"
std::string request_path_for(const char* unique_name, std::string_view token) {
    // The connection name ":1.42" with the token "brindlecourt7" gives
    // ".../request/1_42/brindlecourt7". This has to match the portal's own rule, or the early
    // subscription listens on the wrong path.
    std::string sender = unique_name != nullptr ? unique_name : "";
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Receives the user's decision. The type is checked before unpacking, as g_variant_get requires a
// matching format, and a message of another shape leaves the dialog waiting.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user_data) {
    auto* state = static_cast<DialogState*>(user_data);
    if (state->finished() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    // The "@" hands out a new reference to the results, so both ways out below have to release it.
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    if (code != 0) {
        g_variant_unref(results);
        state->end(Ending::cancelled);
        return;
    }
    std::vector<std::filesystem::path> paths;
    // Null when the entry is missing or is not a list of strings. The dialog then counts as
    // answered with no paths, which the pickers turn into nothing.
    GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"));
    if (uris != nullptr) {
        const gsize n = g_variant_n_children(uris);
        // The bound counts accepted paths, so skipped URIs do not use it up.
        for (gsize i = 0; i < n && paths.size() < max_uris; ++i) {
            gsize length = 0;
            GVariant* child = g_variant_get_child_value(uris, i);
            const gchar* uri = g_variant_get_string(child, &length);
            if (length > max_uri_bytes) {
                log::warn(log_target, "file_dialog: the chooser answered a URI of {} bytes, skipped", length);
                g_variant_unref(child);
                continue;
            }
            GError* error = nullptr;
            gchar* filename = g_filename_from_uri(uri, nullptr, &error);
            if (filename == nullptr) {
                log::warn(log_target, "file_dialog: the chooser answered a URI that is not a local file, skipped: {}",
                          error_text(error));
                g_clear_error(&error);
            } else {
                paths.emplace_back(filename);
                g_free(filename);
            }
            g_variant_unref(child);
        }
        g_variant_unref(uris);
    }
    g_variant_unref(results);
    // Set before the ending, though an empty list is still an answer here and not a cancel.
    state->choice = std::move(paths);
    state->end(Ending::answered);
}

// Follows the portal's name on the bus. An empty new owner means that its process is gone and no
// Response can come any more; a portal being started also causes this signal, but with a new
// owner, and is ignored.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer user_data) {
    auto* state = static_cast<DialogState*>(user_data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    // The "&" borrows the strings from `parameters`, so they are valid during this callback and
    // must not be freed.
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (std::string_view(name) == portal_name && std::string_view(new_owner).empty() && !state->finished()) {
        log::warn(log_target, "file_dialog: the file chooser left the bus; cancelled");
        state->end(Ending::cancelled);
    }
}

// Listens for the Response on `path`, replacing an earlier subscription. Without the removal the
// old one would stay on the connection with a pointer to this dialog's state, as show() knows only
// the latest id.
void subscribe_response(DialogState& state, const std::string& path) {
    if (state.response_subscription != 0) {
        g_dbus_connection_signal_unsubscribe(state.connection, state.response_subscription);
    }
    state.request_path = path;
    // The portal sends Response to its caller alone, so the bus needs no
    // match rule for it (one message less each way per dialog).
    state.response_subscription =
        g_dbus_connection_signal_subscribe(state.connection, nullptr, request_interface, "Response", path.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &state, nullptr);
}

// Ends the connecting step. `pending` drops on failure and on cancellation too, since the loops in
// run() and show() wait for it to reach zero.
void on_connected(GObject*, GAsyncResult* result, gpointer user_data) {
    auto* state = static_cast<DialogState*>(user_data);
    --state->pending;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == nullptr) {
        // After a time-out the dialog has already ended, so the cancelled attempt leaves no reason
        // and changes nothing.
        if (!state->finished()) {
            state->no_portal_reason = fmt::format("no session bus: {}", error_text(error));
            state->end(Ending::no_portal);
        }
        g_clear_error(&error);
        return;
    }
    // Stored even when the dialog ended meanwhile, so that show() can pass the connection on to
    // keep_idle.
    state->connection = connection;
}

// The reply to OpenFile or SaveFile. Success only says that the portal took the request and leaves
// the dialog open; the paths come later through on_response. A failure ends the dialog, with the
// reason chosen from the error.
void on_called(GObject* source, GAsyncResult* result, gpointer user_data) {
    auto* state = static_cast<DialogState*>(user_data);
    --state->pending;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        if (!state->finished()) {
            if (is_no_portal_error(error)) {
                state->no_portal_reason = error_text(error);
                state->end(Ending::no_portal);
            } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                       g_dbus_connection_is_closed(G_DBUS_CONNECTION(source))) {
                // The same end as the bus check's, whichever notices first.
                log::warn(log_target, "file_dialog: the session bus closed; cancelled");
                state->end(Ending::cancelled);
            } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
                log::warn(log_target, "file_dialog: the file chooser did not answer in time; cancelled");
                state->end(Ending::cancelled);
            } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                // Cancellation is left out above because it comes from show() cleaning up, when
                // there is nothing to report.
                log::warn(log_target, "file_dialog: the file chooser failed: {}; cancelled", error_text(error));
                state->end(Ending::cancelled);
            }
        }
        g_clear_error(&error);
        return;
    }
    const gchar* handle = nullptr;
    // The handle points into the reply, which is why the reply is released only after
    // subscribe_response has copied the path.
    g_variant_get(reply, "(&o)", &handle);
    // Portals older than version 0.9 choose their own path.
    if (!state->finished() && handle != nullptr && state->request_path != handle) subscribe_response(*state, handle);
    g_variant_unref(reply);
}

GVariant* filters_variant(const std::vector<Filter>& filters) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const auto& filter : filters) {
        GVariantBuilder patterns;
        g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
        for (const auto& extension : filter.extensions) {
            if (extension.find('/') != std::string::npos) {
                g_variant_builder_add(&patterns, "(us)", 1u, extension.c_str());
            } else if (extension == "*") {
                g_variant_builder_add(&patterns, "(us)", 0u, "*");
            } else {
                g_variant_builder_add(&patterns, "(us)", 0u, ("*." + extension).c_str());
            }
        }
        // Adding the inner builder also ends it, so it needs no call of its own to finish or
        // clear.
        g_variant_builder_add(&list, "(sa(us))", filter.label.c_str(), &patterns);
    }
    return g_variant_builder_end(&list);
}

// Packs the parent window, the title and the options. `token` must be the one the request path was
// made from. The result is a floating reference, which g_dbus_connection_call takes over.
GVariant* call_parameters(Pick pick, const FileDialog& dialog, std::string_view token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The copy into a string supplies the closing NUL that a string_view does not promise.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(std::string(token).c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    // "multiple" and "directory" belong to OpenFile; a save sends the proposed name instead, when
    // there is one.
    if (pick != Pick::save) {
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(pick == Pick::several_files));
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(pick == Pick::folder));
    } else if (dialog.file_name()) {
        g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(dialog.file_name()->c_str()));
    }
    if (dialog.directory()) {
        // Bytes ending in NUL, as the portal wants a file name, not text.
        g_variant_builder_add(&options, "{sv}", "current_folder",
                              g_variant_new_bytestring(dialog.directory()->c_str()));
    }
    // The option is left out when there are no filters, so the portal gets no empty list.
    if (!dialog.filters().empty()) {
        g_variant_builder_add(&options, "{sv}", "filters", filters_variant(dialog.filters()));
    }
    // The window 0x3a00007 gives "x11:3a00007"; an empty string says that there is no parent.
    const std::string parent =
        dialog.parent().x11_window ? fmt::format("x11:{:x}", *dialog.parent().x11_window) : std::string();
    const std::string title = dialog.title().value_or("");
    return g_variant_new("(ssa{sv})", parent.c_str(), title.c_str(), &options);
}

// The answer when no chooser can be reached. A save that names its folder gets the first free name
// there, with a missing file name passed on as empty; everything else is cancelled, as there is no
// path to guess.
Choice without_chooser(Pick pick, const FileDialog& dialog, const std::string& reason) {
    if (pick != Pick::save || !dialog.directory()) {
        log::info(log_target, "file_dialog: no file chooser ({}); cancelled", reason);
        return std::nullopt;
    }
    auto path = first_free_name(*dialog.directory(), dialog.file_name().value_or(""));
    if (!path) {
        log::info(log_target, "file_dialog: no file chooser ({}); no free name in {}; cancelled", reason,
                  debug_path(*dialog.directory()));
        return std::nullopt;
    }
    log::info(log_target, "file_dialog: no file chooser; saving as {}", debug_path(*path));
    return std::vector<std::filesystem::path>{*path};
}

// The idle connection kept for the next dialog, with its bus's address.
std::mutex g_idle_mutex;
// Holds one reference, or null. Whoever takes the pointer out under the mutex owns that reference.
GDBusConnection* g_idle_connection = nullptr;
// Has a meaning only while a connection is kept; take_idle leaves the old text behind.
std::string g_idle_address;

// The kept connection when it is to `address` and still open, else null.
GDBusConnection* take_idle(const std::string& address) {
    GDBusConnection* found = nullptr;
    {
        std::lock_guard lock(g_idle_mutex);
        if (g_idle_connection != nullptr && g_idle_address == address)
            found = std::exchange(g_idle_connection, nullptr);
    }
    // The bus may have gone while the connection lay idle. Dropping it here makes run() open a new
    // one.
    if (found != nullptr && g_dbus_connection_is_closed(found)) {
        g_object_unref(found);
        return nullptr;
    }
    return found;
}

// Keeps `connection` (ours) for the next dialog when it is still open; the
// one kept before goes.
void keep_idle(GDBusConnection* connection, const std::string& address) {
    // The caller's reference is used up on either path: released here, or stored for the next
    // dialog.
    if (g_dbus_connection_is_closed(connection)) {
        g_object_unref(connection);
        return;
    }
    GDBusConnection* dropped = nullptr;
    {
        std::lock_guard lock(g_idle_mutex);
        // Dialogs that end together each hand in a connection, but one slot exists: the last to
        // arrive stays and the one before it is closed.
        dropped = std::exchange(g_idle_connection, connection);
        g_idle_address = address;
    }
    // Closing blocks, so it is done after the lock is released and other dialogs can use the slot
    // meanwhile.
    if (dropped != nullptr) {
        (void)g_dbus_connection_close_sync(dropped, nullptr, nullptr);
        g_object_unref(dropped);
    }
}

// A lost bus is noticed within about this time. The timer also wakes the blocking loop in run(),
// which might otherwise sleep on with no event to come.
constexpr guint bus_check_ms = 250;

// Stays attached after the dialog ends, until run() destroys its source; the check of finished()
// keeps it from logging a second line.
gboolean check_bus(gpointer user_data) {
    auto* state = static_cast<DialogState*>(user_data);
    if (!state->finished() && g_dbus_connection_is_closed(state->connection)) {
        log::warn(log_target, "file_dialog: the session bus closed; cancelled");
        state->end(Ending::cancelled);
    }
    return G_SOURCE_CONTINUE;
}

// Holds nothing but the time-out, which does not change after construction. Each show() works on
// its own state, so one backend can serve several threads at once.
class PortalBackend final : public Backend {
public:
    explicit PortalBackend(std::chrono::milliseconds call_timeout) : m_call_timeout(call_timeout) {}

    Choice show(Pick pick, const FileDialog& dialog) override {
        DialogState state;
        state.context = g_main_context_new();
        // GIO delivers results and signals to the context that is the thread's default when an
        // operation starts, so this has to come before any call in run().
        g_main_context_push_thread_default(state.context);
        state.cancellable = g_cancellable_new();
        run(state, pick, dialog);
        // Nothing may call back into `state` once it is gone.
        g_cancellable_cancel(state.cancellable);
        while (state.pending > 0) g_main_context_iteration(state.context, TRUE);
        // The subscriptions are removed before the connection is handed on: after keep_idle
        // another thread may be using it, and a signal must not reach this state.
        if (state.connection != nullptr) {
            if (state.response_subscription != 0) {
                g_dbus_connection_signal_unsubscribe(state.connection, state.response_subscription);
            }
            if (state.owner_subscription != 0) {
                g_dbus_connection_signal_unsubscribe(state.connection, state.owner_subscription);
            }
            keep_idle(state.connection, state.address);
        }
        while (g_main_context_pending(state.context)) g_main_context_iteration(state.context, FALSE);
        g_object_unref(state.cancellable);
        // Popped only once the loops above are done, and on the thread that pushed it.
        g_main_context_pop_thread_default(state.context);
        g_main_context_unref(state.context);
        // The fallback runs after the bus objects are released, since it needs nothing but the
        // dialog and the reason.
        if (state.ending == Ending::no_portal) return without_chooser(pick, dialog, state.no_portal_reason);
        if (state.ending == Ending::answered) return std::move(state.choice);
        return std::nullopt;
    }

private:
    // Gets a connection, sends the call and waits for the ending. Each way out leaves `ending`
    // set, which show() relies on to choose its result.
    void run(DialogState& state, Pick pick, const FileDialog& dialog) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // Without an address there is nothing to connect to, so the dialog ends before any
        // asynchronous work has started.
        if (address == nullptr) {
            state.no_portal_reason = fmt::format("no session bus: {}", error_text(error));
            state.end(Ending::no_portal);
            g_clear_error(&error);
            return;
        }
        state.address = address;
        state.connection = take_idle(state.address);
        // The message-bus flag makes GIO introduce itself to the bus, which assigns the unique
        // name that the request path is built from.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        if (state.connection == nullptr) {
            // Counted before the start, so that the callback's decrement has its match. With a
            // kept connection the count stays at zero and the loop below is skipped.
            ++state.pending;
            g_dbus_connection_new_for_address(address, flags, nullptr, state.cancellable, on_connected, &state);
        }
        g_free(address);
        // The bus itself is bounded like the call.
        bool late = false;
        // Lets the blocking iteration return when the bus stays silent; without a timer it could
        // wait without end.
        GSource* timer = g_timeout_source_new(static_cast<guint>(m_call_timeout.count()));
        g_source_set_callback(
            timer,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(timer, state.context);
        while (state.pending > 0 && !late) g_main_context_iteration(state.context, TRUE);
        // The source points to the local `late`, so it must be destroyed before this function goes
        // on to return.
        g_source_destroy(timer);
        g_source_unref(timer);
        if (state.connection == nullptr) {
            // A refused connection has already ended the dialog as `no_portal` in on_connected;
            // what remains here is the time-out.
            if (!state.finished()) {
                log::warn(log_target, "file_dialog: the session bus did not answer in time; cancelled");
                state.end(Ending::cancelled);
            }
            return;
        }
        // Subscribed before the call, so a portal that exits right after taking it is still
        // noticed. The portal's name as the argument filter keeps out other programs' changes.
        state.owner_subscription =
            g_dbus_connection_signal_subscribe(state.connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                               "NameOwnerChanged", "/org/freedesktop/DBus", portal_name,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &state, nullptr);
        const std::string token = fmt::format("brindlecourt{}", g_next_token.fetch_add(1));
        subscribe_response(state, request_path_for(g_dbus_connection_get_unique_name(state.connection), token));
        ++state.pending;
        // The time-out covers the reply with the request's handle and not the user's choice. A
        // reply of another type than "(o)" is reported as an error.
        g_dbus_connection_call(state.connection, portal_name, portal_path, chooser_interface,
                               pick == Pick::save ? "SaveFile" : "OpenFile", call_parameters(pick, dialog, token),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_call_timeout.count()),
                               state.cancellable, on_called, &state);
        // The user's wait has no bound once the portal took the call; a bus
        // that closes ends it.
        GSource* watch = g_timeout_source_new(bus_check_ms);
        g_source_set_callback(watch, check_bus, &state, nullptr);
        g_source_attach(watch, state.context);
        while (!state.finished()) g_main_context_iteration(state.context, TRUE);
        // The source holds a pointer to `state` and would go on firing in the loops of show().
        g_source_destroy(watch);
        g_source_unref(watch);
    }

    // Applied to the connecting and to the call separately: with 5 s a dialog may spend up to 5 s
    // on each before it gives up.
    std::chrono::milliseconds m_call_timeout;
};

}  // namespace

std::shared_ptr<Backend> portal_backend(std::chrono::milliseconds call_timeout) {
    return std::make_shared<PortalBackend>(call_timeout);
}

}  // namespace bc::platform::os::file_dialog
