// The version a harness build reports; the rest of the harness is compiled
// once for both builds.
extern const char* const bc_harness_version;
const char* const bc_harness_version = BC_HARNESS_VERSION;
