// Exception classes of the runtime library. Everything derives from Exception, itself a
// std::runtime_error, so callers can catch by the kind they care about.
#pragma once

#include <stdexcept>
#include <string>

namespace orbusta {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
    std::string Message() const { return what(); }
};

// A value could not be converted (text to number or GUID, one object into another).
class EConvertError : public Exception {
    using Exception::Exception;
};
// A system resource (timer, handle) could not be created.
class EOutOfResources : public Exception {
    using Exception::Exception;
};
// An internal consistency check failed.
class EAssertionFailed : public Exception {
    using Exception::Exception;
};
// Stream errors: reading past the end, writing failed, a file could not be opened.
class EStreamError : public Exception {
    using Exception::Exception;
};
class EReadError : public EStreamError {
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
    using EStreamError::EStreamError;
};
// Image data that is malformed, truncated or of an unsupported layout.
class EInvalidGraphic : public Exception {
    using Exception::Exception;
};
// An operation that the object's current state or kind does not allow.
class EInvalidOperation : public Exception {
    using Exception::Exception;
};
// An index outside a list.
class EListError : public Exception {
    using Exception::Exception;
};

}  // namespace orbusta
