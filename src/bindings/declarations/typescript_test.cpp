/*
 * Runs the declarations writer over small hand-made inputs and over the application's own
 * bindings, and runs the check of a committed copy over files in a temporary directory. The types
 * in `bindgentest` exist to be described: between them they give the writer optional fields, a
 * tagged union and string unions of two lengths. `crafted` enters them in a fresh collection
 * together with commands and an event; the exact-text tests read its output as it stands, and the
 * failure test spoils one thing in it per case. The later tests compare two separate builds byte
 * for byte and check that a bad file is reported but left as it was.
 */
#include "bindings/declarations/typescript.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/shell/invoke.hpp"

namespace bindgentest {

// One field for each way a key can be stated: always present (`corner`), null when empty
// (`offset`), left out when empty (`label`), and a 64-bit number that JavaScript holds exactly
// only up to 2^53 (`bytes`).
struct Anchor {
    std::string corner;
    std::optional<std::int32_t> offset;
    std::optional<std::string> label;
    std::uint64_t bytes = 0;
};
// `Tag<Anchor>` makes this namespace an associated one, so an unqualified call from the json
// library can find the overload. That is why these functions stand beside their types and not in
// the unnamed namespace below.
constexpr auto json_record(bc::json::Tag<Anchor>) {
    using namespace bc::json;
    return record<Anchor>("Anchor", Unknown::Ignore, field("corner", &Anchor::corner), field("offset", &Anchor::offset),
                          field("label", &Anchor::label).omit_if_absent(), field("bytes", &Anchor::bytes));
}

// JSON of its own: {"kind": "moved", "detail": {...}} or {"kind": "gone"}.
struct Step {};
bc::Json write_json(const Step&) { return bc::Json::object(); }
constexpr std::string_view json_type_name(bc::json::Tag<Step>) { return "Step"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<Step>, bc::json::TypeCollection& types) {
    using namespace bc::json;
    // The three variants cover the three contents a tagged type can have: a described type,
    // nothing, and fields given in place. They come out as `detail: Anchor`, no `detail` key at
    // all, and `detail: { to: string }`.
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Tagged;
    def.tag_key = "kind";
    def.content_key = "detail";
    // Describing `Step` also enters `Anchor` in the same collection, so a collection that holds
    // only `Step` would still state both types.
    def.variants.push_back({"moved", describe<Anchor>(types), {}});
    def.variants.push_back({"gone", std::nullopt, {}});
    def.variants.push_back({"renamed", std::nullopt, {{"to", string_reference(types)}}});
    return def;
}

enum class Side { Top, Bottom };
constexpr auto json_enum(bc::json::Tag<Side>) {
    return bc::json::enumeration<Side>("Side", {{Side::Top, "top"}, {Side::Bottom, "bottom"}});
}
// Seven names, enough to make the union too long for one line; `Side` with its two stays on one.
// Shortening this list could move it to the other form and break the expected text.
enum class Permission { Camera, Microphone, Location, Bluetooth, Photos, FilesAndFolders, LocalNetwork };
constexpr auto json_enum(bc::json::Tag<Permission>) {
    return bc::json::enumeration<Permission>("Permission", {{Permission::Camera, "camera"},
                                                            {Permission::Microphone, "microphone"},
                                                            {Permission::Location, "location"},
                                                            {Permission::Bluetooth, "bluetooth"},
                                                            {Permission::Photos, "photos"},
                                                            {Permission::FilesAndFolders, "filesAndFolders"},
                                                            {Permission::LocalNetwork, "localNetwork"}});
}

}  // namespace bindgentest

namespace {

using bc::bindings::ArgumentDescriptor;
using bc::bindings::CommandDescriptor;
using bc::bindings::DescriptorExport;
using bc::bindings::EventPayload;
using bc::json::Primitive;
using bc::json::TypeCollection;
using bc::json::TypeDesc;

struct Crafted {
    TypeCollection types;
    DescriptorExport descriptors;
    std::vector<EventPayload> events;
};

// The order of the describe calls matters: named types are stated in the order in which they
// entered the collection, here `Anchor`, `PlaceError`, `Step`. `Step` is described three times,
// for a result, a channel and an event, and must still be stated once.
Crafted crafted() {
    Crafted c;
    auto& t = c.types;
    CommandDescriptor place{true, "place_anchor", {}, {}, " Ставит якорь.\n\n Конец: */ здесь, */ и там", {}};
    place.arguments.push_back(ArgumentDescriptor{"anchor_id", TypeDesc::of(Primitive::String)});
    place.arguments.push_back(ArgumentDescriptor{"anchor", bc::json::describe<bindgentest::Anchor>(t)});
    place.arguments.push_back(ArgumentDescriptor{"max_bytes", TypeDesc::nullable(TypeDesc::of(Primitive::Usize))});
    // A unit value inside a result is stated as `ok: null`. `watch_steps` and `ping` have no
    // result at all and are stated as `ok: void`, so the two must not be merged.
    place.result = bc::json::result_of(t, TypeDesc::unit(), bc::bindings::describe_not_built("PlaceError", t));
    c.descriptors.typed.push_back(place);
    CommandDescriptor step{false, "last_step", {}, {}, {}, {}};
    // A list of nullable items needs brackets: `(Step | null)[]`. Without them, `Step | null[]`
    // would mean a `Step` or a list of nulls.
    step.result = bc::json::describe<std::vector<std::optional<bindgentest::Step>>>(t);
    c.descriptors.typed.push_back(step);
    CommandDescriptor watch{true, "watch_steps", {}, {}, {}, {}};
    TypeDesc element = bc::json::describe<bindgentest::Step>(t);
    watch.arguments.push_back(ArgumentDescriptor{"on_step", bc::json::channel_of(t, element)});
    c.descriptors.typed.push_back(watch);
    // Goes to `added` and not to `typed`, so it must come last in the interface, below the line
    // that announces the added commands.
    c.descriptors.added.push_back(CommandDescriptor{false, "ping", {}, {}, {}, {}});
    c.events.push_back(EventPayload{"step-event", "StepEvent", bc::json::describe<bindgentest::Step>(t)});
    return c;
}

// The piece of `text` from `from` through the first `to`, both included. With `from` missing it
// gives `<no ...>`, so that the failed comparison shows which marker was absent; with `to` missing
// it gives the rest of the text. In "ab{x}", from "b" to "}" starts at 1 and ends at 4, so 4 + 1 -
// 1 = 4 bytes are taken: "b{x}".
std::string between(const std::string& text, std::string_view from, std::string_view to) {
    const auto start = text.find(from);
    if (start == std::string::npos) return "<no " + std::string(from) + ">";
    const auto end = text.find(to, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end + to.size() - start);
}

TEST(BindingsDeclarations, CommandsStateKeysOptionalArgumentsResultsAndDocumentation) {
    Crafted c = crafted();
    auto text = bc::bindings::declarations::write_declarations(c.descriptors, c.types, c.events);
    ASSERT_TRUE(text) << text.error().to_string();
    // Only the interface's own closing brace stands at the start of a line, so "\n}\n" skips the
    // indented inner ones. Command names keep their underscores as keys, while argument names turn
    // to camel case: `anchor_id` becomes `anchorId`.
    EXPECT_EQ(between(*text, "export interface Commands {", "\n}\n"),
              "export interface Commands {\n"
              "  /**\n"
              "   * Ставит якорь.\n"
              "   *\n"
              "   * Конец: *\\/ здесь, *\\/ и там\n"
              "   */\n"
              "  place_anchor: {\n"
              "    args: {\n"
              "      anchorId: string;\n"
              "      anchor: Anchor;\n"
              "      maxBytes?: number | null; // exact only up to 2^53\n"
              "    };\n"
              "    ok: null;\n"
              "    error: PlaceError;\n"
              "  };\n"
              "  last_step: {\n"
              "    args: { [key: string]: never };\n"
              "    ok: (Step | null)[];\n"
              "    error: never;\n"
              "  };\n"
              "  watch_steps: {\n"
              "    args: {\n"
              "      onStep: Channel<Step>;\n"
              "    };\n"
              "    ok: void;\n"
              "    error: never;\n"
              "  };\n"
              "  // Added since the catalogue, after it in number order.\n"
              "  ping: {\n"
              "    args: { [key: string]: never };\n"
              "    ok: void;\n"
              "    error: never;\n"
              "  };\n"
              "}\n");
    EXPECT_EQ(between(*text, "export interface Events {", "\n}\n"),
              "export interface Events {\n  \"step-event\": Step;\n}\n");
}

TEST(BindingsDeclarations, NamedTypesInCollectionOrderWithTheirForms) {
    Crafted c = crafted();
    auto text = bc::bindings::declarations::write_declarations(c.descriptors, c.types, c.events);
    ASSERT_TRUE(text) << text.error().to_string();
    // Anchor is reached from an argument: what its reader lets be missing is
    // optional; what its writer leaves out is optional everywhere.
    const std::string types = text->substr(text->find("\nexport interface Anchor"));
    // The piece runs to the end of the module, so this also proves that nothing follows `Step`.
    EXPECT_EQ(types,
              "\nexport interface Anchor {\n"
              "  corner: string;\n"
              "  offset?: number | null;\n"
              "  label?: string | null;\n"
              "  bytes: number; // exact only up to 2^53\n"
              "}\n"
              "\n"
              "/** Not built in this version yet: any value. */\n"
              "export type PlaceError = unknown;\n"
              "\n"
              "export type Step =\n"
              "  | { kind: \"moved\"; detail: Anchor }\n"
              "  | { kind: \"gone\" }\n"
              "  | { kind: \"renamed\"; detail: { to: string } };\n");

    // Reached only from results, the reader's leniency is not the writer's.
    TypeCollection alone;
    // A second collection, in which no argument leads to `Anchor`; in the crafted one
    // `place_anchor` takes it as an argument.
    DescriptorExport out;
    CommandDescriptor read{false, "read_anchor", {}, bc::json::describe<bindgentest::Anchor>(alone), {}, {}};
    out.typed.push_back(read);
    auto only_result = bc::bindings::declarations::write_declarations(out, alone, {});
    ASSERT_TRUE(only_result) << only_result.error().to_string();
    // `offset` loses its question mark, because the writer always puts the key, with null when
    // empty. `label` keeps its mark, since `omit_if_absent` lets the writer leave the key out.
    EXPECT_NE(only_result->find("  offset: number | null;\n  label?: string | null;\n"), std::string::npos);

    // String unions, one name a line when the line would be long.
    (void)bc::json::describe<bindgentest::Side>(alone);
    (void)bc::json::describe<bindgentest::Permission>(alone);
    // No command mentions `Side` or `Permission`: whatever is in the collection is stated, whether
    // a command reaches it or not.
    auto unions = bc::bindings::declarations::write_declarations(out, alone, {});
    ASSERT_TRUE(unions) << unions.error().to_string();
    EXPECT_TRUE(
        unions->ends_with("\nexport type Side = \"top\" | \"bottom\";\n"
                          "\nexport type Permission =\n  | \"camera\"\n  | \"microphone\"\n  | \"location\"\n"
                          "  | \"bluetooth\"\n  | \"photos\"\n  | \"filesAndFolders\"\n  | \"localNetwork\";\n"))
        << *unions;
}

TEST(BindingsDeclarations, InputTheModuleCannotStateFailsNamingIt) {
    // `spoil` makes one change to otherwise valid input, and `failure` is the whole message
    // expected, not a part of it.
    struct Case {
        const char* what;
        std::function<void(Crafted&)> spoil;
        const char* failure;
    };
    const Case cases[] = {
        {"a result inside a value",
         [](Crafted& c) {
             c.events[0].payload = bc::json::result_of(c.types, TypeDesc::unit(), TypeDesc::of(Primitive::String));
         },
         "a result type is a command's result, not a value inside one"},
        {"a type the module declares itself",
         [](Crafted& c) { (void)bc::bindings::describe_not_built("Commands", c.types); },
         "the type name `Commands` is one the declarations use themselves"},
        {"a name that is no identifier",
         [](Crafted& c) { (void)bc::bindings::describe_not_built("Two words", c.types); },
         "the type name `Two words` is not a TypeScript identifier"},
        {"an event twice", [](Crafted& c) { c.events.push_back(c.events[0]); },
         "the event `step-event` is declared twice"},
        {"a reference outside the collection",
         [](Crafted& c) {
             // The name is entered in this other collection only, so the event refers to a type
             // that `c.types` has no entry for.
             TypeCollection other;
             c.events[0].payload = bc::bindings::describe_not_built("Elsewhere", other);
         },
         "the type `Elsewhere` is not in the type collection"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Built anew for each case, so that one case's change cannot cause the next one's failure.
        Crafted c = crafted();
        test.spoil(c);
        auto text = bc::bindings::declarations::write_declarations(c.descriptors, c.types, c.events);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().to_string(), test.failure);
    }
}

// Each call builds the bindings again, so the two texts compared below come from two collections
// filled independently. An order that varied between builds would show up as a difference.
bc::bindings::TypedBindings application_bindings() {
    auto built = bc::bindings::build_typed_bindings([](bc::platform::shell::Invoke) { return false; });
    EXPECT_TRUE(built) << built.error().to_string();
    return std::move(*built);
}

TEST(BindingsDeclarations, TheApplicationsExportGivesTheSameBytesEveryTime) {
    auto first = bc::bindings::declarations::write_declarations(application_bindings());
    auto second = bc::bindings::declarations::write_declarations(application_bindings());
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(first->starts_with("// Generated from the command and event tables by brindlecourt-bindgen"));
    EXPECT_TRUE(first->ends_with("\n"));
    // With the check above it: exactly one line feed at the end.
    EXPECT_FALSE(first->ends_with("\n\n"));
    EXPECT_EQ(first->find('\r'), std::string::npos);
    EXPECT_EQ(first->find("/tmp"), std::string::npos);
    // Every typed command and event is stated, the first and last in order.
    EXPECT_LT(first->find("  is_performance_overlay_enabled: {"), first->find("  agent_register_attachment_paths: {"));
    EXPECT_NE(first->find("  \"audio-event\": AudioEvent;\n"), std::string::npos);
    // A command that declares no error is refused by the shared error's form.
    EXPECT_NE(first->find(
                  "  [Commands[K][\"error\"]] extends [never] ? Error | string : Commands[K][\"error\"] | string;\n"),
              std::string::npos);
}

// Gives each test an empty directory of its own. The process id and the test's name are both in
// the path, so tests running at the same time do not meet in it.
class BindingsDeclarationsCheck : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir =
            std::filesystem::temp_directory_path() / ("bc-bindgen-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached `TearDown`, and its process id can come round again;
        // what it left must not be taken for this test's files.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Binary mode keeps the line ends as given, which the CRLF case depends on. The stream is a
    // temporary and closes at the end of its statement, so the bytes are written out before the
    // path is returned.
    std::filesystem::path put(std::string_view name, std::string_view bytes) {
        const auto path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path m_dir;
};

TEST_F(BindingsDeclarationsCheck, ABadFileNamesItsFirstDifferingLineAndIsNeverRewritten) {
    const std::string expected = "// header\nexport interface A {\n  x: number;\n}\n";
    // Without `bytes` no file is made. `line` is the 1-based line the message must name.
    struct Case {
        const char* what;
        std::optional<std::string> bytes;
        std::size_t line;
        const char* why;
    };
    const Case cases[] = {
        {"stale", "// header\nexport interface A {\n  y: number;\n}\n", 3,
         "differs from the command and event tables from this line on"},
        {"truncated", "// header\nexport interface A {\n  x: num", 3,
         "differs from the command and event tables from this line on"},
        {"without its last line feed", "// header\nexport interface A {\n  x: number;\n}", 4,
         "differs from the command and event tables from this line on"},
        {"longer", expected + "export type B = string;\n", 5,
         "differs from the command and event tables from this line on"},
        {"CRLF", "// header\r\nexport interface A {\r\n  x: number;\r\n}\r\n", 1,
         "differs from the command and event tables from this line on"},
        {"missing", std::nullopt, 1, "cannot be read (No such file or directory)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const auto path = m_dir / (std::string(test.what) + ".d.ts");
        if (test.bytes) put(path.filename().string(), *test.bytes);
        const auto stale = bc::bindings::declarations::stale_declarations(expected, path);
        ASSERT_TRUE(stale);
        EXPECT_EQ(*stale, fmt::format("{}:{}: {}; run scripts/bindgen", path.string(), test.line, test.why));
        if (test.bytes) {
            // The check must leave a bad file byte for byte as it found it, and must not create a
            // missing one.
            EXPECT_EQ(read(path), *test.bytes);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    // No message means the file is current.
    EXPECT_FALSE(bc::bindings::declarations::stale_declarations(expected, put("current.d.ts", expected)));
    EXPECT_EQ(bc::bindings::declarations::first_differing_line("a\nb\n", "a\nb\n"), 0u);
    EXPECT_EQ(bc::bindings::declarations::first_differing_line("", "a"), 1u);
}

}  // namespace
