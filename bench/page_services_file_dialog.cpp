// A file-chooser round trip through our portal backend (a private bus
// connection, the Request's Response subscribed before the call, the wait)
// against one OpenFile call with its Response by a bare GIO client on a
// connection it keeps. Both run against the tests' portal on a private bus,
// which answers every call with a cancel.

#include <gio/gio.h>

#include <benchmark/benchmark.h>

#include <string>

#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/os/file_dialog/testing/test_portal.hpp"

namespace {

namespace fd = bc::platform::os::file_dialog;

// The portal is started on the first call and kept until exit. A failed start is kept too, as a
// null pointer, so later callers skip their benchmark without another attempt.
std::unique_ptr<fd::testing::TestPortal>& bench_portal() {
    static std::unique_ptr<fd::testing::TestPortal> portal = [] {
        auto started = fd::testing::TestPortal::start({});
        if (!started) return std::unique_ptr<fd::testing::TestPortal>();
        // Points session bus lookups in this process at the private bus. `setenv` copies the text,
        // so the address string need not outlive the call.
        setenv("DBUS_SESSION_BUS_ADDRESS", (*started)->bus_address().c_str(), 1);
        return std::move(*started);
    }();
    return portal;
}

void BM_FileChooserThroughOurPortalBackend(benchmark::State& state) {
    if (!bench_portal()) {
        state.SkipWithError("no test portal");
        return;
    }
    auto backend = fd::portal_backend();
    // The dialog is described once, outside the loop, so only `show` is timed.
    fd::FileDialog dialog;
    dialog.set_directory("/tmp").add_filter("Supported files", {"csv"}).add_filter("All files", {"*"});
    for (auto _ : state) {
        auto choice = backend->show(fd::Pick::one_file, dialog);
        benchmark::DoNotOptimize(choice);
    }
}
BENCHMARK(BM_FileChooserThroughOurPortalBackend)->Unit(benchmark::kMicrosecond);

// Shared by the waiting loop and the signal callback without a lock, since the callback runs on
// the same thread, from the context that loop iterates.
struct BareWait {
    bool done = false;
};

void BM_BareGioOpenFileWithItsResponse(benchmark::State& state) {
    if (!bench_portal()) {
        state.SkipWithError("no test portal");
        return;
    }
    // GIO delivers a signal to the context that was the thread's default when it was subscribed,
    // so this one is pushed before any subscription is made.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(bench_portal()->bus_address().c_str(), flags, nullptr, nullptr, &error);
    if (connection == nullptr) {
        state.SkipWithError("no bus");
        return;
    }
    // Request paths carry the caller's unique name without its colon and with underscores for
    // dots: ":1.42" becomes "1_42".
    std::string sender = g_dbus_connection_get_unique_name(connection) + 1;
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    int n = 0;
    for (auto _ : state) {
        const std::string token = "bare" + std::to_string(n++);
        // Built from the sender and token before the call, so the subscription can already be in
        // place when a fast Response arrives.
        const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        BareWait wait;
        const guint id = g_dbus_connection_signal_subscribe(
            connection, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                static_cast<BareWait*>(data)->done = true;
            },
            &wait, nullptr);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // Must be the same token as in `path`, or the Response would come on a path nobody listens
        // to.
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // The synchronous call does not run callbacks of `context`; a Response that arrives
        // meanwhile stays queued there until the loop below dispatches it. The floating parameters
        // are consumed by the call.
        GVariant* reply =
            g_dbus_connection_call_sync(connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                        "org.freedesktop.portal.FileChooser", "OpenFile",
                                        g_variant_new("(ssa{sv})", "", "", &options), G_VARIANT_TYPE("(o)"),
                                        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        while (!wait.done) g_main_context_iteration(context, TRUE);
        // `wait` lives on this iteration's stack and the callback holds its address, so the
        // subscription ends before it goes out of scope.
        g_dbus_connection_signal_unsubscribe(connection, id);
    }
    (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
    // Work still queued on the context is then drained before the context is popped and released.
    g_object_unref(connection);
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}
BENCHMARK(BM_BareGioOpenFileWithItsResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
