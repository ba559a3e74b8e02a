// A consumer of the demo steps that counts the frames a camera delivers and keeps the size of
// the last one. Registered as a recorder; called on the camera's delivering thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "engines/MZkCamRecorder.h"
#include "foundation/imaging/MZkBitmap.h"

namespace demo {

class TFrameCounter : public orbusta::TZkCamRecorder {
public:
    void RecorderGetImage(orbusta::TObject* /*Sender*/, orbusta::TZkMBitmap* Frame, const orbusta::TGUID& /*GUID*/,
                          uint16_t /*VideoIndex*/) override {
        Width.store(Frame->Width());
        Height.store(Frame->Height());
        Count.fetch_add(1);
    }
    std::atomic<int> Count{0}, Width{0}, Height{0};
};

}  // namespace demo
