/*
 * Turns a dialog description into a blocking call on the process-wide backend and shapes the
 * answer for the caller. The setters fill the description; a picker then fetches the current
 * backend, shows the dialog and gives back one path or the list, with a missing and an empty
 * answer both becoming nothing. The backend pointer is shared by all threads under one mutex and
 * is created on first use. The scripted backend has a mutex of its own for its answers and its
 * record.
 */
#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/os/fs/names.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bc::platform::os::file_dialog {
namespace {

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

// The local shared pointer keeps the backend alive for the whole call, so install_backend may
// replace it while a dialog is open. The mutex is already released during the user's wait.
Choice show_with_current(Pick pick, const FileDialog& dialog) {
    auto backend = current_backend();
    return backend->show(pick, dialog);
}

// Takes the choice by value so that its first path can be moved out; further paths are dropped.
std::optional<std::filesystem::path> single(Choice choice) {
    if (!choice || choice->empty()) return std::nullopt;
    return std::move(choice->front());
}

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const util::text::Utf8Sequence sequence = util::text::decode_utf8(s, i);
    return sequence.valid ? sequence.length : 0;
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
    // Null stands for the default, so this creates the portal backend at the first dialog and
    // again after install_backend(nullptr).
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
    // "../../etc/passwd" arrives here as "passwd", so the result is folder/passwd when that name
    // is free.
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
            // Consumes one byte, so decoding starts afresh at the next: the bytes FF C3 A9 give
            // \xFF and then the intact two-byte character.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = s[i];
            if (c == '"')
                out += "\\\"";
            else if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\r')
                out += "\\r";
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out += c;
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
    // Recorded before the script is checked, so a dialog past the script's end is in the record
    // too.
    m_asked.push_back({pick, dialog});
    if (m_next >= m_script.size()) return std::nullopt;
    return m_script[m_next++];
}

}  // namespace bc::platform::os::file_dialog
