// The package's shared English error texts, each with its name and string-table identifier.
// Immutable constants and a read-only lookup; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

// One entry of the package's string table.
struct TZkResString {
    uint16_t Id;
    const char* Text;
};

inline constexpr TZkResString mzkmsgErrorUnsupportedBitmapPixelFormat{
    65360, "Cannot save bitmap as JPEG with the specified PixelFormat"};
inline constexpr TZkResString mzkmsgErrorWritingJPEGToStream{65361, "Error writing JPEG to stream"};
inline constexpr TZkResString mzkmsgErrorWritingJPEGToFile{65362, "Error writing JPEG to file"};
inline constexpr TZkResString mzkmsgErrorWebCamDoesNotSupportProperty{
    65363, "The selected web camera does not support the specified property"};
inline constexpr TZkResString mzkmsgErrorWebCamGetPropertyError{65364, "Error while reading property value"};
inline constexpr TZkResString mzkmsgErrorWebCamSetPropertyError{65365, "Error while writing property value"};
inline constexpr TZkResString mzkmsgErrorWebCamPropertyAccessError{65366, "Error when accessing a web camera property"};
inline constexpr TZkResString mzkmsgErrorUnknownDataType{65367, "Unknown data type"};
inline constexpr TZkResString mzkmsgErrorWrongParameters{65377, "Wrong parameters"};
inline constexpr TZkResString mzkmsgErrorWavSavingNotImplemented{65378, "Saving WAV file is not implemented yet"};
inline constexpr TZkResString mzkmsgErrorCannotPauseBecauseNotRecording{65379,
                                                                        "Cannot pause: recording is not started"};
inline constexpr TZkResString mzkmsgErrorUnsupportedAudioFormat{65380, "Unsupported audio format"};
inline constexpr TZkResString mzkmsgErrorTooOldFFmpeg{65381, "Too old version of FFmpeg"};
inline constexpr TZkResString mzkmsgErrorTooSmallInputBufferForAudioRecording{
    65382, "Too small input buffer for audio encoding"};
inline constexpr TZkResString mzkmsgErrorCreatingTimer{65383, "Timer creation failed"};
inline constexpr TZkResString mzkmsgErrorInvalidGUID{65384, "Invalid GUID value"};
inline constexpr TZkResString mzkmsgErrorWrongIdRIFF{65385, "Wrong idRIFF"};
inline constexpr TZkResString mzkmsgErrorWrongIdWAVE{65386, "Wrong idWAVE"};
inline constexpr TZkResString mzkmsgErrorWrongIdFmt{65387, "Wrong idFmt"};
inline constexpr TZkResString mzkmsgErrorWrongIdData{65388, "Wrong idData"};
inline constexpr TZkResString mzkmsgErrorUnknownWAVFormat{65389, "Unknown WAV format"};
inline constexpr TZkResString mzkmsgErrorTZkCamSoundExpected{65390, "TZkCamSound is expected"};
inline constexpr TZkResString mzkmsgErrorTZkCamSoundAlreadyAssigned{
    65391, "TZkCamSound is already assigned to this TZkCamera"};

// Default caption of a multi-viewer item, formatted with the item's index + 1.
inline constexpr TZkResString mzkmsgCamera{65520, "Camera%d"};

// The entry with this identifier, or nullptr when the table has none.
const TZkResString* ZkFindResString(uint32_t Id);
// The text with this identifier; "" when the table has none.
std::string ZkLoadResString(uint32_t Id);

}  // namespace orbusta
