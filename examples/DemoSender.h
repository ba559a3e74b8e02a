// The sender step of orbusta-demo: an application-fed camera feeds a sender that streams its
// frames over TCP to a small reader inside the demo, listening on 127.0.0.1. Runs on the main
// thread; the camera, the sender and the reader each work on threads of their own.
#pragma once

#include <string>

namespace demo {

// Streams the camera's frames for about two seconds to the in-process reader, which counts the
// bytes, keep-alives, data blocks and JPEG frame records it reads; prints what was sent and
// received and writes the received byte stream as sender-stream.bin into OutputDir. True when
// frames arrived and every byte read as well-formed framing.
bool SendCameraOverLoopback(const std::string& OutputDir);

}  // namespace demo
