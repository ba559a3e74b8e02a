// The receiver-shaped video source: the class that audio viewers and the multi-viewer recognise
// a network receiver by. Owned like any component; created and driven on the main thread.
#pragma once

#include "foundation/MZkMediaSource.h"

namespace orbusta {

class TCustomZkReceiver : public TZkVideoSource {
public:
    explicit TCustomZkReceiver(TComponent* AOwner = nullptr) : TZkVideoSource(AOwner) {}
};

}  // namespace orbusta
