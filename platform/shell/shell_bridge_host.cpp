/*
 * Adapts the application handle to the interface the loopback bridge calls. A token is first
 * turned into an identity, and the bridge passes that identity with its later requests. Invokes go
 * to the application and their outcome is turned into one of the bridge's reply forms, while
 * assets and local files come back as a body with a MIME type, or as nothing when refused or
 * absent. The origin reported by on_serving feeds the content security policy of HTML pages, so it
 * has to arrive before the first page is served.
 */
#include "platform/shell/shell_bridge_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/shell/bridge/bridge_host.hpp"
#include "platform/shell/bridge/wire.hpp"
#include "platform/shell/paths/canonical.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::platform::shell {

namespace {

constexpr std::string_view k_log_target = "brindlecourt_lib::platform::shell";

// Compares whole components: "/a/../b" is caught, while "/a/..b" passes because its dots are part
// of a name.
bool has_dot_segment(std::string_view path) {
    for (const std::string_view part : paths::path_components(path)) {
        if (part == "." || part == "..") return true;
    }
    return false;
}

class ShellBridgeHost final : public bridge::BridgeHost {
public:
    explicit ShellBridgeHost(AppHandle app) : m_app(std::move(app)) {}

    std::optional<bridge::WebviewIdentity> identity_for_token(std::string_view token) override {
        const auto webview = m_app.webview_for_token(token);
        if (!webview) {
            return std::nullopt;
        }
        return bridge::WebviewIdentity{webview->window_label(), webview->label()};
    }

    void invoke(const bridge::WebviewIdentity& caller, std::string command, Json args,
                std::function<void(bridge::InvokeReply)> reply) override {
        // Copied before `command` is moved into the request, since the Dropped answer below still
        // needs the name.
        std::string name = command;
        m_app.invoke(
            InvokeRequest{caller.webview_label, std::move(command), std::move(args), caller.connection},
            [reply = std::move(reply), name = std::move(name)](InvokeOutcome outcome) {
                switch (outcome.kind) {
                    case InvokeOutcome::Kind::Resolved:
                    case InvokeOutcome::Kind::Rejected: {
                        const bool ok = outcome.kind == InvokeOutcome::Kind::Resolved;
                        // Bytes count only for a resolved call. A rejection goes on to ready text
                        // if there is some, else to the JSON value, and carries ok = false either
                        // way.
                        if (ok && outcome.bytes) {
                            reply(bridge::InvokeReply::of_bytes(std::move(*outcome.bytes)));
                        } else if (outcome.text) {
                            reply(bridge::InvokeReply{ok, std::move(*outcome.text)});
                        } else {
                            reply(bridge::InvokeReply{ok, std::move(outcome.value)});
                        }
                        break;
                    }
                    // The call's answer slot went away unanswered. Replying with an error lets the
                    // page's call end, for example with "command plugin:resources|close ended
                    // without an answer".
                    case InvokeOutcome::Kind::Dropped:
                        reply(
                            bridge::InvokeReply{false, Json(fmt::format("command {} ended without an answer", name))});
                        break;
                }
            },
            ReplyForm::Text);
    }

    // A failed load is logged and an unknown path is not, but the bridge gets nothing in both
    // cases. The policy header is added to HTML only, and only when page_policy gives one for this
    // path.
    std::optional<bridge::Asset> asset(const bridge::WebviewIdentity&, std::string_view path) override {
        auto loaded = m_app.asset(path);
        if (!loaded) {
            log::error(k_log_target, "asset {} could not be served: {}", util::text::log_excerpt(path), loaded.error());
            return std::nullopt;
        }
        if (!*loaded) {
            return std::nullopt;
        }
        bridge::Asset asset{std::move((*loaded)->mime_type), std::move((*loaded)->bytes), {}};
        if (bridge::wire::is_html(asset.mime_type)) {
            // The bridge adds its injected script's hash to script-src.
            if (auto policy = m_app.page_policy(path, origin())) {
                asset.headers.emplace_back("Content-Security-Policy", std::move(*policy));
            }
        }
        return asset;
    }

    // The caller's identity is not used: the same asset scope holds for every web view. The reason
    // for a refusal goes to the debug log and not to the page.
    std::optional<bridge::Asset> local_file(const bridge::WebviewIdentity&, std::string_view path) override {
        auto file = read_local_file(m_app.asset_scope(), path);
        if (!file) {
            log::debug(k_log_target, "asset protocol refused {}: {}", path, file.error());
            return std::nullopt;
        }
        return std::move(*file);
    }

    void on_serving(std::string_view origin) override {
        std::lock_guard lock(m_origin_mutex);
        m_origin = origin;
    }

    std::string init_script(const bridge::WebviewIdentity&) override { return m_app.init_script(); }

private:
    // Returns a copy made under the lock, so the caller can use it while on_serving stores a new
    // one. Empty until on_serving has run.
    std::string origin() const {
        std::lock_guard lock(m_origin_mutex);
        return m_origin;
    }

    AppHandle m_app;
    mutable std::mutex m_origin_mutex;
    std::string m_origin;
};

}  // namespace

Result<bridge::Asset> read_local_file(const AssetScope& scope, std::string_view path) {
    // A page names a file outright; "." and ".." only make a path that
    // means something else than it shows.
    if (has_dot_segment(path)) return fail("forbidden path: {}", path);
    // From here on the file is opened and typed by its canonical path, and the path as asked for
    // serves only in messages.
    const paths::AdmittedPath admitted = BC_TRY(scope.admit(path));
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the test for a regular
    // file can come only after the open.
    const paths::UniqueFd fd = BC_TRY(paths::open_no_follow(admitted.canonical, O_RDONLY | O_NONBLOCK));
    struct stat info {};
    // Asks the descriptor and not the path, so the type and size tested belong to the very file
    // that is read below.
    if (::fstat(fd.get(), &info) != 0) return fail("failed to read {}: {}", path, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return fail("{} is not a regular file", path);
    // Tested before the buffer is allocated, which bounds the memory one request takes. A file of
    // exactly 67108864 bytes still passes.
    if (static_cast<std::uint64_t>(info.st_size) > max_local_file_bytes) {
        return fail("{} is larger than {} bytes", path, max_local_file_bytes);
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    // A read may give fewer bytes than asked for, hence the loop. The size was fixed by fstat, so
    // bytes appended meanwhile are not served.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("failed to read {}: {}", path, std::strerror(errno));
        if (n == 0) break;  // shrunk while read: serve what is there
        done += static_cast<std::size_t>(n);
    }
    // Cuts the unread zero bytes off: if fstat said 100 bytes and the file ended after 60, the
    // body is 60 bytes long.
    bytes.resize(done);
    return bridge::Asset{std::string(assets::mime_type_for(admitted.canonical.native())), std::move(bytes), {}};
}

std::shared_ptr<bridge::BridgeHost> make_bridge_host(AppHandle app) {
    return std::make_shared<ShellBridgeHost>(std::move(app));
}

}  // namespace bc::platform::shell
