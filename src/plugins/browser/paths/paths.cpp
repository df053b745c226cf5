#include "plugins/browser/paths/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "context/identity.hpp"

namespace bc::plugins::browser::paths {
namespace {

std::optional<std::string> paths_account_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

// An absolute, non-empty value of the variable, or nullopt.
std::optional<std::filesystem::path> paths_absolute_variable(const Environment& env, const char* name) {
    if (!env.getenv) return std::nullopt;
    const char* value = env.getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // A relative value would resolve against whatever the working folder is.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::string paths_system_error_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

bool paths_is_folder(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 or the errno of the failure.
int paths_create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return ENOENT;
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    int error = errno;
    if (error == ENOENT && folder.has_parent_path() && folder.parent_path() != folder) {
        if (const int parent = paths_create_folders(folder.parent_path()); parent != 0) return parent;
        if (::mkdir(folder.c_str(), 0700) == 0) return 0;
        error = errno;
    }
    // Covers EEXIST and a race with another creator alike.
    return paths_is_folder(folder) ? 0 : error;
}

// Length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
std::size_t paths_utf8_sequence(std::string_view s, std::size_t i, char32_t& code_point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return 0;
        value = (value << 6) | (c & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

constexpr char paths_hex_digits[] = "0123456789abcdef";
constexpr char paths_hex_upper[] = "0123456789ABCDEF";

}  // namespace

Environment process_environment() {
    return Environment{
        [](const char* name) -> const char* { return std::getenv(name); },
        &paths_account_home,
    };
}

const std::string& session_log_timestamp() {
    static const std::string timestamp = [] {
        ::tzset();
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        char text[64];
        const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
        return std::string(text, size);
    }();
    return timestamp;
}

std::optional<std::filesystem::path> home_folder(const Environment& env) {
    if (auto home = paths_absolute_variable(env, "HOME")) return home;
    if (!env.account_home) return std::nullopt;
    auto account = env.account_home();
    if (!account || account->empty()) return std::nullopt;
    std::filesystem::path path(*account);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
    if (const int error = paths_create_folders(folder); error != 0) {
        return fail(paths_system_error_text(error));
    }
    return {};
}

Result<std::filesystem::path> logs_path(const Environment& env) {
    std::filesystem::path base;
    if (auto state = paths_absolute_variable(env, "XDG_STATE_HOME")) {
        base = std::move(*state);
    } else if (auto home = home_folder(env)) {
        base = *home / ".local" / "state";
    } else {
        return fail("logs_path: failed to resolve home directory");
    }
    auto folder = base / std::string(context::app_identifier) / "logs";
    if (auto created = create_private_folders(folder); !created) {
        return fail("logs_path: failed to create {}: {}", quoted_path(folder), created.error().message());
    }
    return folder;
}

Result<std::filesystem::path> logs_path() { return logs_path(process_environment()); }

std::string quoted_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t length = paths_utf8_sequence(text, i, cp);
        if (length == 0) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out.push_back(paths_hex_upper[b >> 4]);
            out.push_back(paths_hex_upper[b & 0xF]);
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                out += "\\u{";
                if (cp >= 0x10) out.push_back(paths_hex_digits[cp >> 4]);
                out.push_back(paths_hex_digits[cp & 0xF]);
                out.push_back('}');
            } else {
                out.append(text, i, length);
            }
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

Result<std::filesystem::path> root_path(const Environment& env, bool is_root) {
    if (const char* dir = env.getenv("APP_DATA_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir);
    }
    const std::string id(context::app_identifier);
    if (is_root) return std::filesystem::path("/var/lib") / id;
    if (const char* xdg = env.getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / id;
    }
    auto home = home_folder(env);
    if (!home) return fail("root_path: failed to read HOME: {}", "HOME is not set");
    return *home / ".local" / "share" / id;
}

Result<std::filesystem::path> root_path() { return root_path(process_environment(), ::geteuid() == 0); }

Result<std::filesystem::path> user_data_path() {
    auto root = BC_TRY(root_path());
    return root / "User Data";
}

}  // namespace bc::plugins::browser::paths
