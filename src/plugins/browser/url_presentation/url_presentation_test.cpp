#include "plugins/browser/url_presentation/url_presentation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/cef/url_display/url_display.hpp"
#include "plugins/browser/events/events.hpp"

namespace {

using namespace bc::plugins::browser;

// What a crafted address shows in the two events that carry a presentation.
struct Crafted {
    const char* why;
    std::string url;
    // The presentation's JSON text, or "null".
    std::string presentation;
};

std::string shown(const char* origin, const char* encoded, const char* readable) {
    return bc::json::dump(bc::Json{{"origin", origin}, {"encodedTail", encoded}, {"readableTail", readable}});
}

TEST(UrlPresentation, CraftedAddressesShowOnlyWhatIsSafeInTheEventsThatCarryThem) {
    const std::string long_path(2 * 1024 * 1024 - 16, 'a');
    const Crafted cases[] = {
        {"mixed-script look-alike", "https://\xd0\xb0pple.com/", shown("https://xn--pple-43d.com", "/", "/")},
        {"all-Cyrillic look-alike under .com", "https://\xd0\xb0\xd1\x80\xd1\x80\xd3\x8f\xd0\xb5.com/",
         shown("https://xn--80ak6aa92e.com", "/", "/")},
        {"Cyrillic name under a Cyrillic top-level domain",
         "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/",
         shown("https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", "/", "/")},
        {"broken punycode label", "https://xn--a.test/", "null"},
        {"credentials that look like the site", "https://bank.example@evil.example/p",
         shown("https://evil.example", "/p", "/p")},
        {"user and password", "https://bank.example:secret@evil.example/", shown("https://evil.example", "/", "/")},
        {"bidi override in the path, escaped", "https://a.test/%E2%80%AEexe.txt",
         shown("https://a.test", "/%E2%80%AEexe.txt", "/%E2%80%AEexe.txt")},
        {"bidi override in the path, raw",
         "https://a.test/\xe2\x80\xae"
         "exe.txt",
         shown("https://a.test", "/%E2%80%AEexe.txt", "/%E2%80%AEexe.txt")},
        {"bidi override in the host", "https://a\xe2\x80\xae.test/", "null"},
        {"controls, separators and percent stay encoded", "https://a.test/a%00b%0Ac%2Fd%25e?q=%00%0A%2F%25#%00%25",
         shown("https://a.test", "/a%00b%0Ac%2Fd%25e?q=%00%0A%2F%25#%00%25",
               "/a%00b%0Ac%2Fd%25e?q=%00%0A%2F%25#%00%25")},
        {"upper-case scheme and host, default port", "HTTPS://BANK.Example:443/X",
         shown("https://bank.example", "/X", "/X")},
        {"other port", "http://a.test:8080/", shown("http://a.test:8080", "/", "/")},
        {"port of the other scheme", "https://a.test:80/", shown("https://a.test:80", "/", "/")},
        {"port out of range", "https://a.test:65536/", "null"},
        {"trailing dot", "https://a.test./", shown("https://a.test.", "/", "/")},
        {"IPv4 in hex and short form", "http://0x7f.1/", shown("http://127.0.0.1", "/", "/")},
        {"IPv6", "http://[2001:DB8:0:0::1]:8080/x", shown("http://[2001:db8::1]:8080", "/x", "/x")},
        {"IPv6 with a zone", "http://[fe80::1%25eth0]/", "null"},
        {"a 2 MiB address", "https://a.test/" + long_path,
         shown("https://a.test", ("/" + long_path).c_str(), ("/" + long_path).c_str())},
        {"over the length bound", "https://a.test/" + std::string(bc::platform::cef::kMaxUrlDisplayInputBytes, 'a'),
         "null"},
        {"mail", "mailto:bank@example.com", "null"},
        {"file", "file:///etc/passwd", "null"},
        {"data", "data:text/html,<script>alert(1)</script>", "null"},
        {"engine page", "chrome://settings", "null"},
        {"blank", "about:blank", "null"},
        {"blob", "blob:https://a.test/0b6c7a1e-2c9f-4d3f-9c0a-1f2e3d4c5b6a", "null"},
        {"javascript", "javascript:alert(1)", "null"},
        {"no scheme", "bank.example/login", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const bc::Json presentation = url_presentation::presentation_json(c.url);
        ASSERT_EQ(bc::json::dump(presentation), c.presentation);

        // Every field of both events: the presentation as it is, the
        // address itself beside it, the key always there.
        const auto address = events::ok_event<events::AddressChangeEvent>(
            events::EventAddressChangeData{"t1", c.url, url_presentation::format_url(c.url)});
        const auto opened = events::ok_event<events::OpenNewTabEvent>(
            events::EventOpenNewTabData{"t1", c.url, true, url_presentation::format_url(c.url)});
        const bc::Json address_json = events::write_json(address);
        const bc::Json opened_json = events::write_json(opened);
        EXPECT_EQ(address_json["data"]["presentation"], presentation);
        EXPECT_EQ(opened_json["data"]["presentation"], presentation);
        EXPECT_EQ(address_json["data"]["new_url"], c.url);
        if (c.url.find("bank.example@") != std::string::npos ||
            c.url.find("bank.example:secret@") != std::string::npos) {
            EXPECT_EQ(bc::json::dump(presentation).find("bank.example"), std::string::npos);
            EXPECT_EQ(bc::json::dump(presentation).find("secret"), std::string::npos);
        }
    }
}

}  // namespace
