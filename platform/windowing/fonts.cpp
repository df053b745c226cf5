#include "platform/windowing/fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>
#include <fmt/std.h>

namespace bc::platform::windowing {
namespace {

class FontFileFd {
public:
    explicit FontFileFd(int fd) : m_fd(fd) {}
    ~FontFileFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FontFileFd(const FontFileFd&) = delete;
    FontFileFd& operator=(const FontFileFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

Result<std::vector<unsigned char>> read_font_bytes(const std::filesystem::path& path) {
    // Non-blocking so that a FIFO under the path cannot stall the open.
    FontFileFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return fail("cannot open {}: {}", path.string(), std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail("cannot read {}: {}", path.string(), std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("{} is not a regular file", path.string());
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_font_file_bytes) {
        return fail("{} is {} bytes, more than the {} bytes a font file may have", path.string(), st.st_size,
                    max_font_file_bytes);
    }
    // One byte more than allowed, to notice a file that grew since fstat.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot read {}: {}", path.string(), std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
        if (have > max_font_file_bytes) {
            return fail("{} grew beyond the {} bytes a font file may have", path.string(), max_font_file_bytes);
        }
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

Result<FontFace> read_font_file(const std::filesystem::path& path) {
    auto bytes = BC_TRY(read_font_bytes(path));
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        return fail("cannot start FreeType");
    }
    FT_Face face = nullptr;
    const FT_Error error = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
    if (error != 0) {
        FT_Done_FreeType(library);
        return fail("{} is not a font file", path.string());
    }
    FontFace out;
    out.path = path;
    if (face->family_name != nullptr) {
        out.family = face->family_name;
    }
    if (face->style_name != nullptr) {
        out.style = face->style_name;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (out.family.empty()) {
        return fail("{} is a font file without a family name", path.string());
    }
    return out;
}

FontBook::FontBook(std::filesystem::path system_font_file) : m_system_font_file(std::move(system_font_file)) {}

FontBook::~FontBook() = default;

Result<FontFace> FontBook::register_file(const std::filesystem::path& path) {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& f : m_faces) {
            if (f.path == path) {
                return f;
            }
        }
    }
    // Read outside the lock: a large file must not hold up lookups.
    auto face = BC_TRY(read_font_file(path).context("failed to register font"));
    std::lock_guard lock(m_mutex);
    for (const auto& f : m_faces) {
        if (f.path == path) {
            return f;
        }
    }
    if (m_faces.size() >= max_registered_fonts) {
        return fail("failed to register font: {} fonts are registered already", max_registered_fonts);
    }
    m_faces.push_back(face);
    return face;
}

std::optional<FontFace> FontBook::lookup(std::string_view family) const {
    std::lock_guard lock(m_mutex);
    for (const auto& f : m_faces) {
        if (f.family == family) {
            return f;
        }
    }
    return std::nullopt;
}

Result<Font> FontBook::font_or_system(std::string_view family, double size) {
    if (auto face = lookup(family)) {
        return Font{std::move(*face), size};
    }
    auto system = BC_TRY(system_font());
    return Font{std::move(system), size};
}

Result<FontFace> FontBook::system_font() {
    auto face = register_file(m_system_font_file);
    if (!face) {
        return fail("the system font {} is not available (install fonts-dejavu-core): {}", system_font_family,
                    face.error().to_string());
    }
    if (face->family != system_font_family) {
        return fail("the system font file {} holds the family {}, not {}", m_system_font_file.string(), face->family,
                    system_font_family);
    }
    return face;
}

}  // namespace bc::platform::windowing
