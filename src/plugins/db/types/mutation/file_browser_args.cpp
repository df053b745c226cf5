/*
 * Defines the read_json overloads that the header declares for the file-browser enumerations and
 * argument records. Enumerations go to read_labelled_enum and records to
 * read_record_counting_surplus, so the rules themselves live in field_kinds.hpp and are
 * instantiated here for these types.
 */
#include "plugins/db/types/mutation/file_browser_args.hpp"

namespace bc::plugins::db::types::mutation {

// The options parameter has no name because label matching does not use it, but it must stay in
// the signature to match the header's declaration. A type added to the header's reader list needs
// a line here, or calls to its read_json fail at link time.
#define BC_FILE_BROWSER_ENUM_READER(Type)                                                      \
    Result<Type> read_json(bc::json::Tag<Type>, const Json& j, const bc::json::ReadOptions&) { \
        return read_labelled_enum<Type>(j);                                                    \
    }
BC_FILE_BROWSER_ENUM_READER(FileBrowserOsRootKind)
BC_FILE_BROWSER_ENUM_READER(FileBrowserContextRootKind)
BC_FILE_BROWSER_ENUM_READER(FileBrowserTrashState)
BC_FILE_BROWSER_ENUM_READER(FileBrowserSortColumn)
BC_FILE_BROWSER_ENUM_READER(FileBrowserSortDirection)
#undef BC_FILE_BROWSER_ENUM_READER

#define BC_FILE_BROWSER_RECORD_READER(Type)                                                            \
    Result<Type> read_json(bc::json::Tag<Type>, const Json& j, const bc::json::ReadOptions& options) { \
        return read_record_counting_surplus<Type>(j, options);                                         \
    }
BC_FILE_BROWSER_RECORD_READER(FileBrowserEntityMutationArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserNavigationUpsertArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserLinkCreateArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserRenameLinkArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserUpdateLinkTargetArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserTrashBeginMoveArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserTrashRenameArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserTrashRemoveArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserSortPreferenceUpsertArgs)
BC_FILE_BROWSER_RECORD_READER(FileBrowserSortPreferenceRemoveArgs)
#undef BC_FILE_BROWSER_RECORD_READER

}  // namespace bc::plugins::db::types::mutation
