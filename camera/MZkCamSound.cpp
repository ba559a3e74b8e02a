/*
 * Carries the decoded audio of a camera's media object to level viewers and an audio output.
 * InitFFmpegObject puts lambdas on the object that call back into this sound; each block then
 * passes through DoGetAudio, which measures it for the viewers and sends it on under the sound's
 * GUID. The same GUID finds the stream again when its position is asked for or an abort deletes
 * it. Changing the camera, or replacing an output, first stops playback, because the object's
 * events use both links.
 */
#include "camera/MZkCamSound.h"

#include <algorithm>

#include "audio/MZkAudioOutput.h"
#include "camera/MZkCamera.h"
#include "engines/MZkFFMPEGObject.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkStr.h"
#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

TZkCamSound::TZkCamSound(TComponent* AOwner) : TZkAudioSourceWithOutput(AOwner) {
    SetGUID(GUIDToStringA(CreateGUID()));
}

TZkCamSound::~TZkCamSound() {
    // The camera goes first: its playback has ended before the output is detached, and StopCamera
    // then finds no camera left to stop.
    SetCamera(nullptr);
    SetAudioOutput(nullptr);
}

void TZkCamSound::StopCamera() {
    if (FCamera == nullptr) return;
    // Abort only requests the end; the wait that follows is what lets callers change links
    // afterwards.
    FCamera->Abort();
    FCamera->WaitForVideoStream();
}

void TZkCamSound::SetCamera(TZkCamera* Value) {
    if (Value == FCamera) return;
    // Asked before anything is unlinked, so that a refusal leaves both links as they were.
    if (Value != nullptr && Value->CamSound() != nullptr && Value->CamSound() != this)
        throw EZkMediaError(mzkmsgErrorTZkCamSoundAlreadyAssigned.Text);
    if (FCamera != nullptr) {
        FCamera->RemoveFreeNotification(this);
        // Runs while FCamera is still set, since StopCamera works on that field and would return
        // at once after it is cleared.
        StopCamera();
        FCamera->SetCamSound(nullptr);
        FCamera = nullptr;
    }
    SetLevelNoSound();
    if (Value != nullptr) {
        Value->SetCamSound(this);
        FCamera = Value;
        Value->FreeNotification(this);
    }
}

void TZkCamSound::SetAudioOutput(TCustomZkAudioOutput* Value) {
    if (Value == AudioOutput()) return;
    // A first output replaces nothing, so playback goes on when there was none before.
    if (AudioOutput() != nullptr) StopCamera();
    TZkAudioSourceWithOutput::SetAudioOutput(Value);
}

void TZkCamSound::Notification(TComponent* AComponent, TOperation Operation) {
    TZkAudioSourceWithOutput::Notification(AComponent, Operation);
    // A camera being destroyed has ended its workers already and is only forgotten: its own
    // parts are gone, so it is not called.
    if (Operation == opRemove && AComponent == FCamera) FCamera = nullptr;
}

void TZkCamSound::InitFFmpegObject(TZkMFFMPEG* Object) {
    if (Object == nullptr) return;
    // The lambdas hold a plain pointer to this sound, so it must stay alive as long as the object
    // can raise events.
    Object->OnGetAudioStreamIndex = [this](TObject* Sender, int32_t Count, int32_t& Index) {
        if (OnGetAudioStreamIndex) OnGetAudioStreamIndex(Sender, Count, Index);
    };
    Object->OnGetAudio = [this](TObject*, TMemoryStream* Stream, int32_t& Size, uint16_t, int64_t&, uint32_t&,
                                int32_t& Rate, TZkBitsPerSample& Bits,
                                int32_t& Channels) { DoGetAudio(Stream, Size, Rate, Bits, Channels); };
    Object->OnAborted = [this](TObject*) { DoAborted(); };
    Object->OnGetAudioPlayPositon = [this](TObject*, int64_t& Position) { DoGetPosition(Position); };
}

void TZkCamSound::DoGetAudio(TMemoryStream* AStream, int32_t& ADataSize, int32_t& ASamplesPerSec,
                             TZkBitsPerSample& ABitsPerSample, int32_t& AChannels) {
    if (AStream == nullptr) return;
    if (!FAudioViewers.Empty()) {
        // Keeps the measurement inside the stream's memory: a claimed 5000 bytes in a 4096-byte
        // stream measures 4096, which is 2048 samples at 16 bits.
        const int64_t size = std::clamp<int64_t>(ADataSize, 0, AStream->Size());
        int32_t level = 0;
        if (ABitsPerSample == zkbps8) level = GetSoundLevel_U8(AStream->Memory(), static_cast<int32_t>(size));
        else if (ABitsPerSample == zkbps16)
            level = GetSoundLevel_S16(reinterpret_cast<const int16_t*>(AStream->Memory()),
                                      static_cast<int32_t>(size / 2));
        // Shifts the level so that zero lands on 128, which is also what a block of another sample
        // width shows.
        SetLevel(level + 128);
    }
    OutputSound(AStream, ADataSize, GUIDValue(), ASamplesPerSec, ABitsPerSample, AChannels);
}

void TZkCamSound::DoAborted() {
    const TGUID guid = GUIDValue();
    FAudioOutput.With([&](TCustomZkAudioOutput& Output) { Output.DeleteGUID(guid, 0); });
}

int64_t TZkCamSound::GetPosition() {
    // Stays -1 unless the output is reached and gives a position of its own.
    int64_t position = -1;
    const TGUID guid = GUIDValue();
    FAudioOutput.With([&](TCustomZkAudioOutput& Output) { position = Output.GetPosition(guid, 0); });
    return position;
}

}  // namespace orbusta
