/*
 * Reads and sets the default output's volume and mute, and runs a background thread that reports
 * changes to the front end as "AudioEvent". The sound server's announcements are only noted under
 * a mutex; the thread takes them in batches, reads the current state and emits it. The index of
 * the watched sink is shared process-wide and decides whether a change matters. A second shared
 * state, whether a server has ever answered, sets how loudly a missing one is logged. Replacing
 * the observer stops and joins the old thread before the new one starts.
 */
#include "plugins/audio/observer.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/os/audio/audio.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::audio::output_volume {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::audio";
namespace os_audio = platform::os::audio;
using types::audio::AudioState;
using types::error::Error;
using Step = os_audio::AudioFailure::Step;

// The watched device; held across a refresh's read and emission.
struct CurrentDevice {
    std::mutex mutex;
    std::optional<std::uint32_t> index;
};
// Allocated once and never freed, so a thread still running while the process exits finds a live
// mutex.
CurrentDevice& current_device() {
    static auto* device = new CurrentDevice();
    return *device;
}

// Until a sound server has answered once, its absence is how this machine
// is (no sound server installed or running), not a fault: said once as a
// warning instead of an error at every try.
std::atomic<bool>& server_seen() {
    static std::atomic<bool> seen{false};
    return seen;
}
std::atomic<bool>& missing_server_said() {
    static std::atomic<bool> said{false};
    return said;
}
// Tells whether this failure should be logged. Before any server has answered, the exchange lets
// only the first caller through: the first failure gives true, the second false. Once one has
// answered, the result is true each time.
bool report_missing_server() {
    if (server_seen().load()) return true;
    return !missing_server_said().exchange(true);
}
void log_audio_failure(bool as_error, std::string_view text) {
    if (as_error) {
        log::error(log_target, "{}", text);
    } else {
        log::warn(log_target, "{}", text);
    }
}

// The Error with code 301 is returned even when the log line is held back, so a caller still
// learns of each failure.
Error device_error(const os_audio::AudioFailure& failure) {
    if (report_missing_server()) {
        log_audio_failure(server_seen().load(),
                          fmt::format("[AUDIO_MACOS] Failed to get default output device: OSStatus {}", failure.code));
    }
    return Error{301, fmt::format("Failed to get default output device: OSStatus {}", failure.code)};
}

// A failure at the volume step means a device was found, so it gets its own code 302 and is logged
// without the missing-server rule.
Error read_error(const os_audio::AudioFailure& failure) {
    if (failure.step == Step::Volume) {
        log::error(log_target, "[AUDIO_MACOS] Failed to get volume: OSStatus {}", failure.code);
        return Error{302, fmt::format("Failed to get volume: OSStatus {}", failure.code)};
    }
    return device_error(failure);
}

void emit(const platform::shell::WeakAppHandle& to, const AudioState& state) {
    auto app = to.lock();
    if (!app) return;
    (void)app->emit_type("AudioEvent", types::json_result::write_json(types::audio::AudioEvent::ok(state)));
}

// Both callers hold the device mutex here. It is not recursive, so nothing reached from this call
// may lock it again on the same thread.
void emit_fresh(const platform::shell::WeakAppHandle& to, std::string_view cause) {
    auto state = get_audio_state();
    if (!state) {
        log::error(log_target, "[OBSERVER] Failed to get audio state on {} change: {}", cause, state.error());
        return;
    }
    emit(to, *state);
}

// What the server announced and the observer has not handled yet: a server
// change and the sinks that changed (a burst of them collapses to one look).
struct Pending {
    bool server = false;
    std::set<std::uint32_t> sinks;
    bool any() const { return server || !sinks.empty(); }
};
// Caps how far the set can grow while the thread is busy: once it holds 64 indexes, a further sink
// change adds none and raises the server flag instead.
constexpr std::size_t pending_sinks_bound = 64;

class Observer {
public:
    Observer(platform::shell::WeakAppHandle app, std::chrono::milliseconds retry)
        : m_app(std::move(app)), m_retry(retry) {
        // Started in the constructor's body, when the members that run() uses are already built.
        m_thread = std::thread([this] { run(); });
    }
    ~Observer() {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between the thread's
            // test of it and its going to sleep. The join then waits for run() to end, so the
            // destructor must not be called on the observer's own thread.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_woken.notify_all();
        m_thread.join();
    }

private:
    void on_change(os_audio::Change change, std::uint32_t index) {
        {
            std::lock_guard lock(m_mutex);
            if (change == os_audio::Change::Server) {
                m_pending.server = true;
            } else if (m_pending.sinks.size() < pending_sinks_bound) {
                m_pending.sinks.insert(index);
            } else {
                m_pending.server = true;
            }
        }
        m_woken.notify_all();
    }

    // The connection is kept only once the subscription stands; if that fails, the local one is
    // destroyed and the next try opens a new one.
    bool connect() {
        auto connection = os_audio::Connection::open();
        if (!connection) return false;
        if (!(*connection)->subscribe([this](os_audio::Change c, std::uint32_t i) { on_change(c, i); })) return false;
        m_connection = std::move(*connection);
        return true;
    }

    void run() {
        pthread_setname_np(pthread_self(), "audio-observer");
        bool first = true;
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (!m_connection || !m_connection->alive()) {
                m_connection.reset();
                // Released because connecting may take a while, and on_change and the destructor
                // need the same mutex.
                lock.unlock();
                const bool connected = connect();
                if (connected) {
                    // Back after an absence (or at start): whatever is current is sent.
                    {
                        // Without this, a sink that returns under its old index, say 3 before and
                        // after, would count as unchanged and refresh_device_listeners would send
                        // nothing.
                        std::lock_guard device(current_device().mutex);
                        current_device().index.reset();
                    }
                    refresh_device_listeners(m_app);
                } else if (first) {
                    // Without a server at start the look logs why nothing is sent.
                    refresh_device_listeners(m_app);
                }
                first = false;
                lock.lock();
                if (!connected) {
                    // Waits only for a stop, so changes do not cut the pause between two tries
                    // short.
                    m_woken.wait_for(lock, m_retry, [&] { return m_stop; });
                }
                continue;
            }
            // Woken by a change; the time-out notices a server that went away.
            m_woken.wait_for(lock, std::chrono::seconds(1), [&] { return m_stop || m_pending.any(); });
            if (m_stop) break;
            // Takes the whole batch and leaves an empty one, so changes announced during the work
            // below gather for the next round. After a plain time-out the batch is empty and the
            // loop merely tests the connection again.
            Pending work = std::exchange(m_pending, {});
            lock.unlock();
            if (work.server) refresh_device_listeners(m_app);
            for (const auto index : work.sinks) {
                std::lock_guard device(current_device().mutex);
                // Changes to other sinks are ignored. An empty index equals no number, so nothing
                // is sent while no device is watched.
                if (current_device().index == index) emit_fresh(m_app, "volume");
            }
            lock.lock();
        }
        lock.unlock();
        // Dropped with the mutex released and before the thread ends, while the observer that the
        // subscription points to still exists.
        m_connection.reset();
    }

    platform::shell::WeakAppHandle m_app;
    std::chrono::milliseconds m_retry;
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_stop = false;
    Pending m_pending;
    // Used by the observer's thread only.
    std::unique_ptr<os_audio::Connection> m_connection;
    std::thread m_thread;
};

std::mutex& observer_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::unique_ptr<Observer>& the_observer() {
    static auto* observer = new std::unique_ptr<Observer>();
    return *observer;
}

// The old observer is taken out under the lock but destroyed after it, so joining its thread does
// not block others at the mutex. Only then is the index cleared: the old thread can no longer set
// it, and the new one starts by sending the current device.
void start_with(const platform::shell::AppHandle& app, std::chrono::milliseconds retry) {
    std::unique_ptr<Observer> old;
    {
        std::lock_guard lock(observer_mutex());
        old = std::move(the_observer());
    }
    old.reset();
    {
        std::lock_guard device(current_device().mutex);
        current_device().index.reset();
    }
    // std::thread throws system_error when no thread can be started; the app then runs on without
    // volume events.
    try {
        auto observer = std::make_unique<Observer>(app.downgrade(), retry);
        std::lock_guard lock(observer_mutex());
        the_observer() = std::move(observer);
    } catch (const std::system_error& e) {
        log::error(log_target, "[start_volume_observer] failed to start: {}", e.what());
    }
}

// A write the server refused is reported, not taken as done: the front end
// would otherwise show a value that was never set.
std::expected<void, Error> write_outcome(const os_audio::AudioResult<void>& done, std::string_view what,
                                         std::int32_t code) {
    if (done) return {};
    // A failure before the write step concerns the device or server, so it is reported as 301 and
    // not under the caller's code 304 or 305.
    if (done.error().step != Step::Write) return std::unexpected(device_error(done.error()));
    log::error(log_target, "[AUDIO_MACOS] Failed to set {} on channel {}: OSStatus {}, channels {}", what, 0,
               done.error().code, done.error().channels);
    return std::unexpected(Error{code, fmt::format("Failed to set {}: OSStatus {}", what, done.error().code)});
}

}  // namespace

// Does not take the device mutex, which lets emit_fresh call it with that lock held. A success
// also marks the server as seen, so later device failures are logged as errors.
std::expected<AudioState, Error> get_audio_state() {
    auto sink = os_audio::default_sink();
    if (!sink) return std::unexpected(read_error(sink.error()));
    server_seen().store(true);
    return AudioState{os_audio::volume_percent_of(sink->volume), sink->muted};
}

std::expected<void, Error> set_volume(std::uint32_t percent) {
    return write_outcome(os_audio::set_volume(percent), "volume", 304);
}

std::expected<void, Error> set_mute(bool mute) { return write_outcome(os_audio::set_mute(mute), "mute", 305); }

void refresh_device_listeners(const platform::shell::WeakAppHandle& app) {
    auto sink = os_audio::default_sink();
    if (!sink) {
        // device_error is called for its log line alone. The second message waits until a server
        // has answered once, so a machine without one gets a single warning.
        const bool seen = server_seen().load();
        (void)device_error(sink.error());
        if (seen)
            log::error(log_target, "[AUDIO_MACOS] Failed to get default output device while refreshing listeners");
        return;
    }
    server_seen().store(true);
    auto& device = current_device();
    std::lock_guard lock(device.mutex);
    // Sends an event only when the default sink differs from the watched one: 3 after 3 ends here,
    // while 5 after 3, or any index after a reset, goes on to emit.
    if (device.index == sink->index) return;
    if (device.index) log::debug(log_target, "[AUDIO_MACOS] Removed listeners from old device: {}", *device.index);
    device.index = sink->index;
    log::debug(log_target, "[AUDIO_MACOS] Listening to new device: {}", sink->index);
    emit_fresh(app, "device");
}

// A repeated call is journalled again but starts nothing, as call_once lets only the first one
// through.
void start_volume_observer(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::audio::macos::start_volume_observer");
    static std::once_flag once;
    std::call_once(once, [&app] { start_with(app, std::chrono::seconds(5)); });
}

namespace testing {
// Clears both flags together, so that the next failure counts again as the first on a machine
// without a server.
void forget_server() {
    server_seen().store(false);
    missing_server_said().store(false);
}
void start_observing(const platform::shell::AppHandle& app, std::chrono::milliseconds retry) { start_with(app, retry); }
void stop_observing() {
    // Declared outside the locked block, so the observer is destroyed and its thread joined after
    // the mutex is released.
    std::unique_ptr<Observer> old;
    {
        std::lock_guard lock(observer_mutex());
        old = std::move(the_observer());
    }
}
}  // namespace testing

}  // namespace bc::plugins::audio::output_volume
