// GUID helpers of the components: the zero GUID, comparisons, the 8-bit braced text form, and a
// GUID property kept as text. Plain functions over values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

TGUID EmptyGUID();
// All 16 bytes zero.
bool IsNull(const TGUID& G);
// The 16 bytes are equal.
bool CompareGUID(const TGUID& A, const TGUID& B);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case digits.
std::string GUIDToStringA(const TGUID& G);
std::string ConvertGUIDToStr(const TGUID& G);
// The GUID of such a text; "" gives the zero GUID. Raises EConvertError on malformed text, so
// callers parsing text from a peer catch it.
TGUID StringToGUIDA(std::string_view S);
TGUID ConvertGUID(std::string_view S);

// A GUID property: set as text on the main thread, its value read by worker threads.
class TZkGUIDText {
public:
    const std::string& Text() const { return FText; }
    // Empty text is the zero GUID; malformed text raises EConvertError and changes nothing.
    void SetText(const std::string& Value);
    TGUID Value() const;

private:
    std::string FText;
    mutable TZkMutex FLock;  // FValue only; taken alone
    TGUID FValue ZK_GUARDED_BY(FLock){};
};

}  // namespace orbusta
