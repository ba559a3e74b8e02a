// Finding JPEG images in a byte stream by their markers: the camera cuts MJPEG data into
// images with it. Pure functions over caller-owned bytes, callable from any thread.
#pragma once

#include <cstdint>

namespace orbusta {

// Markers that delimit a JPEG image in a byte stream.
inline constexpr uint8_t kZkJpegMarker = 0xFF;
inline constexpr uint8_t kZkJpegSOI = 0xD8;
inline constexpr uint8_t kZkJpegEOI = 0xD9;

// Result of looking for one image in a byte range.
enum TZkJpegScan : uint8_t {
    zkjsNone,        // no start marker
    zkjsIncomplete,  // a start marker (Start) without its end marker yet
    zkjsComplete     // Start .. End + 2 is one image (End: the offset of its end marker)
};

// Looks for the first image at or after From in Bytes[0 .. Size). The header segments after a
// start marker are skipped by their lengths, so markers inside them (an EXIF thumbnail in APP1)
// belong to the image; a start marker met before the end marker begins a new image (the one
// before it was cut off). Pure function, any thread.
TZkJpegScan ZkFindJpegImage(const uint8_t* Bytes, int64_t Size, int64_t From, int64_t& Start, int64_t& End);

// The offset of the first start marker at or after From in Bytes[0 .. Size), or -1.
int64_t ZkFindJpegStart(const uint8_t* Bytes, int64_t Size, int64_t From);

// What the header segments of an image say, read from its start marker up to its scan.
enum TZkJpegHeader : uint8_t {
    zkjhNotJpeg,  // no frame header before the scan, or bytes that are no marker segments
    zkjhShort,    // the bytes end inside the header segments
    zkjhFrame     // a frame header (SOFn) was found: Width and Height are set
};

// Reads the header segments of the image whose start marker is at Start in Bytes[0 .. Size),
// skipping them by their lengths as ZkFindJpegImage does. HeaderEnd: where the walk stopped
// (behind the scan header, at the first byte that is no marker, or Size). Pure function.
TZkJpegHeader ZkReadJpegHeader(const uint8_t* Bytes, int64_t Size, int64_t Start, int32_t& Width, int32_t& Height,
                               int64_t& HeaderEnd);

}  // namespace orbusta
