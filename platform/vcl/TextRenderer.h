// Text through FreeType with the DejaVu fonts: measuring and rasterising UTF-8 text in a
// class-library font. One process-wide set of faces, guarded by its own lock, so any
// thread may measure or draw; when a font file cannot be opened, text has no ink and no width.
// Lock order: docs/threads.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orbusta {

class TFont;

// Vertical measures of a font in pixels: the cell is Ascent above the base line and
// Descent below it; Height = Ascent + Descent.
struct TTextMetrics {
    int32_t Ascent = 0;
    int32_t Descent = 0;
    int32_t Height = 0;
};

// Receives each inked pixel: position and anti-aliased coverage (1..255).
using TGlyphPlot = std::function<void(int32_t X, int32_t Y, uint8_t Coverage)>;

// The pixel size of a font's characters (em) at 96 dpi, never below 1.
int32_t FontPixelSize(const TFont& Font);
// True when the font's face file could be opened.
bool TextFontAvailable(const TFont& Font);
TTextMetrics TextMetrics(const TFont& Font);
// The advance width of Text in pixels; 0 without a usable face.
int32_t TextAdvance(const TFont& Font, std::string_view Text);
// Rasterises Text with its cell's top-left corner at (X, Y).
void RenderText(const TFont& Font, std::string_view Text, int32_t X, int32_t Y, const TGlyphPlot& Plot);

// The face files for regular, bold, italic and bold italic text. Tests point them at
// missing files to see text degrade; an empty name restores the built-in DejaVu file.
void SetTextFontFiles(const std::string& Regular, const std::string& Bold, const std::string& Italic,
                      const std::string& BoldItalic);

}  // namespace orbusta
