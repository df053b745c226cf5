#include "lib/monitoring/sentry_client.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "context/identity.hpp"
#include "lib/crash_reporting/crash_reporting.hpp"
#include "lib/monitoring/redaction.hpp"
#include "lib/monitoring/transport.hpp"
#include "runtime/thread_name.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace bc::monitoring::sentry_client {

// ---- the client ---------------------------------------------------------------

class Client {
public:
    explicit Client(ClientOptions options) : m_options(std::move(options)), m_dsn_text(m_options.dsn.to_string()) {
        auto sender = runtime::spawn_named_thread("sentry-sender", [this] { run_sender(); });
        if (sender) {
            m_sender = std::move(*sender);
        } else {
            // Nobody would send them: reports are refused, not queued.
            m_stopping = true;
            log::warn(log_target, "[monitoring] error reports are off: {}", sender.error());
        }
    }

    ~Client() { close(std::chrono::milliseconds(0)); }

    const std::string& release() const { return m_options.release; }
    const std::string& environment() const { return m_options.environment; }
    std::chrono::milliseconds shutdown_timeout() const { return m_options.shutdown_timeout; }

    // Producer side, any thread.
    bool enqueue(Event event) {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_options.queue_capacity) return false;
        m_queue.push_back(std::move(event));
        m_work.notify_one();
        return true;
    }

    bool flush(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_idle.wait_for(lock, timeout, [&] { return m_queue.empty() && !m_sending; });
    }

    // Waits up to `timeout` for the queue, then drops what is left, aborts a
    // send in progress and joins the sender.
    void close(std::chrono::milliseconds timeout) {
        if (!m_sender.joinable()) return;
        flush(timeout);
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
            m_cancel.store(true, std::memory_order_release);
        }
        m_work.notify_all();
        m_sender.join();
    }

private:
    void run_sender() {
        Transport transport(m_options.dsn, m_cancel);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) break;
            Event event = std::move(m_queue.front());
            m_queue.pop_front();
            m_sending = true;
            lock.unlock();
            send_one(transport, event);
            lock.lock();
            m_sending = false;
            if (m_queue.empty()) m_idle.notify_all();
        }
        m_sending = false;
        m_idle.notify_all();
    }

    void send_one(Transport& transport, const Event& event) {
        try {
            const std::string envelope = event_envelope(event, m_dsn_text, rfc3339_now());
            const auto status = transport.send(envelope);
            if (!status) {
                log::debug(log_target, "[monitoring] error report dropped: {}", status.error());
            } else if (*status < 200 || *status >= 300) {
                log::debug(log_target, "[monitoring] error report refused with HTTP {}", *status);
            }
        } catch (const std::exception& e) {
            // Out of memory while forming the envelope: the report is lost.
            log::debug(log_target, "[monitoring] error report dropped: {}", e.what());
        }
    }

    const ClientOptions m_options;
    const std::string m_dsn_text;

    // Guarded by m_mutex; the sender thread owns the send in progress.
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::deque<Event> m_queue;
    bool m_sending = false;
    bool m_stopping = false;
    std::atomic<bool> m_cancel{false};
    runtime::NamedThread m_sender;
};

namespace {

// Never destroyed: the client outlives every static destructor at exit.
std::atomic<std::shared_ptr<Client>>& sentry_current_slot() {
    static auto* slot = new std::atomic<std::shared_ptr<Client>>();
    return *slot;
}

std::shared_ptr<Client> sentry_current() { return sentry_current_slot().load(std::memory_order_acquire); }

// The installation id: 0 empty, 1 being written, 2 set. Written once, then
// read without a lock.
std::atomic<int> g_installation_state{0};
std::string g_installation_id;

struct MinidumpUser {
    std::string id;
};

struct MinidumpScope {
    std::optional<std::string> environment;
    std::optional<std::string> release;
    std::optional<MinidumpUser> user;
};

constexpr auto json_record(json::Tag<MinidumpUser>) {
    using namespace bc::json;
    return record<MinidumpUser>("User", Unknown::Ignore, field("id", &MinidumpUser::id));
}

// Declared in byte order of the keys, the order the scope is written in.
constexpr auto json_record(json::Tag<MinidumpScope>) {
    using namespace bc::json;
    return record<MinidumpScope>("Scope", Unknown::Ignore, field("environment", &MinidumpScope::environment),
                                 field("release", &MinidumpScope::release),
                                 field("user", &MinidumpScope::user).omit_if_absent());
}

std::string sentry_os_version() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VERSION_ID=")) {
            std::string value = line.substr(11);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

// The standard contexts, computed once.
const Json& sentry_contexts() {
    static const Json contexts = [] {
        Json out = Json::object();
        utsname names{};
        const bool have_names = uname(&names) == 0;
        Json os = Json::object();
        os["type"] = "os";
        os["name"] = "Linux";
        if (const std::string version = sentry_os_version(); !version.empty()) os["version"] = version;
        if (have_names) os["kernel_version"] = names.release;
        out["os"] = std::move(os);
        Json device = Json::object();
        device["type"] = "device";
        if (have_names) device["arch"] = names.machine;
        out["device"] = std::move(device);
        Json app = Json::object();
        app["type"] = "app";
        app["app_identifier"] = std::string(context::app_identifier);
        app["app_name"] = std::string(context::app_name);
        app["app_version"] = std::string(context::app_version);
        out["app"] = std::move(app);
        return out;
    }();
    return contexts;
}

std::string sentry_host_name() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

std::string sentry_getenv_text(const EnvLookup& env, const char* name) {
    const char* value = env(name);
    return value == nullptr ? std::string() : std::string(value);
}

const char* sentry_process_getenv(const char* name) { return std::getenv(name); }

// The error-level bridge.
class ReportingLogger final : public log::Logger {
public:
    explicit ReportingLogger(std::shared_ptr<log::Logger> inner) : m_inner(std::move(inner)) {}

    bool enabled(log::Level level, std::string_view target) const override { return m_inner->enabled(level, target); }

    void log(const log::Record& record) override {
        const bool report = record.level == log::Level::Error && record.target != panic_target &&
                            m_inner->enabled(record.level, record.target);
        m_inner->log(record);
        if (report) capture_log_record(record);
    }

    void flush() override { m_inner->flush(); }

private:
    std::shared_ptr<log::Logger> m_inner;
};

}  // namespace

// ---- guard --------------------------------------------------------------------

Guard::Guard(std::shared_ptr<Client> client) : m_client(std::move(client)) {}

Guard::Guard(Guard&& other) noexcept : m_client(std::move(other.m_client)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        m_client = std::move(other.m_client);
    }
    return *this;
}

Guard::~Guard() { release(); }

void Guard::release() noexcept {
    if (!m_client) return;
    std::shared_ptr<Client> expected = m_client;
    sentry_current_slot().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    m_client->close(m_client->shutdown_timeout());
    m_client.reset();
}

// ---- configuration ------------------------------------------------------------

std::string release_name() { return "brindlecourt@" + std::string(context::app_version); }

std::optional<std::string> dsn_text_from_settings(const EnvLookup& env) {
    const std::string key = sentry_getenv_text(env, key_variable);
    const std::string host = sentry_getenv_text(env, host_variable);
    const std::string project = sentry_getenv_text(env, project_variable);
    if (key.empty() || host.empty() || project.empty()) return std::nullopt;
    return form_dsn(key, host, project);
}

std::optional<Guard> init() { return init(EnvLookup(&sentry_process_getenv)); }

std::optional<Guard> init(const EnvLookup& env) {
    const auto text = dsn_text_from_settings(env);
    if (!text) return std::nullopt;
    auto dsn = parse_dsn(*text);
    if (!dsn) return std::nullopt;
    return init(ClientOptions{.dsn = std::move(*dsn)});
}

std::optional<Guard> init(ClientOptions options) {
    auto client = std::make_shared<Client>(std::move(options));
    sentry_current_slot().store(client, std::memory_order_release);
    return Guard(std::move(client));
}

bool is_active() { return sentry_current() != nullptr; }

void log_state() { log_state(EnvLookup(&sentry_process_getenv)); }

void log_state(const EnvLookup& env) {
    if (const auto client = sentry_current()) {
        log::info(log_target, "[monitoring] error reports (Sentry) are on: release={}, environment={}",
                  client->release(), client->environment());
    } else if (dsn_text_from_settings(env)) {
        log::write(log::Level::Warn, log_target,
                   "[monitoring] error reports (Sentry) are off: the DSN in BRINDLECOURT_SENTRY_* does not parse");
    } else {
        log::write(log::Level::Info, log_target,
                   "[monitoring] error reports (Sentry) are off: no BRINDLECOURT_SENTRY_* setting is set");
    }
}

// ---- filter -------------------------------------------------------------------

std::optional<Event> filter_event(Event event, analytics::consent::Consent consent, std::string_view installation_id) {
    const bool own_consent = event.tags.remove(consent_tag);
    if (!own_consent && consent != analytics::consent::Consent::Granted) return std::nullopt;
    event.server_name.reset();
    if (!installation_id.empty()) {
        User user;
        user.id = std::string(installation_id);
        event.user = std::move(user);
    }
    if (event.message) event.message = redact_secrets(*event.message);
    for (auto& exception : event.exceptions) exception.value = redact_secrets(exception.value);
    for (auto& crumb : event.breadcrumbs) {
        if (crumb.message) crumb.message = redact_secrets(*crumb.message);
    }
    for (auto& entry : event.tags.entries) entry.second = redact_secrets(entry.second);
    redact_json_strings(event.extra);
    return event;
}

std::optional<Event> before_send(Event event) {
    return filter_event(std::move(event), analytics::consent::current(), installation_id());
}

// ---- bridge -------------------------------------------------------------------

std::shared_ptr<log::Logger> wrap_logger(std::shared_ptr<log::Logger> inner) {
    return std::make_shared<ReportingLogger>(std::move(inner));
}

// ---- installation id and scope ------------------------------------------------

void set_installation_id(std::string_view id) {
    if (id.empty()) return;
    int expected = 0;
    if (g_installation_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        g_installation_id = std::string(id);
        g_installation_state.store(2, std::memory_order_release);
    } else {
        // Another thread is writing the first id: let it finish, so that the
        // scope written below carries it.
        while (g_installation_state.load(std::memory_order_acquire) == 1) std::this_thread::yield();
    }
    sync_minidump_scope();
}

std::string_view installation_id() {
    if (g_installation_state.load(std::memory_order_acquire) != 2) return {};
    return g_installation_id;
}

std::string minidump_scope_json(const std::optional<std::string>& environment,
                                const std::optional<std::string>& release, std::string_view installation_id) {
    MinidumpScope scope{environment, release, std::nullopt};
    if (!installation_id.empty()) scope.user = MinidumpUser{std::string(installation_id)};
    return json::dump(json::write(scope));
}

void sync_minidump_scope() {
    const auto client = sentry_current();
    if (!client) return;
    crash_reporting::set_key("sentry",
                             minidump_scope_json(client->environment(), client->release(), installation_id()));
}

// ---- capture ------------------------------------------------------------------

bool capture_event(Event event) {
    const auto client = sentry_current();
    if (!client) return false;
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp.empty()) event.timestamp = rfc3339_now();
    if (!event.release) event.release = client->release();
    if (!event.environment) event.environment = client->environment();
    if (!event.server_name) event.server_name = sentry_host_name();
    if (event.contexts.is_null() || event.contexts.empty()) event.contexts = sentry_contexts();
    auto filtered = before_send(std::move(event));
    if (!filtered) return false;
    return client->enqueue(std::move(*filtered));
}

bool capture_log_record(const log::Record& record) {
    if (!is_active()) return false;
    Event event;
    event.level = EventLevel::Error;
    event.logger = std::string(record.target);
    event.exceptions.push_back(ExceptionValue{
        .type = std::string(record.target),
        .value = util::text::log_excerpt(record.message, max_report_message_bytes),
        .module = std::string(record.target),
        .mechanism = Mechanism{"log", true},
        .stacktrace = std::nullopt,
    });
    return capture_event(std::move(event));
}

bool capture_panic(std::string_view message, std::vector<Frame> frames) {
    if (!is_active()) return false;
    Event event;
    event.level = EventLevel::Fatal;
    event.logger = std::string(panic_target);
    ExceptionValue exception{
        .type = "panic",
        .value = std::string(message),
        .module = std::nullopt,
        .mechanism = Mechanism{"panic", false},
        .stacktrace = std::nullopt,
    };
    if (!frames.empty()) exception.stacktrace = Stacktrace{std::move(frames)};
    event.exceptions.push_back(std::move(exception));
    return capture_event(std::move(event));
}

bool flush(std::chrono::milliseconds timeout) {
    const auto client = sentry_current();
    if (!client) return false;
    return client->flush(timeout);
}

namespace testing {

void reset_installation_id() {
    g_installation_state.store(0, std::memory_order_release);
    g_installation_id.clear();
}

}  // namespace testing
}  // namespace bc::monitoring::sentry_client
