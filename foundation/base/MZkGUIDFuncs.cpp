/*
 * Compares GUIDs, converts them to and from text with empty text standing for the zero GUID, and
 * keeps a parsed value behind a lock.
 */
#include "foundation/base/MZkGUIDFuncs.h"

namespace orbusta {

TGUID EmptyGUID() { return TGUID{}; }

bool IsNull(const TGUID& G) { return G == EmptyGUID(); }

bool CompareGUID(const TGUID& A, const TGUID& B) { return A == B; }

std::string GUIDToStringA(const TGUID& G) { return GUIDToString(G); }
std::string ConvertGUIDToStr(const TGUID& G) { return GUIDToString(G); }

TGUID StringToGUIDA(std::string_view S) { return S.empty() ? EmptyGUID() : StringToGUID(S); }
TGUID ConvertGUID(std::string_view S) { return StringToGUIDA(S); }

void TZkGUIDText::SetText(const std::string& Value) {
    // Parsed before either member is touched, so an exception leaves text and value in agreement.
    const TGUID parsed = StringToGUIDA(Value);
    FText = Value;
    TZkGuard lock(FLock);
    FValue = parsed;
}

TGUID TZkGUIDText::Value() const {
    TZkGuard lock(FLock);
    return FValue;
}

}  // namespace orbusta
