#include "types/search.hpp"

#include <iterator>

namespace bc::types::search {

namespace {

// The tag values, by variant; lower-case words, never the variant names.
constexpr std::string_view search_tag_names[] = {"started",  "filename",  "dirname", "content",
                                                 "finished", "cancelled", "error"};
static_assert(std::size(search_tag_names) == std::variant_size_v<SearchEventData::Variant>);

}  // namespace

const std::string& SearchEventData::root_path() const {
    return std::visit([](const auto& v) -> const std::string& { return v.root_path; }, m_value);
}

const std::string& SearchEventData::query() const {
    return std::visit([](const auto& v) -> const std::string& { return v.query; }, m_value);
}

std::string_view SearchEventData::type() const { return search_tag_names[m_value.index()]; }

bc::Json write_json(const SearchEventData& data) {
    bc::Json out = bc::Json::object();
    out["type"] = std::string(data.type());
    out["data"] = std::visit([](const auto& v) { return bc::json::write(v); }, data.value());
    return out;
}

bc::Json write_json(const SearchProgressEvent& event) { return write_json(event.data); }

}  // namespace bc::types::search
