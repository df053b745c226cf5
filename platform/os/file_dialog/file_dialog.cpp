#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/os/fs/names.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace bc::platform::os::file_dialog {
namespace {

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

Choice show_with_current(Pick pick, const FileDialog& dialog) {
    auto backend = current_backend();
    return backend->show(pick, dialog);
}

std::optional<std::filesystem::path> single(Choice choice) {
    if (!choice || choice->empty()) return std::nullopt;
    return std::move(choice->front());
}

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    std::uint32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

FileDialog& FileDialog::set_directory(std::filesystem::path folder) {
    m_directory = std::move(folder);
    return *this;
}
FileDialog& FileDialog::set_file_name(std::string name) {
    m_file_name = std::move(name);
    return *this;
}
FileDialog& FileDialog::set_parent(ParentWindow parent) {
    m_parent = parent;
    return *this;
}
FileDialog& FileDialog::set_title(std::string title) {
    m_title = std::move(title);
    return *this;
}
FileDialog& FileDialog::add_filter(std::string label, std::vector<std::string> extensions) {
    m_filters.push_back({std::move(label), std::move(extensions)});
    return *this;
}

std::optional<std::filesystem::path> FileDialog::pick_file() const {
    return single(show_with_current(Pick::one_file, *this));
}
std::optional<std::vector<std::filesystem::path>> FileDialog::pick_files() const {
    auto choice = show_with_current(Pick::several_files, *this);
    if (!choice || choice->empty()) return std::nullopt;
    return choice;
}
std::optional<std::filesystem::path> FileDialog::pick_folder() const {
    return single(show_with_current(Pick::folder, *this));
}
std::optional<std::filesystem::path> FileDialog::save_file() const {
    return single(show_with_current(Pick::save, *this));
}

std::shared_ptr<Backend> current_backend() {
    std::lock_guard lock(g_backend_mutex);
    if (!g_backend) g_backend = portal_backend();
    return g_backend;
}

void install_backend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(g_backend_mutex);
    g_backend = std::move(backend);
}

std::optional<std::filesystem::path> first_free_name(const std::filesystem::path& folder, std::string_view name) {
    // Only the last component: a proposed name never leaves the folder.
    const std::string last = std::filesystem::path(name).filename().string();
    auto free = fs::first_free_name(folder.string(), fs::safe_file_name(last));
    if (!free) return std::nullopt;
    return folder / *free;
}

std::string debug_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = s[i];
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else out += c;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    out += '"';
    return out;
}

void ScriptedBackend::push(Choice choice) {
    std::lock_guard lock(m_mutex);
    m_script.push_back(std::move(choice));
}

std::vector<ScriptedBackend::Asked> ScriptedBackend::asked() const {
    std::lock_guard lock(m_mutex);
    return m_asked;
}

Choice ScriptedBackend::show(Pick pick, const FileDialog& dialog) {
    std::lock_guard lock(m_mutex);
    m_asked.push_back({pick, dialog});
    if (m_next >= m_script.size()) return std::nullopt;
    return m_script[m_next++];
}

}  // namespace bc::platform::os::file_dialog
