// The system integrations' commands against the bare call of the same
// service: get_battery_status against one sd-bus Get of the display device's
// Percentage on the same private bus (upowerd under umockdev), and
// get_audio_state_command against one libpulse sink-info round trip on the
// same private pulseaudio. read_current_connection against a bare getifaddrs
// and freeifaddrs, both reported.

#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <pulse/pulseaudio.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/os/audio/testing/pulse_bed.hpp"
#include "platform/os/power/testing/upower_bed.hpp"
#include "plugins/audio/observer.hpp"
#include "plugins/energy_source/monitor.hpp"
#include "plugins/wi_fi/reading.hpp"

namespace {

namespace power_testing = bc::platform::os::power::testing;
namespace audio_testing = bc::platform::os::audio::testing;

[[noreturn]] void give_up(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", what, why.c_str());
    std::exit(1);
}

struct Power {
    std::unique_ptr<power_testing::UPowerBed> bed;
    sd_bus* raw = nullptr;
};
Power& power() {
    static Power p = [] {
        Power made;
        if (auto missing = power_testing::UPowerBed::missing(); !missing.empty()) give_up("no upowerd", missing);
        auto bed = power_testing::UPowerBed::start(power_testing::laptop_devices());
        if (!bed) give_up("no test bus", bed.error().to_string());
        made.bed = std::move(*bed);
        if (auto up = made.bed->start_upowerd(); !up) give_up("no upowerd", up.error().to_string());
        if (sd_bus_new(&made.raw) < 0) give_up("sd-bus", "sd_bus_new failed");
        sd_bus_set_address(made.raw, made.bed->address().c_str());
        sd_bus_set_bus_client(made.raw, 1);
        if (sd_bus_start(made.raw) < 0) give_up("sd-bus", "the private bus does not answer");
        return made;
    }();
    return p;
}

void BM_GetBatteryStatus(benchmark::State& state) {
    power();
    for (auto _ : state) {
        auto source = bc::plugins::energy_source::macos::fetch_battery_status();
        benchmark::DoNotOptimize(source);
    }
}
BENCHMARK(BM_GetBatteryStatus)->UseRealTime();

void BM_RawUPowerGet(benchmark::State& state) {
    auto* bus = power().raw;
    for (auto _ : state) {
        double percentage = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_get_property_trivial(bus, "org.freedesktop.UPower", "/org/freedesktop/UPower/devices/DisplayDevice",
                                        "org.freedesktop.UPower.Device", "Percentage", &error, 'd', &percentage) < 0) {
            state.SkipWithError("Get failed");
        }
        sd_bus_error_free(&error);
        benchmark::DoNotOptimize(percentage);
    }
}
BENCHMARK(BM_RawUPowerGet)->UseRealTime();

struct Audio {
    std::unique_ptr<audio_testing::PulseBed> bed;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
};
void on_state(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
Audio& audio() {
    static Audio a = [] {
        Audio made;
        if (auto missing = audio_testing::PulseBed::missing(); !missing.empty()) give_up("no pulseaudio", missing);
        auto bed = audio_testing::PulseBed::start();
        if (!bed) give_up("no pulseaudio", bed.error().to_string());
        made.bed = std::move(*bed);
        made.loop = pa_threaded_mainloop_new();
        made.context = pa_context_new(pa_threaded_mainloop_get_api(made.loop), "bench");
        pa_context_set_state_callback(made.context, on_state, made.loop);
        pa_threaded_mainloop_lock(made.loop);
        pa_threaded_mainloop_start(made.loop);
        pa_context_connect(made.context, made.bed->server().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        for (;;) {
            const auto s = pa_context_get_state(made.context);
            if (s == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(s)) give_up("libpulse", "the context failed");
            pa_threaded_mainloop_wait(made.loop);
        }
        pa_threaded_mainloop_unlock(made.loop);
        return made;
    }();
    return a;
}

void BM_GetAudioState(benchmark::State& state) {
    audio();
    for (auto _ : state) {
        auto read = bc::plugins::audio::macos::get_audio_state();
        if (!read) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_GetAudioState)->UseRealTime();

struct SinkRead {
    pa_threaded_mainloop* loop;
    pa_volume_t volume = 0;
    bool done = false;
};
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* read = static_cast<SinkRead*>(userdata);
    if (info != nullptr) read->volume = pa_cvolume_max(&info->volume);
    if (eol != 0) {
        read->done = true;
        pa_threaded_mainloop_signal(read->loop, 0);
    }
}

void BM_RawSinkInfo(benchmark::State& state) {
    auto& a = audio();
    for (auto _ : state) {
        SinkRead read{a.loop};
        pa_threaded_mainloop_lock(a.loop);
        pa_operation* operation = pa_context_get_sink_info_by_name(a.context, "@DEFAULT_SINK@", on_sink, &read);
        while (!read.done) pa_threaded_mainloop_wait(a.loop);
        pa_operation_unref(operation);
        pa_threaded_mainloop_unlock(a.loop);
        benchmark::DoNotOptimize(read.volume);
    }
}
BENCHMARK(BM_RawSinkInfo)->UseRealTime();

void BM_ReadCurrentConnection(benchmark::State& state) {
    for (auto _ : state) {
        auto type = bc::plugins::wi_fi::macos::read_current_connection();
        benchmark::DoNotOptimize(type);
    }
}
BENCHMARK(BM_ReadCurrentConnection);

void BM_RawGetifaddrs(benchmark::State& state) {
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) freeifaddrs(list);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_RawGetifaddrs);

}  // namespace
