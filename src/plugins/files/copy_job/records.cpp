/*
 * Turns a job status into the text its json_enum table gives.
 */
#include "plugins/files/copy_job/records.hpp"

namespace bc::plugins::files::copy_job {

std::string_view status_name(CopyJobStatus status) { return json::enum_name(status); }

}  // namespace bc::plugins::files::copy_job
