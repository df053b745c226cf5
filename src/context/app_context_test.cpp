/*
 * Checks the context that run_inner builds from the embedded assets: its main window, its two
 * content security policies, the asset provider with its script hashes, and the settings, package
 * and icon. The tests that need that context read one shared constant instance, made on first use,
 * so they can run in any order. Policy texts are checked by passing a policy, an origin, hashes
 * and exempt directives through shell::render_policy, with hand-written policies for the finer
 * rules. The version parser is tested apart from the context, on a table of texts.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "context/identity.hpp"
#include "platform/shell/bridge/wire.hpp"

namespace {

namespace shell = bc::platform::shell;

// Binary mode keeps the bytes as they are for an exact comparison. A file that can't be opened
// gives an empty string, not an error, so the failure shows up in the caller's comparison.
std::string context_test_read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The static is built on the first call and shared by later tests in the same process; being
// const, it can't carry one test's changes into another.
const shell::AppContext& built_context() {
    static const shell::AppContext context = bc::context::run_inner(shell::assets::embedded_assets());
    return context;
}

// The result is a view into the policy, which must outlive it. An absent directive reads as an
// empty text, so two absent ones would compare equal; the check of the directive names in the
// policies test covers that case.
std::string_view directive(const shell::CspPolicy& policy, std::string_view name) {
    const auto it = std::ranges::find_if(policy, [&](const auto& d) { return d.first == name; });
    return it == policy.end() ? std::string_view() : std::string_view(it->second);
}

TEST(AppContext, OneMainWindowFullScreenHiddenAndTitled) {
    const auto& context = built_context();
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Brindlecourt");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_TRUE(main.fullscreen);
    EXPECT_FALSE(main.visible);
    // Asked for, though the model focuses only visible windows.
    EXPECT_TRUE(main.focus);
    EXPECT_EQ(main.size, (shell::Size{800, 600}));
    EXPECT_FALSE(main.position);

    // The count is asserted because front() on an empty list would be undefined.
    ASSERT_EQ(context.config.app.windows.size(), 1u);
    const auto& definition = context.config.app.windows.front();
    EXPECT_TRUE(definition.create);
    EXPECT_EQ(definition.background_throttling, shell::BackgroundThrottling::Disabled);
    EXPECT_TRUE(definition.accept_first_mouse);
    // One expectation for four settings: it fails if any of them tests true, without telling
    // which.
    EXPECT_FALSE(definition.min_size || definition.max_size || definition.devtools || definition.parent);
}

TEST(AppContext, PoliciesInOrderAndOnlyTheDevelopmentOneOpensLoopbackPorts) {
    const auto& security = built_context().config.app.security;
    // The comparison depends on order, so a directive that is added, dropped or moved fails in
    // either policy.
    const std::vector<std::string> order = {"connect-src", "default-src", "img-src", "script-src", "style-src"};
    for (const auto* policy : {&security.csp, &security.dev_csp}) {
        std::vector<std::string> names;
        for (const auto& [name, sources] : *policy) names.push_back(name);
        EXPECT_EQ(names, order);
    }
    const std::string origin = "http://127.0.0.1:4711";
    // The origin turns up in connect-src and img-src only. No hashes are passed, so script-src
    // stays as it was written.
    EXPECT_EQ(shell::render_policy(security.csp, origin, {}, security.exempt_directives),
              "connect-src 'self' ipc: http://127.0.0.1:4711 asset:; "
              "default-src 'self' customprotocol: asset:; "
              "img-src 'self' asset: http://127.0.0.1:4711 blob: data: https:; "
              "script-src 'self' 'wasm-unsafe-eval'; "
              "style-src 'self' 'unsafe-inline'");

    const std::string_view app_connect = directive(security.csp, "connect-src");
    for (const std::string_view loopback : {"127.0.0.1:*", "localhost"}) {
        SCOPED_TRACE(loopback);
        EXPECT_EQ(app_connect.find(loopback), std::string_view::npos);
    }
    // The development policy begins with the application's sources in the same order and ends with
    // the loopback ones. The space that opens the suffix makes sure its first entry is a whole
    // source.
    EXPECT_TRUE(directive(security.dev_csp, "connect-src").starts_with(directive(security.csp, "connect-src")));
    EXPECT_TRUE(directive(security.dev_csp, "connect-src")
                    .ends_with(" http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*"));
    for (const std::string name : {"default-src", "img-src", "script-src", "style-src"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(directive(security.dev_csp, name), directive(security.csp, name));
    }
    // Browsers ignore 'unsafe-inline' in a source list that also holds a hash, so style-src has to
    // stay free of hashes for inline styles to work.
    EXPECT_EQ(security.exempt_directives, std::vector<std::string>{"style-src"});
    EXPECT_EQ(security.asset_protocol.scope,
              (std::vector<std::string>{"$APPLOCALDATA/*/.screenshots/**", "$APPLOCALDATA/favicons/*",
                                        "$APPLOCALDATA/app_icons/**", "$APPLOCALDATA/notifications/icons/**"}));
}

// The application policy names the bridge for both its IPC and its asset
// origin: a source written twice, or filled in to one already there, is
// served once, where it first appeared.
TEST(AppContext, EachSourceIsServedOnceWhereItFirstAppears) {
    const std::string bridge(shell::bridge_origin_source);
    // The first hash comes twice, so the list itself holds a duplicate besides those that arise
    // with written sources.
    const std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'", "'sha256-a'"};
    struct Case {
        std::string name;
        shell::CspPolicy policy;
        std::string served;
    };
    const std::vector<Case> cases = {
        {"the bridge written twice",
         {{"connect-src", "'self' ipc: " + bridge + " asset: " + bridge}},
         "connect-src 'self' ipc: http://o asset:"},
        {"the bridge filled in to a written origin",
         {{"img-src", "http://o 'self'  " + bridge + " 'self'"}},
         "img-src http://o 'self'"},
        {"hashes repeated and equal to a written source",
         {{"script-src", "'sha256-b' 'self'"}},
         "script-src 'sha256-b' 'self' 'sha256-a'"},
        {"each directive on its own",
         {{"connect-src", "asset: asset:"}, {"img-src", "asset: data: asset:"}},
         "connect-src asset:; img-src asset: data:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::render_policy(c.policy, "http://o", hashes, {}), c.served);
    }
}

TEST(AppContext, HashesAreAddedToScriptSrcOnlyAndNeverToAnExemptDirective) {
    const shell::CspPolicy policy = {{"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
    const std::vector<std::string_view> hashes = {"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(shell::render_policy(policy, "o", hashes, std::vector<std::string>{"style-src"}),
              "script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self' 'unsafe-inline'");
    // With script-src exempt, the hashes go nowhere: style-src isn't exempt here and still gets
    // none.
    EXPECT_EQ(shell::render_policy(policy, "o", hashes, std::vector<std::string>{"script-src"}),
              "script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(AssetProvider, LooksUpDecompressedPagesByAbsoluteKey) {
    const auto& provider = *built_context().assets;
    const auto page = provider.get("/index.html");
    // The result has two layers: the outer one tells whether the lookup failed, the inner one
    // whether such an asset exists.
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_TRUE(*page);
    // The embedded page must decompress to exactly the bytes of the file in the frontend folder,
    // which therefore has to be readable when the test runs.
    EXPECT_EQ(**page, context_test_read(std::string(BC_FRONTEND_DIR) + "/index.html"));
    // A key needs its leading slash, and "/" does not fall back to the index page. An unknown key
    // is a successful lookup with nothing in it.
    for (const std::string_view unknown : {"/nothing-here.html", "index.html", "/", ""}) {
        SCOPED_TRACE(unknown);
        const auto missing = provider.get(unknown);
        ASSERT_TRUE(missing);
        EXPECT_FALSE(*missing);
    }
    EXPECT_EQ(provider.iter().size(), shell::assets::embedded_frontend_assets().size());
}

TEST(AssetProvider, EveryPageHasTheGlobalHashesOneForEachScriptAsItsSha256) {
    const auto& provider = *built_context().assets;
    std::vector<std::string> expected;
    std::vector<std::string_view> pages;
    for (const auto& asset : provider.iter()) {
        if (asset.path.ends_with(".html")) pages.push_back(asset.path);
        if (!asset.path.ends_with(".js") && !asset.path.ends_with(".mjs")) continue;
        // Listed paths have no leading slash, but get() wants one; csp_hashes() below takes the
        // path as listed.
        const auto text = provider.get("/" + std::string(asset.path));
        ASSERT_TRUE(text && *text);
        // Hashed here at run time; the embed step hashed the files at build time.
        expected.push_back(bc::platform::shell::bridge::wire::script_hash_source(**text));
    }
    // With either list empty, the loop below would prove nothing.
    ASSERT_FALSE(expected.empty());
    ASSERT_FALSE(pages.empty());
    for (const std::string_view page : pages) {
        SCOPED_TRACE(page);
        const auto hashes = provider.csp_hashes(page);
        // Order counts: the hashes must follow the order in which iter() lists the scripts.
        EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);
        // Eight characters for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and
        // one for the closing quote make 53.
        EXPECT_EQ(hashes.front().size(), 53u);
    }
}

TEST(AppContext, SettingsPackageAndIcon) {
    const auto& context = built_context();
    EXPECT_EQ(context.config.identity.product_name, "Brindlecourt");
    EXPECT_EQ(context.config.identity.version, bc::context::app_version);
    EXPECT_FALSE(context.config.app.tray_icon);
    EXPECT_TRUE(context.config.app.macos_private_api);
    EXPECT_TRUE(context.config.app.with_global_script_api);
    EXPECT_EQ(context.config.build.dev_url, "http://localhost:1420/");
    EXPECT_EQ(context.config.build.frontend_dist, "../dist");
    EXPECT_EQ(context.config.bundle.icons.size(), 6u);
    EXPECT_EQ(context.config.bundle.resources.size(), 5u);

    const auto& updater = context.config.plugins.at("updater");
    EXPECT_EQ(updater.at("pubkey"), "");
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    // The endpoint's host is a build setting, so only the scheme and the end of the path are
    // pinned.
    EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().starts_with("https://"));
    EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/updates/stable/linux-x86_64/latest.json"));

    const auto parts = bc::context::parse_version(bc::context::app_version);
    // The parser returns views into app_version, so the two texts are copied into strings here.
    EXPECT_EQ(context.package.version,
              (shell::SemanticVersion{parts.major, parts.minor, parts.patch, std::string(parts.pre_release),
                                      std::string(parts.build)}));
    EXPECT_EQ(context.package.name, "Brindlecourt");
    EXPECT_EQ(context.package.internal_name, "brindlecourt");

    EXPECT_EQ(context.default_window_icon.width, 32u);
    EXPECT_EQ(context.default_window_icon.height, 32u);
    // 32 by 32 pixels of four bytes make 4096; the assertion also guards the indexing below.
    ASSERT_EQ(context.default_window_icon.rgba.size(), 4096u);
    std::size_t opaque = 0;
    // Starts at the first pixel's alpha byte and steps one pixel at a time, counting the fully
    // opaque ones among 1024.
    for (std::size_t i = 3; i < 4096; i += 4) opaque += context.default_window_icon.rgba[i] == 0xff;
    // Some pixels must be opaque and some not, which rules out a blank icon as well as a solid
    // square.
    EXPECT_GT(opaque, 0u);
    EXPECT_LT(opaque, 1024u);

    ASSERT_FALSE(context.global_scripts.empty());
    EXPECT_EQ(context.global_scripts.front().name, "core");
}

TEST(ParseVersion, SemanticVersions) {
    struct Case {
        std::string_view text;
        bool valid;
        std::uint64_t major, minor, patch;
        std::string_view pre, build;
    };
    // Leading zeros are refused in numbers and in numeric pre-release identifiers ("01.2.3",
    // "1.2.3-01") but allowed in a build ("+0017"). The row of twenty nines is refused at its last
    // digit, before the multiplication could overflow 64 bits.
    const std::vector<Case> cases = {
        {"0.7.62", true, 0, 7, 62, "", ""},
        {"1.2.3-rc.1+build.5", true, 1, 2, 3, "rc.1", "build.5"},
        {"10.0.0-alpha-x.0", true, 10, 0, 0, "alpha-x.0", ""},
        {"1.0.0+0017", true, 1, 0, 0, "", "0017"},
        {"1.2", false, 0, 0, 0, "", ""},
        {"01.2.3", false, 0, 0, 0, "", ""},
        {"1.2.3-", false, 0, 0, 0, "", ""},
        {"1.2.3-01", false, 0, 0, 0, "", ""},
        {"1.2.3-a..b", false, 0, 0, 0, "", ""},
        {"1.2.3+", false, 0, 0, 0, "", ""},
        {"1.2.3 ", false, 0, 0, 0, "", ""},
        {"v1.2.3", false, 0, 0, 0, "", ""},
        {"1.2.3-a_b", false, 0, 0, 0, "", ""},
        {"99999999999999999999.0.0", false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = bc::context::parse_version(c.text);
        EXPECT_EQ(parts.valid, c.valid);
        // A refused text can leave parts filled in: "1.2" returns major 1 and minor 2. Only valid
        // results are compared further.
        if (!c.valid) continue;
        EXPECT_EQ(parts.major, c.major);
        EXPECT_EQ(parts.minor, c.minor);
        EXPECT_EQ(parts.patch, c.patch);
        EXPECT_EQ(parts.pre_release, c.pre);
        EXPECT_EQ(parts.build, c.build);
    }
}

}  // namespace
