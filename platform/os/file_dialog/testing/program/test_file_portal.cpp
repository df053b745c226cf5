// bc_test_file_portal: a file chooser portal for tests. It owns
// org.freedesktop.portal.Desktop on the bus of DBUS_SESSION_BUS_ADDRESS and
// answers org.freedesktop.portal.FileChooser's OpenFile and SaveFile from a
// file of answers, one line per call in order:
//   cancel                  the user cancels (response 1)
//   never                   the call is never answered
//   crash                   the request is made, then the portal dies
//   /a/path<TAB>/another    the user chooses these paths
//   wait:MS <answer>        the answer (cancel or paths) after MS ms, the
//                           chooser open meanwhile
// Past the last line every call is cancelled. With --log FILE each call is
// written as one JSON line {"method","title","multiple","directory",
// "current_folder","current_name","filters"}. Prints "ready" once it owns
// the name.

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace {

// GDBus answers a call whose arguments don't match these signatures with an error by itself, so
// on_call can unpack its parameters without checking their types.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Lives on main's stack and reaches the D-Bus callbacks as their user data, which works because
// main stays in the main loop while they can run.
struct Portal {
    std::vector<std::string> answers;
    // Index of the answer for the next call. OpenFile and SaveFile share it, so the answers follow
    // the order of calls whichever method is used.
    std::size_t next = 0;
    std::string log_path;
    GMainLoop* loop = nullptr;
};

std::string next_answer(Portal& portal) {
    if (portal.next >= portal.answers.size()) return "cancel";
    return portal.answers[portal.next++];
}

// Builds the object path of a request from the caller's unique name and its token: sender ":1.42"
// with token "abc" gives "/org/freedesktop/portal/desktop/request/1_42/abc". The colon and the
// dots must go because D-Bus object paths don't allow them. A caller that knows its own name and
// token can work out the same path and subscribe to the Response before it makes the call.
std::string request_path(const char* sender, const std::string& token) {
    std::string s = sender != nullptr ? sender : "";
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s) {
        if (c == '.') c = '_';
    }
    return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
}

bc::Json options_json(const char* method, const char* title, GVariant* options) {
    // Every key gets a default here, so a log line has the same shape whether or not the caller
    // sent the option; a lookup that fails or finds another type leaves the default.
    bc::Json line = {
        {"method", method},          {"title", title},          {"multiple", false},           {"directory", false},
        {"current_folder", nullptr}, {"current_name", nullptr}, {"filters", bc::Json::array()}};
    gboolean flag = FALSE;
    if (g_variant_lookup(options, "multiple", "b", &flag)) line["multiple"] = flag != FALSE;
    if (g_variant_lookup(options, "directory", "b", &flag)) line["directory"] = flag != FALSE;
    // The folder travels as a byte string ("ay") and not as "s", since a file name need not be
    // valid UTF-8.
    if (GVariant* folder = g_variant_lookup_value(options, "current_folder", G_VARIANT_TYPE("ay"))) {
        line["current_folder"] = std::string(g_variant_get_bytestring(folder));
        g_variant_unref(folder);
    }
    const gchar* name = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &name)) line["current_name"] = name;
    if (GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, filters);
        const gchar* label = nullptr;
        GVariantIter* patterns = nullptr;
        // Each filter becomes a pair of its label and its patterns, such as ["Images", [[0,
        // "*.png"]]]. g_variant_iter_next hands out a new inner iterator each round, which is why
        // it is freed in the loop; the label is only borrowed from `filters`.
        while (g_variant_iter_next(&iter, "(&sa(us))", &label, &patterns)) {
            bc::Json entry = bc::Json::array();
            guint32 kind = 0;
            const gchar* pattern = nullptr;
            while (g_variant_iter_next(patterns, "(u&s)", &kind, &pattern)) entry.push_back({kind, pattern});
            g_variant_iter_free(patterns);
            line["filters"].push_back({label, entry});
        }
        g_variant_unref(filters);
    }
    return line;
}

// What a response needs after on_call has returned. The strings are copies because the sender's
// name belongs to the message being handled, which may be gone when a delayed answer is sent.
struct Pending {
    GDBusConnection* connection;
    std::string sender;
    std::string path;
    std::string answer;
};

// Sends the Request's Response for `pending` and frees it.
void respond(Pending* pending) {
    const std::string& answer = pending->answer;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Response code 1 means cancelled and 0 means success. Results stay empty for a cancel;
    // otherwise they hold "uris", which may be an empty list if the answer is an empty line.
    guint32 code = 1;
    if (answer != "cancel") {
        code = 0;
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        std::size_t start = 0;
        // Splits at tabs: "/a<TAB>/b" gives "/a" from 0 and "/b" from 3. The test is <= so that a
        // trailing tab leads to one last empty item, which is skipped, and the loop then ends at
        // the missing tab.
        while (start <= answer.size()) {
            const std::size_t tab = answer.find('\t', start);
            const std::string item = answer.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            if (!item.empty()) {
                gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
                if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
                g_free(uri);
            }
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    }
    // Sent to the caller alone, from the request's path. Passing the builder to g_variant_new ends
    // it, and the signal takes over the floating value, so nothing is left to free but `pending`.
    g_dbus_connection_emit_signal(pending->connection, pending->sender.c_str(), pending->path.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", code, &results), nullptr);
    delete pending;
}

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto& portal = *static_cast<Portal*>(user_data);
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // `parent` and `title` point into `parameters`, while `options` is a reference of its own that
    // must be released.
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    // Logged before the answer is looked at, so calls answered with "never" or "crash" show up
    // too. The stream closes at the end of the block, which writes the line out before _exit could
    // lose it.
    if (!portal.log_path.empty()) {
        std::ofstream log(portal.log_path, std::ios::app);
        log << options_json(method, title, options).dump() << "\n";
    }
    // The fallback stays in place when the caller sends no handle_token. A token that is found
    // points into `options`, so the path has to be built before `options` is released.
    const gchar* token = "t";
    (void)g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string path = request_path(sender, token);
    g_variant_unref(options);
    const std::string answer = next_answer(portal);
    if (answer == "never") {
        // Kept unanswered: the caller's time-out ends it.
        g_object_ref(invocation);
        return;
    }
    std::string rest = answer;
    guint delay_ms = 0;
    // For "wait:50 /a" the number is read from index 5, giving 50, and the text after the space at
    // index 7, "/a", is the answer. Without a space the call is cancelled after the delay.
    if (answer.rfind("wait:", 0) == 0) {
        const std::size_t space = answer.find(' ');
        delay_ms = static_cast<guint>(std::strtoul(answer.c_str() + 5, nullptr, 10));
        rest = space == std::string::npos ? "cancel" : answer.substr(space + 1);
    }
    // The caller must get the request's handle before the Response that belongs to it, so the
    // method returns first and respond comes later. This call also gives up the invocation.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // GDBus sends from a worker thread; without the flush, _exit could end the process with the
    // reply still queued, and the caller would see a failed call instead of a request that is
    // never completed.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    if (rest == "crash") _exit(3);
    auto* pending = new Pending{connection, sender, path, rest};
    if (delay_ms == 0) {
        respond(pending);
        return;
    }
    g_timeout_add(
        delay_ms,
        [](gpointer data) -> gboolean {
            respond(static_cast<Pending*>(data));
            // One run only: respond has deleted `pending`, so a second run would use freed memory.
            return G_SOURCE_REMOVE;
        },
        pending);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    // The interface declares a single property, the version, so the name needs no check.
    return g_variant_new_uint32(3);
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    // Options come in pairs of flag and value, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--answers") {
            std::ifstream in(argv[i + 1]);
            std::string line;
            while (std::getline(in, line)) portal.answers.push_back(line);
        } else if (flag == "--log") {
            portal.log_path = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    // Ends this process when the bus goes away, so it doesn't outlive a bus that a test kills.
    g_dbus_connection_set_exit_on_close(connection, TRUE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name on the bus
    // can call the interface at once.
    if (g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                          &portal, nullptr, &error) == 0) {
        std::fprintf(stderr, "cannot register: %s\n", error->message);
        return 1;
    }
    portal.loop = g_main_loop_new(nullptr, FALSE);
    // With DO_NOT_QUEUE a name that is already taken counts as lost at once instead of being
    // waited for. The second callback quits the loop, which therefore has to exist by now.
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            // Output to a pipe is buffered, and a parent waiting for this line would not see it
            // without the flush.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            std::fprintf(stderr, "lost the portal name\n");
            g_main_loop_quit(static_cast<Portal*>(data)->loop);
        },
        &portal, nullptr);
    g_main_loop_run(portal.loop);
    // The loop ends only when the name is lost, so getting here is a failure.
    return 1;
}
