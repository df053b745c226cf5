#pragma once

// For tests of the commands that follow the own-data rule: a private folder
// holding a data root, a local data folder with a context folder and some
// bookkeeping, a logs folder and a user's folder outside, with the process
// environment pointed at them (APP_DATA_DIR, XDG_DATA_HOME, XDG_STATE_HOME;
// put back when the scene ends). Every file of the application's data holds
// `secret`, so a test can tell that none of it was read or copied. Tests
// only; one scene at a time.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/identity.hpp"

namespace bc::plugins::files::own_data::testing {

inline constexpr std::string_view secret = "SECRET-OF-THE-APPLICATION";
inline constexpr std::string_view context_id = "c3000000-0000-4000-8000-00000000000a";

class OwnDataScene {
public:
    struct HostilePath {
        std::string name;
        std::string path;
    };

    OwnDataScene() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bc-own-data-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        m_root = std::filesystem::canonical(pattern);
        // The searches run from here and match its name: a fixed one, as the
        // random part could hold what a test searches for ("db").
        base = m_root / "bc-own-data";
        std::error_code made;
        if (!std::filesystem::create_directory(base, made)) {
            base.clear();
            return;
        }
        data = base / "data";
        local = base / "share" / std::string(context::app_identifier);
        context = local / std::string(context_id);
        logs = base / "state" / std::string(context::app_identifier) / "logs";
        outside = base / "outside";
        for (const char* variable : {"APP_DATA_DIR", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            const char* value = ::getenv(variable);
            m_saved[variable] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        point_at(data);
        ::setenv("XDG_DATA_HOME", (base / "share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
        write(data / "db/data/PG_VERSION", secret);
        write(data / "db/data/global/pg_control", secret);
        write(data / "db/src/inside.txt", secret);
        write(data / "User Data/Default/Cookies", secret);
        write(logs / "run.log", secret);
        write(local / "favicons/icon.png", secret);
        write(local / "agent/session.json", secret);
        write(context / "notes.txt", "context notes");
        write(outside / "readme.txt", "outside words");
        std::filesystem::create_directory_symlink(data, outside / "to-data");
        std::filesystem::create_symlink(data / "db/data/PG_VERSION", outside / "to-pg-version");
        std::filesystem::create_directory_symlink(context, outside / "to-context");
    }

    ~OwnDataScene() {
        for (const auto& [variable, value] : m_saved) {
            if (value) {
                ::setenv(variable.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(variable.c_str());
            }
        }
        std::error_code ignored;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ignored);
    }

    OwnDataScene(const OwnDataScene&) = delete;
    OwnDataScene& operator=(const OwnDataScene&) = delete;

    bool ready() const { return !base.empty(); }

    // The data root the application uses (APP_DATA_DIR).
    void point_at(const std::filesystem::path& root) { ::setenv("APP_DATA_DIR", root.c_str(), 1); }

    static void write(const std::filesystem::path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Paths into the application's data, each as a caller might write it.
    std::vector<HostilePath> hostile_paths() const {
        return {
            {"the data root", data.string()},
            {"the database folder", (data / "db").string()},
            {"the database's version file", (data / "db/data/PG_VERSION").string()},
            {"the database's control file", (data / "db/data/global/pg_control").string()},
            {"a browser profile", (data / "User Data/Default").string()},
            {"the logs folder", logs.string()},
            {"a log file", (logs / "run.log").string()},
            {"the local data folder", local.string()},
            {"the local data folder's bookkeeping", (local / "favicons").string()},
            {"a missing entry of the database", (data / "db/nothing-here").string()},
            {"a missing folder of the local data folder", (local / "not-a-context/below").string()},
            {"a link to the data root", (outside / "to-data").string()},
            {"a link to a database file", (outside / "to-pg-version").string()},
            {"a path through a link", (outside / "to-data/db/data").string()},
            {"a path with ..", (outside / "../data/db").string()},
            {"a trailing slash", data.string() + "/"},
            {"doubled slashes", data.string() + "//db//data"},
            {"a path with .", (data / "./db/.").string()},
        };
    }

    std::filesystem::path base;
    std::filesystem::path data;
    std::filesystem::path local;
    std::filesystem::path context;
    std::filesystem::path logs;
    std::filesystem::path outside;

private:
    std::filesystem::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Keeps swapping the folder `folder` for a link to `target` and back (the
// folder waits as "<folder>-aside" meanwhile) on a thread of its own, until
// it ends; the folder is in its place again then.
class FolderSwapper {
public:
    FolderSwapper(std::filesystem::path folder, std::filesystem::path target)
        : m_folder(std::move(folder)), m_target(std::move(target)), m_thread([this] { run(); }) {}
    ~FolderSwapper() {
        m_stop = true;
        m_thread.join();
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

private:
    void run() {
        const std::string aside = m_folder.native() + "-aside";
        while (!m_stop) {
            if (::rename(m_folder.c_str(), aside.c_str()) != 0) continue;
            (void)::symlink(m_target.c_str(), m_folder.c_str());
            std::this_thread::yield();
            (void)::unlink(m_folder.c_str());
            (void)::rename(aside.c_str(), m_folder.c_str());
        }
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_target;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Whether any regular file below `root` holds `secret`.
inline bool holds_secret(const std::filesystem::path& root) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(root, ec))) {
        std::ifstream in(root, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find(secret) != std::string::npos;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(secret) != std::string::npos) return true;
    }
    return false;
}

}  // namespace bc::plugins::files::own_data::testing
