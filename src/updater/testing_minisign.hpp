#pragma once

// For the updater's tests: Debian's minisign (keys and signatures made and
// cross-checked) and the Base64 form the updater reads them in.

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace bc::updater::testing {

inline bool minisign_installed() {
    return !std::string_view(BC_MINISIGN_PROGRAM).empty() && std::filesystem::exists(BC_MINISIGN_PROGRAM);
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// minisign with `args`; its exit status.
inline int run_minisign(const std::string& args) {
    const std::string command = std::string(BC_MINISIGN_PROGRAM) + " " + args + " >/dev/null 2>&1 </dev/null";
    return std::system(command.c_str());
}

// A key pair without password: DIR/NAME.pub and DIR/NAME.key.
inline bool make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
    return run_minisign("-G -W -p " + quoted(dir / (name + ".pub")) + " -s " + quoted(dir / (name + ".key"))) == 0;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace bc::updater::testing
