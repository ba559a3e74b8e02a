// FreeType faces, a glyph cache and UTF-8 decoding for the canvas's text.
#include "platform/vcl/TextRenderer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";
constexpr const char* kDefaultFiles[4] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                          "DejaVuSans-BoldOblique.ttf"};
// Rendered glyphs kept for reuse; past this many the cache starts over, which bounds its
// memory whatever sizes and characters callers ask for.
constexpr size_t kMaxCachedGlyphs = 4096;
// Font sizes beyond this are not text but a mistake; they are drawn at this size.
constexpr int32_t kMaxPixelSize = 1000;

struct TGlyph {
    FT_Pos Advance = 0;  // 26.6 fixed point
    int32_t Left = 0;    // bitmap offset from the pen position
    int32_t Top = 0;     // bitmap top above the base line
    int32_t Width = 0;
    int32_t Rows = 0;
    std::vector<uint8_t> Coverage;
};

struct TFace {
    std::string File;
    FT_Face Face = nullptr;
    bool Tried = false;
};

// Every FreeType object lives here and is used only under Lock.
struct TTextState {
    // Guards everything below. RenderText calls the caller's Plot under it for each covered
    // pixel (the glyphs it walks live in the cache), so a Plot must not measure or draw text
    // itself. Taken after a canvas's lock, never before one.
    TZkMutex Lock;
    FT_Library Library ZK_GUARDED_BY(Lock) = nullptr;
    bool LibraryTried ZK_GUARDED_BY(Lock) = false;
    TFace Faces[4] ZK_GUARDED_BY(Lock);
    std::map<std::tuple<int, int32_t, char32_t>, TGlyph> Glyphs ZK_GUARDED_BY(Lock);

    TTextState() {
        for (int i = 0; i < 4; ++i) Faces[i].File = std::string(kFontDir) + kDefaultFiles[i];
    }
    ~TTextState() {
        for (TFace& f : Faces)
            if (f.Face != nullptr) FT_Done_Face(f.Face);
        if (Library != nullptr) FT_Done_FreeType(Library);
    }

    FT_Face Open(int Index) ZK_REQUIRES(Lock) {
        if (!LibraryTried) {
            LibraryTried = true;
            if (FT_Init_FreeType(&Library) != 0) Library = nullptr;
        }
        if (Library == nullptr) return nullptr;
        TFace& f = Faces[Index];
        if (!f.Tried) {
            f.Tried = true;
            if (FT_New_Face(Library, f.File.c_str(), 0, &f.Face) != 0) f.Face = nullptr;
        }
        return f.Face;
    }

    // The face for a font's style; a missing italic face falls back to the upright one.
    FT_Face FaceFor(const TFont& Font, int& Index) ZK_REQUIRES(Lock) {
        Index = (Font.Style().Contains(fsBold) ? 1 : 0) + (Font.Style().Contains(fsItalic) ? 2 : 0);
        FT_Face face = Open(Index);
        if (face == nullptr && Index >= 2) {
            Index -= 2;
            face = Open(Index);
        }
        return face;
    }

    // Em size in pixels: a negative height is the character height, a positive one the
    // cell height (ascent plus descent), 0 the default 8 points.
    static int32_t PixelSize(const TFont& Font, FT_Face Face) {
        int32_t h = Font.Height();
        int32_t em = 11;
        if (h < 0) {
            em = h == INT32_MIN ? kMaxPixelSize : -h;
        } else if (h > 0) {
            double cell = Face != nullptr ? static_cast<double>(Face->ascender - Face->descender) : 0;
            double units = Face != nullptr ? Face->units_per_EM : 0;
            em = (cell > 0 && units > 0) ? static_cast<int32_t>(std::lround(h * units / cell)) : h;
        }
        return std::clamp(em, 1, kMaxPixelSize);
    }

    FT_Face Sized(const TFont& Font, int& Index, int32_t& Em) ZK_REQUIRES(Lock) {
        FT_Face face = FaceFor(Font, Index);
        if (face == nullptr) return nullptr;
        Em = PixelSize(Font, face);
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(Em)) != 0) return nullptr;
        return face;
    }

    const TGlyph* Glyph(FT_Face Face, int Index, int32_t Em, char32_t Code) ZK_REQUIRES(Lock) {
        auto key = std::make_tuple(Index, Em, Code);
        auto it = Glyphs.find(key);
        if (it != Glyphs.end()) return &it->second;
        if (FT_Load_Char(Face, Code, FT_LOAD_RENDER) != 0) return nullptr;
        if (Glyphs.size() >= kMaxCachedGlyphs) Glyphs.clear();
        FT_GlyphSlot slot = Face->glyph;
        TGlyph g;
        g.Advance = slot->advance.x;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.buffer != nullptr) {
            g.Left = slot->bitmap_left;
            g.Top = slot->bitmap_top;
            g.Width = static_cast<int32_t>(bm.width);
            g.Rows = static_cast<int32_t>(bm.rows);
            g.Coverage.resize(static_cast<size_t>(g.Width) * g.Rows);
            for (int32_t r = 0; r < g.Rows; ++r) {
                const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
                std::copy(src, src + g.Width, g.Coverage.begin() + static_cast<ptrdiff_t>(r) * g.Width);
            }
        }
        return &Glyphs.emplace(key, std::move(g)).first->second;
    }
};

TTextState& State() {
    static TTextState state;
    return state;
}

// Decodes one UTF-8 character at Pos and moves past it; malformed bytes give U+FFFD.
char32_t NextCodePoint(std::string_view Text, size_t& Pos) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(Text[i]); };
    uint8_t lead = byte(Pos++);
    if (lead < 0x80) return lead;
    int extra = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
    if (extra < 0 || lead >= 0xF8) return 0xFFFD;
    char32_t code = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        if (Pos >= Text.size() || (byte(Pos) & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (byte(Pos++) & 0x3F);
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return code;
}

int32_t Round26_6(FT_Pos Value) { return static_cast<int32_t>((Value + 32) >> 6); }

}  // namespace

int32_t FontPixelSize(const TFont& Font) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    int index = 0;
    return TTextState::PixelSize(Font, s.FaceFor(Font, index));
}

bool TextFontAvailable(const TFont& Font) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    int index = 0;
    return s.FaceFor(Font, index) != nullptr;
}

TTextMetrics TextMetrics(const TFont& Font) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    int index = 0;
    int32_t em = 0;
    FT_Face face = s.Sized(Font, index, em);
    TTextMetrics m;
    if (face == nullptr) return m;
    m.Ascent = static_cast<int32_t>((face->size->metrics.ascender + 63) >> 6);
    m.Descent = static_cast<int32_t>((-face->size->metrics.descender + 63) >> 6);
    m.Height = m.Ascent + m.Descent;
    return m;
}

int32_t TextAdvance(const TFont& Font, std::string_view Text) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    int index = 0;
    int32_t em = 0;
    FT_Face face = s.Sized(Font, index, em);
    if (face == nullptr) return 0;
    FT_Pos pen = 0;
    for (size_t pos = 0; pos < Text.size();) {
        const TGlyph* g = s.Glyph(face, index, em, NextCodePoint(Text, pos));
        if (g != nullptr) pen += g->Advance;
    }
    return Round26_6(pen);
}

void RenderText(const TFont& Font, std::string_view Text, int32_t X, int32_t Y, const TGlyphPlot& Plot) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    int index = 0;
    int32_t em = 0;
    FT_Face face = s.Sized(Font, index, em);
    if (face == nullptr || !Plot) return;
    const int64_t baseLine = int64_t{Y} + ((face->size->metrics.ascender + 63) >> 6);
    FT_Pos pen = 0;
    for (size_t pos = 0; pos < Text.size();) {
        const TGlyph* g = s.Glyph(face, index, em, NextCodePoint(Text, pos));
        if (g == nullptr) continue;
        const int64_t left = int64_t{X} + Round26_6(pen) + g->Left;
        const int64_t top = baseLine - g->Top;
        for (int32_t r = 0; r < g->Rows; ++r) {
            for (int32_t c = 0; c < g->Width; ++c) {
                uint8_t coverage = g->Coverage[static_cast<size_t>(r) * g->Width + c];
                int64_t px = left + c, py = top + r;
                if (coverage != 0 && px >= INT32_MIN && px <= INT32_MAX && py >= INT32_MIN && py <= INT32_MAX)
                    Plot(static_cast<int32_t>(px), static_cast<int32_t>(py), coverage);
            }
        }
        pen += g->Advance;
    }
}

void SetTextFontFiles(const std::string& Regular, const std::string& Bold, const std::string& Italic,
                      const std::string& BoldItalic) {
    TTextState& s = State();
    TZkGuard guard(s.Lock);
    const std::string* files[4] = {&Regular, &Bold, &Italic, &BoldItalic};
    for (int i = 0; i < 4; ++i) {
        TFace& f = s.Faces[i];
        if (f.Face != nullptr) FT_Done_Face(f.Face);
        f.Face = nullptr;
        f.Tried = false;
        f.File = files[i]->empty() ? std::string(kFontDir) + kDefaultFiles[i] : *files[i];
    }
    s.Glyphs.clear();
}

}  // namespace orbusta
