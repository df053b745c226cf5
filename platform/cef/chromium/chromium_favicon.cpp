// Image downloads of Chromium browsers (favicons): the bytes are loaded by
// the browser process through the profile's hidden icon page
// (Network.loadNetworkResource, no cookies for favicons, at most 1 MiB),
// their header is checked here (at most 4,096 px a side; of an ICO file the
// entry to show is chosen here), and only then is the image decoded, in that
// hidden page, never in the user's.

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "platform/cef/bitmap_image.hpp"
#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/image/image.hpp"
#include "util/base64.hpp"
#include "util/data_url.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::chromium {
namespace {

constexpr std::string_view k_icon_log = "cef.chromium.favicon";
constexpr std::size_t k_max_icon_bytes = 1024 * 1024;
constexpr std::int64_t k_icon_read_chunk = 256 * 1024;
constexpr auto k_icon_load_timeout = std::chrono::seconds(30);
constexpr auto k_icon_step_timeout = std::chrono::seconds(10);
// The largest bitmap handed back when the caller sets no limit: its pixels
// travel as base64 over the pipe.
constexpr std::uint32_t k_icon_unlimited_side = 1024;

using IconFinish = std::function<void(int status, RefPtr<Image> image)>;

// The decoder, run in the hidden page: straight RGBA of at most `max` px.
constexpr std::string_view k_icon_decode_script = R"JS((async (b64, type, max) => {
  const bin = atob(b64); const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const bmp = await createImageBitmap(new Blob([bytes], {type}));
  let w = bmp.width, h = bmp.height;
  if (Math.max(w, h) > max) { const s = max / Math.max(w, h);
    w = Math.max(1, Math.round(w * s)); h = Math.max(1, Math.round(h * s)); }
  const c = new OffscreenCanvas(w, h); const g = c.getContext('2d');
  g.imageSmoothingQuality = 'high'; g.drawImage(bmp, 0, 0, w, h); bmp.close();
  const d = g.getImageData(0, 0, w, h).data; let s = '';
  for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
  return {w, h, data: btoa(s)};
}))JS";

std::string_view icon_mime_of(image::Format format) {
    switch (format) {
        case image::Format::png: return "image/png";
        case image::Format::gif: return "image/gif";
        case image::Format::jpeg: return "image/jpeg";
        case image::Format::bmp: return "image/bmp";
        case image::Format::ico: return "image/x-icon";
        case image::Format::webp: return "image/webp";
    }
    return "application/octet-stream";
}

std::uint32_t icon_le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

struct PreparedIcon {
    std::string bytes;
    image::Format format = image::Format::png;
};

// What the decoder gets, or why nothing: the header within bounds and, of
// an ICO file, only its chosen entry (as a one-entry ICO, or its PNG).
std::expected<PreparedIcon, std::string> prepare_icon(std::string bytes, std::uint32_t max_side) {
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto header = image::read_header(span);
    if (!header) return std::unexpected("no image of a known format");
    if (std::max(header->width, header->height) > image::kMaxSide) {
        return std::unexpected(fmt::format("{}x{} is over {} px", header->width, header->height, image::kMaxSide));
    }
    if (header->format != image::Format::ico) return PreparedIcon{std::move(bytes), header->format};
    const auto entries = image::read_ico_directory(span);
    if (!entries || entries->empty()) return std::unexpected("no image of a known format");
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& e : *entries) sizes.emplace_back(e.width, e.height);
    const auto& entry = (*entries)[image::choose_size(sizes, max_side)];
    std::string data = bytes.substr(entry.offset, entry.size);
    const auto inner = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        const auto png = image::read_header(inner);
        if (!png) return std::unexpected("an icon entry that is no image");
        if (std::max(png->width, png->height) > image::kMaxSide) {
            return std::unexpected(
                fmt::format("an icon entry of {}x{} is over {} px", png->width, png->height, image::kMaxSide));
        }
        return PreparedIcon{std::move(data), image::Format::png};
    }
    // A bitmap entry: its own header states the size (height doubled for the mask).
    if (data.size() < 12) return std::unexpected("an icon entry that is no image");
    const auto w = static_cast<std::int32_t>(icon_le32(data, 4));
    const auto h = static_cast<std::int32_t>(icon_le32(data, 8));
    if (w <= 0 || h == 0 || static_cast<std::uint32_t>(w) > image::kMaxSide ||
        static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(h)) / 2) > image::kMaxSide) {
        return std::unexpected("an icon entry of a bad size");
    }
    std::string one(6 + 16, '\0');
    one[2] = 1;
    one[4] = 1;
    std::memcpy(one.data() + 6, bytes.data() + 6 + 16 * static_cast<std::size_t>(&entry - entries->data()), 16);
    const std::uint32_t size = static_cast<std::uint32_t>(data.size()), offset = 22;
    for (int i = 0; i < 4; ++i) {
        one[6 + 8 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
        one[6 + 12 + static_cast<std::size_t>(i)] = static_cast<char>(offset >> (8 * i));
    }
    return PreparedIcon{one + data, image::Format::ico};
}

// A data URL's bytes, decoded here (the network has no part in it): its
// text at most what base64 of the largest icon takes.
std::optional<std::string> icon_data_url_bytes(std::string_view url) {
    auto decoded = util::data_url::decode(url, k_max_icon_bytes / 3 * 4 + 4096);
    if (!decoded || decoded->body.size() > k_max_icon_bytes) return std::nullopt;
    return std::move(decoded->body);
}

void decode_icon(Profile& profile, const std::string& session, const std::string& url, int status, std::string bytes,
                 std::uint32_t max_side, IconFinish finish) {
    auto prepared = prepare_icon(std::move(bytes), max_side);
    if (!prepared) {
        log::debug(k_icon_log, "download_image: '{}' gives no image: {}", url, prepared.error());
        finish(status, nullptr);
        return;
    }
    const std::string expression =
        fmt::format("{}({}, {}, {})", k_icon_decode_script, json::dump(Json(util::base64::encode(prepared->bytes))),
                    json::dump(Json(std::string(icon_mime_of(prepared->format)))), max_side);
    profile.send(
        "Runtime.evaluate",
        Json{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"silent", true}}, session,
        [finish, status, url](DevToolsResult r) {
            if (!r || r->contains("exceptionDetails")) {
                log::debug(k_icon_log, "download_image: '{}' could not be decoded", url);
                finish(status, nullptr);
                return;
            }
            const auto value = (*r)["result"].value("value", Json::object());
            const auto w = value.value("w", 0), h = value.value("h", 0);
            auto pixels = util::base64::decode(value.value("data", ""), util::base64::Alphabet::Standard,
                                               util::base64::Padding::Required);
            if (w <= 0 || h <= 0 || !pixels ||
                pixels->size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
                finish(status, nullptr);
                return;
            }
            image::Bitmap bitmap{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                 std::vector<std::uint8_t>(pixels->begin(), pixels->end())};
            finish(status, make_bitmap_image(std::move(bitmap)));
        },
        k_icon_step_timeout);
}

// Reads the resource's stream to its end, at most k_max_icon_bytes.
void read_icon_stream(Profile& profile, std::string session, std::string handle, std::shared_ptr<std::string> so_far,
                      std::function<void(std::optional<std::string>)> done) {
    profile.send(
        "IO.read", Json{{"handle", handle}, {"size", k_icon_read_chunk}}, session,
        [p = profile.weak_from_this(), session, handle, so_far, done = std::move(done)](DevToolsResult r) mutable {
            auto profile = p.lock();
            if (!profile) return;
            const auto close = [&] { profile->send("IO.close", Json{{"handle", handle}}, session); };
            if (!r) {
                close();
                done(std::nullopt);
                return;
            }
            const std::string data = r->value("data", "");
            if (r->value("base64Encoded", false)) {
                auto bytes =
                    util::base64::decode(data, util::base64::Alphabet::Standard, util::base64::Padding::Required);
                if (!bytes) {
                    close();
                    done(std::nullopt);
                    return;
                }
                *so_far += *bytes;
            } else {
                *so_far += data;
            }
            if (so_far->size() > k_max_icon_bytes) {
                close();
                done(std::nullopt);
                return;
            }
            if (r->value("eof", true)) {
                close();
                done(std::move(*so_far));
                return;
            }
            read_icon_stream(*profile, session, handle, so_far, std::move(done));
        },
        k_icon_step_timeout);
}

constexpr std::string_view k_icon_binding = "__bcIcons";
// Reports bigger than this are dropped: a page's icon list is no bulk channel.
constexpr std::size_t k_max_icon_report = 8 * 1024 * 1024;

// Runs in the isolated world of each frame; only the top document reports.
// The binding lives in this world alone, so the page cannot call it.
constexpr std::string_view k_icon_watch = R"JS((() => {
  if (window !== window.top) return;
  const report = __bcIcons;
  let last = null, queued = false;
  const read = () => {
    queued = false;
    const urls = [];
    for (const l of document.querySelectorAll('link[rel~="icon" i][href]')) {
      if (urls.length === 256) break;
      if (l.href) urls.push(l.href);
    }
    if (!urls.length && /^https?:$/.test(location.protocol)) urls.push(location.origin + '/favicon.ico');
    if (!urls.length) return;
    const text = JSON.stringify(urls);
    if (text !== last) { last = text; report(text); }
  };
  const later = () => { if (!queued) { queued = true; setTimeout(read, 0); } };
  window.addEventListener('load', () => { last = null; read(); });
  new MutationObserver(() => { if (document.readyState === 'complete') later(); })
    .observe(document, {childList: true, subtree: true, attributes: true, attributeFilter: ['href', 'rel']});
})())JS";

}  // namespace

void watch_icons(Profile& profile, const std::string& session) {
    profile.send("Runtime.addBinding",
                 Json{{"name", std::string(k_icon_binding)}, {"executionContextName", std::string(k_icon_world)}},
                 session);
    profile.send("Page.addScriptToEvaluateOnNewDocument",
                 Json{{"source", std::string(k_icon_watch)}, {"worldName", std::string(k_icon_world)}}, session);
}

bool icon_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                const DevToolsEvent& event) {
    if (event.method == "Page.frameStartedLoading" && event.params.value("frameId", "") == state->target_id) {
        state->pending_icons.reset();  // the old document's list is no longer news
        return false;
    }
    if (event.method != "Runtime.bindingCalled" || event.params.value("name", "") != k_icon_binding) return false;
    const auto payload = event.params.find("payload");
    if (payload == event.params.end() || !payload->is_string()) return true;
    const auto& text = payload->get_ref<const std::string&>();
    if (text.size() > k_max_icon_report) {
        log::warn(k_icon_log, "an icon list of {} bytes from browser {} was dropped", text.size(), state->id);
        return true;
    }
    const auto list = json::parse(text);
    if (!list || !list->is_array()) return true;
    std::vector<std::string> urls;
    for (const auto& item : *list) {
        if (item.is_string()) urls.push_back(item.get<std::string>());
    }
    if (!state->load_ended || state->load_end_pending) {
        state->pending_icons = std::move(urls);
        return true;
    }
    auto h = client_handlers(state->client);
    if (h.display && !state->closed) h.display->on_favicon_urlchange(browser_facade(core, state), urls);
    return true;
}

void deliver_pending_icons(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    auto urls = std::exchange(state->pending_icons, std::nullopt);
    if (!urls) return;
    auto h = client_handlers(state->client);
    if (h.display && !state->closed) h.display->on_favicon_urlchange(browser_facade(core, state), *urls);
}

namespace {

// The icon page's answer to Network.loadNetworkResource: a successful
// answer's stream is read whole (bounded) and decoded; anything else ends
// the download with its status and no image.
void icon_resource_loaded(const std::weak_ptr<Profile>& p, const std::string& session, const std::string& url,
                          std::uint32_t max_side, const IconFinish& finish, const DevToolsResult& r) {
    auto profile = p.lock();
    if (!profile) return;
    if (!r) {
        log::debug(k_icon_log, "download_image: '{}' failed: {}", url, r.error().message);
        finish(0, nullptr);
        return;
    }
    const auto resource = r->value("resource", Json::object());
    const auto code = resource.value("httpStatusCode", 0);
    const int status = code >= 0 && code <= 999 ? static_cast<int>(code) : 0;
    const std::string stream = resource.value("stream", "");
    if (!resource.value("success", false) || status < 200 || status > 299) {
        if (!stream.empty()) profile->send("IO.close", Json{{"handle", stream}}, session);
        finish(status, nullptr);
        return;
    }
    if (stream.empty()) {
        finish(status, nullptr);
        return;
    }
    read_icon_stream(*profile, session, stream, std::make_shared<std::string>(),
                     [p, session, url, status, max_side, finish](std::optional<std::string> bytes) {
                         auto profile = p.lock();
                         if (!profile) return;
                         if (!bytes) {
                             log::debug(k_icon_log, "download_image: '{}' is over {} bytes or unreadable", url,
                                        k_max_icon_bytes);
                             finish(status, nullptr);
                             return;
                         }
                         decode_icon(*profile, session, url, status, std::move(*bytes), max_side, finish);
                     });
}

}  // namespace

void download_icon(const std::shared_ptr<BrowserState>& state, std::string url, bool is_favicon,
                   std::uint32_t max_image_size, bool bypass_cache, RefPtr<DownloadImageCallback> callback) {
    if (!callback) return;
    auto profile = state->profile.lock();
    const std::uint32_t max_side =
        max_image_size == 0 ? k_icon_unlimited_side : std::min(max_image_size, k_icon_unlimited_side);
    // The callback stays with the browser; a closed browser releases it unanswered.
    const std::uint64_t id = ++state->next_image_callback;
    state->image_callbacks.emplace(id, std::move(callback));
    std::weak_ptr<BrowserState> weak = state;
    IconFinish finish = [weak, id, url](int status, RefPtr<Image> image) {
        auto s = weak.lock();
        if (!s) return;
        auto it = s->image_callbacks.find(id);
        if (it == s->image_callbacks.end()) return;
        auto cb = std::move(it->second);
        s->image_callbacks.erase(it);
        cb->on_download_image_finished(url, status, std::move(image));
    };
    if (!profile || state->session.empty() || state->closed) {
        auto* core = profile ? profile->core : nullptr;
        if (core) {
            core->post([finish] { finish(0, nullptr); });
        } else {
            finish(0, nullptr);
        }
        return;
    }
    if (url.starts_with("data:")) {
        auto bytes = icon_data_url_bytes(url);
        profile->with_icon_page([p = profile->weak_from_this(), url, bytes = std::move(bytes), max_side,
                                 finish](const std::string& session) mutable {
            auto profile = p.lock();
            if (!profile || session.empty() || !bytes) {
                finish(0, nullptr);
                return;
            }
            decode_icon(*profile, session, url, 200, std::move(*bytes), max_side, finish);
        });
        return;
    }
    profile->with_icon_page(
        [p = profile->weak_from_this(), url, is_favicon, bypass_cache, max_side, finish](const std::string& session) {
            auto profile = p.lock();
            if (!profile || session.empty()) {
                finish(0, nullptr);
                return;
            }
            profile->send(
                "Network.loadNetworkResource",
                Json{{"frameId", profile->icon_page.target},
                     {"url", url},
                     {"options", {{"disableCache", bypass_cache}, {"includeCredentials", !is_favicon}}}},
                session,
                [p, session, url, max_side, finish](DevToolsResult r) {
                    icon_resource_loaded(p, session, url, max_side, finish, r);
                },
                k_icon_load_timeout);
        });
}

void Profile::with_icon_page(std::function<void(const std::string& session)> then) {
    if (!icon_page.session.empty()) {
        then(icon_page.session);
        return;
    }
    icon_page.waiting.push_back(std::move(then));
    if (icon_page.creating) return;
    icon_page.creating = true;
    send_creation(
        Json{{"url", "about:blank"}, {"background", true}},
        [weak = weak_from_this(), gen = generation](DevToolsResult r) {
            auto self = weak.lock();
            if (!self || self->generation != gen) return;
            if (!r) {
                log::warn(k_icon_log, "the icon page could not be made: {}", r.error().message);
                self->drop_icon_page();
                return;
            }
            self->icon_page.target = r->value("targetId", "");
            // Attached before this answer came: it waits among the unclaimed.
            if (auto it = self->unclaimed.find(self->icon_page.target); it != self->unclaimed.end()) {
                const std::string session = it->second.value("sessionId", "");
                self->unclaimed.erase(it);
                (void)self->attach_icon_page(self->icon_page.target, session);
            }
            // A page that never attaches must not keep its requests waiting.
            self->core->post_delayed(
                [weak, gen, target = self->icon_page.target] {
                    auto p = weak.lock();
                    if (!p || p->generation != gen || p->icon_page.target != target || !p->icon_page.session.empty()) {
                        return;
                    }
                    log::warn(k_icon_log, "the icon page did not attach within {} s; its requests fail",
                              k_icon_step_timeout.count());
                    p->send("Target.closeTarget", Json{{"targetId", target}}, std::nullopt);
                    p->drop_icon_page();
                },
                k_icon_step_timeout);
        },
        k_icon_step_timeout);
}

bool Profile::attach_icon_page(const std::string& target, const std::string& session) {
    if (target.empty() || target != icon_page.target || !icon_page.session.empty()) return false;
    icon_page.session = session;
    send("Runtime.runIfWaitingForDebugger", nullptr, session);
    auto waiting = std::move(icon_page.waiting);
    icon_page.waiting.clear();
    for (auto& w : waiting) w(session);
    return true;
}

void Profile::drop_icon_page() {
    auto waiting = std::move(icon_page.waiting);
    icon_page = IconPage{};
    for (auto& w : waiting) w("");
}

}  // namespace bc::platform::cef::chromium
