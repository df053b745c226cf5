// Our reading of page addresses against Debian's Chromium: every input goes
// through format_url here and through `new URL()` in a Chromium page
// (url_differential.mjs); where Chromium takes it as an http or https URL,
// host, path, query and fragment must agree.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using bc::Json;
using bc::plugins::browser::url_presentation::format_url;

// Crosses 20 hosts with 29 tails, giving 580 URLs, then appends whole addresses whose oddity lies
// in the scheme, slashes, port or host and would not fit the grid.
std::vector<std::string> differential_inputs() {
    // A hex escape takes in every hex digit after it, so literals such as "b\xc3\xbc" "cher.de"
    // must stay split: joined, the "c" would become part of the escape.
    const std::vector<std::string> hosts = {
        "example.com",
        "EXAMPLE.Com",
        "a.b.c.test",
        "xn--pple-43d.com",
        "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84",
        "b\xc3\xbc"
        "cher.de",
        "0x7f.1",
        "127.1",
        "192.168.0.1",
        "[::1]",
        "[2001:DB8:0::1]",
        "a.test.",
        "%61.test",
        "user:pw@a.test",
        "bank.example@evil.test",
        "a.test:8080",
        "a.test:443",
        "a.test:80",
        "a.test:0",
        "a_b.test",
    };
    const std::vector<std::string> tails = {
        "",
        "/",
        "/a/b",
        "/a/../b",
        "/a/./b/.",
        "/%2e%2E/x",
        "/a b",
        "/a%20b",
        "/\"<>`{}|^",
        "/a?",
        "/a#",
        "/a?#",
        "/a?b=c&d=e",
        "/a?q='x'\"<>`",
        "/a#f g`<>\"",
        "/\xd0\xbf/?\xd0\xb4#\xd0\xb6",
        "/a%zz%",
        "\\a\\b",
        "/a\tb\n",
        "/~!$&'()*+,;=:@",
        "?q",
        "#f",
        "/a?b#c?d#e",
        "/%00%0A%2F%25",
        "/\x7f\x01",
        "/ !$%&'()*+,-.:;<=>@[]^_`{|}~\"",
        "/?q !\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "/#f !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "/\xc3\xa9?\xc3\xa9#\xc3\xa9",
    };
    std::vector<std::string> out;
    for (std::size_t h = 0; h < hosts.size(); ++h) {
        for (std::size_t t = 0; t < tails.size(); ++t) {
            // The parity of h + t alternates the scheme, so each host meets both. For "a.test:443"
            // (h = 16), tail 0 gives https, where the port is the default, and tail 1 gives http,
            // where it must be kept.
            out.push_back(std::string((h + t) % 2 ? "http://" : "https://") + hosts[h] + tails[t]);
        }
    }
    for (const char* special : {
             "HTTP://A.TEST",
             "  http://a.test/x  ",
             "http:a.test/x",
             "http:/a.test/x",
             "http:\\\\a.test\\x",
             "http://a.test:/",
             "http://a.test:08080/",
             "https://[::ffff:1.2.3.4]/",
             "http://1.2.3.256/",
             "http://0xffffffff/",
             "http://a..test/",
             "http://-a.test/",
             "http://a b/",
             "http://a<b/",
             "http://%zz/",
             "http://xn--a.test/",
             "http://ab\x01"
             "c/",
             "http://[fe80::1%25eth0]/",
             "http://a.test:65536/",
             "http://@a.test/",
             "http://:@a.test/",
             "http://a.test@/",
             "https://a.test/\xe2\x80\xae"
             "exe",
             "http://0300.0250.0.1/",
             "http://2130706433/",
             "http://[::1.2.3.4]/",
             "http://a.test/%E2%80%AE",
         }) {
        out.emplace_back(special);
    }
    return out;
}

// Runs the command through the shell and returns what it wrote to standard output. A pipe that
// cannot be opened gives an empty string and the exit status is dropped, so the caller has to
// judge success by the text.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 65536> chunk{};
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
    return output;
}

TEST(UrlDifferential, HostPathQueryAndFragmentAgreeWithChromiumWhereItTakesTheAddress) {
    const std::string node = BC_NODE_PROGRAM;
    // CMake's find_program leaves a value ending in "NOTFOUND" when it finds nothing, hence the
    // suffix check beside the empty one.
    if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(fs::path(BC_PUPPETEER_DIR) / "puppeteer-core")) GTEST_SKIP() << "puppeteer-core is not installed";
    if (!fs::exists("/usr/bin/chromium-headless-shell")) GTEST_SKIP() << "chromium-headless-shell is not installed";

    const auto inputs = differential_inputs();
    ASSERT_GE(inputs.size(), 200u);
    Json cases = Json::array();
    // Filled in step with the cases array: index i means the same URL in inputs, ours and the
    // results read back.
    std::vector<std::optional<bc::plugins::browser::url_presentation::BrowserUrlPresentation>> ours;
    for (const auto& url : inputs) {
        ours.push_back(format_url(url));
        // A URL refused here is still sent, with a null origin, so that the indexes stay aligned.
        cases.push_back(Json{{"url", url}, {"origin", ours.back() ? Json(ours.back()->origin) : Json(nullptr)}});
    }
    // The process id keeps test processes running at the same time from overwriting each other's
    // cases.
    const fs::path file = fs::temp_directory_path() / ("bc-url-cases-" + std::to_string(::getpid()) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node is started to read it.
    std::ofstream(file) << bc::json::dump(cases);
    const std::string output =
        run(node + " " + BC_URL_DIFFERENTIAL_DRIVER + " " + file.string() + " " + BC_PUPPETEER_DIR + " 2>&1");
    // Removed before the assertions below, since a failing ASSERT returns at once and would leave
    // the file behind.
    fs::remove(file);
    std::string last_line;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Standard error is merged into the output, so other lines may surround the results; the
        // last line that opens with "[" is taken as the JSON array.
        if (line.starts_with("[")) last_line = line;
    }
    const auto results = bc::json::parse(last_line);
    ASSERT_TRUE(results.has_value() && results->is_array()) << output;
    ASSERT_EQ(results->size(), inputs.size());

    std::size_t accepted = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Json& chromium = (*results)[i];
        // The comparison runs one way: a URL Chromium refuses is skipped, whatever format_url made
        // of it.
        if (!chromium["ok"].get<bool>()) continue;
        ++accepted;
        SCOPED_TRACE(inputs[i]);
        // Hosts Chromium takes but the URL Standard refuses get no
        // presentation: one it keeps only as escaped text ("a%20b"), and a
        // label that is no valid punycode.
        const std::string host = chromium["host"].get<std::string>();
        if (host.find('%') != std::string::npos || host == "xn--a.test") {
            // The streamed message is evaluated only when the expectation fails, that is, when
            // there is an origin to read.
            EXPECT_FALSE(ours[i].has_value()) << ours[i]->origin;
            continue;
        }
        // Has to be an ASSERT, as the lines below dereference the value.
        ASSERT_TRUE(ours[i].has_value());
        EXPECT_EQ(chromium["ourHost"], chromium["host"]) << "our origin " << ours[i]->origin;
        // Only the encoded tail is compared; readable_tail is not checked in this test.
        EXPECT_EQ(ours[i]->encoded_tail, chromium["tail"].get<std::string>());
    }
    // Keeps the test from passing when Chromium took few or none of the inputs. URLs with the
    // excepted hosts count too, as the increment comes before that branch.
    EXPECT_GE(accepted, 200u);
}

}  // namespace
