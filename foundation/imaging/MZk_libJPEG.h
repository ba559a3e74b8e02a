// The libjpeg 6.2 binding: one function pointer per entry point of the library, loaded at run
// time by file name and released with a reference count. The pointers are process-wide; they
// are set while no coding runs (start-up, shutdown) and only read while coding, on any thread.
#pragma once

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <string>

#include <jpeglib.h>

// The system header's creation macros pass the structure sizes of the library it belongs to;
// the binding offers functions of the same names that call the loaded entry points instead.
#undef jpeg_create_compress
#undef jpeg_create_decompress

namespace orbusta {

// Every entry point the binding resolves, in resolution order. The types are those of the
// system's jpeglib.h, so structure layouts and the boolean type match the library loaded.
#define ORBUSTA_LIBJPEG_ENTRY_POINTS(X) \
    X(jpeg_std_error)                   \
    X(jpeg_CreateCompress)              \
    X(jpeg_CreateDecompress)            \
    X(jpeg_destroy_compress)            \
    X(jpeg_destroy_decompress)          \
    X(jpeg_set_defaults)                \
    X(jpeg_set_colorspace)              \
    X(jpeg_default_colorspace)          \
    X(jpeg_set_quality)                 \
    X(jpeg_set_linear_quality)          \
    X(jpeg_add_quant_table)             \
    X(jpeg_quality_scaling)             \
    X(jpeg_simple_progression)          \
    X(jpeg_suppress_tables)             \
    X(jpeg_alloc_quant_table)           \
    X(jpeg_alloc_huff_table)            \
    X(jpeg_start_compress)              \
    X(jpeg_write_scanlines)             \
    X(jpeg_finish_compress)             \
    X(jpeg_write_raw_data)              \
    X(jpeg_write_marker)                \
    X(jpeg_write_m_header)              \
    X(jpeg_write_m_byte)                \
    X(jpeg_write_tables)                \
    X(jpeg_read_header)                 \
    X(jpeg_start_decompress)            \
    X(jpeg_read_scanlines)              \
    X(jpeg_finish_decompress)           \
    X(jpeg_read_raw_data)               \
    X(jpeg_has_multiple_scans)          \
    X(jpeg_start_output)                \
    X(jpeg_finish_output)               \
    X(jpeg_input_complete)              \
    X(jpeg_new_colormap)                \
    X(jpeg_consume_input)               \
    X(jpeg_calc_output_dimensions)      \
    X(jpeg_save_markers)                \
    X(jpeg_set_marker_processor)        \
    X(jpeg_read_coefficients)           \
    X(jpeg_write_coefficients)          \
    X(jpeg_copy_critical_parameters)    \
    X(jpeg_abort_compress)              \
    X(jpeg_abort_decompress)            \
    X(jpeg_abort)                       \
    X(jpeg_destroy)                     \
    X(jpeg_resync_to_restart)

// One pointer per entry point, named like it; null while the library is not loaded or lacks
// the name.
#define ORBUSTA_LIBJPEG_DECLARE(Name) extern decltype(&::Name) Name;
ORBUSTA_LIBJPEG_ENTRY_POINTS(ORBUSTA_LIBJPEG_DECLARE)
#undef ORBUSTA_LIBJPEG_DECLARE

// How many entry points the binding knows.
constexpr int LibJpegEntryPointCount = 46;

// Loads LibName (when no library is held) and resolves the entry points. True when at least
// one was resolved; the reference count then grows by one. A library that loaded but
// resolved nothing stays held.
bool init_libJPEG(const std::string& LibName);
// Drops one reference; at the last one the library is freed and every pointer cleared.
void quit_libJPEG();
// True when a library is held.
bool IsLibJpegLoaded();
// True when the held library is libjpeg-turbo, which also reads and writes pixels in the
// extended colour spaces of its header (JCS_EXT_BGR and friends) under the 6.2 interface.
bool LibJpegHasExtendedColorSpaces();

// The creation wrappers: the version and structure size checked by the library are those of
// the header the binding is built on. They do nothing when the entry point is missing.
void jpeg_create_compress(j_compress_ptr cinfo);
void jpeg_create_decompress(j_decompress_ptr cinfo);

}  // namespace orbusta
