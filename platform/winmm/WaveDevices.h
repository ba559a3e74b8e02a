// The sound devices of the machine, numbered as the wave functions number them: every ALSA PCM
// device that has a stream of the direction, in card order and then device order. Each entry
// names the device (card and PCM names as ALSA gives them), its endpoint identity and the ALSA
// name the wave functions open. The playback list ends with the virtual output
// (platform/winmm/VirtualOutput.h), which is always there. Stateless, any thread; each call asks ALSA afresh, so a
// machine without sound cards simply has no devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbusta {

enum TWaveDirection : uint8_t { wdPlayback, wdCapture };

struct TWaveDeviceCaps {
    // Readable name: "<card name>: <PCM name> (hw:<card id>,<device>)".
    std::string Name;
    // Identity of the endpoint, stable while the card stays: "hw:CARD=<card id>,DEV=<device>".
    std::string EndpointId;
    std::string CardId;    // ALSA's card id, for example "Loopback"
    std::string CardName;  // ALSA's card name
    int32_t Card = -1;     // ALSA card number
    int32_t Device = -1;   // PCM device number on the card
};

// The devices of one direction, in wave-function order.
std::vector<TWaveDeviceCaps> WaveDevices(TWaveDirection Direction);
uint32_t WaveDeviceCount(TWaveDirection Direction);
// The device at Index; false (Caps untouched) when there is none.
bool WaveDeviceCaps(TWaveDirection Direction, int32_t Index, TWaveDeviceCaps& Caps);

// The ALSA name the wave functions open for a device index: the device through ALSA's
// converting plug layer, or "default" for a negative index (the system's default device); the
// virtual output's own name for it.
// Empty when the index names no device.
std::string WaveDeviceOpenName(TWaveDirection Direction, int32_t Index);

}  // namespace orbusta
