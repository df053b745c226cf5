// bc_long_functions_check <root> <accepted list> [--list] [folder...]: checks
// that no function of the folders (default: src platform) runs to 80 lines or
// more unless the list accepts it. With --list it also prints every long
// function found, accepted or not. Exit code 0 when all is within the rule, 1
// with findings, 2 when the tree or the list cannot be read.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/long_functions/long_functions.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bc_long_functions_check <root> <accepted list> [--list] [folder...]\n");
        return 2;
    }
    std::vector<std::string> folders(argv + 3, argv + argc);
    const bool list = !folders.empty() && folders.front() == "--list";
    if (list) folders.erase(folders.begin());
    if (folders.empty()) folders = {"src", "platform"};
    const bc::Result<bc::long_functions::Report> report = bc::long_functions::check(argv[1], folders, argv[2]);
    if (!report) {
        std::fprintf(stderr, "long functions: %s\n", report.error().to_string().c_str());
        return 2;
    }
    if (list) {
        for (const std::string& line : report->long_ones) std::printf("%s\n", line.c_str());
    }
    std::fputs(bc::long_functions::render(*report).c_str(), stdout);
    return report->findings.empty() ? 0 : 1;
}
