// bc_layers_check <root> [folder...]: checks the includes of the folders
// (default: src platform bench) against the libraries' declared dependencies.
// Exit code 0 when all is within them, 1 with findings, 2 when the tree cannot
// be read.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/layers/layers.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bc_layers_check <root> [folder...]\n");
        return 2;
    }
    std::vector<std::string> folders(argv + 2, argv + argc);
    if (folders.empty()) folders = {"src", "platform", "bench"};
    const bc::Result<bc::layers::Report> report = bc::layers::check(argv[1], folders);
    if (!report) {
        std::fprintf(stderr, "layers: %s\n", report.error().to_string().c_str());
        return 2;
    }
    std::fputs(bc::layers::render(*report).c_str(), stdout);
    return report->findings.empty() ? 0 : 1;
}
