#include "audio/MZkAudioViewer.h"

namespace orbusta {

// The base viewer shows nothing; level meters take the level.
void TZkAudioViewer::GetViewerAudio(TObject* /*Sender*/, uint16_t /*Level*/) {}

}  // namespace orbusta
