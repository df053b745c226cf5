#pragma once

// The server's font book: font files registered by path, looked up by family,
// and the system font.
//
// A file is read once at registration (at most max_font_file_bytes) and its
// family and style names come from FreeType; nothing keeps the file open.
// Thread use: any thread. Each read has its own FreeType library (FreeType's
// library is not safe for concurrent use), and one lock guards the book.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::windowing {

inline constexpr std::size_t max_font_file_bytes = 32 * 1024 * 1024;
// At most this many faces are registered at once.
inline constexpr std::size_t max_registered_fonts = 512;

inline constexpr std::string_view system_font_family = "DejaVu Sans";
// Where Debian's fonts-dejavu-core puts the system font.
inline constexpr std::string_view system_font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct FontFace {
    std::string family;  // "DejaVu Sans"
    std::string style;   // "Book", "Bold"; empty when the file names none
    std::filesystem::path path;

    friend bool operator==(const FontFace&, const FontFace&) = default;
};

// A face at a point size, as text fields use it.
struct Font {
    FontFace face;
    double size = 0;

    friend bool operator==(const Font&, const Font&) = default;
};

// Reads a font file's first face. Refused: a path that is not a regular file,
// a file larger than the limit, a file FreeType cannot read as a font, a face
// without a family name.
Result<FontFace> read_font_file(const std::filesystem::path& path);

class FontBook {
public:
    // The system font file is overridable so that a missing one can be shown.
    explicit FontBook(std::filesystem::path system_font_file = std::filesystem::path(system_font_path));
    ~FontBook();
    FontBook(const FontBook&) = delete;
    FontBook& operator=(const FontBook&) = delete;

    // Registers the file's face and gives it. A path registered before gives
    // its face again without a second entry.
    Result<FontFace> register_file(const std::filesystem::path& path);

    // The first face registered under the family (exact, case-sensitive match).
    std::optional<FontFace> lookup(std::string_view family) const;

    // The font of that family at that size, or the system font at that size
    // when the family is not registered.
    Result<Font> font_or_system(std::string_view family, double size);

    // DejaVu Sans, read (and registered) on first use. Its absence is an error
    // that names the package to install.
    Result<FontFace> system_font();

private:
    Result<FontFace> register_locked(const std::filesystem::path& path);

    std::filesystem::path m_system_font_file;
    mutable std::mutex m_mutex;
    std::vector<FontFace> m_faces;  // guarded by m_mutex, in registration order
};

}  // namespace bc::platform::windowing
