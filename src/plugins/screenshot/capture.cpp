/*
 * Captures a tab by sending Page.captureScreenshot to its browser over DevTools, and turns the PNG
 * in the reply into scaled RGBA pixels with premultiplied alpha. A caller first resolves an app id
 * to a window number, then passes that number to a capture function. The capture posts its work to
 * the engine's UI thread and blocks on a one-shot channel until CaptureObserver answers or the
 * time is up. Failures found before the engine replies use the same channel and the same JSON form
 * as the engine's own errors.
 */
#include "plugins/screenshot/capture.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/image/image.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/window/presentation.hpp"
#include "runtime/oneshot.hpp"
#include "util/base64.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::screenshot {

namespace cef = platform::cef;

namespace {

constexpr std::string_view capture_log_target = "brindlecourt_lib::plugins::screenshot";

using types::error::Error;

// The engine's answer to one DevTools call.
struct DevToolsReply {
    // When false, the payload is a JSON object with a `message`, which devtools_message reads;
    // when true, it is the result that png_of reads.
    bool success = false;
    std::string payload;
};

// Waits for the result of one message id and hands it over once.
class CaptureObserver final : public cef::DevToolsMessageObserver {
public:
    CaptureObserver(int message_id, runtime::OneShotSender<DevToolsReply> sender)
        : m_message_id(message_id), m_sender(std::move(sender)) {}

    void on_dev_tools_method_result(const cef::RefPtr<cef::Browser>& browser, int message_id, bool success,
                                    std::string_view result) override {
        (void)browser;
        // The observer is attached to the browser, not to one call, so results of other messages
        // arrive here as well.
        if (message_id != m_message_id) return;
        // The size is checked on the view before the reply is copied; the capture then fails with
        // this message at once instead of running into the timeout.
        if (result.size() > max_devtools_reply) {
            answer({false, fmt::format(R"({{"message":"a reply of {} bytes is larger than {}"}})", result.size(),
                                       max_devtools_reply)});
            return;
        }
        answer({success, std::string(result)});
    }
    // The first answer wins: the sender is swapped out under the lock, so a later call finds
    // nothing to send on. Sending happens after the lock is released.
    void answer(DevToolsReply reply) {
        std::optional<runtime::OneShotSender<DevToolsReply>> sender;
        {
            std::lock_guard lock(m_mutex);
            sender.swap(m_sender);
        }
        if (sender) (void)std::move(*sender).send(std::move(reply));  // the capture may have timed out
    }

private:
    const int m_message_id;
    std::mutex m_mutex;
    std::optional<runtime::OneShotSender<DevToolsReply>> m_sender;
};

// The observer's registration, released on the UI thread once the capture
// is over whichever way it ended.
struct Registration {
    // Needed because the UI thread stores the registration, while the capturing thread may be the
    // one to clear it when no task can be posted.
    std::mutex mutex;
    cef::RefPtr<cef::Registration> registration;
};

Error capture_error(std::int32_t code, std::string message) {
    log::error(capture_log_target, "[capture_window_rgba] {}", message);
    return Error{code, std::move(message)};
}

// The registry stays locked during the search, and the returned reference keeps the browser object
// alive after the unlock. Tabs being torn down are passed over, even if their window number
// matches.
cef::RefPtr<cef::Browser> browser_of_window(browser::store::TabRegistry& registry, std::int32_t window) {
    std::lock_guard lock(registry.mutex);
    for (auto& [id, tab] : registry.tabs) {
        if (tab.native_window_id == window && tab.browser && !tab.tearing_down()) return tab.browser;
    }
    return nullptr;
}

// Falls back to the raw payload if it is not an object with a string `message`, so the reason is
// not lost from the error.
std::string devtools_message(const std::string& payload) {
    auto parsed = json::parse(payload);
    if (parsed && parsed->is_object()) {
        if (auto it = parsed->find("message"); it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
    return payload;
}

std::expected<std::string, std::string> png_of(const std::string& payload) {
    auto parsed = json::parse(payload);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    // `find` is used only on an object; for other JSON the end iterator stands in and the next
    // check refuses it.
    const auto it = parsed->is_object() ? parsed->find("data") : parsed->end();
    if (!parsed->is_object() || it == parsed->end() || !it->is_string()) {
        return std::unexpected("the answer has no image data");
    }
    auto png = util::base64::decode(it->get_ref<const std::string&>(), util::base64::Alphabet::Standard,
                                    util::base64::Padding::Required);
    if (!png) return std::unexpected(png.error().to_string());
    return std::move(*png);
}

}  // namespace

// The frame check comes first, so a window that was just shown gives 315 whatever the registry
// says about it. An off-screen tab gives 314 and an id without a window 312; of the three, 312
// alone is logged as an error.
std::expected<std::int32_t, Error> resolve_capture_target(browser::store::TabRegistry& tabs, std::string_view app_id) {
    if (window::presentation::is_awaiting_frame(app_id)) {
        log::debug(capture_log_target, "[make_screenshot] window '{}' has no frame since shown, keeping preview",
                   app_id);
        return std::unexpected(Error{315, fmt::format("Window '{}' has not presented a frame since shown", app_id)});
    }
    const auto target = tabs.screenshot_target(app_id);
    switch (target.kind) {
        case browser::store::ScreenshotKind::Window: return target.window_number;
        case browser::store::ScreenshotKind::OffScreen:
            log::debug(capture_log_target, "[make_screenshot] tab '{}' is off screen, nothing to capture", app_id);
            return std::unexpected(Error{314, fmt::format("Tab '{}' is not on screen", app_id)});
        case browser::store::ScreenshotKind::NoWindow: break;
    }
    log::error(capture_log_target, "[make_screenshot] no CEF window for app_id '{}'", util::text::log_excerpt(app_id));
    return std::unexpected(Error{312, fmt::format("No CEF window for app_id '{}'", app_id)});
}

// Makes the same decision as resolve_capture_target but without logs or reasons; a condition
// changed in one has to be changed in the other.
std::optional<std::int32_t> peek_capture_target(browser::store::TabRegistry& tabs, std::string_view app_id) {
    if (window::presentation::is_awaiting_frame(app_id)) return std::nullopt;
    const auto target = tabs.screenshot_target(app_id);
    if (target.kind != browser::store::ScreenshotKind::Window) return std::nullopt;
    return target.window_number;
}

std::expected<std::string, Error> capture_window_rgba(browser::store::TabRegistry& tabs, std::int32_t window,
                                                      std::uint32_t width, std::uint32_t height) {
    auto pixels = BC_TRY(capture_window_pixels(tabs, window, width, height));
    return std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size());
}

namespace {
// Atomic because the timeout can be set while captures run on other threads.
std::atomic<std::int64_t> timeout_ms{capture_timeout_ms};
}  // namespace

void set_capture_timeout(std::chrono::milliseconds timeout) { timeout_ms.store(timeout.count()); }

std::chrono::milliseconds capture_timeout() { return std::chrono::milliseconds(timeout_ms.load()); }

// Blocks the calling thread for up to the timeout. It must not be called on the engine's UI
// thread, since the reply is delivered there and could not arrive while that thread waits.
std::expected<std::vector<std::uint8_t>, Error> capture_window_pixels(browser::store::TabRegistry& tabs,
                                                                      std::int32_t window, std::uint32_t width,
                                                                      std::uint32_t height) {
    auto browser = browser_of_window(tabs, window);
    if (!browser) return std::unexpected(capture_error(312, fmt::format("SCWindow not found for window {}", window)));

    auto [sender, receiver] = runtime::oneshot<DevToolsReply>();
    const int message_id = tabs.take_message_ids(1);
    auto observer = cef::make_ref<CaptureObserver>(message_id, std::move(sender));
    // Shared with both posted tasks, because the first may still run after this function has timed
    // out and returned.
    auto held = std::make_shared<Registration>();
    const bool posted = browser::ui_thread::run_on_cef_ui([browser, observer, held, message_id] {
        auto host = browser->host();
        if (!host) {
            observer->answer({false, R"({"message":"the tab has no browser host"})"});
            return;
        }
        // Registered before the message is sent, so the result cannot arrive unobserved.
        auto registration = host->add_dev_tools_message_observer(observer);
        if (!registration) {
            observer->answer({false, R"({"message":"the DevTools observer was refused"})"});
            return;
        }
        {
            std::lock_guard lock(held->mutex);
            held->registration = std::move(registration);
        }
        const std::string message = fmt::format(
            R"({{"id":{},"method":"Page.captureScreenshot","params":{{"format":"png","fromSurface":true}}}})",
            message_id);
        if (!host->send_dev_tools_message(message)) {
            observer->answer({false, R"({"message":"the DevTools message was not sent"})"});
        }
    });
    // The task will not run, so the observer is answered here and the wait below ends at once.
    if (!posted) observer->answer({false, R"({"message":"the browser engine is not running"})"});
    // Read once, so the error text names the same limit that the wait used, even if the setting
    // changes meanwhile.
    const auto timeout = capture_timeout();
    auto reply = receiver.wait_for(timeout);
    // The observer goes on the UI thread, where the engine calls it.
    const auto release = [held] {
        std::lock_guard lock(held->mutex);
        held->registration = nullptr;
    };
    // If the UI thread takes no more tasks, the registration is dropped on this thread instead of
    // being kept.
    if (!browser::ui_thread::run_on_cef_ui(release)) release();
    if (!reply) {
        const std::string why = reply.error() == runtime::RecvError::Timeout
                                    ? fmt::format("no answer within {} ms", timeout.count())
                                    : std::string("the tab closed");
        return std::unexpected(capture_error(313, fmt::format("Screenshot failed: {}", why)));
    }
    if (!reply->success) {
        return std::unexpected(
            capture_error(313, fmt::format("Screenshot failed: {}", devtools_message(reply->payload))));
    }
    auto png = png_of(reply->payload);
    // Swapping with an empty string frees the base64 text before the image is decoded, which
    // clear() need not do; the PNG bytes are dropped the same way further down.
    std::string().swap(reply->payload);
    if (!png) return std::unexpected(capture_error(313, fmt::format("Failed to get rgba data: {}", png.error())));
    auto bitmap =
        platform::image::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()),
                                    max_capture_side);
    std::string().swap(*png);
    if (!bitmap) {
        return std::unexpected(
            capture_error(313, fmt::format("Failed to get rgba data: {}", bitmap.error().to_string())));
    }
    auto scaled = platform::image::scale_bilinear(*bitmap, width, height);
    bitmap->rgba = {};
    platform::image::premultiply_alpha(scaled.rgba);
    bool visible = false;
    // Alpha is the fourth byte of each pixel, so the loop looks at bytes 3, 7, 11 and so on. One
    // pixel that is not fully transparent is enough; an opaque black frame therefore counts as
    // visible.
    for (std::size_t i = 3; i < scaled.rgba.size(); i += 4) {
        if (scaled.rgba[i] != 0) {
            visible = true;
            break;
        }
    }
    if (!visible) {
        log::error(capture_log_target, "[capture_window_rgba] window {}: captured frame is empty", window);
        // Built directly because the line above has already logged the failure; capture_error
        // would log it a second time.
        return std::unexpected(Error{313, fmt::format("Captured frame is empty for window {}", window)});
    }
    return std::move(scaled.rgba);
}

}  // namespace bc::plugins::screenshot
