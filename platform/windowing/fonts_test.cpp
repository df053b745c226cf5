#include "platform/windowing/fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace bc::platform::windowing {
namespace {

namespace fs = std::filesystem;

class WindowingFonts : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("bc-fonts-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = m_dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    fs::path m_dir;
};

const fs::path dejavu_dir = "/usr/share/fonts/truetype/dejavu";

TEST_F(WindowingFonts, RegistersRealFontsAndLooksThemUpByFamily) {
    FontBook book;
    struct Case {
        std::string file;
        std::string family;
        std::string style;
    };
    const Case cases[] = {
        {"DejaVuSans.ttf", "DejaVu Sans", "Book"},
        {"DejaVuSans-Bold.ttf", "DejaVu Sans", "Bold"},
        {"DejaVuSansMono.ttf", "DejaVu Sans Mono", "Book"},
        {"DejaVuSerif-Italic.ttf", "DejaVu Serif", "Italic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto face = book.register_file(dejavu_dir / c.file);
        ASSERT_TRUE(face.has_value()) << face.error().to_string();
        EXPECT_EQ(*face, (FontFace{c.family, c.style, dejavu_dir / c.file}));
    }
    // The first face of a family answers for it; the family match is exact.
    EXPECT_EQ(book.lookup("DejaVu Sans")->path, dejavu_dir / "DejaVuSans.ttf");
    EXPECT_EQ(book.lookup("DejaVu Sans Mono")->style, "Book");
    EXPECT_EQ(book.lookup("dejavu sans"), std::nullopt);
    EXPECT_EQ(book.lookup("Onest"), std::nullopt);
    // Registering a path again changes nothing.
    EXPECT_EQ(book.register_file(dejavu_dir / "DejaVuSans-Bold.ttf")->style, "Bold");
    EXPECT_EQ(book.lookup("DejaVu Sans")->style, "Book");
}

TEST_F(WindowingFonts, RefusesFilesThatAreNotFonts) {
    FontBook book;
    const fs::path text = write("notes.ttf", "this is plain text, not a font\n");
    const fs::path empty = write("empty.ttf", "");
    // A real font's first bytes: the header promises tables that are not there.
    std::string head;
    {
        std::ifstream in(dejavu_dir / "DejaVuSans.ttf", std::ios::binary);
        head.resize(64);
        in.read(head.data(), 64);
    }
    const fs::path cut = write("cut.ttf", head);
    const fs::path fifo = m_dir / "pipe.ttf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = m_dir / "big.ttf";
    { std::ofstream out(big, std::ios::binary); }
    fs::resize_file(big, max_font_file_bytes + 1);

    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {text, "failed to register font: " + text.string() + " is not a font file"},
        {empty, "failed to register font: " + empty.string() + " is not a font file"},
        {cut, "failed to register font: " + cut.string() + " is not a font file"},
        {m_dir, "failed to register font: " + m_dir.string() + " is not a regular file"},
        {fifo, "failed to register font: " + fifo.string() + " is not a regular file"},
        {m_dir / "absent.ttf",
         "failed to register font: cannot open " + (m_dir / "absent.ttf").string() + ": No such file or directory"},
        {big, "failed to register font: " + big.string() +
                  " is 33554433 bytes, more than the 33554432 bytes a font file may have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = book.register_file(c.path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(book.lookup("DejaVu Sans"), std::nullopt);
}

TEST_F(WindowingFonts, SystemFontIsDejaVuSansAndItsAbsenceIsClear) {
    FontBook book;
    auto system = book.system_font();
    ASSERT_TRUE(system.has_value()) << system.error().to_string();
    EXPECT_EQ(system->family, "DejaVu Sans");
    EXPECT_EQ(book.lookup("DejaVu Sans"), *system);
    auto fallback = book.font_or_system("Onest", 14);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(*fallback, (Font{*system, 14}));
    ASSERT_TRUE(book.register_file(dejavu_dir / "DejaVuSerif.ttf").has_value());
    EXPECT_EQ(book.font_or_system("DejaVu Serif", 12)->face.path, dejavu_dir / "DejaVuSerif.ttf");

    const fs::path gone = m_dir / "DejaVuSans.ttf";
    FontBook without(gone);
    EXPECT_EQ(without.system_font().error().to_string(),
              "the system font DejaVu Sans is not available (install fonts-dejavu-core): failed to register "
              "font: cannot open " +
                  gone.string() + ": No such file or directory");
    EXPECT_EQ(without.font_or_system("Onest", 14).error().to_string(), without.system_font().error().to_string());

    FontBook wrong(dejavu_dir / "DejaVuSansMono.ttf");
    EXPECT_EQ(wrong.system_font().error().to_string(), "the system font file " +
                                                           (dejavu_dir / "DejaVuSansMono.ttf").string() +
                                                           " holds the family DejaVu Sans Mono, not DejaVu Sans");
}

}  // namespace
}  // namespace bc::platform::windowing
