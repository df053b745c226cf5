#pragma once

// Which allocator a benchmark program runs on, for its printed context.

#include <dlfcn.h>

#include <string>

namespace bc::bench {

// The file of the malloc that the process calls: libc's, or that of the
// allocator the program links (bench/CMakeLists.txt).
inline std::string malloc_library() {
    Dl_info info{};
    void* found = ::dlsym(RTLD_DEFAULT, "malloc");
    if (found == nullptr || ::dladdr(found, &info) == 0 || info.dli_fname == nullptr) return "(unknown)";
    return info.dli_fname;
}

}  // namespace bc::bench
