// Ready-made lists of what the loaded FFmpeg can do, for combo boxes and similar controls: the
// suite's codec kinds with an encoder, the known output formats, an audio encoder's sample
// formats and rates, every decoder and encoder by media type, and the capture input devices.
// Plain functions without state; the caller owns the lists. Any thread.
#pragma once

#include "foundation/base/MZkType.h"
#include "platform/rtl/StringList.h"

namespace orbusta {

// The video codec kinds with an encoder, by display name (with WithExtensions followed by
// " [" + their usual file extensions + "]"), the member's ordinal as the item's object;
// FirstItem, when not empty, comes first with object 0. Cleared first; empty without FFmpeg.
void GetListOfAvailableFFmpegVideoCodecs(TStringList& List, const std::string& FirstItem, bool WithExtensions);
// The same for the audio codec kinds (no extensions).
void GetListOfAvailableFFmpegAudioCodecs(TStringList& List, const std::string& FirstItem);
// Of "MP4", "AVI", "MPEG", "3GP", "FLV", "MKV", "MOV", "RM", "MJPEG", in this order, those
// FFmpeg can write.
void GetListOfAvailableFFmpegFileFormats(TStringList& List);
// The sample formats (names, ordinal as object) the codec's encoder takes.
void GetListOfAvailableSampleFormats(TZkAudioCodec Codec, TStringList& List);
// The sample rates (decimal text, the rate as object) the codec's encoder takes, in its order;
// empty when the encoder publishes no list.
void GetListOfAvailableSampleRates(TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List);

// Every codec FFmpeg registers of that kind: its codec name and, into Descriptions when given,
// the long name of its descriptor. Several codecs may share one name (one line each). False
// when FFmpeg cannot list its codecs (lists cleared all the same).
bool GetListOfVideoDecoders(TStringList& Names, TStringList* Descriptions);
bool GetListOfAudioDecoders(TStringList& Names, TStringList* Descriptions);
bool GetListOfVideoEncoders(TStringList& Names, TStringList* Descriptions);
bool GetListOfAudioEncoders(TStringList& Names, TStringList* Descriptions);

// The capture input devices (short names and long names), into the lists given. False, and the
// lists untouched, when FFmpeg's device library offers no such list.
bool GetListOfVideoInputFormats(TStringList* Names, TStringList* Descriptions);
bool GetListOfAudioInputFormats(TStringList* Names, TStringList* Descriptions);

}  // namespace orbusta
