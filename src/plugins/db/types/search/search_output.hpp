#pragma once

// The answer of a global search: context hits, entity hits grouped by their
// context, and the fitting queries of the search history. Only ever written,
// as compact JSON with the keys in declaration order; no key is left out (an
// absent icon or avatar is null). Texts are written as UTF-8, escaping only
// the quotation mark, the backslash and control characters.
//
// Every hit ends with the five presentation fields: searchText,
// matchedFields, ranges (UTF-16 positions into searchText, sorted and
// merged), truncatedStart, truncatedEnd.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/db/types/search/search_input.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::search {

// A field of an item whose text can match. The declaration order is the
// order of every set, map and sort over fields.
enum class DbSearchMatchedField : std::uint8_t {
    Title,
    Name,
    Url,
    Content,
    LeftName,
    LeftUrl,
    RightName,
    RightUrl,
};

constexpr auto json_enum(bc::json::Tag<DbSearchMatchedField>) {
    return bc::json::enumeration<DbSearchMatchedField>("DbSearchMatchedField",
                                                       {{DbSearchMatchedField::Title, "title"},
                                                        {DbSearchMatchedField::Name, "name"},
                                                        {DbSearchMatchedField::Url, "url"},
                                                        {DbSearchMatchedField::Content, "content"},
                                                        {DbSearchMatchedField::LeftName, "leftName"},
                                                        {DbSearchMatchedField::LeftUrl, "leftUrl"},
                                                        {DbSearchMatchedField::RightName, "rightName"},
                                                        {DbSearchMatchedField::RightUrl, "rightUrl"}});
}

// The field named by its JSON text ("leftName"), if it is one.
std::optional<DbSearchMatchedField> matched_field_from_name(std::string_view name);

// Written exactly as the database's MESSENGER_VARIANT labels.
enum class DbSearchMessenger : std::uint8_t { External, Telegram };

constexpr auto json_enum(bc::json::Tag<DbSearchMessenger>) {
    return bc::json::enumeration<DbSearchMessenger>("DbSearchMessenger", {{DbSearchMessenger::External, "External"},
                                                                          {DbSearchMessenger::Telegram, "Telegram"}});
}

// The messenger named by its label ("Telegram"), if it is one.
std::optional<DbSearchMessenger> messenger_from_name(std::string_view name);

// A half-open range of UTF-16 code units.
struct DbSearchRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const DbSearchRange&, const DbSearchRange&) = default;
    friend auto operator<=>(const DbSearchRange&, const DbSearchRange&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchRange>) {
    using namespace bc::json;
    using R = DbSearchRange;
    return record<R>("DbSearchRange", Unknown::Ignore, field("start", &R::start), field("end", &R::end));
}

struct DbSearchContextSummary {
    std::string id;
    std::string title;
    std::string color;

    friend bool operator==(const DbSearchContextSummary&, const DbSearchContextSummary&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchContextSummary>) {
    using namespace bc::json;
    using S = DbSearchContextSummary;
    return record<S>("DbSearchContextSummary", Unknown::Ignore, field("id", &S::id), field("title", &S::title),
                     field("color", &S::color));
}

struct DbSearchContextHit {
    DbSearchKind kind = DbSearchKind::Context;
    std::string id;
    std::string title;
    std::string color;
    std::string search_text;
    std::vector<DbSearchMatchedField> matched_fields;
    std::vector<DbSearchRange> ranges;
    bool truncated_start = false;
    bool truncated_end = false;

    friend bool operator==(const DbSearchContextHit&, const DbSearchContextHit&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchContextHit>) {
    using namespace bc::json;
    using H = DbSearchContextHit;
    return record<H>("DbSearchContextHit", Unknown::Ignore, field("kind", &H::kind), field("id", &H::id),
                     field("title", &H::title), field("color", &H::color), field("searchText", &H::search_text),
                     field("matchedFields", &H::matched_fields), field("ranges", &H::ranges),
                     field("truncatedStart", &H::truncated_start), field("truncatedEnd", &H::truncated_end));
}

// One matching canvas app, split screen, note or messenger chat: an object
// whose first key "kind" names the variant, its fields following at the same
// level.
class DbSearchEntityHit {
public:
    struct CanvasApp {
        std::string id;
        std::optional<std::string> icon;
        std::string search_text;
        std::vector<DbSearchMatchedField> matched_fields;
        std::vector<DbSearchRange> ranges;
        bool truncated_start = false;
        bool truncated_end = false;
        friend bool operator==(const CanvasApp&, const CanvasApp&) = default;
    };
    struct CanvasSplit {
        std::string id;
        std::string search_text;
        std::vector<DbSearchMatchedField> matched_fields;
        std::vector<DbSearchRange> ranges;
        bool truncated_start = false;
        bool truncated_end = false;
        friend bool operator==(const CanvasSplit&, const CanvasSplit&) = default;
    };
    struct CanvasNote {
        std::string id;
        std::string search_text;
        std::vector<DbSearchMatchedField> matched_fields;
        std::vector<DbSearchRange> ranges;
        bool truncated_start = false;
        bool truncated_end = false;
        friend bool operator==(const CanvasNote&, const CanvasNote&) = default;
    };
    struct MessengerChat {
        // The cached chat the context's entry refers to (chat_ref).
        std::string id;
        // The messenger_added_chat row.
        std::string added_chat_id;
        DbSearchMessenger messenger = DbSearchMessenger::External;
        std::optional<std::string> avatar_url;
        std::string search_text;
        std::vector<DbSearchMatchedField> matched_fields;
        std::vector<DbSearchRange> ranges;
        bool truncated_start = false;
        bool truncated_end = false;
        friend bool operator==(const MessengerChat&, const MessengerChat&) = default;
    };

    using Storage = std::variant<CanvasApp, CanvasSplit, CanvasNote, MessengerChat>;

    explicit DbSearchEntityHit(CanvasApp v) : m_value(std::move(v)) {}
    explicit DbSearchEntityHit(CanvasSplit v) : m_value(std::move(v)) {}
    explicit DbSearchEntityHit(CanvasNote v) : m_value(std::move(v)) {}
    explicit DbSearchEntityHit(MessengerChat v) : m_value(std::move(v)) {}

    const Storage& value() const { return m_value; }
    Storage& value() { return m_value; }
    // The kind of the variant ("canvasApp", ...), also the "kind" tag.
    DbSearchKind kind() const;

    friend bool operator==(const DbSearchEntityHit&, const DbSearchEntityHit&) = default;

private:
    Storage m_value;
};

constexpr auto json_record(bc::json::Tag<DbSearchEntityHit::CanvasApp>) {
    using namespace bc::json;
    using H = DbSearchEntityHit::CanvasApp;
    return record<H>("CanvasApp", Unknown::Ignore, field("id", &H::id), field("icon", &H::icon),
                     field("searchText", &H::search_text), field("matchedFields", &H::matched_fields),
                     field("ranges", &H::ranges), field("truncatedStart", &H::truncated_start),
                     field("truncatedEnd", &H::truncated_end));
}

constexpr auto json_record(bc::json::Tag<DbSearchEntityHit::CanvasSplit>) {
    using namespace bc::json;
    using H = DbSearchEntityHit::CanvasSplit;
    return record<H>("CanvasSplit", Unknown::Ignore, field("id", &H::id), field("searchText", &H::search_text),
                     field("matchedFields", &H::matched_fields), field("ranges", &H::ranges),
                     field("truncatedStart", &H::truncated_start), field("truncatedEnd", &H::truncated_end));
}

constexpr auto json_record(bc::json::Tag<DbSearchEntityHit::CanvasNote>) {
    using namespace bc::json;
    using H = DbSearchEntityHit::CanvasNote;
    return record<H>("CanvasNote", Unknown::Ignore, field("id", &H::id), field("searchText", &H::search_text),
                     field("matchedFields", &H::matched_fields), field("ranges", &H::ranges),
                     field("truncatedStart", &H::truncated_start), field("truncatedEnd", &H::truncated_end));
}

constexpr auto json_record(bc::json::Tag<DbSearchEntityHit::MessengerChat>) {
    using namespace bc::json;
    using H = DbSearchEntityHit::MessengerChat;
    return record<H>("MessengerChat", Unknown::Ignore, field("id", &H::id), field("addedChatId", &H::added_chat_id),
                     field("messenger", &H::messenger), field("avatarUrl", &H::avatar_url),
                     field("searchText", &H::search_text), field("matchedFields", &H::matched_fields),
                     field("ranges", &H::ranges), field("truncatedStart", &H::truncated_start),
                     field("truncatedEnd", &H::truncated_end));
}

// {"kind": <tag>, ...the variant's fields}.
Json write_json(const DbSearchEntityHit& hit);
// The variants' fields stand inline beside the tag, so their records are not
// named types of their own.
constexpr std::string_view json_type_name(bc::json::Tag<DbSearchEntityHit>) { return "DbSearchEntityHit"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<DbSearchEntityHit>, bc::json::TypeCollection& types);
// Each kind of hit, with its optional members set and unset.
std::vector<DbSearchEntityHit> json_samples(bc::json::Tag<DbSearchEntityHit>);

struct DbSearchEntityGroup {
    DbSearchContextSummary context;
    std::vector<DbSearchEntityHit> entities;

    friend bool operator==(const DbSearchEntityGroup&, const DbSearchEntityGroup&) = default;
};

constexpr auto json_record(bc::json::Tag<DbSearchEntityGroup>) {
    using namespace bc::json;
    using G = DbSearchEntityGroup;
    return record<G>("DbSearchEntityGroup", Unknown::Ignore, field("context", &G::context),
                     field("entities", &G::entities));
}

struct DbGlobalSearchOutput {
    std::vector<DbSearchContextHit> contexts;
    std::vector<DbSearchEntityGroup> entity_groups;
    std::vector<std::string> search_history;

    friend bool operator==(const DbGlobalSearchOutput&, const DbGlobalSearchOutput&) = default;
};

constexpr auto json_record(bc::json::Tag<DbGlobalSearchOutput>) {
    using namespace bc::json;
    using O = DbGlobalSearchOutput;
    return record<O>("DbGlobalSearchOutput", Unknown::Ignore, field("contexts", &O::contexts),
                     field("entityGroups", &O::entity_groups), field("searchHistory", &O::search_history));
}

// Appends the compact JSON of the output to `out`. Cannot fail: text that is
// not UTF-8 is written with U+FFFD in place of the bad bytes.
void append_json(std::string& out, const DbGlobalSearchOutput& output);
// The same as a new string.
std::string to_json_text(const DbGlobalSearchOutput& output);

// The front end's type declarations of the search records (DbSearchKind,
// the three input records and every record above), one named declaration
// each, in the shapes of their JSON.
std::string front_end_declarations();

}  // namespace bc::plugins::db::types::search
