/*
 * Lets one running instance per application receive the arguments and working directory of later
 * launches. At setup the plugin tries to acquire the socket folder: the primary keeps a listener,
 * and any other launch has by then been handed over and normally ends its process. The message
 * between the two is a small JSON record, and a peer is accepted only under the same uid.
 */
#include "platform/shell/single_instance.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/shell/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace bc::platform::shell::single_instance {

// The field names are the format two processes share, so renaming one breaks the handover between
// differing builds. Unknown fields are ignored.
constexpr auto json_record(json::Tag<Launch>) {
    using namespace bc::json;
    return record<Launch>("Launch", Unknown::Ignore, field("args", &Launch::args), field("cwd", &Launch::cwd));
}

// A null, empty or relative XDG_RUNTIME_DIR falls back to /tmp. That folder is shared by all
// users, so the uid goes into the name: "app" and uid 1000 give "/tmp/app-1000".
std::filesystem::path socket_folder(std::string_view identifier, const char* xdg_runtime_dir, uid_t uid) {
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') {
        return std::filesystem::path(xdg_runtime_dir) / std::string(identifier);
    }
    return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, uid);
}

// The uids must be equal, so even root is refused by an instance of another user. The pid serves
// the message only.
Result<void> check_peer(const PeerCredentials& peer, uid_t our_uid) {
    if (peer.uid != our_uid) {
        return fail("refused a second launch from uid {} (pid {}); this instance runs as uid {}", peer.uid, peer.pid,
                    our_uid);
    }
    return {};
}

std::string encode_launch(const Launch& launch) { return json::dump(json::write(launch)); }

Result<Launch> decode_launch(std::string_view text) {
    const Json value = BC_TRY(json::parse(text).context("malformed second-launch message"));
    return json::read<Launch>(value).context("malformed second-launch message");
}

namespace {

constexpr std::string_view single_instance_log_target = "brindlecourt_lib::platform::shell::single_instance";

class SingleInstancePlugin final : public Plugin {
public:
    explicit SingleInstancePlugin(Settings settings) : m_settings(std::move(settings)) {}

    std::string_view name() const override { return "single-instance"; }

    Result<void> setup(const AppHandle& app) override {
        if (m_settings.identifier.empty()) return fail("no application identifier was given");
        const std::string& identifier = m_settings.identifier;
        const std::filesystem::path folder =
            m_settings.folder ? *m_settings.folder
                              : prepare_socket_folder(identifier, std::getenv("XDG_RUNTIME_DIR"), getuid());
        const Launch self = m_settings.launch.value_or(current_launch());

        // Captures copies and not the plugin. The callback runs as a task of the async runtime, so
        // a slow one does not hold up the code that reports the launch.
        auto on_launch = [app, callback = m_settings.callback](Launch launch) {
            if (!callback) {
                return;
            }
            const bool spawned = runtime::spawn([app, callback, launch = std::move(launch)]() mutable {
                callback(app, std::move(launch.args), std::move(launch.cwd));
            });
            if (!spawned) {
                log::warn(single_instance_log_target, "second launch dropped: the async runtime has shut down");
            }
        };
        // Read in place: moving the variant out trips a false warning of g++ 12.
        Result<Acquired> acquired = acquire(folder, self, std::move(on_launch));
        if (!acquired) {
            return std::unexpected(std::move(acquired.error()));
        }
        // The listener must live as long as the plugin, so that later launches still find this
        // instance.
        if (auto* primary = std::get_if<Primary>(&*acquired)) {
            m_listener = std::move(primary->listener);
            return {};
        }
        log::info(single_instance_log_target, "handed this launch to the running instance");
        // With this hook setup succeeds and the process goes on; without it the process ends here.
        if (m_settings.on_handed_over) {
            m_settings.on_handed_over();
            return {};
        }
        // _Exit runs no destructors or exit handlers, so the log and the stdio streams are flushed
        // by hand first, or their last lines could be lost.
        if (log::Logger* logger = log::logger()) {
            logger->flush();
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }

private:
    Settings m_settings;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(Settings settings) {
    return std::make_unique<SingleInstancePlugin>(std::move(settings));
}

}  // namespace bc::platform::shell::single_instance
