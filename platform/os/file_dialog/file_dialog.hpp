#pragma once

// The desktop's own file chooser: a dialog described by its operations and
// shown by a backend, blocking the calling thread (run it on the blocking
// pool). Two backends: the desktop's portal (org.freedesktop.portal.
// FileChooser on the session bus, over GIO) and a scripted one in process
// for tests.
//
// The portal backend's rules:
// - no session bus, or no portal on it: the pickers answer cancelled, and a
//   save answers the first free proposed name in its start folder (info
//   "file_dialog: no file chooser; saving as {:?}");
// - a portal that does not answer the call within the call time-out (30 s):
//   warning, cancelled;
// - once the portal answered with its request, the user's wait has no bound;
//   a portal that leaves the bus (or a bus that closes) ends it at once,
//   cancelled.
//
// Any thread; every backend is thread-safe, so dialogs of several tabs can
// be open at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::os::file_dialog {

inline constexpr std::string_view log_target = "brindlecourt_lib::platform::os::file_dialog";

// How long the portal may take to accept a call (not the user's choice).
inline constexpr std::chrono::milliseconds default_call_timeout{30000};

// A filter of the chooser: a label and its extensions, each without a dot
// ("pdf", "tar.gz"); "*" is every file; an entry holding "/" is a media type
// ("image/*").
struct Filter {
    std::string label;
    std::vector<std::string> extensions;
    friend bool operator==(const Filter&, const Filter&) = default;
};

// The dialog's parent: an X11 window id when the caller has one.
struct ParentWindow {
    std::optional<std::uint64_t> x11_window;
    friend bool operator==(const ParentWindow&, const ParentWindow&) = default;
};

enum class Pick { one_file, several_files, folder, save };

// What a dialog is asked to show. Each operation returns the dialog.
class FileDialog {
public:
    FileDialog& set_directory(std::filesystem::path folder);
    FileDialog& set_file_name(std::string name);
    FileDialog& set_parent(ParentWindow parent);
    FileDialog& set_title(std::string title);
    FileDialog& add_filter(std::string label, std::vector<std::string> extensions);

    const std::optional<std::filesystem::path>& directory() const { return m_directory; }
    const std::optional<std::string>& file_name() const { return m_file_name; }
    const ParentWindow& parent() const { return m_parent; }
    const std::optional<std::string>& title() const { return m_title; }
    const std::vector<Filter>& filters() const { return m_filters; }

    // Blocking; nothing when the user cancels. pick_files gives nothing for
    // an empty choice too.
    std::optional<std::filesystem::path> pick_file() const;
    std::optional<std::vector<std::filesystem::path>> pick_files() const;
    std::optional<std::filesystem::path> pick_folder() const;
    std::optional<std::filesystem::path> save_file() const;

private:
    std::optional<std::filesystem::path> m_directory;
    std::optional<std::string> m_file_name;
    ParentWindow m_parent;
    std::optional<std::string> m_title;
    std::vector<Filter> m_filters;
};

// The chosen paths, or nothing when cancelled.
using Choice = std::optional<std::vector<std::filesystem::path>>;

class Backend {
public:
    virtual ~Backend() = default;
    // Blocking. Any thread.
    virtual Choice show(Pick pick, const FileDialog& dialog) = 0;
};

// The portal on the session bus of DBUS_SESSION_BUS_ADDRESS (else the
// desktop's default session bus), a private connection per dialog.
std::shared_ptr<Backend> portal_backend(std::chrono::milliseconds call_timeout = default_call_timeout);

// The backend the dialogs use: the portal unless one was installed.
std::shared_ptr<Backend> current_backend();
// Installs `backend` (null: the portal again). Any thread.
void install_backend(std::shared_ptr<Backend> backend);

// A save without a chooser: `name` in `folder` when nothing has that name,
// else "<stem> (1)<ext>", "<stem> (2)<ext>" ... (at most 9,999 tries; then
// nothing). An empty name counts as "download".
std::optional<std::filesystem::path> first_free_name(const std::filesystem::path& folder, std::string_view name);

// A path in debug form: between double quotes, quotes, backslashes and
// control characters escaped, bytes that are not UTF-8 as \xNN.
std::string debug_path(const std::filesystem::path& path);

// For tests and the password import: answers from a script, in order, and
// a record of what was asked. Past the script's end every dialog is
// cancelled.
class ScriptedBackend final : public Backend {
public:
    struct Asked {
        Pick pick = Pick::one_file;
        FileDialog dialog;
    };

    // One answer: paths, or nothing for a cancel.
    void push(Choice choice);
    std::vector<Asked> asked() const;

    Choice show(Pick pick, const FileDialog& dialog) override;

private:
    mutable std::mutex m_mutex;
    std::vector<Choice> m_script;
    std::size_t m_next = 0;
    std::vector<Asked> m_asked;
};

}  // namespace bc::platform::os::file_dialog
