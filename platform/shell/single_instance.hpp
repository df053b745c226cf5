#pragma once

// One running instance per user: the first launch listens on a Unix socket
// in a private folder; a later launch hands its arguments and working folder
// over that socket to the running instance and ends.
//
// The folder is $XDG_RUNTIME_DIR/<identifier> (or /tmp/<identifier>-<uid>),
// mode 0700 and checked to be the user's own; the socket is
// <folder>/instance.sock. The listener accepts only peers of the same uid
// (SO_PEERCRED). The message is one line of JSON, {"args": [...], "cwd":
// "..."}, answered with "ok\n". A socket that nobody listens on (left by a
// crash) is replaced.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/plugin.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell::single_instance {

struct Launch {
    // The process's arguments, its program path first.
    std::vector<std::string> args;
    std::string cwd;
    friend bool operator==(const Launch&, const Launch&) = default;
};

// The peer of a connection, as SO_PEERCRED reports it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline constexpr std::string_view socket_name = "instance.sock";

// $XDG_RUNTIME_DIR/<identifier> when the variable is set to an absolute path,
// else /tmp/<identifier>-<uid>.
std::filesystem::path socket_folder(std::string_view identifier, const char* xdg_runtime_dir, uid_t uid);

// socket_folder(), with a runtime folder that does not exist dealt with: it
// is created (mode 0700) when the folder it sits in is a directory owned by
// `uid`; otherwise the socket goes to /tmp/<identifier>-<uid> instead, with
// one warning. Never follows a link: a runtime folder path that exists but is
// no directory is left to fail the private-folder check.
std::filesystem::path prepare_socket_folder(std::string_view identifier, const char* xdg_runtime_dir, uid_t uid);

// Creates `folder` with mode 0700, or checks the existing one: a directory
// (not a symbolic link) owned by `uid` without group or other permissions.
Result<void> ensure_private_folder(const std::filesystem::path& folder, uid_t uid);

// Fails with "refused a second launch from uid {} (pid {}); this instance runs
// as uid {}" for a peer of another user.
Result<void> check_peer(const PeerCredentials& peer, uid_t our_uid);

std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view text);

// This process's launch: /proc/self/cmdline and the working folder.
Launch current_launch();

// Owns the listening socket and the thread "single-instance" that serves it.
// Destroying it stops the thread and removes the socket file if it is still
// the one it bound.
class Listener {
public:
    virtual ~Listener() = default;
    virtual const std::filesystem::path& socket_path() const = 0;
};

struct Primary {
    std::unique_ptr<Listener> listener;
};
struct HandedOver {};
using Acquired = std::variant<Primary, HandedOver>;

// Hands `self` to a running instance (HandedOver), or becomes the primary:
// listens and calls `on_launch` on the listener thread for every accepted
// second launch. Fails when the folder is not private, the path is too long
// for a socket, or a running instance does not acknowledge.
Result<Acquired> acquire(const std::filesystem::path& folder, const Launch& self,
                         std::function<void(Launch)> on_launch);

// Receives a second launch: the application handle, its argument list and
// working folder. Runs on a worker of the async runtime.
using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

struct Settings {
    Callback callback;
    // Names the folder: the application's identifier, from the caller (the
    // shell knows nothing of the application). Required.
    std::string identifier;
    // Overrides the folder (tests).
    std::optional<std::filesystem::path> folder;
    // Overrides this process's launch (tests).
    std::optional<Launch> launch;
    // Called after the hand-over instead of ending the process with code 0.
    std::function<void()> on_handed_over;
};

// "single-instance": its set-up acquires the instance; a second launch hands
// over and ends the process with code 0 (logs flushed first).
std::unique_ptr<Plugin> single_instance_plugin(Settings settings);

}  // namespace bc::platform::shell::single_instance
