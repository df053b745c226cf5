/*
 * Checks the bridge's wire rules by running plain functions on fixed inputs and comparing whole
 * outputs, down to the bytes of a frame and the wording of a refusal. The tests share no fixture
 * or state; most walk a local table of cases, and SCOPED_TRACE names the row that failed. EXPECT
 * lets the remaining checks go on, while ASSERT leaves the whole test, so it stands before a
 * result or an error is dereferenced. Since texts are compared in full, rewording a message or
 * reordering the keys of a reply has to be matched here.
 */
#include "platform/shell/bridge/wire.hpp"

#include <gtest/gtest.h>

namespace bc::platform::shell::bridge::wire {
namespace {

// The header is matched as text, not by the address it would parse or resolve to. A leading zero
// in the port, a trailing space, upper case and the IPv6 loopback are all refused, although a
// looser reader could take each for this server. The port may not be left out either.
TEST(BridgeWire, HostMustNameThisServerExactly) {
    struct Case {
        std::string host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:4242", true},
        {"localhost:4242", true},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:4243", false},
        {"evil.test:4242", false},
        {"LOCALHOST:4242", false},
        {"[::1]:4242", false},
        {"127.0.0.1:4242 ", false},
        {"127.0.0.1:04242", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_allowed(c.host, 4242), c.allowed);
    }
}

TEST(BridgeWire, OriginMustBeOneOfOurPages) {
    struct Case {
        std::string origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4242", true},   {"http://localhost:4242", true},   {"null", false},
        {"https://127.0.0.1:4242", false}, {"http://127.0.0.1:4242/", false}, {"http://evil.test:4242", false},
        {"http://127.0.0.1", false},       {"http://127.0.0.1:4243", false},  {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(origin_allowed(c.origin, 4242), c.allowed);
    }
}

TEST(BridgeWire, SplitsTargetsIntoTokenAndRest) {
    struct Case {
        std::string target;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The query is cut off and the rest stays encoded: "%2e%2e/x" comes back as written, and
    // judging it is left to route_for. The token is not decoded, so "%61bc" is refused for its "%"
    // and not read as "abc". The slash after the token is required even when the rest is empty,
    // which is why "/w/abc/" splits and "/w/abc" does not.
    const Case cases[] = {
        {"/w/abc/index.html", std::pair{"abc", "index.html"}},
        {"/w/abc/", std::pair{"abc", ""}},
        {"/w/a_B-9/assets/app.js?v=2", std::pair{"a_B-9", "assets/app.js"}},
        {"/w/abc/%2e%2e/x", std::pair{"abc", "%2e%2e/x"}},
        {"/w/abc", std::nullopt},
        {"/w//index.html", std::nullopt},
        {"/w/", std::nullopt},
        {"/index.html", std::nullopt},
        {"/W/abc/index.html", std::nullopt},
        {"/w/a.b/index.html", std::nullopt},
        {"/w/%61bc/index.html", std::nullopt},
        {"http://127.0.0.1/w/abc/index.html", std::nullopt},
        {"/w/" + std::string(129, 'a') + "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto target = split_target(c.target);
        // Both sides must agree on having a value before the loop goes on, so a target that was
        // split proves that c.expected holds a pair to read.
        ASSERT_EQ(target.has_value(), c.expected.has_value());
        if (target) {
            EXPECT_EQ(target->token, c.expected->first);
            EXPECT_EQ(target->rest, c.expected->second);
        }
    }
    // The longest token that passes; the table's last row, one character longer, is refused.
    EXPECT_TRUE(split_target("/w/" + std::string(128, 'a') + "/x").has_value());
}

TEST(BridgeWire, RoutesAndRefusesBadPaths) {
    struct Case {
        std::string rest;
        // Checked for accepted rows only; in a refused row the value has no effect.
        RouteKind kind;
        std::string name;  // or the refusal text
        bool refused;
    };
    // Dot segments are judged after decoding, so "%2e%2e/x" fails like "../x", while an encoded
    // slash is refused outright: decoded, it would turn one segment into two. Where two rules
    // could apply, the reported one is fixed as well: "invoke/" is an empty segment, not a missing
    // command. The special names match whole segments, so "bridge/x" and "assets/x.js" stay
    // embedded assets. For local files just the "asset/" prefix is removed, so
    // "asset//home/u/x.png" keeps its leading slash, and dot segments and backslashes pass through
    // to the host.
    const Case cases[] = {
        {"", RouteKind::Asset, "index.html", false},
        {"index.html", RouteKind::Asset, "index.html", false},
        {"assets/app.js", RouteKind::Asset, "assets/app.js", false},
        {"a%20b.html", RouteKind::Asset, "a b.html", false},
        {"bridge", RouteKind::Socket, "", false},
        {"bridge/x", RouteKind::Asset, "bridge/x", false},
        {"invoke/echo", RouteKind::Invoke, "echo", false},
        {"invoke/plugin%3Awindow%7Cset_title", RouteKind::Invoke, "plugin:window|set_title", false},
        {"../x", RouteKind::Asset, "dot segment in path", true},
        {"a/../../x", RouteKind::Asset, "dot segment in path", true},
        {"a/./b", RouteKind::Asset, "dot segment in path", true},
        {"%2e%2e/x", RouteKind::Asset, "dot segment in path", true},
        {"%2E./x", RouteKind::Asset, "dot segment in path", true},
        {"a%2Fb", RouteKind::Asset, "encoded slash in path", true},
        {"a%2f..%2fb", RouteKind::Asset, "encoded slash in path", true},
        {"a%5cb", RouteKind::Asset, "encoded slash in path", true},
        {"a\\b", RouteKind::Asset, "backslash in path", true},
        {"a//b", RouteKind::Asset, "empty segment in path", true},
        {"a/", RouteKind::Asset, "empty segment in path", true},
        {"invoke/", RouteKind::Asset, "empty segment in path", true},
        {"%zz", RouteKind::Asset, "malformed percent-encoding in path", true},
        {"a%4", RouteKind::Asset, "malformed percent-encoding in path", true},
        {"a%", RouteKind::Asset, "malformed percent-encoding in path", true},
        {"a%00b", RouteKind::Asset, "control character in path", true},
        {"a%0Ab", RouteKind::Asset, "control character in path", true},
        {"invoke", RouteKind::Asset, "missing command name", true},
        {"invoke/a/b", RouteKind::Asset, "missing command name", true},
        // Local files: the whole path decoded, judged by the host.
        {"asset/%2Fhome%2Fu%2Fa%20b.png", RouteKind::LocalFile, "/home/u/a b.png", false},
        {"asset//home/u/x.png", RouteKind::LocalFile, "/home/u/x.png", false},
        {"asset/%2Fa%2F..%2Fb", RouteKind::LocalFile, "/a/../b", false},
        {"asset/%2Fa%5Cb", RouteKind::LocalFile, "/a\\b", false},
        {"asset/", RouteKind::LocalFile, "", false},
        {"asset/%2Fa%00b", RouteKind::Asset, "control character in path", true},
        {"asset/%2Fa%2", RouteKind::Asset, "malformed percent-encoding in path", true},
        {"assets/x.js", RouteKind::Asset, "assets/x.js", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rest);
        const auto route = route_for(c.rest);
        if (c.refused) {
            ASSERT_FALSE(route.has_value());
            // For a refused row, name holds the expected message.
            EXPECT_EQ(route.error().to_string(), c.name);
        } else {
            ASSERT_TRUE(route.has_value()) << route.error().to_string();
            EXPECT_EQ(route->kind, c.kind);
            EXPECT_EQ(route->name, c.name);
        }
    }
}

TEST(BridgeWire, APagesAddressWithoutItsTokenNamesItsWebViewByLabel) {
    struct Case {
        std::string label;
        std::optional<std::string> segment;
    };
    // "/" becomes "~" on the way out and back again on the way in. That is reversible because a
    // label holding "~" itself is refused; otherwise "a/b" and "a~b" would share one folder and
    // one cookie path. The two long labels sit on either side of max_view_label_bytes.
    const Case labels[] = {
        {"main", "main"},
        {"messenger-overlay", "messenger-overlay"},
        {"a/b:c_d", "a~b:c_d"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), std::nullopt},
        {"", std::nullopt},
        {"a.b", std::nullopt},
        {"a~b", std::nullopt},
        {"a b", std::nullopt},
    };
    for (const auto& c : labels) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(view_segment(c.label), c.segment);
        // A cookie exists exactly when the label has a segment, because the segment is part of the
        // cookie's path.
        EXPECT_EQ(session_cookie(4242, c.label, "tok").has_value(), c.segment.has_value());
        // Rows without a segment end here, since the round trip below dereferences it.
        if (!c.segment) continue;
        // And back: the target names the same label.
        const auto target = split_view_target("/v/" + *c.segment + "/x");
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->label, c.label);
    }

    // Inside this test the name hides the wire::Target that split_target returns.
    struct Target {
        std::string target;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The view segment is not percent-decoded: "ma%69n" is refused rather than read as "main". The
    // label comes back with its slash restored ("panel~x" gives "panel/x"), and the rest loses its
    // query, as with token targets.
    const Target targets[] = {
        {"/v/main/index.html?x=1", std::pair{"main", "index.html"}},
        {"/v/main/", std::pair{"main", ""}},
        {"/v/panel~x/invoke/echo", std::pair{"panel/x", "invoke/echo"}},
        {"/v/main", std::nullopt},
        {"/v//index.html", std::nullopt},
        {"/v/ma.in/index.html", std::nullopt},
        {"/v/ma%69n/index.html", std::nullopt},
        {"/V/main/index.html", std::nullopt},
        {"/w/main/index.html", std::nullopt},
    };
    for (const auto& c : targets) {
        SCOPED_TRACE(c.target);
        const auto split = split_view_target(c.target);
        ASSERT_EQ(split.has_value(), c.expected.has_value());
        if (!split) continue;
        EXPECT_EQ(split->label, c.expected->first);
        EXPECT_EQ(split->rest, c.expected->second);
    }
}

TEST(BridgeWire, TheSessionCookieAndTheNewAddressAreWrittenForTheirWebView) {
    EXPECT_EQ(session_cookie_name(4242), "brindlecourt-4242");
    // The path carries the segment "a~b", not the label "a/b". It has to equal the folder the web
    // view's pages are served from, or the browser would not send the cookie back with their
    // requests.
    EXPECT_EQ(session_cookie(4242, "a/b", "tok").value(),
              "brindlecourt-4242=tok; Path=/v/a~b/; HttpOnly; SameSite=Strict");
    // The query begins at the first "?"; a later one is part of it.
    EXPECT_EQ(target_query("/w/t/index.html?x=1?y"), "?x=1?y");
    EXPECT_EQ(target_query("/w/t/index.html"), "");
    EXPECT_EQ(view_location("main", "index.html", "?x=1").value(), "/v/main/index.html?x=1");
    // Bytes a header or a script must not hold as they are go percent-encoded.
    EXPECT_EQ(view_location("main", "caf\xC3\xA9.html", "?q=\"<a>\"\\`%41").value(),
              "/v/main/caf%C3%A9.html?q=%22%3Ca%3E%22%5C%60%41");
    EXPECT_EQ(view_location("a.b", "index.html", ""), std::nullopt);
}

TEST(BridgeWire, ReadsTheValuesOfOneCookieOutOfACookieHeader) {
    struct Case {
        std::string header;
        std::vector<std::string_view> values;
    };
    // Blanks around a name and a value are dropped, the separator needs no space after it, and an
    // empty value still counts, so the third row gives "a" and "". The fourth row gives nothing:
    // the first name is merely longer ("-10" is not "-1"), the second differs in case, and the
    // last has no "=".
    const Case cases[] = {
        {"brindlecourt-1=a", {"a"}},
        {"x=1; brindlecourt-1=a; y=2; brindlecourt-1=b", {"a", "b"}},
        {" brindlecourt-1 = a ;brindlecourt-1=", {"a", ""}},
        {"brindlecourt-10=a; Brindlecourt-1=b; brindlecourt-1", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(cookie_values(c.header, "brindlecourt-1"), c.values);
    }
    // Forty cookies of one name, with the values 0 to 39. The default bound keeps 16 of them, and
    // an explicit bound of 3 keeps the first three in header order.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "brindlecourt-1=" + std::to_string(i) + "; ";
    EXPECT_EQ(cookie_values(many, "brindlecourt-1").size(), 16u);
    EXPECT_EQ(cookie_values(many, "brindlecourt-1", 3), (std::vector<std::string_view>{"0", "1", "2"}));
}

// The empty string stands for a header that was sent with no value, and it is refused. A request
// without the header is a different case, which the function cannot see, so its caller has to
// settle that before calling. The match is case-sensitive.
TEST(BridgeWire, OnlyOurOwnPagesAndThePersonMayUseTheCookie) {
    for (const auto& [site, allowed] : std::vector<std::pair<std::string, bool>>{{"same-origin", true},
                                                                                 {"none", true},
                                                                                 {"same-site", false},
                                                                                 {"cross-site", false},
                                                                                 {"", false},
                                                                                 {"Same-Origin", false}}) {
        SCOPED_TRACE(site);
        EXPECT_EQ(fetch_site_allowed(site), allowed);
    }
}

TEST(BridgeWire, ReadsInvokeBodies) {
    EXPECT_EQ(parse_invoke_body("").value(), Json::object());
    // A body of nothing but whitespace counts as empty, although it is not valid JSON.
    EXPECT_EQ(parse_invoke_body(" \r\n").value(), Json::object());
    EXPECT_EQ(parse_invoke_body(R"({"a":[1,2]})").value(), Json::parse(R"({"a":[1,2]})"));
    // A value that is not an object is the command's payload as it is: its
    // reader finds no keys in it.
    for (const std::string_view body : {"[1,2]", "5", "\"x\"", "true"}) {
        SCOPED_TRACE(body);
        const auto parsed = parse_invoke_body(body);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(*parsed, Json::parse(body));
    }
    EXPECT_EQ(parse_invoke_body("null").value(), Json::object());
    // Repeated keys stay as written, at every depth, for the record readers.
    EXPECT_EQ(json::dump(parse_invoke_body(R"({"a":{"x":1,"x":[{"y":2,"y":3}]},"a":4})").value()),
              R"({"a":{"x":1,"x":[{"y":2,"y":3}]},"a":4})");
    // The JSON library's own message follows the prefix unchanged, so this expectation depends on
    // that library's wording.
    EXPECT_EQ(parse_invoke_body("{").error().to_string(),
              "invalid JSON body: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
              "while parsing object key - unexpected end of input; expected string literal");
}

TEST(BridgeWire, ReadsInvokeFramesAndNamesWhatIsWrong) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> id;
        std::string error;  // empty: the frame is read
    };
    // An error carries the id whenever it could be read, so that the page can tell which call
    // failed: {"id":5} lacks a command but is still answered under 5. A negative id, a fraction
    // and a string are refused without one. The last row lacks both required fields, yet the
    // unknown field is what gets reported.
    const Case cases[] = {
        {R"({"id":1,"cmd":"echo","args":{"a":1}})", 1, ""},
        {R"({"cmd":"echo","id":2})", 2, ""},
        {R"({"id":3,"cmd":"echo","args":null})", 3, ""},
        {"not json", std::nullopt,
         "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
         "parsing value - invalid literal; last read: 'no'"},
        {R"([1,"echo",{}])", std::nullopt, "invalid frame: invalid type: sequence, expected a map"},
        {R"("echo")", std::nullopt, "invalid frame: invalid type: string \"echo\", expected a map"},
        {"{}", std::nullopt, "invalid frame: missing field `id`"},
        {R"({"id":"x","cmd":"echo"})", std::nullopt, "invalid frame: invalid type: string \"x\", expected u64"},
        {R"({"id":-1,"cmd":"echo"})", std::nullopt, "invalid frame: invalid value: integer `-1`, expected u64"},
        {R"({"id":1.5,"cmd":"echo"})", std::nullopt, "invalid frame: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":5})", 5, "invalid frame: missing field `cmd`"},
        {R"({"id":5,"cmd":3})", 5, "invalid frame: invalid type: integer `3`, expected a string"},
        {R"({"id":5,"cmd":"echo","extra":1})", 5,
         "invalid frame: unknown field `extra`, expected one of `id`, `cmd`, `args`"},
        {R"({"id":5,"cmd":""})", 5, "invalid frame: empty command name"},
        {R"({"id":5,"cmd":"echo","cmd":"other"})", 5, "invalid frame: duplicate field `cmd`"},
        {R"({"id":5,"cmd":"echo","args":{},"args":{"a":1}})", 5, "invalid frame: duplicate field `args`"},
        {R"({"event":"x","payload":1})", std::nullopt,
         "invalid frame: unknown field `event`, expected one of `id`, `cmd`, `args`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto frame = parse_invoke_frame(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(frame.has_value()) << frame.error().message;
            // Dereferencing is valid because each row with an empty error text also gives an id.
            EXPECT_EQ(frame->id, *c.id);
            EXPECT_EQ(frame->cmd, "echo");
            // Covers the rows where "args" is left out or null: both must yield an empty object,
            // not a null value.
            EXPECT_TRUE(frame->args.is_object());
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(frame.error().id, c.id);
            EXPECT_EQ(frame.error().message, c.error);
        }
    }
    EXPECT_EQ(parse_invoke_frame(R"({"id":1,"cmd":"echo","args":{"a":1}})")->args, Json::parse(R"({"a":1})"));
    // As a body's: arguments that are not an object reach the command as they are.
    for (const std::string_view args : {"[1,2]", "5", "\"x\""}) {
        SCOPED_TRACE(args);
        const auto frame = parse_invoke_frame(R"({"id":4,"cmd":"echo","args":)" + std::string(args) + "}");
        ASSERT_TRUE(frame.has_value()) << frame.error().message;
        EXPECT_EQ(frame->args, Json::parse(args));
    }
    EXPECT_EQ(json::dump(parse_invoke_frame(R"({"id":1,"cmd":"echo","args":{"a":{"b":1,"b":2},"a":3}})")->args),
              R"({"a":{"b":1,"b":2},"a":3})");
}

// `depth` arrays, one inside the other.
std::string wire_nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeWire, DeeplyNestedBodiesAndFramesAreRefusedBeforeAnyValueIsBuilt) {
    const std::string deep = "JSON nested deeper than 512 levels";
    // 513 is the smallest array depth that breaks the bound of 512 by itself, before the objects
    // around it are counted. The larger depths must be refused with the same message.
    for (const std::size_t depth : {513u, 100'000u, 1'000'000u}) {
        SCOPED_TRACE(depth);
        const std::string arrays = wire_nested_arrays(depth);
        const auto body = parse_invoke_body(R"({"input":{"name":"x","args":{"positionX":)" + arrays + "}}}");
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().to_string(), "invalid JSON body: " + deep);
        const auto frame = parse_invoke_frame(R"({"id":9,"cmd":"sleep","args":{"a":)" + arrays + "}}");
        ASSERT_FALSE(frame.has_value());
        // The text does begin with "id":9, but the depth refusal comes before any field is read,
        // so the error has no id to carry.
        EXPECT_EQ(frame.error().id, std::nullopt);
        EXPECT_EQ(frame.error().message, "invalid JSON: " + deep);
    }
    // At the bound the arguments come through whole: the frame is one level, `args` another.
    const auto frame = parse_invoke_frame(R"({"id":9,"cmd":"sleep","args":{"a":)" + wire_nested_arrays(510) + "}}");
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    const Json* inner = &frame->args["a"];
    std::size_t depth = 0;
    // Walks inward through the first element of each array and stops at the innermost one, which
    // is empty.
    while (inner->is_array() && !inner->empty()) {
        inner = &inner->front();
        ++depth;
    }
    // 510 arrays nested in one another have 509 steps between the outermost and the innermost, so
    // none was lost.
    EXPECT_EQ(depth, 509u);
}

TEST(BridgeWire, WritesFramesWithFixedKeyOrder) {
    // The keys are deliberately out of alphabetical order, so a writer that sorted them would fail
    // the comparisons below.
    const Json value = Json::parse(R"({"z":1,"a":2})");
    EXPECT_EQ(reply_body(InvokeReply{true, value}), R"({"ok":{"z":1,"a":2}})");
    EXPECT_EQ(reply_body(InvokeReply{false, "nope"}), R"({"err":"nope"})");
    // A null result is still written as "ok":null; leaving the key out would give the page a reply
    // with neither outcome.
    EXPECT_EQ(reply_frame(7, InvokeReply{true, nullptr}), R"({"id":7,"ok":null})");
    EXPECT_EQ(reply_frame(7, InvokeReply{false, Json{{"code", 500}, {"message", "x"}}}),
              R"({"id":7,"err":{"code":500,"message":"x"}})");
    EXPECT_EQ(event_frame("search-progress-event", value),
              R"({"event":"search-progress-event","payload":{"z":1,"a":2}})");
    EXPECT_EQ(channel_frame(3, "chunk"), R"({"channel":3,"data":"chunk"})");
    EXPECT_EQ(error_frame(FrameError{9, "bad"}), R"({"id":9,"error":"bad"})");
    // Without an id the key is left out altogether, not written as null.
    EXPECT_EQ(error_frame(FrameError{std::nullopt, "bad"}), R"({"error":"bad"})");
}

// A reply carried as ready text goes out byte for byte as its tree would.
TEST(BridgeWire, ReadyTextRepliesAreTheBytesOfTheirTrees) {
    // Values whose text form is easy to get wrong: escaped quotes and backslashes, a character
    // outside ASCII, a control character, null and an empty array.
    const Json values[] = {
        Json::parse(R"({"files":[{"name":"a\"b\\c","size":null}],"z":[1,2.5,true]})"),
        Json("caf\u00e9 \x01"),
        Json(nullptr),
        Json::array(),
        Json{{"code", 503}, {"message", "x"}},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(bc::json::dump(value));
        const auto text = bc::JsonText::from_tree(value);
        for (const bool ok : {true, false}) {
            EXPECT_EQ(reply_body(InvokeReply{ok, text}), reply_body(InvokeReply{ok, value}));
            // The largest 64-bit id. It must be written out as an unsigned number, in full, by
            // both ways of building the frame.
            EXPECT_EQ(reply_frame(18446744073709551615u, InvokeReply{ok, text}),
                      reply_frame(18446744073709551615u, InvokeReply{ok, value}));
        }
    }
}

TEST(BridgeWire, InjectsTheScriptFirstInHead) {
    struct Case {
        std::string name;
        std::string html;
        std::string expected;
    };
    // The script goes ahead of the page's own scripts, so it runs before them. Tag names match in
    // any case and as whole names, so "<header>" is passed over and the later "<head>" is used.
    // With only a doctype the script goes right behind it: markup in front of a doctype would put
    // the browser in quirks mode. Text before the doctype, here a line break, is kept.
    const Case cases[] = {
        {"head", "<!doctype html><html><head><title>t</title><script src=a.js></script></head></html>",
         "<!doctype html><html><head><script>S</script><title>t</title><script src=a.js></script></head></html>"},
        {"head with attributes, upper case", "<HTML><HEAD lang=en><TITLE>t</TITLE></HEAD>",
         "<HTML><HEAD lang=en><script>S</script><TITLE>t</TITLE></HEAD>"},
        {"header is not head", "<html><body><header>h</header><head></head>",
         "<html><body><header>h</header><head><script>S</script></head>"},
        {"no head", "<html lang=en><body>x</body></html>", "<html lang=en><script>S</script><body>x</body></html>"},
        {"only a doctype", "\n<!DOCTYPE html>\n<p>x", "\n<!DOCTYPE html><script>S</script>\n<p>x"},
        {"a fragment", "<p>x</p>", "<script>S</script><p>x</p>"},
        {"empty", "", "<script>S</script>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inject_script(c.html, "S"), c.expected);
    }
}

TEST(BridgeWire, EscapesWhatWouldEndTheScriptElement) {
    std::string inserted;
    const std::string page =
        inject_script("<head></head>", "a('</script><img>'); b('</SCRIPT '); c('<!--');", &inserted);
    // Inside a JavaScript string "\/" reads as "/" and "\!" as "!", so the strings keep their
    // value while the HTML parser no longer sees an end tag or a comment. The letter case of
    // "SCRIPT" is preserved.
    EXPECT_EQ(inserted, "a('<\\/script><img>'); b('<\\/SCRIPT '); c('<\\!--');");
    EXPECT_EQ(page, "<head><script>" + inserted + "</script></head>");
    // A "<" that starts neither sequence is left alone, so ordinary comparisons are unchanged.
    EXPECT_EQ(escape_inline_script("x < y && y <= z"), "x < y && y <= z");
}

TEST(BridgeWire, HashSourceIsTheSha256OfTheScriptText) {
    // A browser hashes the text between the tags exactly as it stands in the page. The function
    // must therefore be given the escaped text that inject_script returns through its last
    // argument, not the script as it was before escaping. The digest is in standard base64, with
    // "+" and padding.
    EXPECT_EQ(script_hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(BridgeWire, ContentSecurityPolicyLetsTheInjectedScriptRun) {
    const std::string hash = "'sha256-H='";
    struct Case {
        std::string policy;
        std::string expected;
    };
    // A script-src replaces default-src for scripts, so the added one must repeat the default's
    // sources or the page's own scripts would stop loading. 'none' is dropped because it has
    // meaning only when it stands alone. A nonce already switches 'unsafe-inline' off, so that row
    // does need the hash. "img-src *" and the empty policy do not restrict scripts, and adding a
    // script-src there would begin to block the page's others. Changed directives come out with
    // lower-case names.
    const Case cases[] = {
        {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-H='"},
        {"script-src 'self'; style-src 'self'", "script-src 'self' 'sha256-H='; style-src 'self'"},
        {"Script-Src 'self'", "script-src 'self' 'sha256-H='"},
        {"script-src 'self' 'unsafe-inline'", "script-src 'self' 'unsafe-inline'"},
        {"script-src 'unsafe-inline' 'nonce-abc'", "script-src 'unsafe-inline' 'nonce-abc' 'sha256-H='"},
        {"script-src 'none'", "script-src 'sha256-H='"},
        {"default-src 'none'; img-src *", "default-src 'none'; img-src *; script-src 'sha256-H='"},
        {"img-src *", "img-src *"},
        {"script-src-elem 'self'; script-src 'self'",
         "script-src-elem 'self' 'sha256-H='; script-src 'self' 'sha256-H='"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(csp_allowing_script(c.policy, hash), c.expected);
    }
}

TEST(BridgeWire, RecognisesHtmlAndRefusesServerHeaders) {
    EXPECT_TRUE(is_html("text/html"));
    EXPECT_TRUE(is_html("Text/HTML; charset=utf-8"));
    // The type must match as a whole up to its parameters; beginning with "text/html" is not
    // enough.
    EXPECT_FALSE(is_html("text/htmlx"));
    EXPECT_FALSE(is_html("application/xhtml+xml"));
    EXPECT_FALSE(is_html("text/javascript"));

    struct Case {
        std::string name;
        std::string value;
        bool refused;
    };
    // A host may set its own content policy and framing rules, but not the content type. The last
    // four rows are refused for their form: a line break in the value would start a second header,
    // here a Set-Cookie, and a name may not be empty or hold a space or a colon.
    const Case cases[] = {
        {"Content-Security-Policy", "default-src 'self'", false},
        {"X-Frame-Options", "DENY", false},
        {"Access-Control-Allow-Origin", "*", true},
        {"access-control-allow-credentials", "true", true},
        {"Content-Length", "3", true},
        {"Transfer-Encoding", "chunked", true},
        {"Connection", "close", true},
        {"Content-Type", "text/plain", true},
        {"X-Evil", "a\r\nSet-Cookie: x=1", true},
        {"X Evil", "1", true},
        {"X-Evil:", "1", true},
        {"", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asset_header_refused(c.name, c.value), c.refused);
    }
}

TEST(BridgeWire, BinaryMessagesCarryAKindByteAndLittleEndianHeaders) {
    using namespace std::string_literals;
    // Eight different bytes in the id make any wrong byte order visible. The s suffix builds the
    // string with its full length; without it the text would end at the zero byte in the middle.
    EXPECT_EQ(call_reply_message(0x0102030405060708ull, "\xFF\x00z"s),
              "\x01\x08\x07\x06\x05\x04\x03\x02\x01\xFF\x00z"s);

    auto header = tab_frame_header({"t\xC3\xA9", 1280, 0x10203, 0x1122334455667788ull});
    ASSERT_TRUE(header) << header.error().to_string();
    // The length byte counts bytes, not characters: "té" is two characters but 3 bytes. Width 1280
    // is 0x500, hence 00 05 00 00, and the height 0x10203 gives 03 02 01 00. The header takes 1 +
    // 1 + 3 + 4 + 4 + 8 = 21 bytes.
    EXPECT_EQ(*header,
              "\x02\x03t\xC3\xA9"
              "\x00\x05\x00\x00"
              "\x03\x02\x01\x00"
              "\x88\x77\x66\x55\x44\x33\x22\x11"s);

    const std::string jpeg = "\xFF\xD8\xFF\xD9"s;
    // Kept in a variable because the parsed message's bytes are a view into it and are read
    // further down.
    const std::string message = *header + jpeg;
    auto read = read_binary_message(message);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->kind, BinaryKind::TabFrame);
    EXPECT_EQ(read->frame, (TabFrameHeader{"t\xC3\xA9", 1280, 0x10203, 0x1122334455667788ull}));
    EXPECT_EQ(read->bytes, jpeg);
    // Built in place (the image written into the message first), the same bytes.
    auto in_place = TabFrameMessage::for_tab("t\xC3\xA9");
    ASSERT_TRUE(in_place) << in_place.error().to_string();
    in_place->buffer().append(jpeg);
    // The room reserved for the header is already in the buffer at this point, and image() has to
    // skip it.
    EXPECT_EQ(in_place->image(), jpeg);
    // finish can be called on an rvalue only, so the message is moved from and in_place is not
    // used again.
    auto finished = std::move(*in_place).finish({"t\xC3\xA9", 1280, 0x10203, 0x1122334455667788ull});
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(*finished, message);

    // Named for the same reason as the frame above: read->bytes points into it.
    const std::string reply = call_reply_message(42, "bytes");
    read = read_binary_message(reply);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, BinaryKind::CallReply);
    EXPECT_EQ(read->call_id, 42u);
    EXPECT_EQ(read->bytes, "bytes");
}

TEST(BridgeWire, TabIdsAreBoundedAndBadBinaryMessagesNamed) {
    // 255 is the largest length that the header's single length byte can hold.
    EXPECT_TRUE(tab_frame_header({std::string(255, 'a'), 1, 1, 0}));
    struct HeaderCase {
        std::string id;
        std::string error;
    };
    const HeaderCase headers[] = {
        {"", "tab id is empty"},
        {std::string(256, 'a'), "tab id is longer than 255 bytes"},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.id.size());
        auto header = tab_frame_header({c.id, 1, 1, 0});
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().to_string(), c.error);
        // The id is checked here already, before any image is written, and with the same texts.
        auto in_place = TabFrameMessage::for_tab(c.id);
        ASSERT_FALSE(in_place);
        EXPECT_EQ(in_place.error().to_string(), c.error);
    }
    // A message made for one id takes no header of another length.
    auto made = TabFrameMessage::for_tab("card-1");
    ASSERT_TRUE(made);
    // The room was sized for the 6 bytes of "card-1", 24 with the 18 fixed ones, but "card-10"
    // needs 25. Writing that header would run into the first byte of the image.
    auto finished = std::move(*made).finish({"card-10", 1, 1, 0});
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().to_string(), "tab id does not fit the frame's header");

    using namespace std::string_literals;
    struct ReadCase {
        std::string message;
        std::string error;
    };
    // The truncated rows each miss by little: seven bytes of a call id instead of eight, a kind
    // byte with no length after it, and a two-byte tab id followed by 15 of the 16 bytes needed.
    // The row with 16 zero bytes has the full size but a tab id of length 0, which is refused the
    // same way. "ab" is a literal of its own because in "\x02ab" the letters would be read as part
    // of the hex escape.
    const ReadCase reads[] = {
        {"", "empty binary message"},
        {"\x03rest", "unknown binary message kind 3"},
        {"\x00"s, "unknown binary message kind 0"},
        {"\x01\x01\x02\x03\x04\x05\x06\x07", "truncated binary message header"},
        {"\x02", "truncated binary message header"},
        {"\x02\x00"s + std::string(16, '\0'), "truncated binary message header"},
        {"\x02\x02"
         "ab"s +
             std::string(15, '\0'),
         "truncated binary message header"},
    };
    for (const auto& c : reads) {
        // Traces the expected error and not the input, which holds control and zero bytes.
        SCOPED_TRACE(c.error);
        auto read = read_binary_message(c.message);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace bc::platform::shell::bridge::wire
