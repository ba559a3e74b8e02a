#include "audio/MZkAudioViewer.h"

#include "foundation/base/MZkGUIDFuncs.h"

namespace orbusta {

// The base viewer shows nothing; level meters take the level.
void TZkAudioViewer::GetViewerAudio(TObject* /*Sender*/, uint16_t /*Level*/) {}

void TZkAudioViewer::SetGUIDFrom(const std::string& Value) {
    const TGUID parsed = Value.empty() ? TGUID{} : StringToGUIDA(Value);
    FGUIDFrom = Value;
    TZkGuard lock(FGUIDLock);
    nGUID = parsed;
}

TGUID TZkAudioViewer::GUIDFromValue() const {
    TZkGuard lock(FGUIDLock);
    return nGUID;
}

}  // namespace orbusta
