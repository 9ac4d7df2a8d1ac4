/*
 * Gives the program read-only access to font files linked into it as raw bytes. Begin and end
 * symbols become spans, and embedded_fonts pairs each with its file name, copying no font data.
 */
#include "embedded_fonts.hpp"

// The end symbol marks the address just past the last byte; no size is stored.
#define ZEL_FONT_SYMBOLS(sym)                        \
    extern "C" const unsigned char zel_font_##sym[]; \
    extern "C" const unsigned char zel_font_##sym##_end[];

ZEL_FONT_SYMBOLS(Cousine_Regular)
ZEL_FONT_SYMBOLS(Cousine_Bold)
ZEL_FONT_SYMBOLS(fa_solid_900)
ZEL_FONT_SYMBOLS(fa_regular_400)
ZEL_FONT_SYMBOLS(fa_brands_400)

namespace zelvane::resources {

namespace {
std::span<const unsigned char> span_of(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

const std::vector<EmbeddedFont>& embedded_fonts() {
    // Built on the first call; the returned reference stays valid until exit.
    static const std::vector<EmbeddedFont> fonts = {
        {"Cousine-Regular.ttf", span_of(zel_font_Cousine_Regular, zel_font_Cousine_Regular_end)},
        {"Cousine-Bold.ttf", span_of(zel_font_Cousine_Bold, zel_font_Cousine_Bold_end)},
        {"fa-solid-900.ttf", span_of(zel_font_fa_solid_900, zel_font_fa_solid_900_end)},
        {"fa-regular-400.ttf", span_of(zel_font_fa_regular_400, zel_font_fa_regular_400_end)},
        {"fa-brands-400.ttf", span_of(zel_font_fa_brands_400, zel_font_fa_brands_400_end)},
    };
    return fonts;
}

}  // namespace zelvane::resources
