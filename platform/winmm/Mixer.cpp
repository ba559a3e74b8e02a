/*
 * Reads and sets a sound device's volume on a 0..65535 scale that is mapped linearly onto the raw
 * range of one ALSA mixer control. The three public functions share one path: the virtual output
 * is answered first, without ALSA, and for other devices the card's mixer is opened, a control is
 * chosen and the call works on that control. Element pointers belong to the open mixer, so the
 * handle must outlive their use. Nothing is kept between calls, so the control is searched for
 * afresh each time.
 */
#include "platform/winmm/Mixer.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <memory>

#include "platform/winmm/VirtualOutput.h"

namespace orbusta {

namespace {

// Controls tried by name first, in order, before any other control that has a volume of the
// direction; a control with one volume for both directions comes last.
const char* const kCaptureNames[] = {"Capture", "Mic", "Digital", "Internal Mic"};
const char* const kPlaybackNames[] = {"Master", "PCM", "Speaker", "Headphone"};

struct MixerCloser {
    void operator()(snd_mixer_t* M) const { snd_mixer_close(M); }
};
using MixerHandle = std::unique_ptr<snd_mixer_t, MixerCloser>;

// The open, loaded mixer of the device's card.
MixerHandle OpenMixer(TWaveDirection Direction, int32_t Index) {
    // A negative index skips the device lookup and opens "default"; otherwise the card number
    // makes the name, so card 1 gives "hw:1".
    std::string card = "default";
    if (Index >= 0) {
        TWaveDeviceCaps caps;
        if (!WaveDeviceCaps(Direction, Index, caps)) return nullptr;
        card = "hw:" + std::to_string(caps.Card);
    }
    snd_mixer_t* m = nullptr;
    if (snd_mixer_open(&m, 0) < 0) return nullptr;
    // Ownership passes to the handle before the next steps, so a failure in one of them still
    // closes the mixer.
    MixerHandle mixer(m);
    // The order matters: elements exist only after a card is attached, the simple element class is
    // registered and the mixer is loaded.
    if (snd_mixer_attach(m, card.c_str()) < 0 || snd_mixer_selem_register(m, nullptr, nullptr) < 0 ||
        snd_mixer_load(m) < 0)
        return nullptr;
    return mixer;
}

// The playback test turns down a control with a common volume, which leaves it to the last pass of
// FindControl.
bool HasVolume(snd_mixer_elem_t* E, TWaveDirection Direction) {
    return Direction == wdCapture
               ? snd_mixer_selem_has_capture_volume(E) != 0
               : snd_mixer_selem_has_playback_volume(E) != 0 && snd_mixer_selem_has_common_volume(E) == 0;
}

snd_mixer_elem_t* FindControl(snd_mixer_t* M, TWaveDirection Direction) {
    const auto& names = Direction == wdCapture ? kCaptureNames : kPlaybackNames;
    // Returns the first active match in mixer order; a null Name accepts any name.
    auto byName = [&](const char* Name, bool Common) -> snd_mixer_elem_t* {
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(M); e != nullptr; e = snd_mixer_elem_next(e)) {
            if (!snd_mixer_selem_is_active(e)) continue;
            if (Name != nullptr && std::string(snd_mixer_selem_get_name(e)) != Name) continue;
            if (Common ? snd_mixer_selem_has_common_volume(e) != 0 : HasVolume(e, Direction)) return e;
        }
        return nullptr;
    };
    // The names form the outer loop, so "Master" wins over "PCM" even when the card lists "PCM"
    // first.
    for (const char* n : names)
        if (snd_mixer_elem_t* e = byName(n, false)) return e;
    if (snd_mixer_elem_t* e = byName(nullptr, false)) return e;
    // This pass tries the listed names only, so a common volume under another name is not found.
    for (const char* n : names)
        if (snd_mixer_elem_t* e = byName(n, true)) return e;
    return nullptr;
}

// Capture volume functions for a capture control, playback ones otherwise (they also reach a
// control's common volume).
bool UsesCapture(snd_mixer_elem_t* E, TWaveDirection Direction) {
    return Direction == wdCapture && snd_mixer_selem_has_capture_volume(E) != 0;
}

// An empty range counts as failure, which also keeps MixerGetVolume from dividing by zero.
bool Range(snd_mixer_elem_t* E, bool Capture, long& Min, long& Max) {
    const int err = Capture ? snd_mixer_selem_get_capture_volume_range(E, &Min, &Max)
                            : snd_mixer_selem_get_playback_volume_range(E, &Min, &Max);
    return err == 0 && Max > Min;
}

// The virtual output keeps its volume itself.
bool IsVirtualOutput(TWaveDirection Direction, int32_t Index) {
    TWaveDeviceCaps caps;
    return Direction == wdPlayback && WaveDeviceCaps(Direction, Index, caps) &&
           caps.EndpointId == kVirtualOutputEndpointId;
}

}  // namespace

std::string MixerVolumeControl(TWaveDirection Direction, int32_t Index) {
    if (IsVirtualOutput(Direction, Index)) return "Virtual";
    MixerHandle mixer = OpenMixer(Direction, Index);
    if (!mixer) return "";
    snd_mixer_elem_t* e = FindControl(mixer.get(), Direction);
    // The name is copied into the returned string before the handle closes the mixer that owns it.
    return e != nullptr ? snd_mixer_selem_get_name(e) : "";
}

bool MixerSetVolume(TWaveDirection Direction, int32_t Index, uint32_t Value) {
    if (IsVirtualOutput(Direction, Index)) {
        TVirtualOutput::SetVolume(Value);
        return true;
    }
    MixerHandle mixer = OpenMixer(Direction, Index);
    if (!mixer) return false;
    snd_mixer_elem_t* e = FindControl(mixer.get(), Direction);
    long lo = 0, hi = 0;
    if (e == nullptr) return false;
    const bool capture = UsesCapture(e, Direction);
    if (!Range(e, capture, lo, hi)) return false;
    // Values above 65535 are clamped, then rounded to the nearest raw step: with a range of 0..87,
    // 32768 gives 43.5007 and so step 44.
    const double scaled = std::nearbyint(static_cast<double>(std::min<uint32_t>(Value, 65535)) * (hi - lo) / 65535.0);
    const long raw = lo + static_cast<long>(scaled);
    const int err = capture ? snd_mixer_selem_set_capture_volume_all(e, raw)
                            : snd_mixer_selem_set_playback_volume_all(e, raw);
    return err == 0;
}

bool MixerGetVolume(TWaveDirection Direction, int32_t Index, uint32_t& Value) {
    if (IsVirtualOutput(Direction, Index)) {
        Value = TVirtualOutput::Volume();
        return true;
    }
    MixerHandle mixer = OpenMixer(Direction, Index);
    if (!mixer) return false;
    snd_mixer_elem_t* e = FindControl(mixer.get(), Direction);
    long lo = 0, hi = 0, raw = 0;
    if (e == nullptr) return false;
    const bool capture = UsesCapture(e, Direction);
    if (!Range(e, capture, lo, hi)) return false;
    const int err = capture ? snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &raw)
                            : snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &raw);
    if (err != 0) return false;
    // The inverse of the scaling in MixerSetVolume, but coarse steps do not read back exactly:
    // step 44 of 0..87 returns 33144, not the 32768 that set it.
    Value = static_cast<uint32_t>(std::nearbyint(static_cast<double>(raw - lo) * 65535.0 / (hi - lo)));
    return true;
}

}  // namespace orbusta
