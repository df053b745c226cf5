/*
 * Reads the battery state from UPower over the system bus and tells a callback when it may have
 * changed. A plain read goes over one shared connection under a lock, sends two property queries
 * together and turns the answers into a percentage and a flag. A watcher has a connection and a
 * thread of its own, which listen for changes, reconnect after a loss and end through an event
 * descriptor. The watcher also keeps the last reading and drops it at each signal, so repeated
 * reads cost no bus traffic while its connection is up.
 */
#include "platform/os/power/power.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "util/unique_fd.hpp"

namespace bc::platform::os::power {
namespace {

constexpr const char* upower_name = "org.freedesktop.UPower";
constexpr const char* manager_path = "/org/freedesktop/UPower";
constexpr const char* device_path = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr const char* device_interface = "org.freedesktop.UPower.Device";
// Bounds a single method call and also the whole wait for both answers in read_on.
constexpr std::uint64_t call_bound_usec = 1'000'000;
// UPower's Type of a battery.
constexpr std::uint32_t battery_type = 2;

struct BusDeleter {
    // Sends what is still queued, then closes the connection and drops the reference.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd-bus returns errors as negative errno values, hence the sign change.
std::string errno_text(int negative) { return std::strerror(-negative); }

Result<BusPtr> open_system_bus() {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) return fail("no system bus: {}", errno_text(r));
    BusPtr owned(bus);
    sd_bus_set_method_call_timeout(bus, call_bound_usec);
    return owned;
}

// The system bus address the connection was made for: tests point it elsewhere.
std::string system_bus_address() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address ? address : "";
}

// Where on_reply leaves the outcome of one call: after done is set, either the reply or the error
// text. It lives on the stack of read_on, so its slot must be released before that function
// returns.
struct Pending {
    MessagePtr reply;
    std::string error;
    bool done = false;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        pending->error = e->message ? e->message : (e->name ? e->name : "error reply");
    } else {
        // The bus drops its own reference after the callback, so one is taken here to parse the
        // message later.
        pending->reply.reset(sd_bus_message_ref(m));
    }
    return 0;
}

// The variant's contents when it holds `expected`; fails naming the property otherwise.
Result<void> expect_variant(sd_bus_message* m, std::string_view name, const char* expected) {
    // Peeking does not move the read position, so the caller can still read the whole variant
    // afterwards.
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) {
        return fail("the property {} could not be read", name);
    }
    if (std::string_view(contents) != expected) {
        return fail("the property {} has the D-Bus type {} instead of {}", name, contents, expected);
    }
    return {};
}

// Each field stays empty when the reply lacks the property, which read_on tells apart from a value
// of zero or false.
struct DeviceProperties {
    std::optional<bool> present;
    std::optional<std::uint32_t> type;
    std::optional<double> energy;
    std::optional<double> energy_full;
    std::optional<double> percentage;
};

Result<DeviceProperties> parse_device(sd_bus_message* m) {
    DeviceProperties out;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) {
        return fail("the display device's properties could not be read");
    }
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0 || key == nullptr) {
            return fail("the display device's properties could not be read");
        }
        const std::string_view name(key);
        // Checks the variant's type before reading, because sd_bus_message_read writes through an
        // untyped pointer whose size must fit the signature.
        auto read_into = [&](auto& slot, const char* signature) -> Result<void> {
            BC_TRY(expect_variant(m, name, signature));
            typename std::remove_reference_t<decltype(slot)>::value_type value{};
            if constexpr (std::is_same_v<decltype(value), bool>) {
                // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would
                // write past it.
                int flag = 0;
                if (sd_bus_message_read(m, "v", signature, &flag) < 0)
                    return fail("the property {} could not be read", name);
                value = flag != 0;
            } else {
                if (sd_bus_message_read(m, "v", signature, &value) < 0)
                    return fail("the property {} could not be read", name);
            }
            slot = value;
            return {};
        };
        if (name == "IsPresent") {
            BC_TRY(read_into(out.present, "b"));
        } else if (name == "Type") {
            BC_TRY(read_into(out.type, "u"));
        } else if (name == "Energy") {
            BC_TRY(read_into(out.energy, "d"));
        } else if (name == "EnergyFull") {
            BC_TRY(read_into(out.energy_full, "d"));
        } else if (name == "Percentage") {
            // Properties of no interest still have to be skipped, as an entry can be left only
            // once its contents are consumed.
            BC_TRY(read_into(out.percentage, "d"));
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return fail("the display device's properties could not be read");
        }
        if (sd_bus_message_exit_container(m) < 0) return fail("the display device's properties could not be read");
    }
    return out;
}

Result<bool> parse_on_battery(sd_bus_message* m) {
    BC_TRY(expect_variant(m, "OnBattery", "b"));
    int flag = 0;
    if (sd_bus_message_read(m, "v", "b", &flag) < 0) return fail("the property OnBattery could not be read");
    return flag != 0;
}

// Both questions go out at once, so the read costs one round trip.
Result<std::optional<Battery>> read_on(sd_bus* bus) {
    Pending device;
    Pending manager;
    sd_bus_slot* device_slot = nullptr;
    sd_bus_slot* manager_slot = nullptr;
    int r = sd_bus_call_method_async(bus, &device_slot, upower_name, device_path, "org.freedesktop.DBus.Properties",
                                     "GetAll", on_reply, &device, "s", device_interface);
    if (r < 0) return fail("failed to ask UPower: {}", errno_text(r));
    r = sd_bus_call_method_async(bus, &manager_slot, upower_name, manager_path, "org.freedesktop.DBus.Properties",
                                 "Get", on_reply, &manager, "ss", upower_name, "OnBattery");
    if (r < 0) {
        // The first call is already out and points at a local variable. Releasing its slot cancels
        // the callback before that variable goes away.
        sd_bus_slot_unref(device_slot);
        return fail("failed to ask UPower: {}", errno_text(r));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(call_bound_usec);
    int failure = 0;
    // Each answer arrives through on_reply inside sd_bus_process. A positive result means that
    // something was handled and more may be queued, so the loop waits only on 0, and then for no
    // longer than the time left.
    while (!(device.done && manager.done)) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            failure = r;
            break;
        }
        if (r > 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = -ETIMEDOUT;
            break;
        }
        r = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
        if (r < 0 && r != -EINTR) {
            failure = r;
            break;
        }
    }
    // Released on success and failure alike: after a time-out, a late answer must not reach the
    // local variables.
    sd_bus_slot_unref(device_slot);
    sd_bus_slot_unref(manager_slot);
    if (failure != 0) return fail("no answer from UPower: {}", errno_text(failure));
    if (!device.error.empty()) return fail(device.error);
    if (!manager.error.empty()) return fail(manager.error);
    auto props = BC_TRY(parse_device(device.reply.get()));
    auto on_battery = BC_TRY(parse_on_battery(manager.reply.get()));
    // Without these two it cannot be told whether there is a battery, so that is a failure.
    // Missing energy values only count as 0, which lets percent_of fall back to the percentage.
    if (!props.present || !props.type) return fail("the display device has no IsPresent or Type");
    // No battery is a successful reading with an empty value, as on a desktop machine.
    if (!*props.present || *props.type != battery_type) return std::optional<Battery>{};
    return std::optional<Battery>{
        Battery{percent_of(props.energy.value_or(0), props.energy_full.value_or(0), props.percentage.value_or(0)),
                !on_battery}};
}

struct SharedConnection {
    std::mutex mutex;
    BusPtr bus;
    std::string address;
};
// The object is never deleted, so it still exists for a thread that reads while static objects are
// being destroyed.
SharedConnection& shared() {
    static auto* connection = new SharedConnection();
    return *connection;
}

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

class BusWatcher final : public Watcher {
public:
    BusWatcher(std::function<void()> changed, std::chrono::milliseconds retry, util::UniqueFd stop)
        : m_changed(std::move(changed)), m_retry(retry), m_stop(std::move(stop)) {}
    // The descriptor is not read back, so it stays readable and ends whichever poll the thread is
    // in or reaches next. The callback must not destroy the watcher, since the thread would then
    // join itself.
    ~BusWatcher() override {
        const std::uint64_t one = 1;
        (void)::write(m_stop.get(), &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
    }
    const std::string& first_failure() const override { return m_first_failure; }

    Result<std::optional<Battery>> read_battery() override {
        std::uint64_t generation = 0;
        {
            // The lock is not held during the question below, so a signal can drop the reading
            // meanwhile. If the generation was 4 before the question and is 5 after it, the answer
            // is returned but not kept.
            std::lock_guard lock(m_kept_mutex);
            if (m_kept) return *m_kept;
            generation = m_generation;
        }
        auto reading = power::read_battery();
        std::lock_guard lock(m_kept_mutex);
        // A change seen while the question was out may not be in the answer.
        if (reading && m_connected && m_generation == generation) m_kept = *reading;
        return reading;
    }

    void start() {
        // The first attempt runs on the caller's thread, so first_failure is settled before the
        // thread starts and is not written again. A failure here is not final: the thread starts
        // without a bus and tries again.
        auto bus = connect();
        if (!bus) m_first_failure = bus.error().to_string();
        forget(bus.has_value());
        m_thread = std::thread([this, first = bus ? std::move(*bus) : BusPtr()]() mutable {
            run(std::move(first));
            forget(false);
        });
    }

private:
    static int on_signal(sd_bus_message*, void* userdata, sd_bus_error*) {
        auto* self = static_cast<BusWatcher*>(userdata);
        // The reading is dropped before the callback runs, so a read from inside the callback asks
        // UPower anew. forget has released its lock by then, so such a read does not block on it.
        self->forget(true);
        self->m_changed();
        return 0;
    }

    // Drops the kept reading; `connected`: whether the watcher still hears changes.
    void forget(bool connected) {
        std::lock_guard lock(m_kept_mutex);
        ++m_generation;
        m_kept.reset();
        m_connected = connected;
    }

    Result<BusPtr> connect() {
        auto bus = BC_TRY(open_system_bus());
        const auto add = [&](const char* sender, const char* path, const char* interface, const char* member,
                             const char* match_arg0) -> Result<void> {
            int r = 0;
            if (match_arg0 != nullptr) {
                // One format, not a chain of string additions: GCC 12 reports
                // false overflows (-Warray-bounds) inside the chain's moves.
                const std::string rule = fmt::format(
                    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='{}'",
                    match_arg0);
                r = sd_bus_add_match(bus.get(), nullptr, rule.c_str(), on_signal, this);
            } else {
                r = sd_bus_match_signal(bus.get(), nullptr, sender, path, interface, member, on_signal, this);
            }
            if (r < 0) return fail("failed to listen to UPower: {}", errno_text(r));
            return {};
        };
        BC_TRY(add(nullptr, device_path, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr));
        BC_TRY(add(nullptr, manager_path, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr));
        // NameOwnerChanged for UPower's name reports the service starting or stopping, which
        // changes the answer without a PropertiesChanged signal.
        BC_TRY(add(nullptr, nullptr, nullptr, nullptr, upower_name));
        // The matches are in place once the bus has answered.
        if (const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
            r < 0) {
            return fail("no system bus: {}", errno_text(r));
        }
        return bus;
    }

    // Waits up to wait_ms for the stop signal, so the pause between attempts to connect ends early
    // when the watcher is destroyed.
    bool stopped(int wait_ms) {
        pollfd p{m_stop.get(), POLLIN, 0};
        return ::poll(&p, 1, wait_ms) > 0;
    }

    void run(BusPtr bus) {
        // Linux allows 15 characters for a thread name, and this one uses them all.
        set_thread_name("battery-monitor");
        for (;;) {
            if (!bus) {
                if (stopped(static_cast<int>(m_retry.count()))) return;
                auto again = connect();
                if (!again) continue;
                bus = std::move(*again);
                // What changed while the bus was away is unknown.
                forget(true);
                m_changed();
            }
            int r = sd_bus_process(bus.get(), nullptr);
            // Messages already read from the socket do not show in poll, so the queue is emptied
            // before the thread sleeps.
            if (r > 0) continue;
            if (r < 0) {
                // A lost bus is only dropped here; the next round waits for the retry time and
                // connects again. Until then m_connected is false, so no reading is kept that
                // could go stale unnoticed.
                bus.reset();
                forget(false);
                continue;
            }
            const int fd = sd_bus_get_fd(bus.get());
            const int events = sd_bus_get_events(bus.get());
            if (fd < 0 || events < 0) {
                bus.reset();
                forget(false);
                continue;
            }
            pollfd p[2] = {{fd, static_cast<short>(events), 0}, {m_stop.get(), POLLIN, 0}};
            std::uint64_t timeout_usec = 0;
            int wait_ms = -1;
            if (sd_bus_get_timeout(bus.get(), &timeout_usec) >= 0 && timeout_usec != UINT64_MAX) {
                wait_ms = 1'000;  // a pending bus time-out: look again soon
            }
            // An interrupted poll leaves revents at 0, so the loop goes on. Another error ends the
            // thread, after which start's lambda marks the watcher as no longer connected.
            if (::poll(p, 2, wait_ms) < 0 && errno != EINTR) return;
            if (p[1].revents != 0) return;
        }
    }

    std::function<void()> m_changed;
    std::chrono::milliseconds m_retry;
    util::UniqueFd m_stop;
    std::string m_first_failure;
    std::mutex m_kept_mutex;
    // The outer optional tells whether a reading is kept, the inner one whether there is a
    // battery, so the absence of one is kept too.
    std::optional<std::optional<Battery>> m_kept;
    // Counts every drop, so a read that was out across one keeps nothing.
    std::uint64_t m_generation = 0;
    bool m_connected = false;
    std::thread m_thread;
};

}  // namespace

std::int32_t percent_of(double energy, double energy_full, double percentage) {
    // Energy 30 of 60 gives 50. When both energies are 0, the reported percentage is used, and
    // 73.9 becomes 73. The divisor is at least 1, so energy 0.5 with a full value of 0 gives 50
    // and not infinity.
    const double value = (energy == 0 && energy_full == 0) ? percentage : energy / std::max(energy_full, 1.0) * 100.0;
    if (std::isnan(value)) return 0;
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    // Converting a double outside the range of int32 is undefined, hence the clamp. It does not
    // limit the result to 100: energy 55 of 50 gives 110.
    return static_cast<std::int32_t>(std::trunc(std::clamp(value, low, high)));
}

Result<std::optional<Battery>> read_battery() {
    auto& connection = shared();
    // Held over the whole round trip, so callers on several threads take turns on the one
    // connection.
    std::lock_guard lock(connection.mutex);
    const auto address = system_bus_address();
    // A changed address or a connection that is no longer open forces a new one before the
    // question is asked.
    if (connection.bus && (connection.address != address || sd_bus_is_open(connection.bus.get()) <= 0)) {
        connection.bus.reset();
    }
    if (!connection.bus) {
        auto bus = BC_TRY(open_system_bus());
        connection.bus = std::move(bus);
        connection.address = address;
    }
    auto reading = read_on(connection.bus.get());
    // A connection the bus dropped is made again at the next read.
    if (!reading && sd_bus_is_open(connection.bus.get()) <= 0) connection.bus.reset();
    return reading;
}

// Succeeds even when the bus cannot be reached; first_failure then holds the reason while the
// thread keeps trying. Only a missing descriptor or thread makes it fail.
Result<std::unique_ptr<Watcher>> watch(std::function<void()> changed, std::chrono::milliseconds retry) {
    util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return fail("failed to make an event descriptor: {}", std::strerror(errno));
    auto watcher = std::make_unique<BusWatcher>(std::move(changed), retry, std::move(stop));
    // std::thread reports a failed start by throwing. The watcher is then destroyed with no thread
    // to join.
    try {
        watcher->start();
    } catch (const std::system_error& e) {
        return fail("failed to start the thread battery-monitor: {}", e.what());
    }
    return std::unique_ptr<Watcher>(std::move(watcher));
}

}  // namespace bc::platform::os::power
