#pragma once

// One stored sort preference as the front end reads it:
// {"folderKey", "column", "direction"}, enumerations by their labels.
// Read from a result row that must hold the three keys; others are ignored.

#include <string>

#include "plugins/db/types/mutation/file_browser_sort.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::queries::file_browser {

struct FileBrowserSortPreference {
    std::string folder_key;
    types::mutation::FileBrowserSortColumn column = types::mutation::FileBrowserSortColumn::Name;
    types::mutation::FileBrowserSortDirection direction = types::mutation::FileBrowserSortDirection::Asc;

    friend bool operator==(const FileBrowserSortPreference&, const FileBrowserSortPreference&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserSortPreference>) {
    using namespace bc::json;
    using P = FileBrowserSortPreference;
    return record<P>("FileBrowserSortPreference", Unknown::Ignore, field("folderKey", &P::folder_key),
                     field("column", &P::column), field("direction", &P::direction));
}

}  // namespace bc::plugins::db::queries::file_browser
