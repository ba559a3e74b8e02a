// GUID helpers of the components: the zero GUID, comparisons and the 8-bit braced text form.
// Plain functions over values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Guid.h"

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

}  // namespace orbusta
