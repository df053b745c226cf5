#pragma once

// The one way the rest of the system acts on downloads: start one without a
// tab, stop, pause and resume by id, cancel everything at exit, re-key a
// closing tab's downloads, and whether downloads run.
//
// Any thread (engine work is posted to the UI thread); none fails: an
// unknown id or a refused request shows in the log only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/browser/downloads/meta/meta.hpp"
#include "plugins/browser/request_context/request_context.hpp"

namespace bc::plugins::browser::downloads::controller {

// The hidden browser it may open takes its profile's context from `contexts`.
void new_download(std::string_view url, std::string_view context_id, std::string_view profile_id,
                  std::shared_ptr<request_context::RequestContexts> contexts);
void stop_download(std::string_view id);
void pause_download(std::string_view id);
void resume_download(std::string_view id);
// Stops every known download and drops the background queues; answers how
// many downloads were known.
std::size_t cancel_all_downloads();
void reassign_tab(std::string_view old_tab_id, std::string_view new_tab_id);
bool has_active_downloads();
bool has_active_downloads_for_context(std::string_view context_id);
bool has_active_downloads_for_profile(std::string_view profile_id);

// Ends one download's bookkeeping (the update path calls it). Any thread.
void finish_download(const meta::DownloadMeta& record);

}  // namespace bc::plugins::browser::downloads::controller
