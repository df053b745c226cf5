#pragma once

// The "opener" plugin: the system opens a URL, a file or a folder with the
// program the desktop chooses.
//
//   open_url           {"url": text, "with": text?}   -> null
//   open_path          {"path": text, "with": text?}  -> null
//   reveal_item_in_dir {"path": text}                 -> null (opens the item's folder)
//
// open_url admits a URL when a "url" value of the call's scopes, read as a
// glob over the raw text ("*" any run, "/" included; case-sensitive),
// matches it and no deny value does. open_path admits an absolute path by
// the path scope of the file-system plugin, built from the "path" values.
// Naming a program ("with") is refused: no scope value names one. Refusals:
// "Not allowed to open url {}{}" / "Not allowed to open path {}{}", the
// second placeholder " with <program>" when one was named.
//
// The opener program is run with posix_spawn and an argument vector, never
// through a shell, with the one target as its only argument; an admitted
// target begins with a scheme or "/", so it cannot pass for an option. The
// call waits a short while for the program: a failure to start or a non-zero
// exit in that time is the call's error; a program still running then is
// left to a reaper, which collects it when it ends.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/paths/app_folders.hpp"
#include "platform/shell/plugin.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell::opener {

struct OpenerSettings {
    // The program that opens targets (Debian's xdg-utils); tests give a fake.
    std::filesystem::path program = "/usr/bin/xdg-open";
    // What the path variables of scope values resolve against.
    paths::FolderQuery folders;
    // How long a call waits for the program's exit status.
    std::chrono::milliseconds wait_for_exit = std::chrono::seconds(5);
};

// Glob over raw text: "*" matches any run of bytes, every other byte itself.
bool url_glob_matches(std::string_view pattern, std::string_view text);

// Runs `program` with `target` as its single argument and waits up to
// `wait` for it. A failure is worded for a person (the program's path, exit
// status or signal only go to the log): "Nothing on this computer opens
// links and files: {program's file name} cannot be started" when it cannot
// start, else opener_failure_text of its exit status (-1 for a signal).
Result<void> run_opener(const std::filesystem::path& program, std::string_view target, std::chrono::milliseconds wait);

// What a person reads when the opener ended with `status` (xdg-open's
// statuses): 2 "The file is not there any more." (or folder, or link's
// target), 3 "No application is set up for {kind}", 4 "The application set
// up for {kind} could not open it", 5 "There is no permission to read it",
// any other "The desktop could not open it". {kind} is "mailto: links" for
// a URL, ".pdf files" for a file, "folders" for a folder ("links like
// this" / "files like this" when the scheme or extension is unusual).
std::string opener_failure_text(std::string_view target, int status);

std::unique_ptr<Plugin> opener_plugin(OpenerSettings settings);

}  // namespace bc::platform::shell::opener
