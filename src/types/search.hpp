#pragma once

// The steps of a file-browser search, sent one at a time to the "files"
// window as the event "search-progress-event", and the immediate reply of the
// commands that start and stop a search. Plain values: built, moved into the
// event or the reply, dropped.
//
// Paths: on this Linux build every path is kept exactly as given. A backslash
// is a legal file-name character here, so replacing it by "/" would name
// another file.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::types::search {

// One step. Every variant carries the search's root_path and query, exactly
// as the front end gave them, so the front end can tell searches apart.
class SearchEventData {
public:
    // The search for this root and query has begun.
    struct Started {
        std::string root_path;
        std::string query;
        friend bool operator==(const Started&, const Started&) = default;
    };
    // A regular file whose name matches.
    struct Filename {
        std::string path;                        // as the walk from root_path produced it
        std::optional<std::string> system_type;  // the localised kind of file, if any
        std::string root_path;
        std::string query;
        friend bool operator==(const Filename&, const Filename&) = default;
    };
    // Any other entry whose name matches: a folder, a symbolic link or
    // another special file.
    struct Dirname {
        std::string path;
        std::optional<std::string> system_type;
        std::string root_path;
        std::string query;
        friend bool operator==(const Dirname&, const Dirname&) = default;
    };
    // A file whose contents match; snippets in the order found.
    struct Content {
        std::string path;
        std::optional<std::string> system_type;
        std::vector<std::string> snippets;
        std::string root_path;
        std::string query;
        friend bool operator==(const Content&, const Content&) = default;
    };
    // The search ended normally.
    struct Finished {
        std::string root_path;
        std::string query;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    // The search was stopped.
    struct Cancelled {
        std::string root_path;
        std::string query;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    // The search failed or was refused.
    struct Error {
        std::string message;
        std::string root_path;
        std::string query;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Variant = std::variant<Started, Filename, Dirname, Content, Finished, Cancelled, Error>;

    // Explicit: an implicit conversion from a variant would make the JSON
    // writer take write_json(SearchEventData) for the variant's own "data"
    // object and recurse.

    explicit SearchEventData(Started v) : m_value(std::move(v)) {}
    explicit SearchEventData(Filename v) : m_value(std::move(v)) {}
    explicit SearchEventData(Dirname v) : m_value(std::move(v)) {}
    explicit SearchEventData(Content v) : m_value(std::move(v)) {}
    explicit SearchEventData(Finished v) : m_value(std::move(v)) {}
    explicit SearchEventData(Cancelled v) : m_value(std::move(v)) {}
    explicit SearchEventData(Error v) : m_value(std::move(v)) {}

    const Variant& value() const { return m_value; }
    const std::string& root_path() const;
    const std::string& query() const;
    // The tag value: "started", "filename", "dirname", "content", "finished",
    // "cancelled" or "error".
    std::string_view type() const;

    friend bool operator==(const SearchEventData&, const SearchEventData&) = default;

private:
    Variant m_value;
};

// The "data" member of each variant: snake_case keys in field order, every
// field always written (an absent system_type as null, snippets as an array).
constexpr auto json_record(bc::json::Tag<SearchEventData::Started>) {
    using namespace bc::json;
    using T = SearchEventData::Started;
    return record<T>("Started", Unknown::Ignore, field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Filename>) {
    using namespace bc::json;
    using T = SearchEventData::Filename;
    return record<T>("Filename", Unknown::Ignore, field("path", &T::path), field("system_type", &T::system_type),
                     field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Dirname>) {
    using namespace bc::json;
    using T = SearchEventData::Dirname;
    return record<T>("Dirname", Unknown::Ignore, field("path", &T::path), field("system_type", &T::system_type),
                     field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Content>) {
    using namespace bc::json;
    using T = SearchEventData::Content;
    return record<T>("Content", Unknown::Ignore, field("path", &T::path), field("system_type", &T::system_type),
                     field("snippets", &T::snippets), field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Finished>) {
    using namespace bc::json;
    using T = SearchEventData::Finished;
    return record<T>("Finished", Unknown::Ignore, field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Cancelled>) {
    using namespace bc::json;
    using T = SearchEventData::Cancelled;
    return record<T>("Cancelled", Unknown::Ignore, field("root_path", &T::root_path), field("query", &T::query));
}
constexpr auto json_record(bc::json::Tag<SearchEventData::Error>) {
    using namespace bc::json;
    using T = SearchEventData::Error;
    return record<T>("Error", Unknown::Ignore, field("message", &T::message), field("root_path", &T::root_path),
                     field("query", &T::query));
}

// {"type":<tag>,"data":{...}}, exactly these two members in this order.
// Cannot fail; invalid UTF-8 is replaced when the text is made (bc::json::dump).
bc::Json write_json(const SearchEventData& data);
// {type, data}: the steps' records inline under "data", so that the step
// "Error" is never a named type beside the shared Error.
constexpr std::string_view json_type_name(bc::json::Tag<SearchEventData>) { return "SearchEventData"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<SearchEventData>, bc::json::TypeCollection& types);
// Each step, with its optional members set and unset.
std::vector<SearchEventData> json_samples(bc::json::Tag<SearchEventData>);

// The typed event that carries one step to the "files" window. It adds no
// wrapper: its payload is exactly the JSON form of the step it holds.
struct SearchProgressEvent {
    // The kebab-case form of the type name, learnt by the typed-event
    // registry at start-up.
    static constexpr std::string_view event_name = "search-progress-event";

    SearchEventData data;

    friend bool operator==(const SearchProgressEvent&, const SearchProgressEvent&) = default;
};

// The payload: write_json(event.data), byte for byte.
bc::Json write_json(const SearchProgressEvent& event);
constexpr std::string_view json_type_name(bc::json::Tag<SearchProgressEvent>) { return "SearchProgressEvent"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<SearchProgressEvent>, bc::json::TypeCollection& types);
std::vector<SearchProgressEvent> json_samples(bc::json::Tag<SearchProgressEvent>);

}  // namespace bc::types::search
