// The Secret Service, spoken over GIO's D-Bus client on a private bus
// connection of the store's own (GLib's shared session bus ends the process
// when the bus goes away, and libsecret's service proxy cannot be bound to
// another connection). The connection is kept and made again once closed:
// gnome-keyring keeps state for every client that stored or read through a
// connection of its own, and after some hundreds of them it can no longer
// open its token session for a new client (ReadAlias then answers "/", "no
// default collection", and SearchItems "is not implemented"). Sessions are
// closed after use, or a long-lived connection would pile them up. A
// watchdog cancels the call at the store's time limit.

#include <gio/gio.h>

#include <array>
#include <mutex>
#include <condition_variable>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "platform/os/keychain/secret_store.hpp"
#include "util/failure.hpp"

namespace bc::platform::os::keychain {
namespace {

// Call::run passes data() on as a C string, so this must stay a view of a whole literal, which
// ends in a NUL.
constexpr std::string_view secret_service_name = "org.freedesktop.secrets";

// Holds the error of one GLib call and frees it on scope exit. GLib expects the pointer to be null
// when a call starts, so a slot serves a single call; open_connection() uses a fresh one for its
// second.
struct ErrorSlot {
    GError* error = nullptr;
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error != nullptr) g_error_free(error);
    }
    GError** out() { return &error; }
};

// Owns one reference of a GLib value and drops it with `Unref`.
template <class T, void (*Unref)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    // Takes over a reference the caller already holds and adds none. To share an object that stays
    // owned elsewhere, call g_object_ref first, as connect() does.
    explicit Owned(T* raw) : p(raw) {}
    Owned(Owned&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // The old reference is dropped before the new one is taken; without the self check, assigning
    // an object to itself would release the value it is meant to keep.
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            if (p != nullptr) Unref(p);
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }
    ~Owned() {
        if (p != nullptr) Unref(p);
    }
    T* get() const { return p; }
};

// g_object_unref takes an untyped pointer, while Owned wants a function of exactly T*; this gives
// it that signature.
template <class T>
void unref_object(T* object) {
    g_object_unref(object);
}

template <class T>
using Object = Owned<T, unref_object<T>>;
using Variant = Owned<GVariant, g_variant_unref>;

// Cancels its GCancellable when the time limit passes before it is dropped.
class Watchdog {
public:
    // The thread starts in the constructor's body, when the mutex, the condition and the flags it
    // uses are already initialised. The limit runs from here and spans everything done under this
    // watchdog, not a single call.
    explicit Watchdog(std::chrono::milliseconds limit) : m_cancellable(g_cancellable_new()) {
        m_thread = std::thread([this, limit] {
            std::unique_lock lock(m_mutex);
            // wait_for returns the predicate's value, so false means the limit passed with
            // m_finished still unset. With a limit of 5000 ms and work done after 20 ms, the
            // destructor wakes the thread at 20 ms and nothing is cancelled.
            if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                // Set before the cancellation and under the lock, so whoever sees a call fail
                // because of it finds fired() true.
                m_fired = true;
                g_cancellable_cancel(m_cancellable);
            }
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // The order matters: set the flag under the lock, wake the thread, join it, and only then drop
    // the cancellable, which the thread may use until it ends.
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
        g_object_unref(m_cancellable);
    }
    GCancellable* cancellable() const { return m_cancellable; }
    bool fired() {
        std::lock_guard lock(m_mutex);
        return m_fired;
    }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    bool m_fired = false;
    std::thread m_thread;
};

constexpr const char* service_path = "/org/freedesktop/secrets";
constexpr const char* service_interface = "org.freedesktop.Secret.Service";
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* item_interface = "org.freedesktop.Secret.Item";
// The path the service gives where there is no object: no prompt needed, or no collection behind
// an alias. As a string_view it makes comparisons with a gchar pointer compare the text and not
// the addresses.
constexpr std::string_view no_object = "/";

// Returns a floating reference, which the container it is put into takes over; the caller must not
// unref it. set() stores the same two attributes that search() looks for, so changing them here
// would leave items already stored unfound.
GVariant* attributes_of(const SecretKey& key) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", key.service.c_str());
    g_variant_builder_add(&builder, "{ss}", "account", key.account.c_str());
    return g_variant_builder_end(&builder);
}

std::vector<std::string> object_paths(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    // "&o" lends a pointer into the array instead of allocating, so each path is copied into the
    // vector while the array is alive. An empty array gives an empty vector.
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
    return out;
}

// Every operation starts one Watchdog, takes a connection from connect() and makes its method
// calls through a Call that ties the two together. Only the connection outlives an operation;
// sessions and search results do not.
class SecretServiceStore final : public SecretStore {
public:
    explicit SecretServiceStore(SecretServiceOptions options) : m_options(std::move(options)) {}

    // An unlocked match is used even if locked ones exist too. With locked matches alone the
    // answer is a Locked error, and with none the default collection is checked before an empty
    // optional may say "not found".
    SecretResult<std::optional<SecretBuffer>> find(const SecretKey& key) override {
        // Declared first and so destroyed last: the connection and the call below use its
        // cancellable.
        Watchdog watchdog(m_options.timeout);
        auto bus = BC_TRY(connect(watchdog));
        Call call{*this, watchdog, bus.get()};
        auto found = BC_TRY(search(call, key));
        if (found.unlocked.empty()) {
            if (!found.locked.empty()) return locked("Secret Service item is locked");
            BC_TRY(check_default_collection(call));
            return std::optional<SecretBuffer>();
        }
        // Opened only after a match is known, so a miss leaves no session to close.
        auto session = BC_TRY(open_session(call));
        auto reply = call.run(found.unlocked.front(), item_interface, "GetSecret",
                              g_variant_new("(o)", session.c_str()), "((oayays))");
        // Comes before the check of the reply, so the session is closed when GetSecret fails as
        // well.
        close_session(call, session);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // The reply is a tuple around one struct of session, parameters, value and content type;
        // child 2 of that struct is the value.
        Variant secret(g_variant_get_child_value(reply->p, 0));
        Variant value(g_variant_get_child_value(secret.p, 2));
        gsize length = 0;
        // The pointer is lent by value and lasts no longer than it. The size comes from length, so
        // a secret may contain NUL bytes.
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value.p, &length, 1));
        return std::optional<SecretBuffer>(SecretBuffer(std::string_view(bytes, length)));
    }

    // Creates the item in the default collection, or replaces the one with the same attributes.
    // The collection is looked up before a session is opened, so a missing one leaves nothing to
    // close.
    SecretResult<void> set(const SecretKey& key, std::string_view label, std::string_view secret) override {
        Watchdog watchdog(m_options.timeout);
        auto bus = BC_TRY(connect(watchdog));
        Call call{*this, watchdog, bus.get()};
        auto collection = BC_TRY(default_collection(call));
        auto session = BC_TRY(open_session(call));

        // A string_view need not end in a NUL, which g_variant_new_string relies on.
        const std::string label_text(label);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string(label_text.c_str()));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes_of(key));
        // The value travels in a copy that GLib owns; wipe ours after the call.
        std::string copy(secret);
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, copy.data(), copy.size(), 1);
        // A plain session has no encryption parameters, but the struct still needs the field, so
        // an empty byte array fills it.
        GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        // The "@ay" fields take the two finished arrays as they are, and the builder is consumed
        // by "a{sv}". The final TRUE asks the service to replace a matching item; with FALSE a
        // second set() for the same key would add a duplicate.
        GVariant* args =
            g_variant_new("(a{sv}(o@ay@ays)b)", &properties, session.c_str(), parameters, value, "text/plain", TRUE);
        // The variant has its own bytes by now, so the copy can be wiped before the call is even
        // sent.
        wipe(copy);
        auto reply = call.run(collection, collection_interface, "CreateItem", args, "(oo)");
        close_session(call, session);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const gchar* item = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(reply->p, "(&o&o)", &item, &prompt);
        // A real prompt path means the service wants the user to act before it creates the item.
        // No prompt is run here, so the secret is not stored and the caller is told that the
        // collection is locked.
        if (prompt != no_object) return locked("Secret Service collection is locked");
        return {};
    }

    SecretResult<bool> remove(const SecretKey& key) override {
        Watchdog watchdog(m_options.timeout);
        auto bus = BC_TRY(connect(watchdog));
        Call call{*this, watchdog, bus.get()};
        auto found = BC_TRY(search(call, key));
        // Checked before the first deletion, so a mix of locked and unlocked matches is refused
        // with nothing removed.
        if (!found.locked.empty()) return locked("Secret Service item is locked");
        if (found.unlocked.empty()) {
            BC_TRY(check_default_collection(call));
            return false;
        }
        // Several items can carry the same attributes; true is returned only after the service has
        // accepted the deletion of each. No session is needed, as no secret is transferred.
        for (const auto& item : found.unlocked) {
            auto reply = BC_TRY(call.run(item, item_interface, "Delete", nullptr, "(o)"));
            const gchar* prompt = nullptr;
            g_variant_get(reply.p, "(&o)", &prompt);
            if (prompt != no_object) return locked("Secret Service item is locked");
        }
        return true;
    }

private:
    static std::unexpected<SecretError> locked(std::string text) {
        return std::unexpected(SecretError{SecretErrorKind::Locked, Failure(std::move(text))});
    }
    // The service answered but cannot be used for this.
    static std::unexpected<SecretError> unusable(std::string_view why) {
        // The last field is the flag that translate() computes as reached: the service did answer.
        return std::unexpected(SecretError{SecretErrorKind::Unavailable,
                                           Failure(fmt::format("Secret Service is unavailable: {}", why)), true});
    }

    // Turns a failed GLib call into the store's error. The error stays owned by the caller, though
    // its message is shortened here.
    SecretError translate(Watchdog& watchdog, GError* error) const {
        // Tested first, because a cancelled call also leaves a GError, whose text would hide that
        // the time limit was the cause.
        if (watchdog.fired()) {
            return {SecretErrorKind::Unavailable,
                    Failure(
                        fmt::format("Secret Service is unavailable: timed out after {} ms", m_options.timeout.count())),
                    true};
        }
        if (error == nullptr) return {SecretErrorKind::Failed, Failure("Secret Service failed: unknown error")};
        // Has to be read before the strip below, which removes the remote name from the message.
        // It is null for errors raised on this side, such as a failed connection.
        gchar* remote = g_dbus_error_get_remote_error(error);
        const std::string remote_name = remote != nullptr ? remote : "";
        g_free(remote);
        g_dbus_error_strip_remote_error(error);
        const std::string why = error->message;
        if (remote_name == "org.freedesktop.Secret.Error.IsLocked") {
            return {SecretErrorKind::Locked, Failure("Secret Service collection is locked")};
        }
        const bool secret_error = remote_name.starts_with("org.freedesktop.Secret.Error.");
        // Secret Service errors are failures of the request, except NoSuchObject, which falls
        // through to Unavailable below.
        if (secret_error && remote_name != "org.freedesktop.Secret.Error.NoSuchObject") {
            return {SecretErrorKind::Failed, Failure("Secret Service failed: " + why)};
        }
        // Everything else means the service cannot be used: no bus, no
        // service on it, an object that does not exist, a dropped connection.
        // GDBus answers a path it serves nothing at with UnknownMethod.
        const bool reached = remote_name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                             remote_name == "org.freedesktop.DBus.Error.UnknownObject";
        return {SecretErrorKind::Unavailable, Failure("Secret Service is unavailable: " + why), reached};
    }

    // Lives for one operation on the stack. It borrows all three members, so the caller must hold
    // the store, the watchdog and its own reference to the connection for as long.
    struct Call {
        const SecretServiceStore& store;
        Watchdog& watchdog;
        GDBusConnection* connection;

        // Makes one blocking method call. A floating args is consumed by it, and null stands for
        // no arguments. GLib turns a reply of another type than reply_type into an error, so
        // callers can unpack a successful reply without checking its shape.
        SecretResult<Variant> run(const std::string& path, const char* interface, const char* method, GVariant* args,
                                  const char* reply_type) const {
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_sync(connection, secret_service_name.data(), path.c_str(), interface, method,
                                            args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<gint>(store.m_options.timeout.count()), watchdog.cancellable(),
                                            &error);
            if (reply == nullptr) {
                auto translated = store.translate(watchdog, error);
                if (error != nullptr) g_error_free(error);
                return std::unexpected(std::move(translated));
            }
            return Variant(reply);
        }

        // Reads the Locked property of an object. Get answers with a variant inside a tuple, so
        // two layers come off before the boolean is reached.
        SecretResult<bool> locked_flag(const std::string& path, const char* interface) const {
            auto reply = BC_TRY(
                run(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "Locked"), "(v)"));
            Variant boxed(g_variant_get_child_value(reply.p, 0));
            Variant inner(g_variant_get_variant(boxed.p));
            // The "(v)" asked for above says nothing about what is inside the variant, and
            // g_variant_get_boolean requires a boolean.
            if (!g_variant_is_of_type(inner.p, G_VARIANT_TYPE_BOOLEAN)) {
                return std::unexpected(
                    SecretError{SecretErrorKind::Failed, Failure("Secret Service failed: Locked is not a boolean")});
            }
            return g_variant_get_boolean(inner.p) != FALSE;
        }
    };

    struct Found {
        std::vector<std::string> unlocked;
        std::vector<std::string> locked;
    };

    // Returns a reference of the caller's own, so an operation keeps its connection even if
    // another thread replaces m_bus meanwhile.
    SecretResult<Object<GDBusConnection>> connect(Watchdog& watchdog) const {
        {
            std::lock_guard lock(m_bus_mutex);
            if (m_bus.get() != nullptr && !g_dbus_connection_is_closed(m_bus.get())) {
                return Object<GDBusConnection>(static_cast<GDBusConnection*>(g_object_ref(m_bus.get())));
            }
        }
        // Opened without the lock, so a slow bus does not hold up other threads here. Two of them
        // may each open a connection; the later one stays in m_bus and the other lasts until its
        // operation ends.
        auto made = open_connection(watchdog);
        if (!made) return made;
        std::lock_guard lock(m_bus_mutex);
        // Takes a second reference for the store, and the assignment drops the closed connection
        // held before. On failure this is not reached and m_bus stays as it was.
        m_bus = Object<GDBusConnection>(static_cast<GDBusConnection*>(g_object_ref(made->get())));
        return made;
    }

    SecretResult<Object<GDBusConnection>> open_connection(Watchdog& watchdog) const {
        std::string address = m_options.bus_address;
        // A configured address is used as given; otherwise GLib looks up the session bus, under
        // the same time limit.
        if (address.empty()) {
            ErrorSlot error;
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, watchdog.cancellable(), error.out());
            if (found == nullptr) return std::unexpected(translate(watchdog, error.error));
            address = found;
            g_free(found);
        }
        ErrorSlot error;
        // Connecting by address leaves both steps to the flags: authenticating as the client, and
        // greeting the message bus to get a name on it, without which the bus would route no
        // calls.
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        Object<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr,
                                                                                  watchdog.cancellable(), error.out()));
        if (connection.get() == nullptr) return std::unexpected(translate(watchdog, error.error));
        // A lost bus must only close the connection; connect() notices that and opens another at
        // the next operation.
        g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
        return connection;
    }

    SecretResult<std::string> open_session(const Call& call) const {
        // "plain": the secret crosses the local bus socket only.
        auto reply = BC_TRY(call.run(service_path, service_interface, "OpenSession",
                                     g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)"));
        const gchar* session = nullptr;
        // "v" hands out a reference of its own, unlike the lent "&o", so the output is unpacked
        // into an owner that releases it. A plain session has no use for it.
        Variant output;
        g_variant_get(reply.p, "(v&o)", &output.p, &session);
        // Copied, because the path points into the reply, which ends with this function.
        return std::string(session);
    }

    // A session left open is kept by the service (gnome-keyring holds its
    // objects even after the connection has gone): close it once used.
    static void close_session(const Call& call, const std::string& session) {
        (void)call.run(session, "org.freedesktop.Secret.Session", "Close", nullptr,
                       "()");  // failing costs nothing here
    }

    // Asks the service for items in any collection that carry both attributes. The arguments of a
    // D-Bus call form a tuple, hence the wrapping of the single dictionary; the tuple takes over
    // its floating reference.
    SecretResult<Found> search(const Call& call, const SecretKey& key) const {
        auto reply =
            BC_TRY(call.run(service_path, service_interface, "SearchItems",
                            g_variant_new_tuple(std::array<GVariant*, 1>{attributes_of(key)}.data(), 1), "(aoao)"));
        // SearchItems answers with the unlocked paths first and the locked ones second; swapping
        // the two would make find() ask for secrets of locked items.
        Variant unlocked(g_variant_get_child_value(reply.p, 0));
        Variant locked_items(g_variant_get_child_value(reply.p, 1));
        return Found{object_paths(unlocked.p), object_paths(locked_items.p)};
    }

    SecretResult<std::string> default_collection(const Call& call) const {
        auto reply =
            BC_TRY(call.run(service_path, service_interface, "ReadAlias", g_variant_new("(s)", "default"), "(o)"));
        const gchar* path = nullptr;
        g_variant_get(reply.p, "(&o)", &path);
        // An alias that points nowhere is a successful reply, so it has to be recognised here; it
        // becomes Unavailable, not "not found".
        if (path == no_object) return unusable("no default collection");
        return std::string(path);
    }

    // Nothing matched: that means "not found" only when the default
    // collection exists and is unlocked (a locked one hides its items).
    SecretResult<void> check_default_collection(const Call& call) const {
        auto collection = BC_TRY(default_collection(call));
        // For example, a search that returns two empty lists while Locked is true ends in a Locked
        // error, so the caller does not take a hidden secret for a missing one.
        auto is_locked = BC_TRY(call.locked_flag(collection, collection_interface));
        if (is_locked) return locked("Secret Service collection is locked");
        return {};
    }

    // Not changed after construction, so it is read without a lock.
    SecretServiceOptions m_options;
    // Guards m_bus only and is not held during D-Bus calls. Both are mutable because connect() is
    // const yet replaces the connection.
    mutable std::mutex m_bus_mutex;
    mutable Object<GDBusConnection> m_bus;
};

}  // namespace

// Does not touch the bus; the connection is opened by the first operation, so a missing service
// shows up there and not here.
std::shared_ptr<SecretStore> make_secret_service_store(SecretServiceOptions options) {
    return std::make_shared<SecretServiceStore>(std::move(options));
}

}  // namespace bc::platform::os::keychain
