/*
 * Reads and sets the volume and mute of PulseAudio's default sink and passes on change events. The
 * free functions at the end share one connection, opened on first use and replaced once it is
 * found dead; Connection::open gives a caller its own. Each request starts under the loop's lock,
 * is answered by a callback on the loop's thread, and is awaited by the calling thread on a
 * condition variable. Callbacks take m_mutex while the loop's lock is held, so code here must
 * never take the loop's lock while holding m_mutex.
 */
#include "platform/os/audio/audio.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "util/failure.hpp"

namespace bc::platform::os::audio {
namespace {

// Bounds each single wait, not a whole call: set_volume waits once to read the sink and once to
// write it, and a new shared connection adds a third wait.
constexpr auto call_bound = std::chrono::seconds(1);
// The special name the server resolves to its default sink.
constexpr const char* default_sink_name = "@DEFAULT_SINK@";

AudioFailure failure(AudioFailure::Step step, int code) { return AudioFailure{step, code}; }

// libpulse holds this object's address as callback data, so the object must stay where it is until
// close() has cleared the callbacks and stopped the loop.
class PulseConnection final : public Connection {
public:
    PulseConnection() = default;
    ~PulseConnection() override { close(); }

    // Call once, before any other method. An early return leaves whatever was created in m_loop
    // and m_context, and the destructor's close() frees it.
    AudioResult<void> connect() {
        m_loop = pa_threaded_mainloop_new();
        if (m_loop == nullptr) return std::unexpected(failure(AudioFailure::Step::Device, PA_ERR_INTERNAL));
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "brindlecourt");
        if (m_context == nullptr) return std::unexpected(failure(AudioFailure::Step::Device, PA_ERR_INTERNAL));
        // Set before the loop runs and the connection starts, so no change of state is missed.
        pa_context_set_state_callback(m_context, on_state, this);
        if (pa_threaded_mainloop_start(m_loop) < 0) {
            return std::unexpected(failure(AudioFailure::Step::Device, PA_ERR_INTERNAL));
        }
        m_started = true;
        pa_threaded_mainloop_lock(m_loop);
        const int r = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        const int code = r < 0 ? pa_context_errno(m_context) : 0;
        // Released before the wait below: the loop's thread needs this lock to deliver the state
        // callback.
        pa_threaded_mainloop_unlock(m_loop);
        if (r < 0) return std::unexpected(failure(AudioFailure::Step::Device, code));
        std::unique_lock lock(m_mutex);
        const bool settled = m_changed_state.wait_for(lock, call_bound, [&] { return m_ready || m_failed; });
        if (!settled) return std::unexpected(failure(AudioFailure::Step::Device, PA_ERR_TIMEOUT));
        if (m_failed) return std::unexpected(failure(AudioFailure::Step::Device, m_failure_code));
        return {};
    }

    bool alive() const override {
        std::lock_guard lock(m_mutex);
        return m_ready && !m_failed;
    }

    AudioResult<SinkState> default_sink() override {
        std::lock_guard calls(m_calls);
        auto sink = BC_TRY(read_sink());
        return sink.state;
    }

    AudioResult<void> set_volume(std::uint32_t percent) override {
        std::lock_guard calls(m_calls);
        auto sink = BC_TRY(read_sink());
        // 50 percent becomes 32768, half of PA_VOLUME_NORM (65536); anything above 100 counts as
        // 100, so this never amplifies.
        const auto value = static_cast<pa_volume_t>(
            std::lround(static_cast<double>(std::min<std::uint32_t>(percent, 100)) * PA_VOLUME_NORM / 100.0));
        pa_cvolume volume;
        // Gives all channels the same value, so a left-right balance is evened out.
        pa_cvolume_set(&volume, sink.channels, value);
        return run_success(
            [&](Request* request) {
                // Addresses the sink by the index just read, not by the default name, so the
                // channel count matches even if the default changes in between.
                return pa_context_set_sink_volume_by_index(m_context, sink.state.index, &volume, on_success, request);
            },
            sink.channels);
    }

    AudioResult<void> set_mute(bool mute) override {
        std::lock_guard calls(m_calls);
        auto sink = BC_TRY(read_sink());
        return run_success(
            [&](Request* request) {
                return pa_context_set_sink_mute_by_index(m_context, sink.state.index, mute ? 1 : 0, on_success,
                                                         request);
            },
            sink.channels);
    }

    // `changed` runs on the loop's thread with the loop's lock held. It should return quickly and
    // must not call this connection, whose methods wait for that same thread.
    AudioResult<void> subscribe(std::function<void(Change, std::uint32_t)> changed) override {
        std::lock_guard calls(m_calls);
        pa_threaded_mainloop_lock(m_loop);
        m_subscriber = std::move(changed);
        pa_context_set_subscribe_callback(m_context, on_event, this);
        pa_threaded_mainloop_unlock(m_loop);
        auto done = run_success([&](Request* request) {
            return pa_context_subscribe(
                m_context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
                on_success, request);
        });
        // run_success reports any failure as a Write; a failed subscription is relabelled as a
        // Device failure, keeping its code.
        if (!done) return std::unexpected(failure(AudioFailure::Step::Device, done.error().code));
        return {};
    }

private:
    // Lives on the calling thread's stack and is filled in by callbacks, so it must not be touched
    // once run() has returned.
    struct Request {
        PulseConnection* owner = nullptr;
        bool done = false;
        int code = 0;  // PA_ERR_* when it failed
        // A sink read.
        bool found = false;
        SinkState state;
        std::uint8_t channels = 0;
        bool volume_valid = false;
    };
    struct Sink {
        SinkState state;
        std::uint8_t channels = 0;
    };

    // Both flags only ever go from false to true: m_ready stays set after a failure, which is why
    // alive() tests the two together.
    static void on_state(pa_context* context, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        const auto state = pa_context_get_state(context);
        std::lock_guard lock(self->m_mutex);
        if (state == PA_CONTEXT_READY) self->m_ready = true;
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            self->m_failed = true;
            self->m_failure_code = pa_context_errno(context);
            // run() returns this code and its callers read 0 as success, so a connection that
            // ended without an error still needs a nonzero one.
            if (self->m_failure_code == PA_OK) self->m_failure_code = PA_ERR_CONNECTIONTERMINATED;
        }
        self->m_changed_state.notify_all();
    }

    // The notification is sent with the mutex held: once it is released, the waiting thread may
    // return and `request` be gone.
    static void finish(Request* request, int code) {
        std::lock_guard lock(request->owner->m_mutex);
        request->code = code;
        request->done = true;
        request->owner->m_changed_state.notify_all();
    }

    // Called once with the sink's data and again with a positive `eol` and no data, or with a
    // negative `eol` on an error. The fields set here are read only after finish() has marked the
    // request done under m_mutex.
    static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
        auto* request = static_cast<Request*>(userdata);
        if (eol < 0) {
            finish(request, pa_context_errno(context));
            return;
        }
        if (info != nullptr) {
            request->found = true;
            request->state.index = info->index;
            request->channels = info->volume.channels;
            request->volume_valid = pa_cvolume_valid(&info->volume) != 0;
            // The loudest channel stands for the sink. 1.0 is PA_VOLUME_NORM, and an amplified
            // sink gives more.
            request->state.volume = static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM;
            request->state.muted = info->mute != 0;
        }
        if (eol > 0) finish(request, request->found ? 0 : PA_ERR_NOENTITY);
    }

    static void on_success(pa_context* context, int success, void* userdata) {
        finish(static_cast<Request*>(userdata), success ? 0 : pa_context_errno(context));
    }

    static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
        auto* self = static_cast<PulseConnection*>(userdata);
        if (!self->m_subscriber) return;
        // The type also says whether the object is new, changed or removed; masking that off
        // reports all three alike.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) self->m_subscriber(Change::Server, index);
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) self->m_subscriber(Change::Sink, index);
    }

    // Starts an operation and waits for it (at most the bound). On a time-out
    // the operation is cancelled under the loop's lock, so its callback never
    // sees `request` again.
    template <class Start>
    int run(Request& request, Start&& start) {
        request.owner = this;
        pa_threaded_mainloop_lock(m_loop);
        pa_operation* operation = start(&request);
        // Read before the lock is released, while no other use of the context can replace the
        // error.
        const int start_code = operation == nullptr ? pa_context_errno(m_context) : 0;
        pa_threaded_mainloop_unlock(m_loop);
        if (operation == nullptr) {
            // A server that went away between the caller's check and the start
            // leaves the context failed, and the start says only "bad state":
            // the state callback ran under the loop's lock, so its reason is here.
            std::lock_guard lock(m_mutex);
            if (m_failed) return m_failure_code;
            // A start that failed without giving an error must not come back as 0, which means
            // success.
            return start_code == PA_OK ? PA_ERR_BADSTATE : start_code;
        }
        bool done = false;
        int code = 0;
        {
            std::unique_lock lock(m_mutex);
            // A lost connection ends the wait too, as its operation would otherwise run out the
            // full second.
            m_changed_state.wait_for(lock, call_bound, [&] { return request.done || m_failed; });
            done = request.done;
            code = done ? request.code : (m_failed ? m_failure_code : PA_ERR_TIMEOUT);
        }
        pa_threaded_mainloop_lock(m_loop);
        // Cancelling only drops the callback. The server may already have acted, so a write
        // reported as timed out can still take effect.
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(m_loop);
        return code;
    }

    // `channels` plays no part in the request; it is only copied into the failure.
    template <class Start>
    AudioResult<void> run_success(Start&& start, std::uint32_t channels = 0) {
        Request request;
        if (const int code = run(request, start); code != 0) {
            return std::unexpected(AudioFailure{AudioFailure::Step::Write, code, channels});
        }
        return {};
    }

    // The caller holds m_calls. A dead connection is reported at once with the reason stored when
    // it failed.
    AudioResult<Sink> read_sink() {
        if (!alive()) return std::unexpected(failure(AudioFailure::Step::Device, dead_code()));
        Request request;
        const int code = run(request, [&](Request* r) {
            return pa_context_get_sink_info_by_name(m_context, default_sink_name, on_sink, r);
        });
        if (code != 0) return std::unexpected(failure(AudioFailure::Step::Device, code));
        // Here the sink was found but its volume cannot be used, hence a step of its own.
        // pa_cvolume_set also needs at least one channel.
        if (!request.volume_valid || request.channels == 0) {
            return std::unexpected(failure(AudioFailure::Step::Volume, PA_ERR_INVALID));
        }
        return Sink{request.state, request.channels};
    }

    int dead_code() const {
        std::lock_guard lock(m_mutex);
        return m_failed ? m_failure_code : PA_ERR_BADSTATE;
    }

    void close() {
        if (m_loop == nullptr) return;
        if (m_context != nullptr) {
            pa_threaded_mainloop_lock(m_loop);
            // Cleared first, since disconnecting would otherwise call on_state for the terminated
            // context.
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            pa_threaded_mainloop_unlock(m_loop);
            m_context = nullptr;
        }
        // Stopping joins the loop's thread, so the lock must be free by now. If the start failed
        // there is no thread to stop.
        if (m_started) pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_started = false;
    // One call at a time on this connection.
    std::mutex m_calls;
    // Guards the fields below and every request's result; callbacks take it on the loop's thread.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed_state;
    bool m_ready = false;
    bool m_failed = false;
    int m_failure_code = 0;
    // Set under the loop's lock; called on the loop's thread.
    std::function<void(Change, std::uint32_t)> m_subscriber;
};

struct Shared {
    std::mutex mutex;
    std::unique_ptr<Connection> connection;
};
Shared& shared() {
    // Never deleted, so a call made while other statics are being destroyed still finds it.
    static auto* state = new Shared();
    return *state;
}

// The mutex is held through opening and the call itself, so callers on other threads queue. A
// connection that dies during the call fails that call, with no retry; the next one opens a new
// connection. If opening fails, the pointer stays empty and the next call tries again.
template <class F>
auto with_shared(F&& call) -> decltype(call(std::declval<Connection&>())) {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.connection || !s.connection->alive()) {
        s.connection.reset();
        auto opened = BC_TRY(Connection::open());
        s.connection = std::move(opened);
    }
    return call(*s.connection);
}

}  // namespace

std::uint32_t volume_percent_of(double scalar) {
    // std::clamp would let NaN through, and converting that to an integer is undefined.
    if (std::isnan(scalar)) return 0;
    // Clamping before scaling also tames infinities; 0.456 gives 46, 1.5 gives 150 and then 100,
    // -0.3 gives 0.
    const double percent = std::round(std::clamp(scalar, -1.0, 2.0) * 100.0);
    return static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0));
}

AudioResult<std::unique_ptr<Connection>> Connection::open() {
    // Held by its concrete type because connect() is not part of the interface; on failure the
    // pointer destroys the half-built connection.
    auto connection = std::make_unique<PulseConnection>();
    BC_TRY(connection->connect());
    return std::unique_ptr<Connection>(std::move(connection));
}

AudioResult<SinkState> default_sink() {
    return with_shared([](Connection& c) { return c.default_sink(); });
}
AudioResult<void> set_volume(std::uint32_t percent) {
    return with_shared([&](Connection& c) { return c.set_volume(percent); });
}
AudioResult<void> set_mute(bool mute) {
    return with_shared([&](Connection& c) { return c.set_mute(mute); });
}

}  // namespace bc::platform::os::audio
