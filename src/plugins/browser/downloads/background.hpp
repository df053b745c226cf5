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
void start_download(std::string_view url, const state::DownloadOwner& owner, ContextsRef contexts);
void spawn(const state::DownloadOwner& owner, const ContextsRef& contexts);
void start_on_ui(const platform::cef::RefPtr<platform::cef::Browser>& browser, const state::DownloadOwner& owner,
                 const std::string& url);
void cancel_starting(const state::DownloadOwner& owner, std::string_view url);
void finish_starting(const state::DownloadOwner& owner, const platform::cef::DownloadItem& item);
void on_download_finished(const state::DownloadOwner& owner, std::string_view download_id);
void close_browser(const state::DownloadOwner& owner, bool only_if_idle);
void close_all_for_exit();
// The owners with an entry: live hidden browsers for the exit's count.
std::size_t size();

// The URL as it is queued and compared (http and https normalised, data:
// as given), or nothing for a URL that is refused (with its log line).
std::optional<std::string> normalised_download_url(std::string_view url);

// The engine-facing objects of one hidden browser.
class BackgroundDownloadHandler final : public platform::cef::DownloadHandler {
public:
    explicit BackgroundDownloadHandler(state::DownloadOwner owner) : m_owner(std::move(owner)) {}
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
    state::DownloadOwner m_owner;
};

class BackgroundLifeSpanHandler final : public platform::cef::LifeSpanHandler {
public:
    // `contexts` gives the browser made again when URLs still wait at its close.
    BackgroundLifeSpanHandler(state::DownloadOwner owner, ContextsRef contexts)
        : m_owner(std::move(owner)), m_contexts(std::move(contexts)) {}
    void on_after_created(const platform::cef::RefPtr<platform::cef::Browser>& browser) override;
    void on_before_close(const platform::cef::RefPtr<platform::cef::Browser>& browser) override;

private:
    state::DownloadOwner m_owner;
    ContextsRef m_contexts;
};

class BackgroundDownloadClient final : public platform::cef::Client {
public:
    BackgroundDownloadClient(state::DownloadOwner owner, ContextsRef contexts)
        : m_owner(std::move(owner)), m_contexts(std::move(contexts)) {}
    platform::cef::RefPtr<platform::cef::DownloadHandler> get_download_handler() override;
    platform::cef::RefPtr<platform::cef::LifeSpanHandler> get_life_span_handler() override;

private:
    state::DownloadOwner m_owner;
    ContextsRef m_contexts;
};

class BackgroundWindowDelegate final : public platform::cef::WindowDelegate {
public:
    BackgroundWindowDelegate(state::DownloadOwner owner, platform::cef::RefPtr<platform::cef::BrowserView> view)
        : m_owner(std::move(owner)), m_view(std::move(view)) {}
    void on_window_created(const platform::cef::RefPtr<platform::cef::Window>& window) override;
    platform::cef::Rect get_initial_bounds(const platform::cef::RefPtr<platform::cef::Window>&) override {
        return {0, 0, 0, 0};
    }

private:
    state::DownloadOwner m_owner;
    platform::cef::RefPtr<platform::cef::BrowserView> m_view;
};

}  // namespace bc::plugins::browser::downloads::background
