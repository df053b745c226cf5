/*
 * Describes the file-browser mutation arguments as plain structs and enumerations, with constexpr
 * tables that map JSON labels and keys to values and members. A reader calls json_enum or
 * json_record with a Tag of the type, found through the type's namespace, and fills a
 * default-built record from the table. A macro near the end declares the reading and describing
 * functions for these types, with the readers defined in the matching source file. Table order
 * matters as well as the keys, since a record can also be sent as an array.
 */
#pragma once

// Value types and argument records of the file-browser mutations.
//
// These records are read by the file browser's own rules: an enumeration's
// object form also takes an empty object as its unit value ("expected unit"
// otherwise), and surplus array elements are reported against the field
// count ("invalid length 3, expected 2 elements in sequence"). Every other
// rule is the shared reader's.

#include <optional>
#include <string>

#include "plugins/db/types/mutation/field_kinds.hpp"
#include "plugins/db/types/mutation/file_browser_sort.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::db::types::mutation {

// Each label is also the label of the schema's enumerated type of the same
// name in snake case (file_browser_os_root_kind, ...).

enum class FileBrowserOsRootKind { Home, Absolute };

// Matching is by exact text, so "home" and {"home":null} give Home while "Home" is an unknown
// variant. The labels are handed to that error in the order of these pairs.
constexpr auto json_enum(bc::json::Tag<FileBrowserOsRootKind>) {
    return bc::json::enumeration<FileBrowserOsRootKind>("FileBrowserOsRootKind",
                                                        {{FileBrowserOsRootKind::Home, "home"},
                                                         {FileBrowserOsRootKind::Absolute, "absolute"}});
}

enum class FileBrowserContextRootKind { Context, Link };

// A new enumerator needs a pair here too: read_labelled_enum searches only these pairs and cannot
// return a value without one.
constexpr auto json_enum(bc::json::Tag<FileBrowserContextRootKind>) {
    return bc::json::enumeration<FileBrowserContextRootKind>("FileBrowserContextRootKind",
                                                             {{FileBrowserContextRootKind::Context, "context"},
                                                              {FileBrowserContextRootKind::Link, "link"}});
}

enum class FileBrowserTrashState { Moving, Trashed };

// The object form carries the label as its single key: {"trashed":{}} gives Trashed, {"trashed":1}
// fails on its value, and an object with no key or two keys is refused before any label is looked
// up.
constexpr auto json_enum(bc::json::Tag<FileBrowserTrashState>) {
    return bc::json::enumeration<FileBrowserTrashState>("FileBrowserTrashState",
                                                        {{FileBrowserTrashState::Moving, "moving"},
                                                         {FileBrowserTrashState::Trashed, "trashed"}});
}

// One row of a context: a folder link or a trash entry.
struct FileBrowserEntityMutationArgs {
    std::string id;
    std::string context_id;

    // Compares member by member, which lets a test check a whole record against a literal.
    friend bool operator==(const FileBrowserEntityMutationArgs&, const FileBrowserEntityMutationArgs&) = default;
};

// The order of the field calls is the array order: ["k","c"] sets id to "k" and context_id to "c".
// Both are strings, so swapping the two calls would still compile and read arrays without an
// error, with the values exchanged.
constexpr auto json_record(bc::json::Tag<FileBrowserEntityMutationArgs>) {
    using namespace bc::json;
    using A = FileBrowserEntityMutationArgs;
    // Surplus is looked at last, so [1,"c","x"] is reported for the integer and not for its three
    // elements. Unknown::Deny refuses undeclared keys in the object form.
    return record<A>("FileBrowserEntityMutationArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id));
}

struct FileBrowserNavigationUpsertArgs {
    std::string context_id;
    // The initial value only gives the member a defined state before reading. It is no fallback:
    // leaving out osRootKind fails with a missing-field error.
    FileBrowserOsRootKind os_root_kind = FileBrowserOsRootKind::Home;
    std::string os_path;
    FileBrowserContextRootKind context_root_kind = FileBrowserContextRootKind::Context;
    std::string context_path;
    // Absent or null: no link. Its array position must still be there.
    std::optional<std::string> context_link_id;

    friend bool operator==(const FileBrowserNavigationUpsertArgs&, const FileBrowserNavigationUpsertArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserNavigationUpsertArgs>) {
    using namespace bc::json;
    using A = FileBrowserNavigationUpsertArgs;
    // Six fields, so an array needs six places even without a link:
    // ["c1","home","","context","",null]. A seventh element gives "invalid length 7, expected 6
    // elements in sequence".
    return record<A>("FileBrowserNavigationUpsertArgs", Unknown::Deny, field("contextId", &A::context_id),
                     field("osRootKind", &A::os_root_kind), field("osPath", &A::os_path),
                     field("contextRootKind", &A::context_root_kind), field("contextPath", &A::context_path),
                     field("contextLinkId", &A::context_link_id));
}

struct FileBrowserLinkCreateArgs {
    std::string id;
    std::string context_id;
    // Goes with target_path, as in "absolute" with "/t" or "home" with "t". The table lists them
    // as two separate fields and declares no rule between them.
    FileBrowserOsRootKind target_root_kind = FileBrowserOsRootKind::Home;
    std::string target_path;
    std::string display_name;

    friend bool operator==(const FileBrowserLinkCreateArgs&, const FileBrowserLinkCreateArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserLinkCreateArgs>) {
    using namespace bc::json;
    using A = FileBrowserLinkCreateArgs;
    // As an array this is ["k","c1","absolute","/t","t"]. The third place goes through the
    // enumeration's own reader, so a wrong label there is reported as an unknown variant.
    return record<A>("FileBrowserLinkCreateArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("targetRootKind", &A::target_root_kind),
                     field("targetPath", &A::target_path), field("displayName", &A::display_name));
}

struct FileBrowserRenameLinkArgs {
    std::string id;
    std::string context_id;
    std::string display_name;

    friend bool operator==(const FileBrowserRenameLinkArgs&, const FileBrowserRenameLinkArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserRenameLinkArgs>) {
    using namespace bc::json;
    using A = FileBrowserRenameLinkArgs;
    // None of the three may be left out: {"id":"k","contextId":"c1"} fails with "missing field
    // `displayName`".
    return record<A>("FileBrowserRenameLinkArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("displayName", &A::display_name));
}

// Has the fields of the create record in the same order, without the display name. A five-element
// create array sent here therefore reads its first four elements well and is then refused for
// length 5 against 4.
struct FileBrowserUpdateLinkTargetArgs {
    std::string id;
    std::string context_id;
    FileBrowserOsRootKind target_root_kind = FileBrowserOsRootKind::Home;
    std::string target_path;

    friend bool operator==(const FileBrowserUpdateLinkTargetArgs&, const FileBrowserUpdateLinkTargetArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserUpdateLinkTargetArgs>) {
    using namespace bc::json;
    using A = FileBrowserUpdateLinkTargetArgs;
    return record<A>("FileBrowserUpdateLinkTargetArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("targetRootKind", &A::target_root_kind),
                     field("targetPath", &A::target_path));
}

struct FileBrowserTrashBeginMoveArgs {
    std::string id;
    std::string context_id;
    std::string trash_name;
    // Kept beside trash_name because the two can differ: an entry with the path "a/x" can have the
    // trash name "x".
    std::string original_relative_path;

    friend bool operator==(const FileBrowserTrashBeginMoveArgs&, const FileBrowserTrashBeginMoveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserTrashBeginMoveArgs>) {
    using namespace bc::json;
    using A = FileBrowserTrashBeginMoveArgs;
    // All four are strings, so in an array the position alone tells them apart:
    // ["t","c1","x","a/x"].
    return record<A>("FileBrowserTrashBeginMoveArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("trashName", &A::trash_name),
                     field("originalRelativePath", &A::original_relative_path));
}

struct FileBrowserTrashRenameArgs {
    std::string id;
    std::string context_id;
    // Required together with the new name; reading does not compare the two with each other.
    std::string expected_trash_name;
    std::string trash_name;

    friend bool operator==(const FileBrowserTrashRenameArgs&, const FileBrowserTrashRenameArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserTrashRenameArgs>) {
    using namespace bc::json;
    using A = FileBrowserTrashRenameArgs;
    // The expected name stands before the new one, so ["t","c1","x","y"] reads "x" as
    // expected_trash_name and "y" as trash_name.
    return record<A>("FileBrowserTrashRenameArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("expectedTrashName", &A::expected_trash_name),
                     field("trashName", &A::trash_name));
}

struct FileBrowserTrashRemoveArgs {
    std::string id;
    std::string context_id;
    // Moving is only the state before reading. The input has to carry "moving" or "trashed", and
    // omitting expectedState is an error.
    FileBrowserTrashState expected_state = FileBrowserTrashState::Moving;

    friend bool operator==(const FileBrowserTrashRemoveArgs&, const FileBrowserTrashRemoveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserTrashRemoveArgs>) {
    using namespace bc::json;
    using A = FileBrowserTrashRemoveArgs;
    return record<A>("FileBrowserTrashRemoveArgs", Unknown::Deny, field("id", &A::id),
                     field("contextId", &A::context_id), field("expectedState", &A::expected_state));
}

struct FileBrowserSortPreferenceUpsertArgs {
    std::string folder_key;
    // This enumeration and the one below come from file_browser_sort.hpp, but their readers are
    // declared by the macro list at the end of this header, so they follow the same reading rules.
    FileBrowserSortColumn column = FileBrowserSortColumn::Name;
    FileBrowserSortDirection direction = FileBrowserSortDirection::Asc;

    friend bool operator==(const FileBrowserSortPreferenceUpsertArgs&,
                           const FileBrowserSortPreferenceUpsertArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserSortPreferenceUpsertArgs>) {
    using namespace bc::json;
    using A = FileBrowserSortPreferenceUpsertArgs;
    return record<A>("FileBrowserSortPreferenceUpsertArgs", Unknown::Deny, field("folderKey", &A::folder_key),
                     field("column", &A::column), field("direction", &A::direction));
}

struct FileBrowserSortPreferenceRemoveArgs {
    std::string folder_key;

    friend bool operator==(const FileBrowserSortPreferenceRemoveArgs&,
                           const FileBrowserSortPreferenceRemoveArgs&) = default;
};

constexpr auto json_record(bc::json::Tag<FileBrowserSortPreferenceRemoveArgs>) {
    using namespace bc::json;
    // With one field the length message uses the singular: ["k","x"] gives "invalid length 2,
    // expected 1 element in sequence".
    return record<FileBrowserSortPreferenceRemoveArgs>("FileBrowserSortPreferenceRemoveArgs", Unknown::Deny,
                                                       field("folderKey",
                                                             &FileBrowserSortPreferenceRemoveArgs::folder_key));
}

// The file browser's reading rules (see the top of this file), chosen over
// the shared reader's for these types; their form is their table's.
#define BC_FILE_BROWSER_READER(Type)                                                                        \
    Result<Type> read_json(bc::json::Tag<Type>, const Json& j, const bc::json::ReadOptions& options);       \
    constexpr std::string_view json_type_name(bc::json::Tag<Type>) { return bc::json::table_name<Type>(); } \
    inline bc::json::NamedDefinition describe_json(bc::json::Tag<Type>, bc::json::TypeCollection& types) {  \
        return bc::json::table_definition<Type>(types);                                                     \
    }
// A line here declares non-template overloads for one type; a type left out would not get the file
// browser's rules for object-form labels or surplus elements. The type has to be declared above,
// and its read_json needs a definition in the source file, while the other two functions are
// complete here.
BC_FILE_BROWSER_READER(FileBrowserOsRootKind)
BC_FILE_BROWSER_READER(FileBrowserContextRootKind)
BC_FILE_BROWSER_READER(FileBrowserTrashState)
BC_FILE_BROWSER_READER(FileBrowserSortColumn)
BC_FILE_BROWSER_READER(FileBrowserSortDirection)
BC_FILE_BROWSER_READER(FileBrowserEntityMutationArgs)
BC_FILE_BROWSER_READER(FileBrowserNavigationUpsertArgs)
BC_FILE_BROWSER_READER(FileBrowserLinkCreateArgs)
BC_FILE_BROWSER_READER(FileBrowserRenameLinkArgs)
BC_FILE_BROWSER_READER(FileBrowserUpdateLinkTargetArgs)
BC_FILE_BROWSER_READER(FileBrowserTrashBeginMoveArgs)
BC_FILE_BROWSER_READER(FileBrowserTrashRenameArgs)
BC_FILE_BROWSER_READER(FileBrowserTrashRemoveArgs)
BC_FILE_BROWSER_READER(FileBrowserSortPreferenceUpsertArgs)
BC_FILE_BROWSER_READER(FileBrowserSortPreferenceRemoveArgs)
#undef BC_FILE_BROWSER_READER

}  // namespace bc::plugins::db::types::mutation
