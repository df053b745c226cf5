/*
 * Shows and closes desktop toasts through the session bus's notification server, with one thread
 * owning the sd-bus connection. Callers change a queue under a mutex, stamp each request from one
 * rising counter and wake the thread through an eventfd. The thread then loops: connect when due,
 * drain the queue, process the bus, drain again, publish progress, poll. Replies are matched to
 * their requests by cookie; shows go out once the bus has answered, a server is running or can be
 * started, and its capabilities are settled. Stamps settle every race: a close or retain affects
 * toasts with a smaller stamp and leaves newer ones alone.
 */
#include "platform/os/notifications/dbus/dbus_backend.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/log.hpp"
#include "util/unique_fd.hpp"
#include "util/text.hpp"

namespace bc::platform::os::notifications {
namespace {

constexpr std::string_view nb_target = "brindlecourt_lib::platform::os::notifications";
constexpr const char* nb_name = "org.freedesktop.Notifications";
constexpr const char* nb_path = "/org/freedesktop/Notifications";
constexpr const char* nb_interface = "org.freedesktop.Notifications";
// This error is a normal answer to GetNameOwner: the bus works but no server runs right now. Any
// other error there ends the connection.
constexpr const char* nb_no_owner = "org.freedesktop.DBus.Error.NameHasNoOwner";
// A toast's texts are short (the centre clamps them to 90 characters); this
// only bounds what a faulty caller could queue: 256 shows of two texts.
constexpr std::size_t nb_text_bytes = 16 * 1024;
// Retains waiting for the bus thread; more are merged (kept groups
// intersected), which closes at least what each would have.
constexpr std::size_t nb_retains = 64;
// Capabilities kept from the server's answer.
constexpr std::size_t nb_capabilities = 64;
// A limit per name, so with 64 names at most 16 KiB are kept.
constexpr std::size_t nb_capability_bytes = 256;

using Clock = std::chrono::steady_clock;

}  // namespace

// Named (not anonymous): the backend's own types hold them.
namespace queue {

// The stamp is taken under the queue's lock, so a later close of the same toast has a larger one.
struct QueuedShow {
    Toast toast;
    std::uint64_t stamp = 0;
};

// An older toast whose group is not in `kept` is closed; an empty set closes every older toast.
struct Retain {
    std::unordered_set<std::string> kept;
    std::uint64_t stamp = 0;
};

}  // namespace queue

namespace {

using queue::QueuedShow;
using queue::Retain;

// Valid UTF-8 (a D-Bus string must be), without NUL, at most `limit` bytes
// cut at a character boundary; invalid sequences become U+FFFD.
std::string nb_valid_text(std::string_view text, std::size_t limit) {
    std::string out;
    // Only an estimate: a bad byte grows to three bytes, so the result can be longer than the
    // input, though never longer than `limit`.
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        const util::text::Utf8Sequence sequence = util::text::decode_utf8(text, i);
        // A bad byte is replaced alone, so each one shows.
        const std::string_view piece =
            sequence.valid ? text.substr(i, sequence.length) : std::string_view("\xEF\xBF\xBD");
        // The whole piece must fit. With a limit of 4, "abc" followed by a two-byte character
        // gives "abc", since 3 + 2 passes 4.
        if (out.size() + piece.size() > limit) break;
        // The text is later passed as a C string, which a NUL would cut short, so NULs are left
        // out.
        if (!(sequence.valid && sequence.code_point == 0)) out.append(piece);
        i += sequence.valid ? sequence.length : 1;
    }
    return out;
}

// Takes sd-bus results (a negative errno) as well as plain errno values.
std::string nb_errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

// On Linux steady_clock reads CLOCK_MONOTONIC, the clock of sd-bus's time-outs, so wait() can
// compare the two directly.
std::int64_t nb_now_usec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// The explicit address wins and is used unchanged; an empty string counts as unset. Otherwise
// "/run/user/1000" gives "unix:path=/run/user/1000/bus", and a space in the directory would become
// "%20".
std::optional<std::string> session_bus_address(const char* bus_address, const char* runtime_dir) {
    if (bus_address != nullptr && *bus_address != '\0') return std::string(bus_address);
    if (runtime_dir == nullptr || *runtime_dir == '\0') return std::nullopt;
    // A D-Bus address value escapes every byte outside [-0-9A-Za-z_/.\*].
    std::string address = "unix:path=";
    for (const char ch : std::string(runtime_dir) + "/bus") {
        // std::isalnum is undefined for negative values, which a plain char above 0x7F may have.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::strchr("-_/.\\*", c) != nullptr) {
            address.push_back(ch);
        } else {
            address += fmt::format("%{:02x}", c);
        }
    }
    return address;
}

std::optional<std::string> session_bus_address_from_environment() {
    return session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
}

// Doubles `first` once per failure, up to `last`. With 1 s and 60 s, 0 failures give 1 s, 3 give 8
// s, and 6 reach 64 s, which is cut to 60 s. The loop ends once `last` is reached, so a long
// outage does not keep doubling towards an overflow.
std::chrono::milliseconds reconnect_delay(unsigned failures, std::chrono::milliseconds first,
                                          std::chrono::milliseconds last) {
    auto delay = first;
    for (unsigned i = 0; i < failures && delay < last; ++i) delay *= 2;
    return std::min(delay, last);
}

std::string escape_markup(std::string_view text) { return util::text::html_escaped(text); }

std::string file_uri(const std::filesystem::path& path) {
    std::string uri = "file://";
    for (const char ch : path.string()) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
            uri.push_back(ch);
        } else {
            uri += fmt::format("%{:02X}", c);
        }
    }
    return uri;
}

// What callers and the bus thread share; everything but `options`, `wake`
// and `available` under `lock`.
struct DbusBackend::Shared {
    // Set before the thread starts and only read afterwards, so it needs no lock.
    DbusOptions options;
    util::UniqueFd wake;
    // Written by the bus thread; callers read it first and skip queueing when no server could take
    // the toast.
    std::atomic<bool> available{false};

    mutable std::mutex lock;
    std::condition_variable flushed_changed;
    bool stopping = false;
    // The last stamp given out. Shows, closes and retains share it, so any two requests can be
    // ordered.
    std::uint64_t stamp = 0;
    std::deque<QueuedShow> shows;
    // Identifier to the stamp of its latest close; closing the same identifier again only raises
    // the stamp, so repeats take no extra room.
    std::unordered_map<std::string, std::uint64_t> closes;
    std::vector<Retain> retains;
    // A running total of shows thrown out of this queue, either by overflow or because the server
    // or bus went away.
    std::uint64_t dropped = 0;
    // Limits the overflow warning to one until the queue has been empty again.
    bool queue_full_warned = false;
    // Every close and retain stamped at most this has been answered.
    std::uint64_t flushed_stamp = 0;
    // This and the next two are copies that publish() makes for stats(), since the bus thread's
    // own maps have no lock.
    std::size_t tracked = 0;
    std::size_t notify_in_flight = 0;
    bool server_ready = false;

    void wake_up() {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);  // a full counter still wakes the thread
    }
};

// The bus thread: owns the connection and everything of sd-bus.
struct DbusBackend::Bus {
    enum class Kind { NameOwner, Activatable, Capabilities, Notify, Close };
    struct Call {
        Kind kind = Kind::Notify;
        std::string identifier;
        std::string group;
        std::uint64_t stamp = 0;
        // The destination it went to: answers from a server that has left are
        // not taken as the current one's.
        std::string destination;
        // A close overtook this Notify: its toast is closed once it answers.
        bool cancelled = false;
        // The server left while it was in flight: its failure was counted.
        bool silent = false;

        static Call of(Kind kind, std::string destination = {}) {
            Call call;
            call.kind = kind;
            call.destination = std::move(destination);
            return call;
        }
    };
    // A toast the server has accepted. Its server id is what a later Notify replaces and a close
    // names.
    struct Tracked {
        std::uint32_t server_id = 0;
        std::string group;
        std::uint64_t stamp = 0;
    };
    // Idle has no connection and waits for `next_attempt`; Connecting lasts until GetNameOwner is
    // answered; Running means the bus answers, even if no notification server exists.
    enum class Phase { Idle, Connecting, Running };

    explicit Bus(Shared& shared) : shared(shared), options(shared.options) {}

    Shared& shared;
    const DbusOptions& options;

    sd_bus* bus = nullptr;
    Phase phase = Phase::Idle;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    unsigned failures = 0;
    // Why the connection must end, set inside a callback. Freeing the bus there would pull it from
    // under sd_bus_process, so pump() acts on this after the callback has returned.
    std::optional<std::string> loss;
    // Keeps an outage to one warning however many attempts fail; announce() clears it when a
    // server is back.
    bool outage_warned = false;

    // The server's unique bus name, such as ":1.42"; none while no server runs.
    std::optional<std::string> owner;
    // GetNameOwner has been answered on this connection, even if the answer was that nobody owns
    // the name.
    bool owner_known = false;
    // None until ListActivatableNames is answered, and treated as false until then.
    std::optional<bool> activatable;
    // The question is settled, by an answer or by a failure. After a failure `caps` is none and
    // shows go out all the same.
    bool caps_resolved = false;
    bool caps_requested = false;
    std::optional<std::vector<std::string>> caps;

    // Requests awaiting a reply, by message cookie.
    std::unordered_map<std::uint64_t, Call> calls;
    // Identifier to the cookie of its Notify in flight. One identifier has at most one, because a
    // replacement needs the server id that the first reply brings.
    std::unordered_map<std::string, std::uint64_t> notify_calls;
    // The newest show of each identifier whose earlier Notify is still unanswered;
    // notify_answered() sends it on.
    std::unordered_map<std::string, QueuedShow> waiting;
    std::unordered_map<std::string, Tracked> tracked;
    // The reverse of `tracked`, for NotificationClosed signals. The two must change together.
    std::unordered_map<std::uint32_t, std::string> by_server_id;
    // Identifiers and stamps in the order they were tracked. Entries are not removed with their
    // toast, so one counts only if its stamp still matches `tracked`.
    std::deque<std::pair<std::string, std::uint64_t>> tracked_order;
    // Cancelled Notifies plus CloseNotification calls that are still unanswered; flush() cannot
    // succeed while this is above zero.
    std::size_t closes_pending = 0;
    // The last stamp given out when the queue was last drained: every close and retain up to it
    // has been taken over.
    std::uint64_t drained_stamp = 0;

    void run() {
        // Without an address the thread never connects; it still drains the queue and waits to be
        // stopped.
        if (!options.address) {
            log::warn(nb_target,
                      "[notify-bus] no session bus: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set; "
                      "notifications show only in the application");
            outage_warned = true;
        }
        for (;;) {
            const auto now = Clock::now();
            if (options.address && phase == Phase::Idle && now >= next_attempt) connect();
            // The deadline covers the whole Connecting phase, so a bus that accepts the connection
            // but never answers is given up too.
            if (phase == Phase::Connecting && now >= connect_deadline) {
                lose(fmt::format("the bus did not answer within {} ms", options.call_timeout.count()));
            }
            // Closes posted before a reply is read take effect before it.
            if (!drain()) break;
            if (bus != nullptr) pump();
            // Replies just processed may have made the server ready or freed a call slot. Without
            // this second drain, queued shows would sit until something else woke the thread.
            if (!drain()) break;
            publish();
            wait();
        }
        // Closes without flushing, so stopping never waits for the bus; a caller that needs its
        // closes answered calls flush() first.
        if (bus != nullptr) bus = sd_bus_close_unref(bus);
    }

    // --- connection -------------------------------------------------------

    void connect() {
        // Nothing here blocks: sd_bus_start only begins the connection, and the messages made
        // below are queued by sd-bus until it is up.
        sd_bus* b = nullptr;
        int r = sd_bus_new(&b);
        if (r >= 0) r = sd_bus_set_address(b, options.address->c_str());
        // Makes sd-bus send the Hello call that a message bus expects before anything else.
        if (r >= 0) r = sd_bus_set_bus_client(b, 1);
        if (r >= 0) r = sd_bus_start(b);
        if (r < 0) {
            if (b != nullptr) sd_bus_close_unref(b);
            lose(nb_errno_text(r));
            return;
        }
        // From here on lose() owns the cleanup, since it frees `bus`.
        bus = b;
        phase = Phase::Connecting;
        connect_deadline = Clock::now() + options.call_timeout;
        // Subscribed before GetNameOwner is sent, so no change of owner can fall between the
        // answer and the first signal. The arg0 filter keeps other names' changes away.
        const std::string owner_rule = fmt::format(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
            nb_name);
        r = sd_bus_add_match_async(bus, nullptr, owner_rule.c_str(), &Bus::on_owner_changed, nullptr, this);
        if (r >= 0) {
            r = sd_bus_match_signal_async(bus, nullptr, nb_name, nb_path, nb_interface, "NotificationClosed",
                                          &Bus::on_closed, nullptr, this);
        }
        if (r < 0) {
            lose(nb_errno_text(r));
            return;
        }
        sd_bus_message* m = nullptr;
        // The reply moves the phase to Running. If this cannot be sent, the phase stays Connecting
        // and the deadline ends the attempt.
        if (sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner") >= 0 &&
            sd_bus_message_append(m, "s", nb_name) >= 0) {
            send(m, Call::of(Kind::NameOwner));
        }
        sd_bus_message_unref(m);
        m = nullptr;
        // Tells whether the bus could start a server by itself when none is running.
        if (sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ListActivatableNames") >= 0) {
            send(m, Call::of(Kind::Activatable));
        }
        sd_bus_message_unref(m);
    }

    // Ends the connection (never from inside an sd-bus callback: those set
    // `loss`), drops what was queued, and plans the next attempt.
    void lose(const std::string& reason) {
        // Read before the phase is reset, because the wording of the warning depends on it.
        const bool was_running = phase == Phase::Running;
        std::size_t dropped = waiting.size();
        // Counted before the maps are cleared. Silent calls are skipped because owner_left() has
        // already counted them.
        for (const auto& [cookie, call] : calls) dropped += call.kind == Kind::Notify && !call.silent ? 1 : 0;
        if (bus != nullptr) bus = sd_bus_close_unref(bus);
        calls.clear();
        notify_calls.clear();
        waiting.clear();
        forget_toasts();
        owner.reset();
        owner_known = false;
        activatable.reset();
        reset_capabilities();
        closes_pending = 0;
        loss.reset();
        phase = Phase::Idle;
        // Uses the count from before this failure, so the first retry comes after `first_retry`. A
        // GetNameOwner answer sets the count back to zero.
        next_attempt = Clock::now() + reconnect_delay(failures, options.first_retry, options.last_retry);
        ++failures;
        dropped += drop_queue();
        shared.available.store(false);
        if (outage_warned) return;
        outage_warned = true;
        if (was_running) {
            log::warn(nb_target, "[notify-bus] lost the session bus: {}; {} queued toasts dropped", reason, dropped);
        } else {
            log::warn(nb_target,
                      "[notify-bus] cannot connect to the session bus at {}: {}; notifications show only in the "
                      "application until it is back",
                      *options.address, reason);
        }
    }

    std::size_t drop_queue() {
        // Closes and retains stay queued: the next drain still has to take them so that the
        // flushed stamp can move past them.
        std::lock_guard guard(shared.lock);
        const std::size_t n = shared.shows.size();
        shared.dropped += n;
        shared.shows.clear();
        shared.queue_full_warned = false;
        return n;
    }

    void pump() {
        // The bound lets a busy bus not keep run() from draining new closes or noticing a stop.
        for (int i = 0; i < 1024 && bus != nullptr; ++i) {
            // Handles at most one message per call and runs the callbacks from inside, so `loss`
            // has to be looked at after each one.
            const int r = sd_bus_process(bus, nullptr);
            if (loss) {
                lose(*loss);
                return;
            }
            if (r < 0) {
                lose(nb_errno_text(r));
                return;
            }
            if (sd_bus_is_open(bus) <= 0) {
                lose("the connection closed");
                return;
            }
            if (r == 0) return;
        }
    }

    void wait() {
        // The second slot is filled in, and passed to poll, only while a connection exists.
        pollfd fds[2] = {{shared.wake.get(), POLLIN, 0}, {-1, 0, 0}};
        std::int64_t deadline = -1;  // CLOCK_MONOTONIC microseconds
        auto sooner = [&](std::int64_t at) { deadline = deadline < 0 ? at : std::min(deadline, at); };
        auto usec = [](Clock::time_point t) {
            return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
        };
        if (bus != nullptr) {
            fds[1].fd = sd_bus_get_fd(bus);
            fds[1].events = static_cast<short>(sd_bus_get_events(bus));
            std::uint64_t until = 0;
            // UINT64_MAX is sd-bus's way of saying that it has no time-out pending.
            if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) sooner(static_cast<std::int64_t>(until));
        }
        if (phase == Phase::Idle && options.address) sooner(usec(next_attempt));
        if (phase == Phase::Connecting) sooner(usec(connect_deadline));
        int timeout = -1;
        if (deadline >= 0) {
            const std::int64_t left = deadline - nb_now_usec();
            // Rounds up to whole milliseconds: 1500 µs left gives 2 ms. Rounding down would wake
            // too early and spin on zero time-outs until the deadline. The cap of 60 s costs at
            // most an extra turn of the loop.
            timeout = left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 60'000));
        }
        ::poll(fds, bus != nullptr ? 2 : 1, timeout);
        // Callers queue first and write afterwards, while the thread resets the counter first and
        // drains afterwards. A request that arrives after this read raises the counter again, so
        // the next poll returns at once.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(shared.wake.get(), &count, sizeof count);  // only resets the counter
        }
    }

    // --- the queue --------------------------------------------------------

    bool ready_for_shows() const {
        // Capabilities come first because send_notify() must know whether to escape the body.
        return phase == Phase::Running && (owner || activatable.value_or(false)) && caps_resolved;
    }

    // Takes what callers posted; false once the backend stops.
    bool drain() {
        // Requests are moved out under the lock and acted on after it, so callers never wait while
        // messages are built.
        std::unordered_map<std::string, std::uint64_t> closes;
        std::vector<Retain> retains;
        std::vector<QueuedShow> to_send;
        {
            std::lock_guard guard(shared.lock);
            if (shared.stopping) return false;
            closes.swap(shared.closes);
            retains.swap(shared.retains);
            // Read under the same lock as the swaps, so it covers exactly the closes and retains
            // just taken.
            drained_stamp = shared.stamp;
            // Until a server is ready, shows stay in the shared queue, where the size limit
            // applies and a close can still remove them.
            if (ready_for_shows()) {
                std::unordered_map<std::string, std::size_t> sending;
                // `sending` maps an identifier to its place in `to_send`. Waiting shows use no
                // slot, as they follow a call already counted. With A1, A2, B1 queued and nothing
                // in flight, A2 and B1 are sent; were A already in flight, A2 would wait and B1 go
                // out.
                while (!shared.shows.empty() && notify_calls.size() + sending.size() < k_calls_in_flight) {
                    QueuedShow next = std::move(shared.shows.front());
                    shared.shows.pop_front();
                    const std::string& id = next.toast.identifier;
                    if (auto s = sending.find(id); s != sending.end()) {
                        // The newer show of one notification replaces the older unsent one.
                        to_send[s->second] = std::move(next);
                    } else if (notify_calls.contains(id)) {
                        waiting[id] = std::move(next);
                    } else {
                        sending.emplace(id, to_send.size());
                        to_send.push_back(std::move(next));
                    }
                }
            }
            if (shared.shows.empty()) shared.queue_full_warned = false;
        }
        // Closes and retains go before the sends, so the server is told to close an old toast
        // before it gets the new one. The new show then no longer finds the old server id to
        // replace.
        for (const auto& [id, stamp] : closes) apply_close(id, stamp);
        for (const auto& r : retains) apply_retain(r);
        for (auto& s : to_send) send_notify(std::move(s));
        return true;
    }

    void publish() {
        std::lock_guard guard(shared.lock);
        // Moves on only when no close is unanswered, so a flush may also wait for closes that were
        // posted after it began.
        if (closes_pending == 0 && shared.flushed_stamp < drained_stamp) {
            shared.flushed_stamp = drained_stamp;
            shared.flushed_changed.notify_all();
        }
        // Wakes flush() waiters so that they notice the backend is no longer available.
        if (phase != Phase::Running) shared.flushed_changed.notify_all();
        shared.tracked = tracked.size();
        shared.notify_in_flight = notify_calls.size();
        shared.server_ready = ready_for_shows();
    }

    // A Notify already sent cannot be recalled and its server id is not known yet, so it is only
    // marked; notify_answered() closes the toast. It counts as pending from now on so that flush()
    // waits for that, and a call already marked is not counted twice.
    void cancel_in_flight(const std::string& id, const std::function<bool(const Call&)>& older) {
        auto n = notify_calls.find(id);
        if (n == notify_calls.end()) return;
        auto c = calls.find(n->second);
        if (c == calls.end() || c->second.cancelled || !older(c->second)) return;
        c->second.cancelled = true;
        ++closes_pending;
    }

    // Looks in the three places an older toast can be: waiting, in flight or on the server. With a
    // show stamped 5, a close 6 and a show 7, the first is removed and the last survives.
    void apply_close(const std::string& id, std::uint64_t stamp) {
        if (auto w = waiting.find(id); w != waiting.end() && w->second.stamp < stamp) waiting.erase(w);
        cancel_in_flight(id, [&](const Call& call) { return call.stamp < stamp; });
        if (auto t = tracked.find(id); t != tracked.end() && t->second.stamp < stamp) {
            // Copied out because erasing the entry destroys it.
            const std::uint32_t server_id = t->second.server_id;
            by_server_id.erase(server_id);
            tracked.erase(t);
            send_close(server_id);
        }
    }

    // Applies the same three steps as a close, but picks toasts by group instead of identifier.
    void apply_retain(const Retain& r) {
        auto gone = [&](const std::string& group, std::uint64_t stamp) {
            return stamp < r.stamp && !r.kept.contains(group);
        };
        std::erase_if(waiting, [&](const auto& w) { return gone(w.second.toast.group, w.second.stamp); });
        // cancel_in_flight() changes `calls` but not `notify_calls`, so this walk stays valid.
        for (const auto& [id, cookie] : notify_calls) {
            cancel_in_flight(id, [&](const Call& call) { return gone(call.group, call.stamp); });
        }
        std::vector<std::uint32_t> closing;
        std::erase_if(tracked, [&](const auto& t) {
            if (!gone(t.second.group, t.second.stamp)) return false;
            closing.push_back(t.second.server_id);
            by_server_id.erase(t.second.server_id);
            return true;
        });
        for (const std::uint32_t server_id : closing) send_close(server_id);
    }

    // --- calls ------------------------------------------------------------

    std::string destination() const { return owner.value_or(nb_name); }

    // Sends `m` with the call time-out and remembers it by its cookie.
    bool send(sd_bus_message* m, Call call) {
        const auto usec = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(options.call_timeout).count());
        // sd-bus also runs the callback with an error reply when the time-out passes, so an
        // unanswered request still leaves `calls`.
        int r = sd_bus_call_async(bus, nullptr, m, &Bus::on_reply, this, usec);
        std::uint64_t cookie = 0;
        // The cookie exists only once the message has been sent. Storing the call afterwards is in
        // time, since replies are dispatched only from pump().
        if (r >= 0) r = sd_bus_message_get_cookie(m, &cookie);
        if (r < 0) return false;
        calls.emplace(cookie, std::move(call));
        return true;
    }

    void request_capabilities() {
        caps_requested = true;
        sd_bus_message* m = nullptr;
        bool sent = false;
        // The unique name when a server runs, so a message cannot reach a successor by mistake;
        // otherwise the well-known name, for which the bus starts a server.
        const std::string to = destination();
        if (sd_bus_message_new_method_call(bus, &m, to.c_str(), nb_path, nb_interface, "GetCapabilities") >= 0) {
            sent = send(m, Call::of(Kind::Capabilities, to));
        }
        sd_bus_message_unref(m);
        if (!sent) {
            log::warn(nb_target, "[notify-bus] GetCapabilities could not be sent");
            // Settled even so, or shows would stay queued with nothing left to release them.
            caps_resolved = true;
            announce();
        }
    }

    void send_notify(QueuedShow show) {
        const Toast& t = show.toast;
        // Zero asks for a new toast; a known server id updates that toast in place.
        std::uint32_t replaces = 0;
        if (auto found = tracked.find(t.identifier); found != tracked.end()) replaces = found->second.server_id;
        // Unknown capabilities count as markup support. A server with markup gets "a &lt; b" for
        // "a < b"; one without gets the plain text, or the user would read the entities.
        const bool markup = !caps || std::find(caps->begin(), caps->end(), "body-markup") != caps->end();
        const std::string body = markup ? escape_markup(t.body) : t.body;
        const std::string to = destination();
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, to.c_str(), nb_path, nb_interface, "Notify");
        if (r >= 0) {
            // The empty string is the icon name, and the final 0 is the number of actions in an
            // empty array.
            r = sd_bus_message_append(m, "susssas", options.app_name.c_str(), replaces, "", t.title.c_str(),
                                      body.c_str(), 0);
        }
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r >= 0 && t.icon_path) {
            const std::string uri = file_uri(*t.icon_path);
            r = sd_bus_message_append(m, "{sv}", "image-path", "s", uri.c_str());
        }
        if (r >= 0 && !options.desktop_entry.empty()) {
            r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", options.desktop_entry.c_str());
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        // An expiry of -1 leaves the display time to the server.
        if (r >= 0) r = sd_bus_message_append(m, "i", -1);
        bool sent = false;
        if (r >= 0) {
            Call call = Call::of(Kind::Notify, to);
            call.identifier = t.identifier;
            call.group = t.group;
            call.stamp = show.stamp;
            sent = send(m, std::move(call));
        }
        if (sent) {
            // send() keeps the cookie under `calls`; it is read again here to mark this identifier
            // as in flight.
            std::uint64_t cookie = 0;
            sd_bus_message_get_cookie(m, &cookie);
            notify_calls[t.identifier] = cookie;
        } else {
            // A non-negative r means that the message was built but send() refused it without
            // giving a reason, so EIO is reported. The show is not tried again.
            log::warn(nb_target, "[notify-bus] Notify could not be sent: {}", nb_errno_text(r < 0 ? r : EIO));
        }
        sd_bus_message_unref(m);
    }

    void send_close(std::uint32_t server_id) {
        sd_bus_message* m = nullptr;
        const std::string to = destination();
        bool sent = false;
        if (sd_bus_message_new_method_call(bus, &m, to.c_str(), nb_path, nb_interface, "CloseNotification") >= 0 &&
            sd_bus_message_append(m, "u", server_id) >= 0) {
            sent = send(m, Call::of(Kind::Close, to));
        }
        sd_bus_message_unref(m);
        // Counted only when sent, because only then will a reply take it off again.
        if (sent) {
            ++closes_pending;
        } else {
            log::warn(nb_target, "[notify-bus] CloseNotification could not be sent");
        }
    }

    static std::string error_text(sd_bus_message* m) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        if (e == nullptr) return "unknown error";
        return fmt::format("{}: {}", e->name != nullptr ? e->name : "?",
                           e->message != nullptr ? nb_valid_text(e->message, 1024) : "");
    }

    static int on_reply(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* b = static_cast<Bus*>(self);
        std::uint64_t cookie = 0;
        if (sd_bus_message_get_reply_cookie(m, &cookie) < 0) return 0;
        // Taken out before it is handled, because handling a reply may send new calls, which
        // change this map.
        auto node = b->calls.extract(cookie);
        if (node.empty()) return 0;
        b->answered(std::move(node.mapped()), m);
        return 0;
    }

    // The server's capabilities, kept for the shows that follow.
    void capabilities_answered(const Call& call, sd_bus_message* m, bool failed) {
        // An owner that appeared meanwhile was asked itself, and an older answer must not settle
        // that question. If ":1.5" was asked and ":1.9" now owns the name, this reply is ignored.
        if (call.destination != destination()) return;  // asked of a server that has left
        if (failed) {
            log::warn(nb_target, "[notify-bus] GetCapabilities failed: {}",
                      util::text::log_excerpt(error_text(m), 256));
            caps.reset();
        } else {
            std::vector<std::string> list;
            if (sd_bus_message_enter_container(m, 'a', "s") >= 0) {
                const char* name = nullptr;
                while (sd_bus_message_read(m, "s", &name) > 0) {
                    // Names past the limit are read and left out.
                    if (list.size() < nb_capabilities) list.push_back(nb_valid_text(name, nb_capability_bytes));
                }
            }
            caps = std::move(list);
        }
        caps_resolved = true;
        announce();
    }

    // A show's id on the server, kept to close it by; a show cancelled on
    // the way is closed now, and the next show waiting for it goes out.
    void notify_answered(const Call& call, sd_bus_message* m, bool failed) {
        if (auto n = notify_calls.find(call.identifier); n != notify_calls.end()) {
            std::uint64_t cookie = 0;
            sd_bus_message_get_reply_cookie(m, &cookie);
            // Removed only if the entry is still this call's, so that a late reply cannot free the
            // slot of a newer Notify.
            if (n->second == cookie) notify_calls.erase(n);
        }
        // Server ids mean something only to the server that gave them, so a reply from another
        // destination is neither tracked nor closed.
        const bool current = call.destination == destination();
        std::uint32_t server_id = 0;
        if (failed || sd_bus_message_read(m, "u", &server_id) < 0) {
            if (!call.silent) {
                log::warn(nb_target, "[notify-bus] Notify failed: {}", util::text::log_excerpt(error_text(m), 256));
            }
            // Undoes the count from cancel_in_flight(): no toast appeared, so there is nothing to
            // close.
            if (call.cancelled) --closes_pending;
        } else if (call.cancelled) {
            // send_close() counts again for the close itself. publish() does not run in between,
            // so a flush never sees the gap.
            --closes_pending;
            if (current) send_close(server_id);
        } else if (current) {
            track(call.identifier, server_id, call.group, call.stamp);
        }
        // Comes after track(), so the next show finds the server id and replaces the toast instead
        // of adding a second one. After a cancelled call the close has already gone out and the
        // next show makes a new toast.
        if (auto w = waiting.find(call.identifier); w != waiting.end()) {
            QueuedShow next = std::move(w->second);
            waiting.erase(w);
            if (ready_for_shows()) send_notify(std::move(next));
        }
    }

    void answered(Call call, sd_bus_message* m) {
        const bool failed = sd_bus_message_is_method_error(m, nullptr) > 0;
        switch (call.kind) {
            case Kind::NameOwner: {
                // A time-out arrives here as an error as well, and ends the connection like any
                // other failure.
                if (failed && !sd_bus_message_is_method_error(m, nb_no_owner)) {
                    loss = "GetNameOwner failed: " + error_text(m);
                    return;
                }
                phase = Phase::Running;
                // The bus answers, so the next loss starts again from the shortest delay.
                failures = 0;
                owner_known = true;
                const char* name = nullptr;
                if (!failed && sd_bus_message_read(m, "s", &name) >= 0 && name != nullptr) {
                    owner_appeared(name);
                } else {
                    evaluate();
                }
                return;
            }
            case Kind::Activatable: {
                bool found = false;
                if (!failed && sd_bus_message_enter_container(m, 'a', "s") >= 0) {
                    const char* name = nullptr;
                    while (sd_bus_message_read(m, "s", &name) > 0) found = found || std::strcmp(name, nb_name) == 0;
                }
                activatable = found;
                evaluate();
                return;
            }
            case Kind::Capabilities: capabilities_answered(call, m, failed); return;
            case Kind::Notify: notify_answered(call, m, failed); return;
            case Kind::Close: {
                if (closes_pending > 0) --closes_pending;
                if (failed && !call.silent) {
                    log::warn(nb_target, "[notify-bus] CloseNotification failed: {}",
                              util::text::log_excerpt(error_text(m), 256));
                }
                return;
            }
        }
    }

    // --- the server -------------------------------------------------------

    void evaluate() {
        // A server that is not running but can be started also counts, so callers may queue shows
        // for it.
        const bool now = phase == Phase::Running && (owner || activatable.value_or(false));
        shared.available.store(now);
        if (now) {
            // Sent to the well-known name, this makes the bus start the server. With an owner
            // present, owner_appeared() has already asked.
            if (!owner && !caps_requested) request_capabilities();
            return;
        }
        // Waits for both answers: warning after the first could be wrong if the second says a
        // server can be started.
        if (owner_known && activatable.has_value() && !outage_warned) {
            outage_warned = true;
            log::warn(nb_target,
                      "[notify-bus] no notification server on the session bus; notifications show only in the "
                      "application until one appears");
        }
    }

    void reset_capabilities() {
        caps_resolved = false;
        caps_requested = false;
        caps.reset();
    }

    void announce() {
        std::string list = "unknown";
        if (caps) {
            list.clear();
            for (const auto& c : *caps) list += (list.empty() ? "" : ", ") + c;
        }
        log::info(nb_target, "[notify-bus] notification server {} is there (capabilities: {})", destination(), list);
        // Lets the next outage give its own warning.
        outage_warned = false;
    }

    void owner_appeared(const std::string& name) {
        // The GetNameOwner reply and a signal may report the same owner; repeating the rest would
        // forget toasts still on screen.
        if (owner == name) return;
        owner = name;
        forget_toasts();  // the ids were the previous server's
        reset_capabilities();
        // Set before the capabilities are known, so shows made meanwhile are queued rather than
        // ignored.
        shared.available.store(true);
        request_capabilities();
    }

    void owner_left() {
        if (!owner) return;
        std::size_t dropped = waiting.size();
        waiting.clear();
        // The calls stay until their replies or time-outs come. Marking them silent prevents a
        // second count and a warning for each.
        for (auto& [cookie, call] : calls) {
            if (call.kind == Kind::Notify && !call.silent) ++dropped;
            call.silent = true;
        }
        dropped += drop_queue();
        forget_toasts();
        owner.reset();
        reset_capabilities();
        log::warn(nb_target, "[notify-bus] the notification server left; {} queued toasts dropped", dropped);
        // Set first so that evaluate() does not add its own warning. If the server can be started,
        // evaluate() asks for capabilities again, which starts it.
        outage_warned = true;
        evaluate();
    }

    static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* b = static_cast<Bus*>(self);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        // Signals before Running can be ignored: the GetNameOwner reply still to come describes
        // the same or a newer state.
        if (std::strcmp(name, nb_name) != 0 || b->phase != Phase::Running) return 0;
        // An empty new owner means that the name was released.
        if (*new_owner == '\0') {
            b->owner_left();
        } else {
            b->owner_appeared(new_owner);
        }
        return 0;
    }

    static int on_closed(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* b = static_cast<Bus*>(self);
        const char* sender = sd_bus_message_get_sender(m);
        // Only the current server's ids match `by_server_id`; the same number from another sender
        // would remove the wrong toast.
        if (sender == nullptr || !b->owner || *b->owner != sender) return 0;
        std::uint32_t id = 0, reason = 0;
        if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
        auto s = b->by_server_id.find(id);
        // An unknown id is normal: it belongs to another program's toast or to one already closed
        // from here.
        if (s == b->by_server_id.end()) return 0;
        b->tracked.erase(s->second);
        b->by_server_id.erase(s);
        return 0;
    }

    void track(const std::string& identifier, std::uint32_t server_id, const std::string& group, std::uint64_t stamp) {
        // The server gave this identifier a new id, so the old id must no longer lead to it.
        if (auto t = tracked.find(identifier); t != tracked.end() && t->second.server_id != server_id) {
            by_server_id.erase(t->second.server_id);
        }
        // The server reused an id, so the toast that had it before is gone.
        if (auto other = by_server_id.find(server_id); other != by_server_id.end() && other->second != identifier) {
            tracked.erase(other->second);
        }
        tracked[identifier] = Tracked{server_id, group, stamp};
        by_server_id[server_id] = identifier;
        tracked_order.emplace_back(identifier, stamp);
        // Forgets the oldest toasts past the limit; they can then no longer be closed or replaced
        // from here. After A at stamp 1, B at 2 and A again at 3, the entry for A at 1 no longer
        // matches and is skipped, so B is the first to go.
        while (tracked.size() > k_tracked_toasts && !tracked_order.empty()) {
            auto [id, at] = std::move(tracked_order.front());
            tracked_order.pop_front();
            if (auto t = tracked.find(id); t != tracked.end() && t->second.stamp == at) {
                by_server_id.erase(t->second.server_id);
                tracked.erase(t);
            }
        }
        // Closed toasts leave their entries behind, so the list can grow while `tracked` stays
        // small. Rebuilding it from `tracked` in stamp order bounds it without a search on each
        // removal.
        if (tracked_order.size() > 2 * k_tracked_toasts) {
            tracked_order.clear();
            for (const auto& [id, t] : tracked) tracked_order.emplace_back(id, t.stamp);
            std::sort(tracked_order.begin(), tracked_order.end(),
                      [](const auto& a, const auto& b) { return a.second < b.second; });
        }
    }

    void forget_toasts() {
        tracked.clear();
        by_server_id.clear();
        tracked_order.clear();
    }
};

// Success means that the thread runs, not that a bus was reached; connecting happens later on the
// thread.
Result<std::shared_ptr<DbusBackend>> DbusBackend::start(DbusOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    // Non-blocking, so that neither a caller's write nor the thread's read can hang.
    shared->wake = util::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (shared->wake.get() < 0) return fail("failed to make the toast queue's eventfd: {}", nb_errno_text(errno));
    std::shared_ptr<DbusBackend> backend(new DbusBackend());
    backend->m_shared = shared;
    // The thread shares ownership of the state but not of the backend, so it does not keep the
    // backend alive and the destructor can run and stop it.
    auto thread = runtime::spawn_named_thread("notify-bus", [shared] {
        Bus bus(*shared);
        bus.run();
    });
    if (!thread) return fail(std::move(thread.error()).context("failed to start the notify-bus thread"));
    backend->m_thread = std::move(*thread);
    return backend;
}

// Releases flush() waiters, wakes the thread and joins it. Requests not yet drained are discarded,
// because drain() checks `stopping` before it takes anything.
DbusBackend::~DbusBackend() {
    if (!m_shared) return;
    {
        std::lock_guard guard(m_shared->lock);
        m_shared->stopping = true;
        m_shared->flushed_changed.notify_all();
    }
    m_shared->wake_up();
    m_thread.join();
}

void DbusBackend::show(Toast toast) {
    if (!m_shared->available.load()) return;
    // Cleaned before the lock is taken. Identifier and group are left as they are, since they
    // never go onto the bus.
    toast.title = nb_valid_text(toast.title, nb_text_bytes);
    toast.body = nb_valid_text(toast.body, nb_text_bytes);
    bool warn = false;
    {
        std::lock_guard guard(m_shared->lock);
        if (m_shared->stopping) return;
        // Stamped and queued under one lock, so the queue is always in stamp order.
        m_shared->shows.push_back(QueuedShow{std::move(toast), ++m_shared->stamp});
        // The new show goes in first and the oldest leaves, so a full queue keeps the latest
        // toasts.
        if (m_shared->shows.size() > k_queued_shows) {
            m_shared->shows.pop_front();
            ++m_shared->dropped;
            warn = !m_shared->queue_full_warned;
            m_shared->queue_full_warned = true;
        }
    }
    m_shared->wake_up();
    if (warn) {
        log::warn(nb_target, "[notify-bus] the toast queue is full ({} toasts); dropping the oldest", k_queued_shows);
    }
}

void DbusBackend::close(std::vector<std::string> identifiers) {
    if (!m_shared->available.load() || identifiers.empty()) return;
    {
        std::lock_guard guard(m_shared->lock);
        // The views point into `identifiers`, which outlives this block.
        std::unordered_set<std::string_view> closing;
        for (const auto& id : identifiers) {
            m_shared->closes[id] = ++m_shared->stamp;
            closing.insert(id);
        }
        // Every queued show of these is older than its close.
        std::erase_if(m_shared->shows, [&](const QueuedShow& s) { return closing.contains(s.toast.identifier); });
    }
    m_shared->wake_up();
}

void DbusBackend::retain(std::vector<std::string> kept_groups) {
    if (!m_shared->available.load()) return;
    {
        std::lock_guard guard(m_shared->lock);
        Retain r{{kept_groups.begin(), kept_groups.end()}, ++m_shared->stamp};
        // Queued shows are older than this retain, so they can be judged here without the bus
        // thread.
        std::erase_if(m_shared->shows, [&](const QueuedShow& s) { return !r.kept.contains(s.toast.group); });
        auto& retains = m_shared->retains;
        retains.push_back(std::move(r));
        if (retains.size() > nb_retains) {
            // Merges the two oldest into the second, which keeps its later stamp: {a, b} at stamp
            // 4 and {b, c} at 9 become {b} at 9.
            std::erase_if(retains[1].kept, [&](const std::string& g) { return !retains[0].kept.contains(g); });
            retains.erase(retains.begin());
        }
    }
    m_shared->wake_up();
}

// Waits for the closes and retains posted so far, by any thread. Shows are not waited for, even
// though they share the counter. It returns without a sign when the limit passes or no server is
// available.
void DbusBackend::flush(std::chrono::milliseconds limit) {
    std::unique_lock guard(m_shared->lock);
    const std::uint64_t target = m_shared->stamp;
    m_shared->flushed_changed.wait_for(guard, limit, [&] {
        return m_shared->stopping || m_shared->flushed_stamp >= target || !m_shared->available.load();
    });
}

bool DbusBackend::available() const { return m_shared->available.load(); }

// Queue length and drop total are current; the other values are from the bus thread's last
// publish().
DbusBackend::Stats DbusBackend::stats() const {
    std::lock_guard guard(m_shared->lock);
    return Stats{m_shared->shows.size(), m_shared->tracked, m_shared->notify_in_flight, m_shared->dropped,
                 m_shared->server_ready};
}

Result<std::shared_ptr<ToastBackend>> make_dbus_backend(DbusOptions options) {
    auto backend = DbusBackend::start(std::move(options));
    if (!backend) return fail(std::move(backend.error()));
    return std::shared_ptr<ToastBackend>(std::move(*backend));
}

}  // namespace bc::platform::os::notifications
