// The painter slots.
#include "viewers/MZkCamViewPainter.h"

namespace orbusta {

// Keeps one painter pointer per hardware render mode; the lookup returns null for an empty slot or
// another mode, so callers must check.
TZkCamViewPainter* ZkCamViewPainterOpenGL = nullptr;
TZkCamViewPainter* ZkCamViewPainterSkia = nullptr;

TZkCamViewPainter* GetCamViewPainterFor(TZkMRenderMode Mode) {
    switch (Mode) {
        case zkmrmOpenGL: return ZkCamViewPainterOpenGL;
        case zkmrmSkia: return ZkCamViewPainterSkia;
        default: return nullptr;
    }
}

}  // namespace orbusta
