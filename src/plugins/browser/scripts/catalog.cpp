#include "plugins/browser/scripts/catalog.hpp"

#include <array>
#include <mutex>

#include "platform/cef/types.hpp"
#include "plugins/browser/scripts/telegram_source.hpp"
#include "util/json.hpp"

namespace bc::plugins::browser::scripts::catalog {
namespace {

// The page-side entry through which the engine carries a page's text to the
// browser process as a process message.
constexpr std::string_view page_ipc_entry = platform::cef::page_bridge_function;

// Reports the scroll position on "scroll.position": every move of 100 px or
// more while scrolling, and the exact position when scrolling ends.
constexpr std::string_view scroll_probe_source = R"JS((function () {
  if (window.__cefScrollProbeInstalled) {
    return;
  }
  Object.defineProperty(window, "__cefScrollProbeInstalled", {
    value: true,
    configurable: false,
    enumerable: false,
    writable: false,
  });
  var last = null;
  function position() {
    var root = document.documentElement;
    var x = window.scrollX || (root && root.scrollLeft) || 0;
    var y = window.scrollY || (root && root.scrollTop) || 0;
    return { x: x, y: y };
  }
  function send(point) {
    last = point;
    try {
      var bridge = window.__cefPageBridge;
      if (bridge && typeof bridge.send === "function") {
        bridge.send("scroll.position", { x: point.x, y: point.y });
      }
    } catch (e) {
      console.error(`scroll.position send error: ${e}`);
    }
  }
  window.addEventListener("scroll", function () {
    var point = position();
    if (last === null || Math.abs(point.x - last.x) >= 100 || Math.abs(point.y - last.y) >= 100) {
      send(point);
    }
  }, { passive: true });
  window.addEventListener("scrollend", function () {
    send(position());
  }, { passive: true });
})();)JS";

const std::array<CatalogEntry, 2>& entries() {
    static const std::array<CatalogEntry, 2> table = {{
        {TabScript::ScrollProbe, scroll_probe_source, scroll_channel, true},
        {TabScript::TelegramProbe, telegram_probe_source(), telegram_channel, true},
    }};
    return table;
}

}  // namespace

namespace {

std::mutex g_preamble_mutex;
std::string g_preamble;  // guarded by g_preamble_mutex

std::string preamble() {
    std::lock_guard lock(g_preamble_mutex);
    return g_preamble;
}

}  // namespace

void testing::set_preamble(std::string text) {
    std::lock_guard lock(g_preamble_mutex);
    g_preamble = std::move(text);
}

const CatalogEntry& entry(TabScript script) { return script == TabScript::ScrollProbe ? entries()[0] : entries()[1]; }

std::optional<CatalogEntry> channel_spec(const std::vector<TabScript>& scripts, std::string_view channel) {
    for (const TabScript script : scripts) {
        const CatalogEntry& found = entry(script);
        if (found.channel == channel) return found;
    }
    return std::nullopt;
}

std::string combined_source(std::string_view tab_id, const std::vector<TabScript>& scripts) {
    std::string literal;
    try {
        literal = Json(std::string(tab_id)).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        literal = "\"\"";
    }
    std::string out;
    out += "{\n";
    out +=
        "  const __CEF_IS_MAIN_FRAME__ = (() => { try { return window.top === window; } catch (_) { return false; } })();\n";
    out += "  globalThis.__brindlecourtTabId = " + literal + ";\n";
    out += "  if (!window.__cefPageBridge) {\n";
    out += "    Object.defineProperty(window, \"__cefPageBridge\", {\n";
    out += "      value: Object.freeze({\n";
    out += "        send(channel, payload) {\n";
    out += "          try {\n";
    out += "            window." + std::string(page_ipc_entry) + "(JSON.stringify({ channel, payload }));\n";
    out += "          } catch (e) {\n";
    out += "            console.error(`__cefPageBridge.send failed: ${e}`);\n";
    out += "          }\n";
    out += "        },\n";
    out += "      }),\n";
    out += "      configurable: false,\n";
    out += "      enumerable: false,\n";
    out += "      writable: false,\n";
    out += "    });\n";
    out += "  }\n";
    out += preamble();
    for (const TabScript script : scripts) {
        out += "  if (__CEF_IS_MAIN_FRAME__) {\n";
        out += entry(script).source;
        out += "\n  }\n";
    }
    out += "}\n";
    return out;
}

}  // namespace bc::plugins::browser::scripts::catalog
