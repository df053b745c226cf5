#pragma once

// The rule that turns a file-system error into a metadata error (codes 501
// to 504), shared by the listings and the folder size. Pure.

#include "platform/os/fs/fs.hpp"
#include "types/error.hpp"

namespace bc::plugins::files::file_metadata {

// EPERM 504; not found 502; not a directory or invalid input (a NUL in the
// path included) 503; every other error 501, EACCES too.
types::error::FileMetadataError map_fs_error(const platform::os::fs::OsError& error);
types::error::Error metadata_error(const platform::os::fs::OsError& error);
// 501 "Os Error".
types::error::Error os_error();
// 504 with the own-data rule's text: the path lies in the application's own
// data, which the file commands never read.
types::error::Error own_data_error();

}  // namespace bc::plugins::files::file_metadata
