#pragma once

// The download handler of every front-end tab and the update path that tab
// and hidden background downloads share: it records what the engine
// announces, derives each update's state, tells the front end
// ("download-status") and ends finished downloads.
//
// Engine callbacks run on the engine's UI thread; the module functions
// likewise unless said otherwise.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/os/fs/fs.hpp"
#include "plugins/browser/downloads/state.hpp"

namespace bc::plugins::browser::downloads::handler {

// A tab runs at most this many downloads at once.
inline constexpr std::size_t max_tab_downloads = 32;

class TabDownloadHandler final : public platform::cef::DownloadHandler {
public:
    // Records the tab's downloads in `downloads`; `tab_id` reads the tab's
    // current id (its shared cell, under its lock).
    TabDownloadHandler(state::RegistriesRef downloads, std::function<std::string()> tab_id)
        : m_downloads(std::move(downloads)), m_tab_id(std::move(tab_id)) {}

    bool can_download(const platform::cef::RefPtr<platform::cef::Browser>& browser, std::string_view url,
                      std::string_view method) override;
    bool on_before_download(const platform::cef::RefPtr<platform::cef::Browser>& browser,
                            const platform::cef::RefPtr<platform::cef::DownloadItem>& item,
                            std::string_view suggested_name,
                            const platform::cef::RefPtr<platform::cef::BeforeDownloadCallback>& callback) override;
    void on_download_updated(const platform::cef::RefPtr<platform::cef::Browser>& browser,
                             const platform::cef::RefPtr<platform::cef::DownloadItem>& item,
                             const platform::cef::RefPtr<platform::cef::DownloadItemCallback>& callback) override;

private:
    state::RegistriesRef m_downloads;
    std::function<std::string()> m_tab_id;
};

void handle_download_updated(state::Registries& downloads, std::string_view profile_id,
                             const platform::cef::RefPtr<platform::cef::DownloadItem>& item,
                             const platform::cef::RefPtr<platform::cef::DownloadItemCallback>& callback);
void report_download_only_tab(state::Registries& downloads, std::string_view download_id);

// Whether a name is empty or only white space.
bool blank_name(std::string_view name);
// The last path segment before any "?"; "download" when it is empty or blank.
std::string filename_from_url(std::string_view url);
// The first name free in `folder` for `name` made safe (one component), by
// the "stem (n)suffix" rule; lstat-tested, so a dangling link takes its
// name. Blocking.
platform::os::fs::FsResult<std::string> unique_filename(std::string_view folder, std::string_view name);

// Whether the URL is a package of the extension store: https, the host
// `services` give, path segments "crx" and "blobs" first. Only while an
// extension manager exists; false without a configured host.
bool is_store_package(const state::Services& services, std::string_view url);

}  // namespace bc::plugins::browser::downloads::handler
