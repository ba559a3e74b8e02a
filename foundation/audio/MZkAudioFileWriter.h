// The audio file writer that a media engine offers: the audio player records PCM blocks into an
// encoded file through it without depending on the engine. The engine installs its maker when
// the library loads; each recording owns its writer and calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/MZkType.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"

namespace orbusta {

// What a recording is written as.
struct TZkAudioFileSettings {
    std::string FileName;  // UTF-8
    int32_t Bitrate = 64000;
    int32_t SampleRate = 8000;
    int32_t Channels = 1;
    TZkSampleFormat SampleFormat = zksf8;
    TZkAudioCodec Codec = zkacWAV;
    std::string CodecName;  // an encoder by name, overriding Codec when not empty
};

class IZkAudioFileWriter {
public:
    virtual ~IZkAudioFileWriter() = default;
    // The most channels the engine encodes.
    virtual int32_t MaxChannels() const = 0;
    // Creates the file and its encoder; false (reported to the writer's error event) when it
    // cannot.
    virtual bool Open(const TZkAudioFileSettings& Settings) = 0;
    // Converts Size bytes of interleaved PCM to the file's format and encodes every whole encoder
    // frame; samples short of a frame wait for the next block. False when the block was refused.
    virtual bool Write(const void* Data, int32_t Size, int32_t SamplesPerSec, TZkBitsPerSample Bits,
                       int32_t Channels) = 0;
    // Encodes what waits as one last, short frame and closes the file; a second call does nothing.
    virtual void Close() = 0;
    // The writer met an error it cannot recover from.
    virtual bool Failed() const = 0;
};

// Makes a writer whose errors go to OnError with Owner as the sender; null when no engine can
// write now.
using TZkAudioFileWriterMaker =
    std::function<std::unique_ptr<IZkAudioFileWriter>(TObject* Owner, const TZkCamErrorEvent& OnError)>;

// Installs the engine's maker (done once, when the library loads).
void ZkRegisterAudioFileWriter(TZkAudioFileWriterMaker Maker);
// A writer, or null when no engine is installed or it cannot write now.
std::unique_ptr<IZkAudioFileWriter> ZkMakeAudioFileWriter(TObject* Owner, const TZkCamErrorEvent& OnError);

// Fills List with the sample rates the engine's encoder for Codec and Format takes; false, the
// list untouched, when the engine cannot answer now.
using TZkAudioSampleRateLister = std::function<bool(TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List)>;

// Installs the engine's lister (done once, when the library loads).
void ZkRegisterAudioSampleRateLister(TZkAudioSampleRateLister Lister);
// Asks the installed lister; false, the list untouched, when none is installed or it cannot answer.
bool ZkListAudioSampleRates(TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List);

}  // namespace orbusta
