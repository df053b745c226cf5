#include "util/heap_release.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long heap_release_test_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// A burst of small blocks freed on a thread stays with its heap until the
// thread gives it back; once given, the next idle look leaves it alone.
TEST(HeapRelease, AnIdleThreadGivesBackABurstOnceAndThenLeavesTheHeapAlone) {
    std::thread([] {
        // Whatever earlier tests left is settled first.
        bc::util::heap::release_if_grown();
        EXPECT_FALSE(bc::util::heap::release_if_grown());

        constexpr std::size_t block = 1024;
        constexpr std::size_t count = (96u << 20) / block;
        std::vector<char*> blocks;
        blocks.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            blocks.push_back(new char[block]);
            std::memset(blocks.back(), 1, block);
        }
        // The last block stays, so the heap cannot shrink from its top alone.
        char* pin = blocks.back();
        blocks.pop_back();
        for (char* b : blocks) delete[] b;
        const long held = heap_release_test_rss_kib();

        EXPECT_TRUE(bc::util::heap::release_if_grown());
        EXPECT_LT(heap_release_test_rss_kib(), held - (48 << 10)) << "the freed burst stayed resident";
        EXPECT_FALSE(bc::util::heap::release_if_grown()) << "an idle heap was collected again";
        delete[] pin;
    }).join();
}

}  // namespace
