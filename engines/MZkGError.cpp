/*
 * Maps a contiguous range of error codes to fixed English texts by position, and passes a code
 * with its text to the handlers a worker carries. ShowError takes the text from GetErrorMessage
 * and calls the handlers directly, so a slow handler holds up its caller. The table is constant,
 * and the lookup keeps no state.
 */
#include "engines/MZkGError.h"

#include "engines/MZkGSTObject.h"

namespace orbusta {

namespace {

// Code = 4097 + position; the texts are kept as they stand, also where they name another element
// than the one whose link failed.
const char* const kTexts[] = {
    "Error link image_filter to encode",
    "Error link encode to encode",
    "Error link encode to sink",
    "Error link image_filter to sink",
    "Error gstreamer init",
    "Error create loop",
    "One element could not be created. Exiting.",
    "Error set device-index",
    "Error set timeout",
    "Error set location",
    "Error set automatic-redirect",
    "Error set user-agent",
    "Error set proxy",
    "Error set typefind",
    "Error set uri",
    "Error set url",
    "Error set is-live",
    "Error set do-timestamp",
    "Error set user-id",
    "Error set user-pw",
    "Error set device-name",
    "Error link videosource to capsfilter",
    "Error link capsfilter to image_filter",
    "Error link queue to depayer",
    "Error link depayer to videoconvert",
    "Error link videoconvert to capsfilter",
    "Error link capsfilter to decode",
    "Error link decode to image_filter",
    "Error link videosource to mux",
    "Error link videosource to decode",
    "Error set udp-buffer-size",
    "Error set drop-on-latency",
    "Error set bitrate",
    "Error set threads",
    "Error set sliced-threads",
    "Error set add-borders",
    "Error set dither",
    "Error set envelope",
    "Error set sharpen",
    "Error set sharpness",
    "Error set videoscale method",
    "Error link queue to application/sdp",
    "Error link application/sdp to sdpdemux",
    "Error link sdpdemux to rtpjitterbuffer",
    "Error link rtpjitterbuffer to depayer",
    "Error link videosource to videoconvert",
    "Error link videosource to application/sdp",
    "Error link rtpjitterbuffer to videoconvert",
    "Error link rtpjitterbuffer to mux",
};
// Both ends count: 4145 - 4097 + 1 = 49 texts. An entry inserted in the middle passes once
// ZKGE_ERROR_LAST is raised, but shifts the code of each later text; new ones belong at the end.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == ZKGE_ERROR_LAST - ZKGE_ERROR_FIRST + 1);

}  // namespace

std::string GetErrorMessage(int32_t Code) {
    if (Code < ZKGE_ERROR_FIRST || Code > ZKGE_ERROR_LAST) return {};
    // Code 4103 gives index 6, the text about an element that could not be created.
    return kTexts[Code - ZKGE_ERROR_FIRST];
}

void ShowError(TZkMGstreamer* Sender, int32_t Code) {
    if (Sender == nullptr) return;
    // A code outside the range still reaches the handlers, with an empty text.
    const std::string text = GetErrorMessage(Code);
    // Sender is read again after this call, so the handler must not destroy the worker.
    if (Sender->FOnError) Sender->FOnError(Sender, Code, text);
    if (Sender->FOnLog) Sender->FOnLog(Sender, text);
}

}  // namespace orbusta
