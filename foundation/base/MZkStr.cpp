/*
 * Finds the shared error texts by number, through a list of pointers to the constants in the
 * header; ZkMLoadString falls back on it for numbers outside the language ranges.
 */
#include "foundation/base/MZkStr.h"

namespace orbusta {

namespace {

// A constant added to the header can be found by number only once it is listed here. The order is
// free, as the search compares identifiers.
const TZkResString* const kAllResStrings[] = {
    &mzkmsgErrorUnsupportedBitmapPixelFormat,
    &mzkmsgErrorWritingJPEGToStream,
    &mzkmsgErrorWritingJPEGToFile,
    &mzkmsgErrorWebCamDoesNotSupportProperty,
    &mzkmsgErrorWebCamGetPropertyError,
    &mzkmsgErrorWebCamSetPropertyError,
    &mzkmsgErrorWebCamPropertyAccessError,
    &mzkmsgErrorUnknownDataType,
    &mzkmsgErrorWrongParameters,
    &mzkmsgErrorWavSavingNotImplemented,
    &mzkmsgErrorCannotPauseBecauseNotRecording,
    &mzkmsgErrorUnsupportedAudioFormat,
    &mzkmsgErrorTooOldFFmpeg,
    &mzkmsgErrorTooSmallInputBufferForAudioRecording,
    &mzkmsgErrorCreatingTimer,
    &mzkmsgErrorInvalidGUID,
    &mzkmsgErrorWrongIdRIFF,
    &mzkmsgErrorWrongIdWAVE,
    &mzkmsgErrorWrongIdFmt,
    &mzkmsgErrorWrongIdData,
    &mzkmsgErrorUnknownWAVFormat,
    &mzkmsgErrorTZkCamSoundExpected,
    &mzkmsgErrorTZkCamSoundAlreadyAssigned,
    &mzkmsgCamera,
};

}  // namespace

const TZkResString* ZkFindResString(uint32_t Id) {
    for (const TZkResString* s : kAllResStrings)
        if (s->Id == Id) return s;
    return nullptr;
}

std::string ZkLoadResString(uint32_t Id) {
    const TZkResString* s = ZkFindResString(Id);
    // The text is copied as stored, so "Camera%d" comes back with its placeholder unfilled.
    return s ? std::string(s->Text) : std::string();
}

}  // namespace orbusta
