/*
 * Turns a page's request into one run of the desktop's opener program. invoke claims the three
 * known commands and moves the work to a blocking runtime thread, where run parses the arguments,
 * applies the check that fits the command and calls run_opener. That function spawns the program,
 * polls for its exit until a deadline, and words a failure through opener_failure_text. The result
 * travels back through the call's resolver, so the thread that called invoke does not wait for the
 * program.
 */
#include "platform/shell/plugins/opener/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "platform/shell/paths/canonical.hpp"
#include "platform/shell/paths/path_scope.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces because it must
// name the C library's global variable.
extern char** environ;

namespace bc::platform::shell::opener {

namespace {

constexpr std::string_view opener_log_target = "brindlecourt_lib::platform::shell::opener";
// URLs come from pages; nothing a desktop opens is longer.
constexpr std::size_t max_url_bytes = 32 * 1024;

std::string with_suffix(const std::optional<std::string>& with) { return with ? " with " + *with : std::string(); }

bool url_admitted(const CallScopes& scopes, std::string_view url) {
    // The NUL test matters because the URL later becomes a C string in argv: the program would see
    // only the part before the NUL, while the patterns had matched the whole text.
    if (url.empty() || url.size() > max_url_bytes || url.find('\0') != std::string_view::npos) {
        return false;
    }
    for (const std::string_view pattern : scopes.deny("url")) {
        if (url_glob_matches(pattern, url)) {
            return false;
        }
    }
    for (const std::string_view pattern : scopes.allow("url")) {
        if (url_glob_matches(pattern, url)) {
            return true;
        }
    }
    return false;
}

// The canonical form of an admitted path; nullopt when the scope refuses it.
std::optional<std::filesystem::path> path_admitted(const CallScopes& scopes, const paths::FolderQuery& folders,
                                                   std::string_view path) {
    const std::vector<std::string_view> allow = scopes.allow("path");
    const std::vector<std::string_view> deny = scopes.deny("path");
    auto scope = paths::PathScope::make(std::span<const std::string_view>(allow),
                                        std::span<const std::string_view>(deny), folders);
    // A scope that cannot be built refuses the path. The reason goes to the log, and the page gets
    // the ordinary refusal.
    if (!scope) {
        log::warn(opener_log_target, "the opener's path scope cannot be built: {}", scope.error());
        return std::nullopt;
    }
    auto admitted = scope->admit(path);
    if (!admitted) {
        return std::nullopt;
    }
    return std::move(admitted->canonical);
}

// Collects a program that outlived the call's wait, so it leaves no zombie.
void reap_later(pid_t pid) {
    (void)runtime::spawn_blocking([pid] {
        // The status is dropped because the call was answered long before. Only an interrupted
        // wait is repeated; any other error ends the loop. The wait blocks, so it holds its
        // runtime thread until the program ends.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    });
}

class OpenerPlugin final : public Plugin {
public:
    // The settings are shared so that each job can hold its own reference and go on reading them
    // even if the plugin is destroyed first.
    explicit OpenerPlugin(OpenerSettings settings)
        : m_settings(std::make_shared<OpenerSettings>(std::move(settings))) {}

    std::string_view name() const override { return "opener"; }

    bool invoke(Invoke call) override {
        const std::string command = call.command();
        // An unknown command returns false before the call is moved from, so its resolver is left
        // unanswered here.
        if (command != "open_url" && command != "open_path" && command != "reveal_item_in_dir") {
            return false;
        }
        (void)runtime::spawn_blocking([settings = m_settings, call = std::move(call), command]() mutable {
            // The move is only a cast, so run still reads an intact call; respond then consumes
            // the resolver. This is why the lambda is mutable.
            std::move(call.resolver).respond(run(*settings, call, command));
        });
        return true;
    }

private:
    static Result<Json> run(const OpenerSettings& settings, const Invoke& call, const std::string& command) {
        if (command == "open_url") {
            const std::string url = BC_TRY(call.arg<std::string>("url"));
            const auto with = BC_TRY(call.arg<std::optional<std::string>>("with"));
            // A named program is refused even for a URL the scope would admit, and the refusal
            // repeats that name.
            if (with || !url_admitted(call.scopes, url)) {
                return fail("Not allowed to open url {}{}", url, with_suffix(with));
            }
            BC_TRY(run_opener(settings.program, url, settings.wait_for_exit));
            return Json(nullptr);
        }
        const std::string path = BC_TRY(call.arg<std::string>("path"));
        if (command == "open_path") {
            const auto with = BC_TRY(call.arg<std::optional<std::string>>("with"));
            std::optional<std::filesystem::path> admitted;
            // With a named program the scope is not consulted and admitted stays empty, so a
            // single refusal below serves both cases.
            if (!with) {
                admitted = path_admitted(call.scopes, settings.folders, path);
            }
            if (!admitted) {
                return fail("Not allowed to open path {}{}", path, with_suffix(with));
            }
            // The canonical form that passed the scope is opened, not the page's spelling:
            // "/d/x/../r.pdf" was judged, and is passed on, as its resolved path.
            BC_TRY(run_opener(settings.program, admitted->native(), settings.wait_for_exit));
            return Json(nullptr);
        }
        // reveal_item_in_dir: no scope; the item must exist, its folder is opened.
        auto canonical = paths::canonical_path(path);
        if (!canonical) {
            return fail("failed to reveal {}: {}", path, canonical.error().to_string());
        }
        struct stat info {};
        // This is the existence check. lstat does not follow a final symbolic link, so a link
        // whose target is gone still counts as an item.
        if (lstat(canonical->c_str(), &info) != 0) {
            return fail("failed to reveal {}: {}", path, std::strerror(errno));
        }
        // A folder is shown inside its parent, not opened itself: "/h/docs" opens "/h". The parent
        // of "/" is "/" again.
        const std::filesystem::path folder = canonical->has_parent_path() ? canonical->parent_path() : *canonical;
        BC_TRY(run_opener(settings.program, folder.native(), settings.wait_for_exit));
        return Json(nullptr);
    }

    std::shared_ptr<const OpenerSettings> m_settings;
};

}  // namespace

bool url_glob_matches(std::string_view pattern, std::string_view text) {
    return paths::star_glob_matches(pattern, text, paths::GlobCase::Sensitive);
}

namespace {

// How a failure names what was to be opened: "mailto: links", ".pdf files",
// "folders", "files like this".
struct TargetWords {
    std::string kind;     // what is set up for it
    std::string missing;  // when it is not there
};

// A leading "/" marks a path; all else is read as a URL. Without a colon the scheme stays empty
// and the general words are used.
TargetWords target_words(std::string_view target) {
    if (!target.starts_with('/')) {
        const auto colon = target.find(':');
        std::string scheme(target.substr(0, colon == std::string_view::npos ? 0 : colon));
        // Only ASCII letters are lowered, independent of the locale, so "MAILTO:a" is named as
        // "mailto: links".
        std::ranges::transform(scheme, scheme.begin(),
                               [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        // A scheme is short and plain; anything else is not repeated.
        const bool plain = !scheme.empty() && scheme.size() <= 32 && std::ranges::all_of(scheme, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
        return {plain ? scheme + ": links" : "links like this", "The link's target is not there."};
    }
    // With an error code the folder test does not throw. A path that cannot be examined counts as
    // no folder and is named by its extension.
    std::error_code error;
    const std::filesystem::path path{std::string(target)};
    if (std::filesystem::is_directory(path, error)) return {"folders", "The folder is not there any more."};
    const std::string extension = path.extension().native();
    // The length includes the dot, so ".pdf" counts 4. The lower bound also guards substr(1),
    // which would throw on an empty extension.
    const bool plain =
        extension.size() >= 2 && extension.size() <= 16 && std::ranges::all_of(extension.substr(1), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    return {plain ? extension + " files" : "files like this", "The file is not there any more."};
}

}  // namespace

std::string opener_failure_text(std::string_view target, int status) {
    const TargetWords words = target_words(target);
    // xdg-open's documented exit statuses.
    switch (status) {
        case 2: return words.missing;
        case 3: return "No application is set up for " + words.kind;
        case 4: return "The application set up for " + words.kind + " could not open it";
        case 5: return "There is no permission to read it";
        default: return "The desktop could not open it";
    }
}

Result<void> run_opener(const std::filesystem::path& program, std::string_view target, std::chrono::milliseconds wait) {
    // The view need not end in NUL, so it is copied. Both strings must outlive the spawn because
    // argv only points into them, and the list itself must end with a null pointer.
    const std::string argument(target);
    std::string program_text = program.native();
    std::vector<char*> argv{program_text.data(), const_cast<char*>(argument.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program reads nothing of ours.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(spawned)
    // below. It does not search PATH, so the program must be given as a path.
    const int spawned = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        log::warn(opener_log_target, "failed to run {}: {}", program_text, std::strerror(spawned));
        return fail("Nothing on this computer opens links and files: {} cannot be started",
                    program.filename().native());
    }

    // A steady clock keeps the wait unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        // With WNOHANG the result is 0 while the program runs. Polling comes before the deadline
        // check, so even a zero wait looks once.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return {};
            }
            // The status is for the log; the person reads what it means.
            if (WIFSIGNALED(status)) {
                log::info(opener_log_target, "{} was killed by signal {}", program_text, WTERMSIG(status));
                return fail(opener_failure_text(target, -1));
            }
            log::info(opener_log_target, "{} exited with status {}", program_text, WEXITSTATUS(status));
            return fail(opener_failure_text(target, WEXITSTATUS(status)));
        }
        // An interrupted poll is no answer; it falls through to the deadline check and the next
        // round.
        if (done < 0 && errno != EINTR) {
            // Someone else collected it (children ignored): it ran.
            return {};
        }
        // Running past the deadline counts as success. The uncollected child keeps its pid, so the
        // reaper can still wait for it by number.
        if (std::chrono::steady_clock::now() >= deadline) {
            log::info(opener_log_target, "{} still runs; it is collected when it ends", program_text);
            reap_later(pid);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<Plugin> opener_plugin(OpenerSettings settings) {
    return std::make_unique<OpenerPlugin>(std::move(settings));
}

}  // namespace bc::platform::shell::opener
