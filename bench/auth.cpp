// Sign-in: building the OIDC client from the cache against a discovery at the
// provider peer; the login ID-token check against a bare EVP_DigestVerify of
// the same bytes (target: at most 2); the token store on gnome-keyring
// against an atomic 0600 file write of the same bytes (report); and 1,000
// and 10,000 login start/cancel cycles through the dispatcher on a manual
// clock, after which the threads are those there were after the first cycle
// (threads_same: 1), and descriptors and resident memory are back where they
// were.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_keyring.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "platform/shell/app.hpp"
#include "plugins/auth/callback_server.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/test_signer.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/auth/token_store.hpp"
#include "plugins/auth/validation.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"

namespace {

namespace auth = bc::plugins::auth;
using auth::jose::testing::TestSigner;
using Clock = std::chrono::steady_clock;

// The time, in Unix seconds, that the token check, the stored tokens and the auth state's clock
// all take as now. Being fixed, it keeps every expiry below at the same distance on every run: a
// claim of bench_now + 300 stays five minutes ahead whatever the machine's clock says.
constexpr std::int64_t bench_now = 1'800'000'000;
const std::string bench_subject = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";

// One provider peer for the program; null when Node or its packages are missing.
auth::testing::ProviderPeer* bench_peer() {
    // The static is filled by the first call and keeps its result, a failure too: once this is
    // null, every later benchmark skips itself and no second start is tried.
    static std::unique_ptr<auth::testing::ProviderPeer> peer = [] {
        std::unique_ptr<auth::testing::ProviderPeer> started;
        if (!auth::testing::ProviderPeer::available()) return started;
        if (auto made = auth::testing::ProviderPeer::start()) started = std::move(*made);
        return started;
    }();
    return peer.get();
}

bc::Result<auth::oauth::AuthConfig> bench_config(auth::testing::ProviderPeer& peer) {
    // The peer's own CA goes in as an extra root, since the issuer's certificate is checked
    // against it. Callers build a fresh config per benchmark run, while the peer behind it is
    // shared.
    auto config = auth::oauth::make_config(peer.issuer(), "brindlecourt-desktop", {.extra_ca_pem = peer.ca_pem()});
    if (!config) return std::unexpected(config.error().failure);
    return std::move(*config);
}

// Argument 1 measures building from the cache, 0 building with a discovery each time. Both run the
// same loop and differ only in the last argument of build_client.
void BM_BuildClient(benchmark::State& state) {
    const bool cached = state.range(0) == 1;
    auto* peer = bench_peer();
    if (peer == nullptr) {
        state.SkipWithError("the provider peer is not available (scripts/setup)");
        return;
    }
    auto config = bench_config(*peer);
    // This unmeasured build fills the cache, so that the cached variant finds an entry in its
    // first measured iteration. It also ends the run early when the provider cannot be reached at
    // all.
    if (!config || !auth::oauth::build_client(*config, std::nullopt, false)) {
        state.SkipWithError("no first discovery");
        return;
    }
    // Read after the first build, so that its discovery is not counted. The counter is the total
    // over all iterations, not a mean, and shows whether the cached variant really stayed off the
    // network.
    const auto before = peer->count("/.well-known/openid-configuration");
    for (auto _ : state) {
        auto client = auth::oauth::build_client(*config, std::nullopt, !cached);
        if (!client) {
            state.SkipWithError(client.error().to_string().c_str());
            return;
        }
    }
    state.counters["discovery_requests"] =
        static_cast<double>(peer->count("/.well-known/openid-configuration") - before);
    state.SetLabel(cached ? "from the cache" : "a discovery at the provider");
}
BENCHMARK(BM_BuildClient)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The ID-token check against the bare signature check of its signing input.
void BM_ValidateLoginIdToken(benchmark::State& state, std::string kind, std::string alg) {
    // One key signs the same header and claims twice: once as a normal token for the full check,
    // once with a DER signature for OpenSSL's bare check. Both sides thus verify with the same key
    // over the same signing input.
    const TestSigner signer = TestSigner::generate(kind);
    bc::Json jwk = signer.public_jwk;
    // The key set entry and the token header below carry the same key id, by which the verifier
    // can match the token to its key.
    jwk["kid"] = "k1";
    auto keys = auth::jose::KeySet::parse(bc::json::dump(bc::Json{{"keys", bc::Json::array({jwk})}}));
    if (!keys) {
        state.SkipWithError(keys.error().to_string().c_str());
        return;
    }
    const auth::IdTokenVerifier verifier{"https://127.0.0.1:9443", "brindlecourt-desktop", std::move(*keys), {alg}};
    // The claims have to pass every check, or the benchmark would time a rejection: issuer and
    // audience are copied from the verifier, the nonce is the "n1" passed to the validation, and
    // the expiry lies 300 s after bench_now.
    const bc::Json claims{{"iss", verifier.issuer}, {"aud", verifier.client_id}, {"sub", bench_subject},
                          {"exp", bench_now + 300}, {"iat", bench_now},          {"nonce", "n1"}};
    const bc::Json header{{"alg", alg}, {"kid", "k1"}};
    const auth::TokenResponse response{.access_token = "at-1",
                                       .token_type = "Bearer",
                                       .id_token = signer.sign(header, bc::json::dump(claims))};
    // The same signing input with the signature as OpenSSL takes it.
    const std::string der_token = signer.sign(header, bc::json::dump(claims), true);
    // A compact token is header.payload.signature, so the last dot splits it: everything before is
    // the signed input, still in its base64url form, and only the part after it is decoded.
    const auto dot = der_token.rfind('.');
    const std::string input = der_token.substr(0, dot);
    auto signature = auth::jose::base64url_decode(der_token.substr(dot + 1));
    // A trial run before the timing, so that a token that fails shows up as a setup error and not
    // as a figure.
    if (!signature || !auth::validate_login_id_token(verifier, response, "n1", bench_now)) {
        state.SkipWithError("the token does not verify");
        return;
    }
    // Ed25519 hashes internally, and OpenSSL wants a null digest for it. RS256 and ES256 both sign
    // over SHA-256.
    const EVP_MD* md = alg == "EdDSA" ? nullptr : EVP_sha256();
    auto bare = [&] {
        // A new context for each call, so the bare figure includes its setup and not just the
        // signature arithmetic. The key is already parsed and is reused.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, signer.key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };
    Clock::duration through{};
    Clock::duration direct{};
    std::int64_t rounds = 0;
    // Each iteration times 50 checks of one side and then 50 of the other, so a single clock
    // reading is spread over many short calls and slow drift of the machine reaches both sides.
    constexpr int batch = 50;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!auth::validate_login_id_token(verifier, response, "n1", bench_now)) {
                state.SkipWithError("validation failed");
                return;
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!bare()) {
                state.SkipWithError("bare verification failed");
                return;
            }
        }
        auto t2 = Clock::now();
        through += t1 - t0;
        direct += t2 - t1;
        rounds += batch;
    }
    // The time the library prints for an iteration covers both sides together, so the useful
    // figures are these counters. For example, 40 iterations give 2,000 rounds per side, and means
    // of 60 us and 40 us give a ratio of 1.5.
    const double through_us = bc::bench::mean_us(through, rounds);
    const double direct_us = bc::bench::mean_us(direct, rounds);
    state.counters["validate_us"] = through_us;
    state.counters["bare_verify_us"] = direct_us;
    state.counters["ratio"] = through_us / direct_us;
}
// The strings after the case name are the key kind for the signer and the algorithm name for the
// header. They have to fit each other.
BENCHMARK_CAPTURE(BM_ValidateLoginIdToken, RS256, "RSA", "RS256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ValidateLoginIdToken, ES256, "P-256", "ES256")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ValidateLoginIdToken, EdDSA, "Ed25519", "EdDSA")->Unit(benchmark::kMillisecond);

// A scratch folder that lives as long as the object. The path stays empty when mkdtemp fails,
// which callers can test and which keeps the destructor from removing anything.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder() {
        char pattern[] = "/tmp/bc-bench-auth-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

// Filler of fixed lengths, so that each round stores the same amount of data.
auth::TokenData bench_tokens() {
    return auth::TokenData{.access_token = std::string(900, 'a'),
                           .refresh_token = std::string(300, 'r'),
                           .expires_at = bench_now + 3600,
                           .user_id = bench_subject,
                           .id_token_sub = bench_subject,
                           .id_token_nonce = std::string(43, 'n'),
                           .email = "user@example.org"};
}

// Save and load of the token store on gnome-keyring, then the same bytes
// written as an atomic 0600 file, per operation (report only).
void BM_TokenStoreOnGnomeKeyring(benchmark::State& state) {
    namespace keychain = bc::platform::os::keychain;
    if (!keychain::testing::TestKeyring::available()) {
        state.SkipWithError("gnome-keyring is not installed (scripts/setup)");
        return;
    }
    auto* keyring = bc::bench::shared_keyring();
    // Declared before the store that uses it, so it is destroyed, and the folder removed, after
    // the store is gone.
    BenchFolder folder;
    if (keyring == nullptr || folder.path.empty()) {
        state.SkipWithError("no keyring");
        return;
    }
    const auth::TokenStore store(keychain::make_secret_service_store({.bus_address = keyring->bus_address()}),
                                 folder.path);
    const auth::TokenData tokens = bench_tokens();
    // Encoded once outside the loop: the file figure is the write alone, while a save also
    // includes whatever the store does to prepare the tokens.
    const std::string bytes = auth::encode_token_data(tokens);
    Clock::duration saves{};
    Clock::duration loads{};
    Clock::duration files{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (auto saved = store.save_active(tokens); !saved) {
            state.SkipWithError(saved.error().to_string().c_str());
            return;
        }
        auto t1 = Clock::now();
        auto loaded = store.load_active();
        auto t2 = Clock::now();
        // Checked after t2 is taken, so the check is not part of the load time. There are two ways
        // to fail: an error, or a successful load that found no tokens.
        if (!loaded || !*loaded) {
            state.SkipWithError("nothing loaded");
            return;
        }
        if (auto written = bc::write_file_atomic(folder.path / "tokens.json", bytes, 0600); !written) {
            state.SkipWithError(written.error().to_string().c_str());
            return;
        }
        auto t3 = Clock::now();
        saves += t1 - t0;
        loads += t2 - t1;
        files += t3 - t2;
        ++rounds;
    }
    auto ms = [&](Clock::duration d) { return bc::bench::mean_us(d, rounds) / 1000.0; };
    state.counters["save_ms"] = ms(saves);
    state.counters["load_ms"] = ms(loads);
    state.counters["atomic_file_ms"] = ms(files);
}
BENCHMARK(BM_TokenStoreOnGnomeKeyring)->Unit(benchmark::kMillisecond);

// Names starting with a dot are left out, which drops "." and "..". For /proc/self/fd the count
// includes the descriptor opendir itself holds; it is in both the before and the after figure, so
// the difference is unaffected.
std::size_t entries_of(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The names of the process's threads, each with how many carry it.
std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            // A thread can end between the listing and this read. Its file then gives no line, and
            // the thread is simply not counted.
            if (std::getline(comm, name)) ++names[name];
        }
        ::closedir(dir);
    }
    return names;
}

// "+name" for each thread more in `after`, "-name" for each one fewer.
std::string thread_change(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
    // The first loop covers names in `after`, new ones counting from 0; the second covers names
    // that vanished. From {a: 2, b: 1} to {a: 3} the result is "+a -b". With no change it lists
    // the threads instead, such as "same threads: a x2, b".
    std::string change;
    auto note = [&](const std::string& name, int by) {
        for (int i = 0; i < std::abs(by); ++i)
            change += (change.empty() ? "" : " ") + std::string(by > 0 ? "+" : "-") + name;
    };
    for (const auto& [name, count] : after) note(name, count - (before.contains(name) ? before.at(name) : 0));
    for (const auto& [name, count] : before) {
        if (!after.contains(name)) note(name, -count);
    }
    if (!change.empty()) return change;
    std::string names;
    for (const auto& [name, count] : after)
        names += (names.empty() ? "" : ", ") + name + (count > 1 ? " x" + std::to_string(count) : "");
    return "same threads: " + names;
}

// Threads of the benchmark's own runtime ("bench-auth-worker-<n>" and
// "bench-auth-block-<n>", cut to 15 bytes) that the OS still runs.
std::size_t bench_pool_threads() {
    std::size_t count = 0;
    for (const auto& [name, number] : thread_names()) {
        if (name.starts_with("bench-auth-work") || name.starts_with("bench-auth-bloc")) count += number;
    }
    return count;
}

// Login start and cancel through the dispatcher, from tasks of a runtime on a
// manual clock, which is then moved past the 60 s grace of each listener. The
// argument is the number of cycles measured; the label names the threads that
// differ from those after the first cycle.
void BM_LoginStartCancelGrowth(benchmark::State& state) {
    auto* peer = bench_peer();
    if (peer == nullptr) {
        state.SkipWithError("the provider peer is not available (scripts/setup)");
        return;
    }
    BenchFolder folder;
    bc::platform::shell::Builder builder;
    bc::dispatch::install(builder);
    auto built = builder.build({});
    if (!built) {
        state.SkipWithError(built.error().to_string().c_str());
        return;
    }
    bc::platform::shell::App app(std::move(*built));
    bc::platform::shell::WindowConfig window;
    window.label = "main";
    window.focus = false;
    if (!app.handle().create_window(window)) {
        state.SkipWithError("no window");
        return;
    }
    // The auth state's clock stands still at bench_now; only the runtime's manual clock below is
    // moved.
    auto auth_state = auth::AuthState::with_clock([] { return bench_now; });
    auth_state.set_token_store(
        auth::TokenStore(std::make_shared<bc::platform::os::keychain::FakeSecretStore>(), folder.path));
    if (!auth_state.configure([&] {
            return auth::oauth::make_config(peer->issuer(), "brindlecourt-desktop", {.extra_ca_pem = peer->ca_pem()});
        })) {
        state.SkipWithError("no configuration");
        return;
    }
    // The state is moved into the application here, so its store and configuration have to be set
    // before this line.
    app.handle().manage(std::move(auth_state));
    auto clock = std::make_shared<bc::runtime::ManualClock>();
    // Idle pool threads retire quickly, so that the counts compare.
    bc::runtime::Runtime timers(bc::runtime::RuntimeOptions{
        .name = "bench-auth", .idle_timeout = std::chrono::milliseconds(20), .clock = clock});
    // Makes an asynchronous call blocking: a runtime task sends the command, and the caller waits
    // for the reply. There is no timeout, so a command that never answers would hang the run.
    auto invoke = [&](std::string command, bc::Json args) {
        std::promise<bc::platform::shell::InvokeOutcome> answer;
        auto future = answer.get_future();
        (void)timers.spawn([&] {
            app.handle().invoke({"main", std::move(command), std::move(args)},
                                [&](bc::platform::shell::InvokeOutcome outcome) {
                                    answer.set_value(std::move(outcome));
                                });
        });
        return future.get();
    };
    // One login started and cancelled; the result is empty on success, else the refused reply as
    // text. The cancel needs the loginId from the start's reply.
    auto cycle = [&]() -> std::string {
        auto started = invoke("auth_start_login", bc::Json::object());
        if (started.kind != bc::platform::shell::InvokeOutcome::Kind::Resolved) return started.value.dump();
        auto cancelled = invoke("auth_cancel_login", bc::Json{{"input", {{"loginId", started.value.at("loginId")}}}});
        if (cancelled.kind != bc::platform::shell::InvokeOutcome::Kind::Resolved) return cancelled.value.dump();
        // Time passes without waiting: 1,000 cycles move the clock by 61,000 s.
        clock->advance(std::chrono::seconds(61));
        return {};
    };
    // Until every listener has stopped (bounded).
    auto settle = [&] {
        // One deadline in real time for all the waits below. When it passes, the function returns
        // without an error, and what is left shows in the counters.
        const auto give_up = Clock::now() + std::chrono::seconds(30);
        while (auth::callback_server::registered() > 0 && Clock::now() < give_up) std::this_thread::yield();
        clock->advance(std::chrono::seconds(1000));  // the 900 s expiries, now all stale
        while (timers.scheduled_timers() > 0 && Clock::now() < give_up) std::this_thread::yield();
        // Threads come last, because a listener or timer still pending could give the pool more
        // work.
        while ((timers.worker_stats().threads > 0 || timers.blocking_stats().threads > 0) && Clock::now() < give_up) {
            std::this_thread::yield();
        }
        // A pool thread leaves the pool's count just before it ends: until it
        // has, it is still one of the process's threads.
        while (bench_pool_threads() > 0 && Clock::now() < give_up) std::this_thread::yield();
    };
    // Threads are compared with the count after the first cycle, which
    // starts whatever starts lazily; memory and descriptors after 50.
    if (auto failed = cycle(); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    settle();
    const auto threads_before = entries_of("/proc/self/task");
    const auto names_before = thread_names();
    // Starts at 1 because the first cycle has already run: 49 more make 50.
    for (int i = 1; i < 50; ++i) {
        if (auto failed = cycle(); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    settle();
    const auto fds_before = entries_of("/proc/self/fd");
    const double rss_before = bc::bench::resident_kib();
    const auto cycles = state.range(0);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < cycles; ++i) {
            if (auto failed = cycle(); !failed.empty()) {
                state.SkipWithError(failed.c_str());
                return;
            }
        }
        // Inside the measured loop, so the reported time includes the winding down as well as the
        // cycles.
        settle();
    }
    const auto threads_after = entries_of("/proc/self/task");
    state.counters["threads_after_first"] = static_cast<double>(threads_before);
    state.counters["threads_after"] = static_cast<double>(threads_after);
    // Compares totals only. If one thread ended and another kind started, this is still 1, but the
    // label names both.
    state.counters["threads_same"] = threads_after == threads_before ? 1 : 0;
    state.counters["fds_before"] = static_cast<double>(fds_before);
    state.counters["fds_after"] = static_cast<double>(entries_of("/proc/self/fd"));
    state.counters["rss_before_kib"] = rss_before;
    state.counters["rss_after_kib"] = bc::bench::resident_kib();
    state.counters["listeners_left"] = static_cast<double>(auth::callback_server::registered());
    state.SetLabel(thread_change(names_before, thread_names()));
}
// Fixed at one iteration because the argument already sets the number of cycles; left to choose,
// the library could repeat the whole run.
BENCHMARK(BM_LoginStartCancelGrowth)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
