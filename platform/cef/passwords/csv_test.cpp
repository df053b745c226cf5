// The record counter against the reader it stands for: random texts made of
// the bytes that matter (quotes, both line ends, a byte-order mark, non-ASCII),
// whole and fed in pieces of every size, so that quotes and line ends fall on
// every side of a 64-byte block and of a piece.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/cef/passwords/csv.hpp"

namespace bc::platform::cef::passwords::csv {
namespace {

std::size_t records_read(std::string_view text) {
    std::size_t n = 0;
    read(text, [&](Record&) {
        ++n;
        return true;
    });
    return n;
}

bool all_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

TEST(CsvRecordCounter, CountsWhatTheReaderReadsWholeAndInPieces) {
    std::mt19937_64 random(20261219);
    const std::string alphabet[] = {"a", "b", ",", "\"", "\"\"", "\n", "\r", "\r\n", "\xE9", std::string(70, 'x')};
    for (int round = 0; round < 20000; ++round) {
        std::string text = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
        const std::size_t parts = random() % 60;
        for (std::size_t k = 0; k < parts; ++k) text += alphabet[random() % std::size(alphabet)];
        SCOPED_TRACE(fmt::format("round {}: {:?}", round, text));
        const std::size_t expected = records_read(text);
        ASSERT_EQ(count_records(text), expected);
        RecordCounter pieces;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t size = std::min<std::size_t>(text.size() - at, random() % 5 == 0 ? 1 : random() % 150);
            pieces.feed(std::string_view(text).substr(at, size));
            at += size;
        }
        ASSERT_EQ(pieces.records(), expected);
        ASSERT_EQ(pieces.ascii(), all_ascii(text));
    }
}

TEST(CsvRecordCounter, TheEdgesOfAMarkAndOfTheText) {
    const std::string mark = "\xEF\xBB\xBF";
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},         {mark, 0},        {mark + "\r\n", 0}, {mark + "\n", 0},
        {mark + "a", 1}, {mark + "\"", 1}, {"\xEF\xBB", 1},    {"\n\r\n\r", 0},
        {"\"\n\n\"", 1}, {"a\"\nb", 1},    {"a\"\"\nb", 2},    {std::string(64, 'a') + "\n" + std::string(63, 'b'), 2},
    };
    for (const auto& [text, records] : cases) {
        SCOPED_TRACE(fmt::format("{:?}", text));
        EXPECT_EQ(records_read(text), records);
        EXPECT_EQ(count_records(text), records);
    }
}

}  // namespace
}  // namespace bc::platform::cef::passwords::csv
