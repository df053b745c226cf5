// The generated context served through the real loopback bridge: the pages'
// policy and the asset protocol's route to local files.

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "context/identity.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/bridge/testing/client.hpp"
#include "platform/shell/paths/testing_paths_folder.hpp"
#include "platform/shell/shell_bridge_host.hpp"

namespace {

namespace shell = bc::platform::shell;
namespace fs = std::filesystem;

// Computes the source expression for an inline script with OpenSSL directly: the base64 of the
// SHA-256 digest, in single quotes as a policy writes it.
std::string route_test_sha256_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte. The count it returns leaves the NUL out: 44 for a
    // 32-byte digest.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

// Slashes are encoded too, so a whole path travels as one URL segment: "/a b" becomes "%2Fa%20b".
std::string percent_encode_all(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // above 0x7F.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a whole application with one window behind a bridge on a loopback port, over data folders
// of its own. The folders are chosen through environment variables, which belong to the whole
// process, so TearDown has to put them back for the tests that follow.
class AssetRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_FALSE(m_root.path().empty());
        // The asset scope's $APPLOCALDATA is the local data folder, which
        // APP_DATA_DIR (set elsewhere) does not move.
        const fs::path xdg = m_root.path() / "xdg";
        m_data = xdg / std::string(bc::context::app_identifier);
        fs::create_directories(m_data);
        // The value is copied before setenv, which may invalidate the pointer from getenv. An
        // empty optional records that the variable was not set at all, which differs from set but
        // empty.
        const char* previous = std::getenv("XDG_DATA_HOME");
        m_previous_xdg = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
        ::setenv("APP_DATA_DIR", (m_root.path() / "data").c_str(), 1);
        shell::Builder builder;
        // Built only after the variables are set, so that data folders resolved from them lie
        // under the test's root.
        auto built = builder.build(bc::context::generated_context(shell::assets::embedded_assets()));
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        shell::WindowConfig main;
        main.label = "main";
        main.focus = false;
        ASSERT_TRUE(app().create_window(main));
        m_host = shell::make_bridge_host(app());
        // The port is known only once the bridge has started, and the token only once the window
        // exists; requests need both.
        auto port = m_bridge.start(*m_host);
        ASSERT_TRUE(port) << port.error().to_string();
        m_port = *port;
        m_token = app().webview("main")->token();
    }
    void TearDown() override {
        // The bridge stops first, so that no request can reach an application that is being
        // destroyed.
        m_bridge.stop();
        m_app.reset();
        ::unsetenv("APP_DATA_DIR");
        if (m_previous_xdg) {
            ::setenv("XDG_DATA_HOME", m_previous_xdg->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    // Valid only between a successful build in SetUp and the reset in TearDown; outside that span
    // the optional is empty.
    const shell::AppHandle& app() const { return m_app->handle(); }

    // Takes the rest of the URL as it is; callers encode it where needed.
    shell::bridge::testing::Reply get(const std::string& rest, std::string_view method = "GET") {
        return shell::bridge::testing::request_webview(m_port, m_token, method, rest);
    }

    shell::bridge::testing::Reply get_file(const fs::path& path, std::string_view method = "GET") {
        return get("asset/" + percent_encode_all(path.native()), method);
    }

    // Declared first and so destroyed last, after the members that work with files below it.
    shell::paths::testing::PathsFolder m_root;
    fs::path m_data;
    std::optional<std::string> m_previous_xdg;
    std::optional<shell::App> m_app;
    std::shared_ptr<shell::bridge::BridgeHost> m_host;
    shell::bridge::Bridge m_bridge;
    std::uint16_t m_port = 0;
    std::string m_token;
};

TEST_F(AssetRouteTest, PagesCarryTheApplicationPolicyWithTheirScriptHashes) {
    const auto res = get("index.html");
    ASSERT_EQ(res.status, 200);
    const std::string body = res.body;
    const std::size_t open = body.find("<script>");
    const std::size_t close = body.find("</script>");
    ASSERT_NE(open, std::string::npos);
    // Skips the eight characters of "<script>" and takes the text up to the closing tag. A browser
    // hashes exactly that text, so one byte more or less would give another hash.
    const std::string injected = route_test_sha256_source(body.substr(open + 8, close - open - 8));

    std::string globals;
    // A second provider over the same embedded assets gives the hashes the page should carry. Each
    // gets a space in front, so the joined text can follow a written source directly.
    for (const auto hash : shell::assets::AssetProvider(shell::assets::embedded_assets()).csp_hashes("index.html")) {
        globals += " " + std::string(hash);
    }
    ASSERT_FALSE(globals.empty());
    const std::string origin = fmt::format("http://127.0.0.1:{}", m_port);
    // script-src lists its written sources first, then the global hashes, then the hash of the
    // script found in the page. style-src gets none, being exempt.
    const std::string expected = "connect-src 'self' ipc: " + origin + " asset:; " +
                                 "default-src 'self' customprotocol: asset:; " + "img-src 'self' asset: " + origin +
                                 " blob: data: https:; " + "script-src 'self' 'wasm-unsafe-eval'" + globals + " " +
                                 injected + "; style-src 'self' 'unsafe-inline'";
    EXPECT_EQ(res.header("Content-Security-Policy"), expected);

    // The served policy is the application's, never the development one.
    EXPECT_EQ(res.header("Content-Security-Policy").find("localhost"), std::string::npos);
    EXPECT_EQ(res.header("Content-Security-Policy").find("ws:"), std::string::npos);

    // Not a page: no policy of its own.
    const auto script = get("app.js");
    // Asserted first, so that the missing header below is that of a served script and not of an
    // error reply.
    ASSERT_EQ(script.status, 200);
    EXPECT_EQ(script.count("Content-Security-Policy"), 0u);
}

TEST_F(AssetRouteTest, ServesFilesWhoseCanonicalPathIsInTheScope) {
    // A sibling of the data folder, which no pattern of the scope reaches.
    const fs::path outside = m_root.path() / "outside";
    write_file(m_data / "ctx-1" / ".screenshots" / "shot.png", "screenshot");
    write_file(m_data / "ctx-1" / ".screenshots" / "2026" / "older.png", "older screenshot");
    write_file(m_data / "ctx-1" / "Downloads" / "statement.pdf", "private");
    write_file(m_data / "favicons" / "example.com.ico", "favicon");
    write_file(m_data / "favicons" / "nested" / "deeper.png", "deeper");
    // Unencoded, "?" and "#" would end the path and "%" would start an escape.
    write_file(m_data / "favicons" / "a b%#?.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    write_file(m_data / "favicons" / "page.html", "<html><head></head><body>hi</body></html>");
    // A folder named like an image: matching the pattern is not enough to be served.
    fs::create_directories(m_data / "favicons" / "folder.png");
    write_file(m_data / "app_icons" / "org.example.App" / "256.png", "app icon");
    write_file(m_data / "notifications" / "icons" / "n-1.png", "notification icon");
    write_file(m_data / "notifications" / "other.png", "not an icon");
    write_file(outside / "secret.txt", "secret");
    // Both links sit where a pattern matches their own names, but lead to places that none
    // matches: one outside the data folder, the other to Downloads inside it.
    fs::create_symlink(outside / "secret.txt", m_data / "favicons" / "link.png");
    fs::create_symlink(m_data / "ctx-1" / "Downloads", m_data / "app_icons" / "downloads");

    // An empty body marks a refusal, so this table can't describe an empty file that is served.
    struct Case {
        std::string name;
        fs::path path;
        std::string body;  // empty: 404
        std::string mime;
    };
    // The requested path must already be canonical. "favicons/nested/../example.com.ico" names a
    // file that is served under its plain path, yet it is refused.
    const std::vector<Case> cases = {
        {"a screenshot in a context folder", m_data / "ctx-1/.screenshots/shot.png", "screenshot", "image/png"},
        {"a screenshot a folder deeper", m_data / "ctx-1/.screenshots/2026/older.png", "older screenshot", "image/png"},
        {"a favicon", m_data / "favicons/example.com.ico", "favicon", "image/x-icon"},
        {"a file a level below favicons", m_data / "favicons/nested/deeper.png", "", ""},
        {"a name that needs percent-encoding", m_data / "favicons/a b%#?.svg",
         "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
        {"an HTML file, served as it is", m_data / "favicons/page.html", "<html><head></head><body>hi</body></html>",
         "text/html; charset=utf-8"},
        {"an app icon", m_data / "app_icons/org.example.App/256.png", "app icon", "image/png"},
        {"a notification icon", m_data / "notifications/icons/n-1.png", "notification icon", "image/png"},
        {"beside the notification icons", m_data / "notifications/other.png", "", ""},
        {"a context's Downloads", m_data / "ctx-1/Downloads/statement.pdf", "", ""},
        {"a link out of favicons", m_data / "favicons/link.png", "", ""},
        {"through a linked folder", m_data / "app_icons/downloads/statement.pdf", "", ""},
        {"\"..\" out of favicons", m_data / "favicons/../ctx-1/Downloads/statement.pdf", "", ""},
        {"\"..\" back into favicons", m_data / "favicons/nested/../example.com.ico", "", ""},
        {"a folder", m_data / "favicons/folder.png", "", ""},
        {"a missing file", m_data / "favicons/missing.ico", "", ""},
        {"outside the data root", outside / "secret.txt", "", ""},
        {"a relative path", "favicons/example.com.ico", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = get_file(c.path);
        if (c.body.empty()) {
            // A forbidden path, a missing file and a folder all get the same reply, so a page
            // can't learn from it which files exist.
            EXPECT_EQ(res.status, 404);
            EXPECT_EQ(res.body, "not found");
            continue;
        }
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Content-Type"), c.mime);
        // The sandbox directive keeps scripts from running in an HTML or SVG file opened as a
        // document, and nosniff holds the browser to the declared type.
        EXPECT_EQ(res.header("Content-Security-Policy"),
                  "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'");
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.header("Cache-Control"), "no-store");
    }

    // Slashes as they are, and encoded, name the same file.
    const auto plain = get("asset/" + (m_data / "favicons/example.com.ico").native());
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "favicon");
    // The same file is served to a GET, so it is the method that is refused here.
    EXPECT_EQ(get_file(m_data / "favicons/example.com.ico", "POST").status, 405);
}

TEST_F(AssetRouteTest, FilesAndFoldersAddedWhileRunning) {
    const fs::path extensions = m_root.path() / "extensions";
    write_file(extensions / "one" / "icon.png", "one");
    write_file(extensions / "two" / "icons" / "48.png", "two");
    write_file(extensions / "two" / "manifest.json", "{}");
    write_file(extensions / "two" / ".hidden" / "x.png", "hidden");
    fs::create_symlink(extensions / "two", m_root.path() / "two-link");

    // Refused before the addition, so the later success comes from allow_file and not from the
    // configured scope. The bridge is already running and picks up the change.
    EXPECT_EQ(get_file(extensions / "one/icon.png").status, 404);
    ASSERT_TRUE(app().asset_scope().allow_file((extensions / "one/icon.png").native()));
    // Added through a link: kept by its canonical path.
    ASSERT_TRUE(app().asset_scope().allow_folder((m_root.path() / "two-link").native(), shell::FolderDepth::Recursive));

    // A recursive folder covers files of any type but not those in a dot folder. The path through
    // the link stays refused even though the folder was added by it, because only the canonical
    // spelling matches.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {extensions / "one/icon.png", "one"},          {extensions / "two/icons/48.png", "two"},
        {extensions / "two/manifest.json", "{}"},      {extensions / "two/.hidden/x.png", ""},
        {m_root.path() / "two-link/icons/48.png", ""},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path.native());
        const auto res = get_file(path);
        if (body.empty()) {
            EXPECT_EQ(res.status, 404);
        } else {
            ASSERT_EQ(res.status, 200);
            EXPECT_EQ(res.body, body);
        }
    }
}

// Calls the reader directly, without an application or a bridge, to see the reasons that an HTTP
// client gets only as "not found".
TEST(ReadLocalFile, NamesWhyAFileIsNotServed) {
    shell::paths::testing::PathsFolder root;
    ASSERT_FALSE(root.path().empty());
    const fs::path icons = root.path() / "icons";
    write_file(icons / "ok.png", "png");
    fs::create_directories(icons / "folder");
    {
        // Creates an empty file and closes it at once; resizing then makes it one byte larger than
        // the limit.
        std::ofstream(icons / "huge.png");
        // Sparse: the size counts, not the blocks.
        fs::resize_file(icons / "huge.png", shell::max_local_file_bytes + 1);
    }
    write_file(root.path() / "elsewhere.png", "x");
    shell::AssetScope scope;
    ASSERT_TRUE(scope.allow_folder(icons.native(), shell::FolderDepth::Recursive));

    struct Case {
        fs::path path;
        std::string error;  // empty: served
    };
    // The huge file, the folder and the missing file all lie within the scope and fail for what
    // they are. "./ok.png" is forbidden for its spelling alone, although it names the first file.
    const std::vector<Case> cases = {
        {icons / "ok.png", ""},
        {icons / "huge.png", (icons / "huge.png").native() + " is larger than 67108864 bytes"},
        {icons / "folder", (icons / "folder").native() + " is not a regular file"},
        {icons / "./ok.png", "forbidden path: " + (icons / "./ok.png").native()},
        {root.path() / "elsewhere.png", "forbidden path: " + (root.path() / "elsewhere.png").native()},
        {icons / "missing.png", "failed to open " + (icons / "missing.png").native() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        const auto file = shell::read_local_file(scope, c.path.native());
        if (c.error.empty()) {
            ASSERT_TRUE(file) << file.error().to_string();
            EXPECT_EQ(file->bytes, "png");
            // The content is just three letters, so the type can't have come from the bytes.
            EXPECT_EQ(file->mime_type, "image/png");
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().to_string(), c.error);
        }
    }
}

TEST(AssetScope, AdditionsAreCanonicalAndBounded) {
    shell::AssetScope scope;
    // A new scope holds nothing, so every path is refused until something is added.
    const auto missing = scope.admit("/tmp/nowhere/x.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "forbidden path: /tmp/nowhere/x.png");
    const auto relative = scope.allow_file("relative/x.png");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().to_string(), "path is not absolute");
    // A repeated addition takes no room.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(scope.allow_file("/tmp/bc-asset-scope-0.png"));
    // The first round repeats the path added above, so the loop ends with exactly max_added
    // entries, numbered 0 to 4095. None of these files is created here: a path can be added before
    // its file exists.
    for (std::size_t i = 0; i < shell::AssetScope::max_added; ++i) {
        ASSERT_TRUE(scope.allow_file(fmt::format("/tmp/bc-asset-scope-{}.png", i)));
    }
    const auto full = scope.allow_file("/tmp/one-more.png");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().to_string(), "asset scope holds 4096 added paths");
    // What is in already is still admitted as a success, file and folder apart.
    EXPECT_TRUE(scope.allow_file("/tmp/bc-asset-scope-4095.png"));
    // The same path as a folder would be a new entry, and there is no room left for one.
    EXPECT_FALSE(scope.allow_folder("/tmp/bc-asset-scope-4095.png", shell::FolderDepth::Flat));
}

}  // namespace
