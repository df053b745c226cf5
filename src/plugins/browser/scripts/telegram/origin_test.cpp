#include "plugins/browser/scripts/telegram/origin.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bc::plugins::browser::scripts::telegram {
namespace {

TEST(WebOrigin, AsTheEngineSerialisesIt) {
    struct Case {
        std::string url;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"https://web.telegram.org/k/", "https://web.telegram.org"},
        {"HTTPS://Web.Telegram.ORG/a?b#c", "https://web.telegram.org"},
        {"https://web.telegram.org:443/", "https://web.telegram.org"},
        {"http://127.0.0.1:80/x", "http://127.0.0.1"},
        {"http://127.0.0.1:41234/messenger/app.html", "http://127.0.0.1:41234"},
        {"https://127.0.0.1:80/", "https://127.0.0.1:80"},
        {"http://user:secret@example.com:8080/", "http://example.com:8080"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"http://example.com:0080/", "http://example.com"},
        {"file:///etc/passwd", std::nullopt},
        {"data:text/html,<p>", std::nullopt},
        {"about:blank", std::nullopt},
        {"brindlecourt://open?url=x", std::nullopt},
        // Browsers skip a run of slashes after a special scheme: this loads http://nohost/.
        {"http:///nohost", "http://nohost"},
        {"http:///", std::nullopt},
        {"http://:8080/", std::nullopt},
        {"https://Bücher.Example/k/", "https://xn--bcher-kva.example"},
        {"https://b%C3%BCcher.example:8443/", "https://xn--bcher-kva.example:8443"},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
        {"https://веб.телеграм.рф/", "https://xn--90abj.xn--80affa3aj0al.xn--p1ai"},
        {"http://0x7f.0.0.1:41234/", "http://127.0.0.1:41234"},
        {"https://bad host.example/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(web_origin(c.url), c.want);
    }
}

}  // namespace
}  // namespace bc::plugins::browser::scripts::telegram
