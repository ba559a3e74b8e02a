/*
 * Answers each query by asking the wave and mixer functions again, with the direction derived from
 * FDeviceType; no list is kept here, so an index means whatever those functions make of it at the
 * time of the call.
 */
#include "audio/MZkAudioDeviceCollection.h"

#include "platform/winmm/Mixer.h"

namespace orbusta {

TZkAudioDeviceCollection::TZkAudioDeviceCollection(uint32_t ADeviceType) : FDeviceType(ADeviceType) {}

int32_t TZkAudioDeviceCollection::GetAudioDeviceCount() const {
    return static_cast<int32_t>(WaveDeviceCount(Direction()));
}

std::string TZkAudioDeviceCollection::GetAudioDeviceList(int32_t Index) const {
    // A failed query gives an empty string, never an exception.
    TWaveDeviceCaps caps;
    return WaveDeviceCaps(Direction(), Index, caps) ? caps.Name : std::string();
}

std::string TZkAudioDeviceCollection::GetAudioDeviceEndpointId(int32_t Index) const {
    TWaveDeviceCaps caps;
    return WaveDeviceCaps(Direction(), Index, caps) ? caps.EndpointId : std::string();
}

bool TZkAudioDeviceCollection::SetVolume(int32_t AudioDeviceIndex, uint32_t Value) {
    return MixerSetVolume(Direction(), AudioDeviceIndex, Value);
}

bool TZkAudioDeviceCollection::GetVolume(int32_t AudioDeviceIndex, uint32_t& Value) const {
    return MixerGetVolume(Direction(), AudioDeviceIndex, Value);
}

}  // namespace orbusta
