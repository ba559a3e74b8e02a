/*
 * Builds the device list by walking ALSA's control interface, and answers the count, lookup and
 * open-name queries from it. An index is just a position in that list. Every query rebuilds the
 * list, so an index taken from one call can name another device in the next if cards came or went
 * in between.
 */
#include "platform/winmm/WaveDevices.h"

#include <alsa/asoundlib.h>

#include <memory>

#include "platform/winmm/VirtualOutput.h"

namespace orbusta {

std::vector<TWaveDeviceCaps> WaveDevices(TWaveDirection Direction) {
    std::vector<TWaveDeviceCaps> devices;
    const snd_pcm_stream_t stream = Direction == wdCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int card = -1;
    // The walk starts from -1, and ALSA sets card back to -1 after the last one, which ends the
    // loop.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        const std::string ctlName = "hw:" + std::to_string(card);
        // A card that cannot be opened takes no index, so the devices of later cards move up.
        if (snd_ctl_open(&ctl, ctlName.c_str(), 0) < 0) continue;
        std::unique_ptr<snd_ctl_t, int (*)(snd_ctl_t*)> ctlGuard(ctl, snd_ctl_close);
        snd_ctl_card_info_t* cardInfo;
        snd_ctl_card_info_alloca(&cardInfo);
        if (snd_ctl_card_info(ctl, cardInfo) < 0) continue;
        const std::string cardId = snd_ctl_card_info_get_id(cardInfo);
        const std::string cardName = snd_ctl_card_info_get_name(cardInfo);
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
            snd_pcm_info_t* pcmInfo;
            snd_pcm_info_alloca(&pcmInfo);
            // Device, subdevice and stream select what snd_ctl_pcm_info looks up, so they must be
            // set before it.
            snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, stream);
            if (snd_ctl_pcm_info(ctl, pcmInfo) < 0) continue;  // no stream of this direction
            TWaveDeviceCaps caps;
            caps.Card = card;
            caps.Device = device;
            caps.CardId = cardId;
            caps.CardName = cardName;
            caps.Name = cardName + ": " + snd_pcm_info_get_name(pcmInfo) + " (hw:" + cardId + "," +
                        std::to_string(device) + ")";
            caps.EndpointId = "hw:CARD=" + cardId + ",DEV=" + std::to_string(device);
            devices.push_back(std::move(caps));
        }
    }
    // The virtual output is always there, after the cards.
    if (Direction == wdPlayback) devices.push_back(VirtualOutputCaps());
    return devices;
}

uint32_t WaveDeviceCount(TWaveDirection Direction) { return static_cast<uint32_t>(WaveDevices(Direction).size()); }

bool WaveDeviceCaps(TWaveDirection Direction, int32_t Index, TWaveDeviceCaps& Caps) {
    if (Index < 0) return false;
    const std::vector<TWaveDeviceCaps> devices = WaveDevices(Direction);
    if (Index >= static_cast<int32_t>(devices.size())) return false;
    Caps = devices[static_cast<size_t>(Index)];
    return true;
}

std::string WaveDeviceOpenName(TWaveDirection Direction, int32_t Index) {
    if (Index < 0) return "default";
    TWaveDeviceCaps caps;
    if (!WaveDeviceCaps(Direction, Index, caps)) return "";
    // Must come before the prefixing below, which suits only hw names.
    if (caps.EndpointId == kVirtualOutputEndpointId) return kVirtualOutputOpenName;
    // For example, "hw:CARD=Loopback,DEV=0" becomes "plughw:CARD=Loopback,DEV=0".
    return "plug" + caps.EndpointId;
}

}  // namespace orbusta
