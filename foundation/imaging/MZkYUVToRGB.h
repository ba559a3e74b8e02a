// Converters from the raw YUV sample layouts of capture devices to 32-bit frame pixels (bytes
// blue, green, red, 255; row 0 first). Pure functions: they allocate, check and report nothing,
// so a caller that takes samples from outside checks the sample size (ZkYUVSampleSize) first.
// Any thread may call them.
#pragma once

#include <cstdint>

namespace orbusta {

// The layouts, in the order of their converters below.
enum TZkYUVLayout : uint8_t {
    zkyuvI420,
    zkyuvYV12,
    zkyuvYV16,
    zkyuvNV12,
    zkyuvNV21,
    zkyuvNV16,
    zkyuvNV61,
    zkyuvYUY2,
    zkyuvUYVY,
    zkyuvYVYU,
    zkyuvVYUY
};

// Every converter reads Src as the given layout of a Width x Height picture and writes
// Width x Height pixels to Dst, row by row. DstHigh (the pixel array's highest index) is not
// consulted. A height or width below 1 converts nothing.
//
// Chroma planes hold (Width div 2) x (Height div 2) samples for 4:2:0, (Width div 2) x Height for
// 4:2:2 planar; semi-planar chroma rows are Width bytes; packed rows are 2 * Width bytes. For odd
// sizes the last column (row) takes the chroma of its neighbour, and a picture one pixel wide
// (high) in a subsampled direction, which carries no chroma there, is converted without colour
// (U = V = 128). For even sizes these are exactly the usual offsets of each layout.
void I420ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void YV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void YV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void NV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void NV21ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void NV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void NV61ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void YUY2ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void UYVYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void YVYUToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);
void VYUYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t DstHigh, int32_t Width, int32_t Height);

// The converter of a layout.
using TZkYUVConverter = void (*)(const uint8_t*, uint32_t*, int64_t, int32_t, int32_t);
TZkYUVConverter ZkYUVConverter(TZkYUVLayout Layout);

// Bytes a converter reads for that layout and size; 0 for sizes below 1.
int64_t ZkYUVSampleSize(TZkYUVLayout Layout, int32_t Width, int32_t Height);

// One pixel of the colour formula: R = Y + 1.4075 V', G = Y - 0.3455 U' - 0.7169 V',
// B = Y + 1.779 U' (U' = U - 128, V' = V - 128), each taken to the nearest integer (halves to
// even) and limited to 0..255; returned as the frame pixel 0xFFRRGGBB. Table-driven; equal to the
// formula evaluated in extended precision for every (Y, U, V).
uint32_t ZkYUVPixel(uint8_t Y, uint8_t U, uint8_t V);

// Whether the converters may take their vector path where the processor has one (AVX2 and FMA);
// allowed by default. With it refused every pixel takes the portable path, which gives the same
// pixels (for tests and comparisons). Returns the previous setting; any thread may call it.
bool ZkYUVAllowVectorPath(bool Allow);

}  // namespace orbusta
