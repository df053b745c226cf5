/*
 * Runs a notification service on a thread of its own while tests steer and inspect it from other
 * threads. That thread connects, reports the outcome through a promise and then loops: it handles
 * bus messages, runs queued orders and sleeps in poll. A method call enters at on_call, which
 * records it and then sends an error, parks the message or passes it to answer. Orders that need
 * the connection or the parked messages are posted through run, because sd-bus objects must not be
 * used from two threads at once; the other methods just take the lock. The destructor joins the
 * thread before it touches the connection itself.
 */
#include "platform/os/notifications/testing/bus/notification_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace bc::platform::os::notifications::testing {
namespace {

// The same text in two roles: this one is the bus name to own, server_interface is the interface
// that calls are matched against and signals are sent from.
constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";

}  // namespace

// The thread holds a plain pointer to this object, so it must stay alive until the thread is
// joined.
struct NotificationServer::State {
    // Written on the server thread only.
    sd_bus* bus = nullptr;
    std::thread thread;
    // An eventfd that interrupts poll. Its counter stays readable until read, so a write made just
    // before poll starts is not lost.
    int wake = -1;
    std::vector<std::string> capabilities;
    std::uint32_t next_id = 1;
    // Each entry owns one reference to its message, given back in release or drop.
    std::deque<std::pair<sd_bus_message*, ServerCall>> held_calls;
    std::string unique_name;

    // Shared with the callers.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Only for the answered count: a call's arrival must not wake its waiter
    // just before the answer, as that thread then competes with the server's.
    mutable std::condition_variable answered_changed;
    std::deque<std::function<void()>> orders;
    // Tickets: the third order posted gets ticket 3 and is finished once orders_done is 3 or more.
    // This works because orders run in the order they were posted.
    std::uint64_t orders_posted = 0;
    std::uint64_t orders_done = 0;
    bool stopping = false;
    std::vector<ServerCall> calls;
    std::set<std::uint32_t> open;
    // Looked up when a call arrives; calls already parked are not affected until release.
    std::set<std::string> holding;
    std::map<std::string, std::pair<std::string, std::string>> errors;
    std::uint64_t answered = 0;
    // A copy of held_calls.size() that other threads may read under the lock, as the deque itself
    // belongs to the server thread.
    std::size_t held_count = 0;

    // Runs `order` on the server thread and waits (at most 10 s) until it has.
    void run(std::function<void()> order) {
        std::unique_lock guard(lock);
        orders.push_back(std::move(order));
        const std::uint64_t ticket = ++orders_posted;
        const std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return orders_done >= ticket; });
    }

    // Sends the normal reply, at once from on_call or later from release. It takes `lock` itself,
    // so it must be called without it.
    void answer(sd_bus_message* m, const ServerCall& call) {
        if (call.member == "Notify") {
            sd_bus_reply_method_return(m, "u", call.id);
            {
                std::lock_guard guard(lock);
                // Counted after the reply was sent. Calls answered with an error do not come
                // through here and are not counted.
                ++answered;
            }
            // Outside the lock: the waiter does not wake only to block on it.
            answered_changed.notify_all();
        } else if (call.member == "CloseNotification") {
            {
                std::lock_guard guard(lock);
                // Erased before the reply goes out, so a client that has its answer already finds
                // the id gone from open().
                open.erase(call.id);
            }
            sd_bus_reply_method_return(m, "");
            sd_bus_emit_signal(bus, server_path, server_interface, "NotificationClosed", "uu", call.id, 3u);
        } else if (call.member == "GetCapabilities") {
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(m, &reply);
            // The reply is one array of strings, opened and closed by hand because its length is
            // known at run time; an empty list still gives a valid empty array.
            sd_bus_message_open_container(reply, 'a', "s");
            for (const auto& c : capabilities) sd_bus_message_append(reply, "s", c.c_str());
            sd_bus_message_close_container(reply);
            sd_bus_send(bus, reply, nullptr);
            sd_bus_message_unref(reply);
        } else if (call.member == "GetServerInformation") {
            sd_bus_reply_method_return(m, "ssss", "brindlecourt-test-server", "brindlecourt", "1", "1.2");
        }
    }

    // The return value speaks to sd-bus: 0 leaves the message to other handlers, 1 means handled,
    // and a negative errno makes sd-bus send an error reply.
    int on_call(sd_bus_message* m) {
        if (!sd_bus_message_is_method_call(m, server_interface, nullptr)) return 0;
        ServerCall call;
        call.member = sd_bus_message_get_member(m);
        if (call.member == "Notify") {
            const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            // Arguments can be read just in the order they were sent: these five, then the
            // actions, the hints and the timeout. The strings point into the message, hence the
            // copies below.
            if (sd_bus_message_read(m, "susss", &app, &call.replaces_id, &icon, &summary, &body) < 0) return -EINVAL;
            call.app_name = app;
            call.app_icon = icon;
            call.summary = summary;
            call.body = body;
            char** actions = nullptr;
            // The array and each string in it are ours to free. It can be null when there are no
            // actions, which the loop allows for.
            if (sd_bus_message_read_strv(m, &actions) < 0) return -EINVAL;
            for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
                call.actions.emplace_back(*a);
                free(*a);
            }
            free(actions);
            if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return -EINVAL;
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                const std::string name = key;
                char type = 0;
                const char* contents = nullptr;
                // Looks at the variant's type without consuming it. Anything but a plain string
                // must then be skipped, or the entry could not be left and the next one would be
                // misread.
                sd_bus_message_peek_type(m, &type, &contents);
                if (contents != nullptr && std::strcmp(contents, "s") == 0) {
                    const char* value = nullptr;
                    sd_bus_message_read(m, "v", "s", &value);
                    call.hints[name] = value;
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
            sd_bus_message_read(m, "i", &call.expire_timeout);
            // Held to the end of this branch and no further: the mutex is not recursive and is
            // locked again below.
            std::lock_guard guard(lock);
            // A replaced id is kept just while it is open. Calls with replaces_id 0 get 1 and then
            // 2; a call replacing 1 gets 1 again, but once 1 is closed it gets 3. The id is fixed
            // on arrival, so holding replies does not change the numbering.
            if (call.replaces_id != 0 && open.contains(call.replaces_id)) {
                call.id = call.replaces_id;
            } else {
                call.id = next_id++;
            }
            open.insert(call.id);
        } else if (call.member == "CloseNotification") {
            if (sd_bus_message_read(m, "u", &call.id) < 0) return -EINVAL;
        } else if (call.member != "GetCapabilities" && call.member != "GetServerInformation") {
            return 0;
        }
        std::optional<std::pair<std::string, std::string>> error;
        bool hold_it = false;
        {
            std::lock_guard guard(lock);
            calls.push_back(call);
            // Copied out under the lock, since answer_error may change the map while the reply is
            // being sent. An error wins over a hold.
            if (auto e = errors.find(call.member); e != errors.end()) error = e->second;
            hold_it = holding.contains(call.member);
            changed.notify_all();
        }
        if (error) {
            sd_bus_reply_method_errorf(m, error->first.c_str(), "%s", error->second.c_str());
        } else if (hold_it) {
            // The extra reference keeps the message alive after this callback returns, when sd-bus
            // drops its own.
            held_calls.emplace_back(sd_bus_message_ref(m), call);
            std::lock_guard guard(lock);
            held_count = held_calls.size();
        } else {
            answer(m, call);
        }
        return 1;
    }

    // Answers the parked calls of one method in arrival order and keeps the rest in theirs. Runs
    // on the server thread, so no new call can come in between.
    void release(const std::string& member) {
        std::deque<std::pair<sd_bus_message*, ServerCall>> kept;
        for (auto& [m, call] : held_calls) {
            if (call.member == member) {
                if (bus != nullptr) answer(m, call);
                sd_bus_message_unref(m);
            } else {
                kept.emplace_back(m, call);
            }
        }
        held_calls = std::move(kept);
        std::lock_guard guard(lock);
        held_count = held_calls.size();
    }

    // Called by the loop on a failed connection, by an order, and by the destructor after the
    // join. A second call finds nothing left to do.
    void drop() {
        for (auto& entry : held_calls) sd_bus_message_unref(entry.first);
        held_calls.clear();
        // sd_bus_close_unref returns null, so `bus` doubles as the mark that the connection is
        // gone.
        if (bus != nullptr) bus = sd_bus_close_unref(bus);
        std::lock_guard guard(lock);
        held_count = 0;
    }

    // Each step runs if the ones before it succeeded, so `r` ends up holding the first error, a
    // negative errno.
    Result<void> connect(const std::string& address) {
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        // In microseconds: 5 s, which bounds the name request below within the 10 s that start
        // waits.
        if (r >= 0) r = sd_bus_set_method_call_timeout(bus, 5'000'000);
        if (r >= 0) r = sd_bus_start(bus);
        if (r >= 0) {
            // Added before the name is requested, so a call sent as soon as the name appears finds
            // its handler.
            r = sd_bus_add_object(
                bus, nullptr, server_path,
                [](sd_bus_message* m, void* self, sd_bus_error*) { return static_cast<State*>(self)->on_call(m); },
                this);
        }
        // Flags 0 neither queue for the name nor take it over: a name that already has an owner
        // makes this fail.
        if (r >= 0) r = sd_bus_request_name(bus, server_name, 0);
        const char* name = nullptr;
        if (r >= 0) r = sd_bus_get_unique_name(bus, &name);
        if (r >= 0) unique_name = name;
        if (r < 0) {
            if (bus != nullptr) bus = sd_bus_close_unref(bus);
            return fail("the test server could not take {}: {}", server_name, std::strerror(-r));
        }
        return {};
    }

    void loop() {
        for (;;) {
            if (bus != nullptr) {
                int r = 0;
                // Drained until it returns 0, because sd-bus may hold messages it has already
                // read, and poll on the socket would not report those.
                while ((r = sd_bus_process(bus, nullptr)) > 0) {}
                if (r < 0) drop();
            }
            std::deque<std::function<void()>> now;
            {
                std::lock_guard guard(lock);
                if (stopping) return;
                // Taken as a batch and run without the lock, which the orders take themselves.
                // With two orders queued, orders_done rises by 2 after both have run.
                now.swap(orders);
            }
            for (auto& order : now) order();
            if (!now.empty()) {
                std::lock_guard guard(lock);
                orders_done += now.size();
                changed.notify_all();
                // Back to the top before sleeping, so that bus work the orders caused is handled
                // and orders posted meanwhile are picked up.
                continue;
            }
            // After a drop the eventfd alone is polled. The thread lives on without a bus, so
            // later orders still finish instead of timing out.
            pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (bus != nullptr) {
                fds[1].fd = sd_bus_get_fd(bus);
                fds[1].events = static_cast<short>(sd_bus_get_events(bus));
                std::uint64_t until = 0;
                // sd-bus gives an absolute deadline, or UINT64_MAX for none. Waking every 10 ms
                // while there is one saves converting it.
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) timeout = 10;
            }
            poll(fds, bus != nullptr ? 2 : 1, timeout);
            if (fds[0].revents & POLLIN) {
                // One read resets the counter, however many writes it gathered; that is enough, as
                // the next round takes the whole queue.
                std::uint64_t count = 0;
                (void)!read(wake, &count, sizeof count);
            }
        }
    }
};

Result<std::unique_ptr<NotificationServer>> NotificationServer::start(const std::string& bus_address,
                                                                      std::vector<std::string> capabilities) {
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<NotificationServer> server(new NotificationServer());
    auto state = std::make_shared<State>();
    // Set before the thread starts, which lets the thread read it without the lock.
    state->capabilities = std::move(capabilities);
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return fail("eventfd failed: {}", std::strerror(errno));
    std::promise<Result<void>> started;
    auto connected = started.get_future();
    state->thread = std::thread([state = state.get(), bus_address, &started] {
        auto r = state->connect(bus_address);
        const bool ok = r.has_value();
        started.set_value(std::move(r));
        if (ok) state->loop();
    });
    if (connected.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // The thread still refers to `started`: it cannot be left behind.
        std::terminate();
    }
    // Getting the result also orders memory: unique_name, written by the thread before set_value,
    // may be read here without the lock.
    auto r = connected.get();
    if (!r) {
        // After a failed connect the thread skips the loop, so this join does not wait for a stop.
        state->thread.join();
        close(state->wake);
        return fail(std::move(r.error()));
    }
    server->m_unique_name = state->unique_name;
    server->m_state = std::move(state);
    return server;
}

NotificationServer::~NotificationServer() {
    // Null when start failed and threw away its half-made server.
    if (!m_state) return;
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!write(m_state->wake, &one, sizeof one);
    // The order matters: drop uses sd-bus objects and may run here just because the thread has
    // ended, and `wake` stays open until nobody polls it.
    m_state->thread.join();
    m_state->drop();
    close(m_state->wake);
}

void NotificationServer::hold(const std::string& member, bool on) {
    m_state->run([s = m_state.get(), member, on] {
        {
            std::lock_guard guard(s->lock);
            if (on) {
                s->holding.insert(member);
            } else {
                s->holding.erase(member);
            }
        }
        // The flag is cleared first, within the same order, so calls that arrive afterwards are
        // answered directly.
        if (!on) s->release(member);
    });
}

void NotificationServer::answer_error(const std::string& member, const std::string& error_name,
                                      const std::string& message) {
    // Needs no order, as on_call reads the map under this lock. It applies to calls that arrive
    // from now on; parked ones still get the normal answer from release.
    std::lock_guard guard(m_state->lock);
    if (error_name.empty()) {
        m_state->errors.erase(member);
    } else {
        m_state->errors[member] = {error_name, message};
    }
}

void NotificationServer::emit_closed(std::uint32_t id, std::uint32_t reason) {
    m_state->run([s = m_state.get(), id, reason] {
        {
            std::lock_guard guard(s->lock);
            // The id leaves open() even if the connection is gone and no signal can be sent.
            s->open.erase(id);
        }
        if (s->bus != nullptr) {
            sd_bus_emit_signal(s->bus, server_path, server_interface, "NotificationClosed", "uu", id, reason);
        }
    });
}

void NotificationServer::drop_connection() {
    m_state->run([s = m_state.get()] { s->drop(); });
}

const std::string& NotificationServer::unique_name() const { return m_unique_name; }

std::vector<ServerCall> NotificationServer::calls() const {
    std::lock_guard guard(m_state->lock);
    return m_state->calls;
}

std::vector<ServerCall> NotificationServer::calls_of(const std::string& member) const {
    std::vector<ServerCall> out;
    std::lock_guard guard(m_state->lock);
    for (const auto& c : m_state->calls) {
        if (c.member == member) out.push_back(c);
    }
    return out;
}

std::set<std::uint32_t> NotificationServer::open() const {
    std::lock_guard guard(m_state->lock);
    return m_state->open;
}

std::size_t NotificationServer::held() const {
    std::lock_guard guard(m_state->lock);
    return m_state->held_count;
}

bool NotificationServer::wait_for(const std::function<bool(const std::vector<ServerCall>&)>& done,
                                  std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_state->lock);
    // `done` runs with the lock held, first at once and then after each wake-up. It must not call
    // this server's other methods that lock, or it blocks on itself.
    return m_state->changed.wait_for(guard, limit, [&] { return done(m_state->calls); });
}

bool NotificationServer::wait_for_calls(const std::string& member, std::size_t count,
                                        std::chrono::milliseconds limit) const {
    return wait_for(
        [&](const std::vector<ServerCall>& calls) {
            std::size_t n = 0;
            for (const auto& c : calls) n += c.member == member ? 1 : 0;
            // Counts from the server's start, not from this call: to wait for one more after two,
            // ask for 3.
            return n >= count;
        },
        limit);
}

std::uint64_t NotificationServer::answered_notifies() const {
    std::lock_guard guard(m_state->lock);
    return m_state->answered;
}

bool NotificationServer::wait_answered_notifies(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock guard(m_state->lock);
    // Waits on its own condition variable, which arriving calls do not signal. `count` is a
    // running total, so several rounds have to add up theirs.
    return m_state->answered_changed.wait_for(guard, limit, [&] { return m_state->answered >= count; });
}

}  // namespace bc::platform::os::notifications::testing
