#pragma once

// Downloads the front end starts without a tab: each runs in a hidden
// browser of its owner (a context and a profile), made on first need, fed
// from queues while it is being made, closed when idle and at exit. Only
// http, https and data: URLs are downloaded; the target is the first free
// name in the context's Downloads folder, chosen without a dialog.
//
// start_download: any thread. Everything that touches engine objects runs
// on the engine's UI thread.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/cef/handlers.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/request_context/request_context.hpp"

namespace bc::plugins::browser::downloads::background {

// The longest URL a download takes, in bytes.
inline constexpr std::size_t max_url_bytes = 2 * 1024 * 1024;

using ContextsRef = std::shared_ptr<request_context::RequestContexts>;
// Each acts in the downloads it is given; what it posts for later holds them
// weakly and does nothing once they are gone.
void start_download(state::Registries& downloads, std::string_view url, const state::DownloadOwner& owner,
                    ContextsRef contexts);
void spawn(state::Registries& downloads, const state::DownloadOwner& owner, const ContextsRef& contexts);
void start_on_ui(state::Registries& downloads, const platform::cef::RefPtr<platform::cef::Browser>& browser,
                 const state::DownloadOwner& owner, const std::string& url);
void cancel_starting(state::Registries& downloads, const state::DownloadOwner& owner, std::string_view url);
void finish_starting(state::Registries& downloads, const state::DownloadOwner& owner,
                     const platform::cef::DownloadItem& item);
void on_download_finished(state::Registries& downloads, const state::DownloadOwner& owner,
                          std::string_view download_id);
void close_browser(state::Registries& downloads, const state::DownloadOwner& owner, bool only_if_idle);
void close_all_for_exit(state::Registries& downloads);
// The owners with an entry: live hidden browsers for the exit's count.
std::size_t size(state::Registries& downloads);

// The URL as it is queued and compared (http and https normalised, data:
// as given), or nothing for a URL that is refused (with its log line).
std::optional<std::string> normalised_download_url(std::string_view url);

// The engine-facing objects of one hidden browser. They hold its downloads
// weakly: once those are gone, they do nothing.
using WeakRegistries = std::weak_ptr<state::Registries>;

class BackgroundDownloadHandler final : public platform::cef::DownloadHandler {
public:
    BackgroundDownloadHandler(WeakRegistries downloads, state::DownloadOwner owner)
        : m_downloads(std::move(downloads)), m_owner(std::move(owner)) {}
    bool can_download(const platform::cef::RefPtr<platform::cef::Browser>&, std::string_view,
                      std::string_view) override {
        return false;
    }
    bool on_before_download(const platform::cef::RefPtr<platform::cef::Browser>& browser,
                            const platform::cef::RefPtr<platform::cef::DownloadItem>& item,
                            std::string_view suggested_name,
                            const platform::cef::RefPtr<platform::cef::BeforeDownloadCallback>& callback) override;
    void on_download_updated(const platform::cef::RefPtr<platform::cef::Browser>& browser,
                             const platform::cef::RefPtr<platform::cef::DownloadItem>& item,
                             const platform::cef::RefPtr<platform::cef::DownloadItemCallback>& callback) override;

private:
    WeakRegistries m_downloads;
    state::DownloadOwner m_owner;
};

class BackgroundLifeSpanHandler final : public platform::cef::LifeSpanHandler {
public:
    // `contexts` gives the browser made again when URLs still wait at its close.
    BackgroundLifeSpanHandler(WeakRegistries downloads, state::DownloadOwner owner, ContextsRef contexts)
        : m_downloads(std::move(downloads)), m_owner(std::move(owner)), m_contexts(std::move(contexts)) {}
    void on_after_created(const platform::cef::RefPtr<platform::cef::Browser>& browser) override;
    void on_before_close(const platform::cef::RefPtr<platform::cef::Browser>& browser) override;

private:
    WeakRegistries m_downloads;
    state::DownloadOwner m_owner;
    ContextsRef m_contexts;
};

class BackgroundDownloadClient final : public platform::cef::Client {
public:
    BackgroundDownloadClient(WeakRegistries downloads, state::DownloadOwner owner, ContextsRef contexts)
        : m_downloads(std::move(downloads)), m_owner(std::move(owner)), m_contexts(std::move(contexts)) {}
    platform::cef::RefPtr<platform::cef::DownloadHandler> get_download_handler() override;
    platform::cef::RefPtr<platform::cef::LifeSpanHandler> get_life_span_handler() override;

private:
    WeakRegistries m_downloads;
    state::DownloadOwner m_owner;
    ContextsRef m_contexts;
};

class BackgroundWindowDelegate final : public platform::cef::WindowDelegate {
public:
    BackgroundWindowDelegate(WeakRegistries downloads, state::DownloadOwner owner,
                             platform::cef::RefPtr<platform::cef::BrowserView> view)
        : m_downloads(std::move(downloads)), m_owner(std::move(owner)), m_view(std::move(view)) {}
    void on_window_created(const platform::cef::RefPtr<platform::cef::Window>& window) override;
    platform::cef::Rect get_initial_bounds(const platform::cef::RefPtr<platform::cef::Window>&) override {
        return {0, 0, 0, 0};
    }

private:
    WeakRegistries m_downloads;
    state::DownloadOwner m_owner;
    platform::cef::RefPtr<platform::cef::BrowserView> m_view;
};

}  // namespace bc::plugins::browser::downloads::background
