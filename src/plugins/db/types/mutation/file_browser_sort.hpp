#pragma once

// The file browser's sort column and direction, apart from the file-browser
// mutations' records, so that a stored preference names them without parsing
// those records. Each label is also the label of the schema's enumerated type
// of the same name in snake case.

#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

enum class FileBrowserSortColumn { Name, Type, Modified };

constexpr auto json_enum(bc::json::Tag<FileBrowserSortColumn>) {
    return bc::json::enumeration<FileBrowserSortColumn>("FileBrowserSortColumn",
                                                        {{FileBrowserSortColumn::Name, "name"},
                                                         {FileBrowserSortColumn::Type, "type"},
                                                         {FileBrowserSortColumn::Modified, "modified"}});
}

enum class FileBrowserSortDirection { Asc, Desc };

constexpr auto json_enum(bc::json::Tag<FileBrowserSortDirection>) {
    return bc::json::enumeration<FileBrowserSortDirection>(
        "FileBrowserSortDirection", {{FileBrowserSortDirection::Asc, "asc"}, {FileBrowserSortDirection::Desc, "desc"}});
}

}  // namespace bc::plugins::db::types::mutation
