#include "analytics/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "util/atomic_file.hpp"
#include "util/first_non_empty.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::analytics::client {
namespace {

constexpr std::string_view client_log_target = "analytics::client";
using SteadyClock = std::chrono::steady_clock;

bool client_is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted-quad form (libcurl normalises the other IPv4 forms).
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    std::size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

}  // namespace

std::string rfc3339_now() {
    return util::rfc3339::format_millis(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

Result<void> check_host(std::string_view host) {
    constexpr std::string_view not_url = "host is not a valid http or https URL";
    constexpr std::string_view scheme_rule = "host must use https, or http on a loopback address";
    if (host.empty()) return fail("{}", not_url);
    const auto separator = host.find("://");
    if (separator == std::string_view::npos) return fail("{}", not_url);
    std::string scheme(host.substr(0, separator));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https") return fail("{}", scheme_rule);
    const std::string_view rest = host.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return fail("host must not carry a user name or password");
    if (host.find_first_of("?#") != std::string_view::npos) return fail("host must not carry a query or fragment");
    auto url = net::http::Url::parse(host);
    if (!url) return fail("{}", not_url);
    if (!url->username().empty() || !url->password().empty()) {
        return fail("host must not carry a user name or password");
    }
    if (url->host().empty()) return fail("{}", not_url);
    if (scheme == "http" && !client_is_loopback_host(url->host())) return fail("{}", scheme_rule);
    return {};
}

// ---- the sender -------------------------------------------------------------

namespace detail {

struct Sender {
    ClientOptions options;
    std::unique_ptr<net::http::Client> http;
    std::string batch_url;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<SteadyClock::time_point, ClientEvent>> buffer;
    bool stopping = false;
    bool done = false;
    SteadyClock::time_point deadline{};
    net::http::Exchange* in_flight = nullptr;
    std::condition_variable finished;

    std::mutex join_mutex;
    std::thread thread;

    void run();
    void post(std::vector<ClientEvent> batch);
    // False once the shutdown deadline has passed (the batch is dropped).
    bool attempt(const std::string& body, bool& retry);
    // Waits `delay`, or less when a shutdown deadline comes first; false
    // when the deadline cut the wait.
    bool pause(std::chrono::milliseconds delay);
};

}  // namespace detail

std::string batch_body(std::string_view api_key, const std::vector<ClientEvent>& events) {
    std::string body;
    body.reserve(64 + events.size() * 768);
    // One serializer writes every value straight into the body: no value is
    // copied into a document first. Invalid UTF-8 is replaced, as json::dump does.
    nlohmann::detail::serializer<Json> out(nlohmann::detail::output_adapter<char>(body), ' ',
                                           Json::error_handler_t::replace);
    const auto string_value = [&](const std::string& value) {
        const Json wrapped(value);
        out.dump(wrapped, false, false, 0);
    };
    body += "{\"api_key\":";
    string_value(std::string(api_key));
    body += ",\"batch\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const ClientEvent& e = events[i];
        if (i) body.push_back(',');
        body += "{\"event\":";
        string_value(e.event);
        body += ",\"distinct_id\":";
        string_value(e.distinct_id);
        body += ",\"properties\":";
        out.dump(e.properties, false, false, 0);
        body += ",\"timestamp\":";
        string_value(e.timestamp);
        body += ",\"uuid\":";
        string_value(e.uuid);
        body.push_back('}');
    }
    body += "]}";
    return body;
}

void detail::Sender::run() {
    std::unique_lock lock(mutex);
    while (true) {
        while (!stopping && buffer.size() < options.batch_size) {
            if (buffer.empty()) {
                wake.wait(lock);
                continue;
            }
            const auto due = buffer.front().first + options.flush_interval;
            if (SteadyClock::now() >= due) break;
            wake.wait_until(lock, due);
        }
        if (buffer.empty() || (stopping && SteadyClock::now() >= deadline)) {
            if (stopping) break;
            continue;
        }
        std::vector<ClientEvent> batch;
        const std::size_t take = std::min(buffer.size(), options.batch_size);
        batch.reserve(take);
        for (std::size_t i = 0; i < take; ++i) {
            batch.push_back(std::move(buffer.front().second));
            buffer.pop_front();
        }
        lock.unlock();
        post(std::move(batch));
        lock.lock();
    }
    buffer.clear();
    done = true;
    finished.notify_all();
}

void detail::Sender::post(std::vector<ClientEvent> batch) {
    const std::string body = batch_body(options.api_key, batch);
    batch.clear();
    for (std::size_t attempt_no = 0;; ++attempt_no) {
        bool retry = false;
        if (!attempt(body, retry) || !retry) return;
        if (attempt_no >= options.retry_delays.size()) return;
        if (!pause(options.retry_delays[attempt_no])) return;
    }
}

bool detail::Sender::attempt(const std::string& body, bool& retry) {
    auto timeout = options.request_timeout;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            timeout = std::min(timeout, left);
        }
    }
    auto url = net::http::Url::parse(batch_url);
    if (!url) return false;
    net::http::Request request{.method = "POST", .url = std::move(*url)};
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    request.max_body_bytes = 64 * 1024;
    auto started = http->start(std::move(request));
    if (!started) return false;
    std::unique_ptr<net::http::Exchange> exchange = std::move(*started);
    {
        std::lock_guard lock(mutex);
        in_flight = exchange.get();
    }
    auto head = exchange->head();
    long status = 0;
    if (head) {
        status = (*head)->status;
        // The answer's body is not looked at; read it so the connection can be reused.
        while (true) {
            auto chunk = exchange->read(16 * 1024);
            if (!chunk || !*chunk) break;
        }
    }
    {
        std::lock_guard lock(mutex);
        in_flight = nullptr;
    }
    // A 5xx or no answer is tried again; anything else (delivered, refused,
    // redirected) is final.
    retry = !head || status >= 500;
    return true;
}

bool detail::Sender::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    auto until = SteadyClock::now() + delay;
    while (true) {
        if (stopping && deadline <= until) until = deadline;
        if (SteadyClock::now() >= until) break;
        wake.wait_until(lock, until);
    }
    return !(stopping && SteadyClock::now() >= deadline);
}

Result<std::unique_ptr<Client>> Client::make(ClientOptions options) {
    if (options.api_key.empty()) return fail("project key is empty");
    BC_TRY(check_host(options.host));
    auto sender = std::make_shared<detail::Sender>();
    sender->http = BC_TRY(net::http::Client::make({.extra_ca_pem = options.extra_ca_pem}));
    sender->batch_url = options.host + "/batch/";
    if (!net::http::Url::parse(sender->batch_url)) return fail("host is not a valid http or https URL");
    sender->options = std::move(options);
    std::unique_ptr<Client> client(new Client(sender));
    sender->thread = std::thread([raw = sender.get()] {
        pthread_setname_np(pthread_self(), "analytics-send");
        raw->run();
    });
    return client;
}

Client::~Client() { shutdown(); }

bool Client::capture(ClientEvent event) {
    {
        std::lock_guard lock(m_sender->mutex);
        if (m_sender->stopping || m_sender->buffer.size() >= m_sender->options.buffer_capacity) return false;
        m_sender->buffer.emplace_back(SteadyClock::now(), std::move(event));
        if (m_sender->buffer.size() < m_sender->options.batch_size && m_sender->buffer.size() > 1) return true;
    }
    m_sender->wake.notify_all();
    return true;
}

void Client::shutdown() {
    std::lock_guard join(m_sender->join_mutex);
    if (!m_sender->thread.joinable()) return;
    {
        std::unique_lock lock(m_sender->mutex);
        if (!m_sender->stopping) {
            m_sender->stopping = true;
            m_sender->deadline = SteadyClock::now() + m_sender->options.shutdown_timeout;
        }
        m_sender->wake.notify_all();
        m_sender->finished.wait_until(lock, m_sender->deadline, [&] { return m_sender->done; });
        // At the deadline the transfer in flight is aborted.
        if (!m_sender->done && m_sender->in_flight != nullptr) m_sender->in_flight->cancel();
        m_sender->wake.notify_all();
    }
    m_sender->thread.join();
}

std::size_t Client::buffered() const {
    std::lock_guard lock(m_sender->mutex);
    return m_sender->buffer.size();
}

// ---- settings -----------------------------------------------------------------

Settings process_settings() {
    Settings settings;
    settings.getenv = [](const char* name) { return std::getenv(name); };
    const std::string_view key = BC_POSTHOG_PROJECT_KEY;
    const std::string_view host = BC_POSTHOG_HOST;
    if (!key.empty()) settings.built_in_key = std::string(key);
    if (!host.empty()) settings.built_in_host = std::string(host);
    return settings;
}

namespace {

std::optional<std::string_view> client_variable(const Settings& settings, const char* name) {
    if (!settings.getenv) return std::nullopt;
    const char* value = settings.getenv(name);
    // Not valid Unicode counts as not set.
    if (value == nullptr || !util::text::is_valid_utf8(value)) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::unique_ptr<Client> analytics_client(const Settings& settings) {
    auto key =
        util::first_non_empty(client_variable(settings, "BRINDLECOURT_POSTHOG_PROJECT_KEY"), settings.built_in_key);
    if (!key) return nullptr;
    auto host = util::first_non_empty(client_variable(settings, "BRINDLECOURT_POSTHOG_HOST"), settings.built_in_host);
    if (!host) return nullptr;
    while (!host->empty() && host->back() == '/') host->pop_back();
    ClientOptions options;
    options.api_key = std::move(*key);
    options.host = std::move(*host);
    options.extra_ca_pem = settings.extra_ca_pem;
    auto client = Client::make(std::move(options));
    if (!client) {
        log::warn(client_log_target, "[analytics] invalid PostHog configuration: {}", client.error().to_string());
        return nullptr;
    }
    return std::move(*client);
}

std::unique_ptr<Client> analytics_client() { return analytics_client(process_settings()); }

// ---- installation -------------------------------------------------------------

namespace {

// Reads the installation file's grammar with a SAX pass: the DOM would keep
// one of two repeated keys silently.
class InstallationSax {
public:
    using Number = Json::number_integer_t;

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(Json::number_float_t, const std::string&) { return scalar(nullptr); }
    bool string(std::string& text) { return scalar(&text); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Top::Object); }
    bool start_array(std::size_t) { return open(Top::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (m_depth == 1 && name == "installation_id") {
            if (m_seen_key) return false;
            m_seen_key = true;
            m_expect_id = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<std::string> take() { return std::move(m_id); }

private:
    enum class Top { None, Object, Array };

    bool scalar(std::string* text) {
        if (m_depth == 0) return false;
        if (m_depth == 1) {
            if (m_top == Top::Object) {
                if (!m_expect_id) return true;
                m_expect_id = false;
                if (text == nullptr) return false;
                m_id = std::move(*text);
                return true;
            }
            if (++m_elements > 1 || text == nullptr) return false;
            m_id = std::move(*text);
        }
        return true;
    }
    bool open(Top kind) {
        if (m_depth == 0) {
            m_top = kind;
        } else if (m_depth == 1 && (m_top == Top::Array || m_expect_id)) {
            return false;
        }
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    Top m_top = Top::None;
    int m_depth = 0;
    bool m_seen_key = false;
    bool m_expect_id = false;
    std::size_t m_elements = 0;
    std::optional<std::string> m_id;
};

// At most `limit` + 1 bytes, so a larger file is recognised without reading it.
std::optional<std::string> installation_read_bounded(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[8192];
    while (text.size() <= limit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.size() > limit) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> read_installation_file(std::string_view text) {
    if (text.size() > max_installation_file_bytes) return std::nullopt;
    // The library skips a byte-order mark; the file's grammar has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!util::text::is_valid_utf8(text)) return std::nullopt;
    InstallationSax sax;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &sax, Json::input_format_t::json, true);
    } catch (...) {
        return std::nullopt;
    }
    if (!parsed) return std::nullopt;
    return sax.take();
}

std::string installation_file_text(std::string_view id) {
    return "{\n  \"installation_id\": " + json::dump(Json(std::string(id))) + "\n}";
}

Installation resolve_installation(const std::optional<std::filesystem::path>& local_data_folder) {
    if (!local_data_folder) {
        log::warn(client_log_target, "[analytics] app_local_data_dir unavailable; using ephemeral distinct_id");
        return {uuid::new_v4(), true};
    }
    const auto folder = *local_data_folder / "analytics";
    const auto file = folder / "installation.json";
    if (auto text = installation_read_bounded(file, max_installation_file_bytes)) {
        if (auto id = read_installation_file(*text)) {
            const std::string_view trimmed = util::text::trim(*id);
            if (!trimmed.empty()) return {std::string(trimmed), false};
        }
    }
    Installation made{uuid::new_v4(), true};
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        log::warn(client_log_target, "[analytics] failed to persist distinct_id: {}", error.message());
        return made;
    }
    // Written atomically: a crash mid-write must not leave a torn file that
    // the next launch would take for a first launch.
    if (auto written = write_file_atomic(file, installation_file_text(made.id)); !written) {
        log::warn(client_log_target, "[analytics] failed to persist distinct_id: {}", written.error().to_string());
    }
    return made;
}

}  // namespace bc::analytics::client
