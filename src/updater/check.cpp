/*
 * Asks the configured endpoints for a release manifest over https and turns the answer into
 * updater state and notifications. A check claims the state by setting Checking under the lock,
 * runs its query unlocked, then takes the lock again to store the outcome. The query yields a
 * release, no release or a failure whose kind picks the error and the log line. Each outcome must
 * move the status on from Checking, because later checks are refused as Busy while it stands.
 * Notification callbacks run after the lock is released.
 */
#include "updater/check.hpp"

#include <fmt/format.h>

#include "net/http/client.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "updater/bundle.hpp"
#include "updater/release.hpp"
#include "updater/services.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::updater::common {

namespace {

constexpr std::string_view log_target = "updater";
// Passed as the request's body limit; an answer one byte longer fails the check.
constexpr std::uint64_t max_manifest_bytes = 1024 * 1024;

// Strips a fixed set of ASCII blanks, independent of the locale. Text made only of blanks becomes
// empty, which endpoint_override() treats as unset.
std::string trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Control bytes, "+" and every byte of a non-ASCII character as %XX.
std::string percent_encode_version(std::string_view text) {
    std::string out;
    // Unsigned, so that the bytes of "é" compare as 195 and 169 and come out as %C3%A9; as
    // negative values they would not format as two hex digits.
    for (unsigned char c : text) {
        if (c <= 0x1F || c >= 0x7F || c == '+') {
            out += fmt::format("%{:02X}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Searching resumes behind the inserted text, so a value that contains the pattern is not expanded
// again. The pattern must not be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// NotInstalled becomes an error of its own, while Http and Other both become Network and differ
// only in the warning that check() logs.
enum class FailureKind { NotInstalled, Http, Other };

struct CheckFailure {
    FailureKind kind;
    std::string text;
};

struct Found {
    // Absent: no newer release.
    std::optional<PendingRelease> release;
};

// The endpoints to ask, in order: the override alone when one is set.
std::expected<std::vector<std::string>, CheckFailure> check_endpoints(const UpdaterServices& s) {
    std::vector<std::string> endpoints;
    if (auto override_text = endpoint_override(s)) {
        auto url = net::http::Url::parse(*override_text);
        if (!url) return std::unexpected(CheckFailure{FailureKind::Other, url.error().to_string()});
        // Checked before anything is sent, so an override with another scheme ends the check at
        // once. A configured endpoint with another scheme is only skipped, in query().
        if (url->scheme() != "https")
            return std::unexpected(CheckFailure{FailureKind::Other, "the endpoint is not https"});
        endpoints.push_back(*override_text);
    } else if (s.config.is_object() && s.config.contains("endpoints") && s.config["endpoints"].is_array()) {
        for (const auto& e : s.config["endpoints"]) {
            // One entry of another type fails the whole list, even when usable endpoints stand
            // before it.
            if (!e.is_string()) return std::unexpected(CheckFailure{FailureKind::Other, "an endpoint is no text"});
            endpoints.push_back(e.get<std::string>());
        }
    }
    if (endpoints.empty()) return std::unexpected(CheckFailure{FailureKind::Other, "no endpoint"});
    return endpoints;
}

// What the manifest offers this platform, when it is newer than the running version.
std::expected<Found, CheckFailure> found_in(const UpdaterServices& s, const release::Manifest& manifest,
                                            Json manifest_json) {
    auto running = release::parse_version(s.version);
    if (!running) return std::unexpected(CheckFailure{FailureKind::Other, running.error().to_string()});
    const bool newer = release::compare(manifest.version, *running) == std::strong_ordering::greater;
    for (auto key : release::platform_keys) {
        log::debug(log_target, "Searching for updater target '{}' in release data", key);
    }
    // Looked up before the result of the comparison is used, so a manifest without an entry for
    // this platform is a failure even when its version is old.
    auto artifact = release::platform_artifact(manifest);
    if (!artifact) return std::unexpected(CheckFailure{FailureKind::Other, "no platform entry"});
    if (!newer) return Found{};
    // Keeps the whole manifest and the version that was running at the time of the check along
    // with the artifact's details.
    PendingRelease pending{manifest.version_text, manifest.notes,           manifest.pub_date, artifact->url,
                           artifact->signature,   std::move(manifest_json), s.version};
    return Found{std::move(pending)};
}

// Tries the endpoints in order and stops at the first manifest that can be read. A wrong scheme,
// no response head, a status outside 200 to 299 or an unreadable manifest moves on to the next
// endpoint; a malformed URL, a body that breaks off or text that is no JSON ends the query at
// once.
std::expected<Found, CheckFailure> query(const UpdaterServices& s) {
    // Comes first so that a copy which could not replace itself sends no request.
    if (auto bundle = installer::bundle_path_of(s.executable); !bundle) {
        return std::unexpected(CheckFailure{FailureKind::NotInstalled, bundle.error().to_string()});
    }
    const std::vector<std::string> endpoints = BC_TRY(check_endpoints(s));

    net::http::ClientOptions options;
    options.extra_ca_pem = s.extra_ca_pem;
    options.user_agent = fmt::format("brindlecourt-updater/{}", s.version);
    auto client = net::http::Client::make(options);
    if (!client) return std::unexpected(CheckFailure{FailureKind::Other, client.error().to_string()});

    // Holds the latest recorded failure, returned only when no endpoint gave a usable manifest.
    std::optional<CheckFailure> last_error;
    std::optional<release::Manifest> manifest;
    Json manifest_json;
    for (const auto& endpoint : endpoints) {
        // Placeholders are filled before parsing, so the scheme test below sees the final URL.
        auto url = net::http::Url::parse(expand_endpoint(endpoint, s.version));
        if (!url) return std::unexpected(CheckFailure{FailureKind::Other, url.error().to_string()});
        log::debug(log_target, "checking for updates {}", url->loggable());
        if (url->scheme() != "https") {
            log::error(log_target, "failed to check for updates: {}", "https is required");
            last_error = CheckFailure{FailureKind::Http, "https is required"};
            continue;
        }
        net::http::Request request{.method = "GET",
                                   .url = *url,
                                   .headers = {{"Accept", "application/json"}},
                                   .sensitive_headers = {},
                                   .body = {},
                                   .connect_timeout = s.connect_timeout,
                                   .total_timeout = s.check_timeout,
                                   .stall_timeout = s.stall_timeout,
                                   .max_body_bytes = max_manifest_bytes};
        auto exchange = (*client)->start(std::move(request));
        if (!exchange) return std::unexpected(CheckFailure{FailureKind::Other, exchange.error().to_string()});
        auto head = (*exchange)->head();
        if (!head) {
            log::error(log_target, "failed to check for updates: {}", head.error().to_string());
            last_error = CheckFailure{FailureKind::Http, head.error().to_string()};
            continue;
        }
        const long status = (*head)->status;
        if (status < 200 || status > 299) {
            log::error(log_target, "update endpoint did not respond with a successful status code");
            // Records no failure of its own. When this is all that happened, the query ends with
            // "release not found"; a failure recorded by an earlier endpoint is still the one
            // returned.
            continue;
        }
        // 204 lies within the accepted range but has no body to parse, so it must be handled
        // before reading. It means no release, and later endpoints are not asked.
        if (status == 204) {
            log::debug(log_target, "update endpoint returned 204 No Content");
            return Found{};
        }
        std::string body;
        while (true) {
            // Yields a failure, a chunk, or an empty optional at the end of the body, hence the
            // two tests that follow.
            auto chunk = (*exchange)->read(64 * 1024);
            if (!chunk) return std::unexpected(CheckFailure{FailureKind::Http, chunk.error().to_string()});
            if (!*chunk) break;
            body += **chunk;
        }
        // Repeated keys are kept so that read_manifest() can refuse them: with two "version"
        // fields neither may silently win.
        auto parsed = json::parse_keep_duplicates(body);
        if (!parsed) return std::unexpected(CheckFailure{FailureKind::Http, parsed.error().to_string()});
        log::debug(log_target, "update response: {}", json::dump(*parsed));
        auto read = release::read_manifest(*parsed);
        if (!read) {
            log::error(log_target, "failed to deserialize update response: {}", read.error().to_string());
            last_error = CheckFailure{FailureKind::Other, read.error().to_string()};
            continue;
        }
        log::debug(log_target, "parsed release response {}", json::dump(*parsed));
        // Without this, a failure from an earlier endpoint would be returned below in spite of the
        // manifest just read.
        last_error.reset();
        manifest = std::move(*read);
        // Moved out last, as the log line above still dumps it.
        manifest_json = std::move(*parsed);
        break;
    }
    if (last_error) return std::unexpected(*last_error);
    if (!manifest) return std::unexpected(CheckFailure{FailureKind::Other, "release not found"});

    return found_in(s, *manifest, std::move(manifest_json));
}

}  // namespace

// Reads the environment through the service's callback on each call, so a changed value applies to
// the next check. Text that is not valid UTF-8 counts as unset and is no error.
std::optional<std::string> endpoint_override(const UpdaterServices& services) {
    if (!services.getenv) return std::nullopt;
    auto value = services.getenv("BRINDLECOURT_UPDATER_ENDPOINT");
    if (!value || !util::text::is_valid_utf8(*value)) return std::nullopt;
    std::string trimmed = trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version) {
    // A named local, because the table below holds views into it.
    const std::string version = percent_encode_version(current_version);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"current_version", version}, {"target", "linux"}, {"arch", "x86_64"}, {"bundle_type", "tar"}};
    std::string text(endpoint);
    // The first pass matches the form %7B%7Btarget%7D%7D, the second {{target}}; in the second
    // format string each doubled brace prints one. With version 1.4.0+7, "?v={{current_version}}"
    // becomes "?v=1.4.0%2B7".
    for (const auto& [name, value] : values) replace_all(text, fmt::format("%7B%7B{}%7D%7D", name), value);
    for (const auto& [name, value] : values) replace_all(text, fmt::format("{{{{{}}}}}", name), value);
    return text;
}

bool self_update_configured(const UpdaterServices& services) {
    const Json& config = services.config;
    if (!config.is_object()) return false;
    const auto key = config.find("pubkey");
    // Tested before the override, so an override cannot make up for a missing key.
    if (key == config.end() || !key->is_string() || key->get<std::string>().empty()) return false;
    if (endpoint_override(services)) return true;
    const auto endpoints = config.find("endpoints");
    // Looks only at presence; whether the entries are usable URLs is decided by the check itself.
    return endpoints != config.end() && endpoints->is_array() && !endpoints->empty();
}

// With 1.5.0 before and 1.5.1 now, the old notification is dismissed and the new one published if
// asked for. With 1.5.0 both times nothing is dismissed. An empty callback skips its step.
void announce(const UpdaterServices& services, const platform::shell::AppHandle& app, bool notify_user,
              const std::optional<std::string>& previous, const std::optional<std::string>& current) {
    if (previous && (!current || *current != *previous) && services.dismiss_available) {
        services.dismiss_available(app, *previous);
    }
    if (current && notify_user && services.publish_available) services.publish_available(app, *current);
}

// Admits a check only from Idle or Available, with the updater enabled and no exit under way. A
// refused call returns before anything in the state is changed.
std::expected<void, UpdateError> check(Updater& updater, const platform::shell::AppHandle& app, bool notify_user) {
    std::optional<std::string> previous;
    const auto s = updater.services();
    {
        auto state = updater.state.lock();
        if (!state->enabled) return std::unexpected(UpdateError::Unavailable);
        if (runtime::exit_phase::current_phase() != runtime::exit_phase::ExitPhase::Idle) {
            return std::unexpected(UpdateError::Busy);
        }
        if (state->status != UpdateStatus::Idle && state->status != UpdateStatus::Available) {
            return std::unexpected(UpdateError::Busy);
        }
        // Only a requested check clears the carried install error; a notifying one leaves it for
        // the user to see.
        if (!notify_user) clear_last_install_error(*state);
        // This is the claim: the lock is released during the query, and a second check meanwhile
        // finds Checking and gets Busy.
        state->status = UpdateStatus::Checking;
        state->error.reset();
        // Remembered for the notification, because the state's version may be replaced or cleared
        // further down.
        previous = state->version;
    }

    auto found = query(*s);

    auto state = updater.state.lock();
    if (!found) {
        const UpdateError error =
            found.error().kind == FailureKind::NotInstalled ? UpdateError::NotInstalled : UpdateError::Network;
        switch (found.error().kind) {
            case FailureKind::NotInstalled:
                log::warn(log_target, "[updater] cannot resolve installed executable: {}", found.error().text);
                break;
            case FailureKind::Http:
                log::warn(log_target, "[updater] update check failed: {:?}", found.error().text);
                break;
            case FailureKind::Other: log::warn(log_target, "[updater] invalid release or updater configuration"); break;
        }
        // A failed check does not lose an earlier find: with a release still pending the status
        // returns to Available, otherwise to Idle.
        state->status = state->pending_release ? UpdateStatus::Available : UpdateStatus::Idle;
        state->error = error;
        return std::unexpected(error);
    }
    if (!found->release) {
        state->status = UpdateStatus::Idle;
        state->version.reset();
        state->notes.reset();
        state->pending_release.reset();
        // Released by hand because the callbacks in announce() are outside code and should not run
        // under the state's lock.
        state.unlock();
        announce(*s, app, notify_user, previous, std::nullopt);
        return {};
    }
    // An artifact offered without https is refused, and the release found earlier is forgotten
    // with it. Only a dismissal can follow, since announce() is called with notify_user false and
    // no current version.
    if (!found->release->url.starts_with("https://")) {
        state->status = UpdateStatus::Idle;
        state->error = UpdateError::InvalidArtifact;
        state->version.reset();
        state->notes.reset();
        state->pending_release.reset();
        state.unlock();
        if (previous) announce(*s, app, false, previous, std::nullopt);
        return std::unexpected(UpdateError::InvalidArtifact);
    }
    // A copy, used after the release has been moved into the state and the lock given up.
    std::string current = found->release->version;
    state->status = UpdateStatus::Available;
    state->version = current;
    state->notes = found->release->notes;
    state->pending_release = std::move(found->release);
    state.unlock();
    announce(*s, app, notify_user, previous, current);
    return {};
}

}  // namespace bc::updater::common
