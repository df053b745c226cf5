// Stands in for the desktop's opener in tests: appends its arguments, each
// followed by a NUL byte and the record by a newline, to the file named by
// BC_FAKE_OPENER_LOG, then exits with BC_FAKE_OPENER_EXIT (default 0) or,
// with BC_FAKE_OPENER_SLEEP_MS, after sleeping that long.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (const char* log = std::getenv("BC_FAKE_OPENER_LOG")) {
        if (std::FILE* out = std::fopen(log, "ab")) {
            for (int i = 1; i < argc; ++i) {
                std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
            }
            std::fputc('\n', out);
            std::fclose(out);
        }
    }
    if (const char* sleep_ms = std::getenv("BC_FAKE_OPENER_SLEEP_MS")) {
        usleep(static_cast<useconds_t>(std::atoi(sleep_ms)) * 1000);
    }
    const char* code = std::getenv("BC_FAKE_OPENER_EXIT");
    return code ? std::atoi(code) : 0;
}
