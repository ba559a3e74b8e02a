// The sound devices of one direction (capture or playback) as the audio components list them:
// count, readable names, the identifier the wave functions take, and each device's volume on
// 0..65535 through the mixer of that device's own card. Owned by the microphone, the play-sound
// object and the audio player; used on the thread that owns it (the main thread).
#pragma once

#include <cstdint>
#include <string>

#include "platform/winmm/WaveDevices.h"

namespace orbusta {

class TZkAudioDeviceCollection {
public:
    // 1: capture devices; any other value: playback devices.
    explicit TZkAudioDeviceCollection(uint32_t ADeviceType);

    uint32_t DeviceType() const { return FDeviceType; }

    int32_t GetAudioDeviceCount() const;
    // The device's name; empty outside 0 .. count - 1.
    std::string GetAudioDeviceList(int32_t Index) const;
    // The endpoint identity of the device; empty outside 0 .. count - 1.
    std::string GetAudioDeviceEndpointId(int32_t Index) const;
    // The identifier the wave functions take: the index itself (negative: the default device).
    int32_t GetAudioDeviceIdForAPI(int32_t AudioDeviceIndex) const { return AudioDeviceIndex; }

    // Volume of the device (negative index: the default device); false when it has none.
    bool SetVolume(int32_t AudioDeviceIndex, uint32_t Value);
    bool GetVolume(int32_t AudioDeviceIndex, uint32_t& Value) const;

private:
    TWaveDirection Direction() const { return FDeviceType == 1 ? wdCapture : wdPlayback; }

    uint32_t FDeviceType;
};

}  // namespace orbusta
