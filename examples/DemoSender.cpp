// Demo step: camera -> sender -> TCP on 127.0.0.1 -> a reader inside the demo. The reader is a
// plain socket listener on a port the system picked; it walks the byte stream with the framing
// readers (keep-alives, data blocks, their type blocks, whole-frame JPEG records) as the bytes
// come in, and the demo decodes the last frame it got to show that pictures made the trip.
#include "DemoSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/PngImage.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "streaming/wire/MZkStreamFuncs.h"

using namespace orbusta;

namespace demo {

namespace {

// How long the camera streams, and the longest the demo waits for the reader's connection.
constexpr auto kStreamTime = std::chrono::seconds(2);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The reader's poll slice: how quickly it notices a stop request.
constexpr int kPollMs = 100;
// The reader stops taking bytes beyond this: two seconds of 320 x 240 frames are far less.
constexpr int64_t kMaxReceived = 64 * 1024 * 1024;

// Accepts one connection on 127.0.0.1 and reads it on a thread of its own until the sender
// closes it or Stop is called. Counts and the parse state belong to the reader thread while it
// runs; the main thread reads the counters any time and the rest after Stop.
class TLoopbackReader {
public:
    ~TLoopbackReader() {
        Stop();
        if (FListen >= 0) ::close(FListen);
    }

    // Listens on 127.0.0.1 at a port the system picks; false when no socket could be had.
    bool Open() {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FListen < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 1) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
        return true;
    }
    uint16_t Port() const { return FPort; }

    // Asks the reader to end and joins it.
    void Stop() {
        FStop.store(true);
        if (FThread.joinable()) FThread.join();
    }

    std::atomic<bool> Accepted{false};
    std::atomic<int64_t> Bytes{0};
    std::atomic<int> KeepAlives{0}, Blocks{0}, VideoBlocks{0}, Frames{0};
    std::atomic<bool> FramingError{false};

    // After Stop: everything read, where parsing stopped on a framing error, and the image bytes
    // of the last whole-frame JPEG record (offset and length; length 0 when none).
    TMemoryStream& Received() { return FReceived; }
    int64_t ErrorOffset() const { return FParsed; }
    int64_t LastImageOffset() const { return FLastImageOffset; }
    int64_t LastImageLength() const { return FLastImageLength; }

private:
    void Run() {
        const int conn = AcceptOne();
        if (conn < 0) return;
        Accepted.store(true);
        uint8_t chunk[65536];
        while (!FStop.load() && FReceived.Size() < kMaxReceived) {
            pollfd p{conn, POLLIN, 0};
            const int r = ::poll(&p, 1, kPollMs);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n == 0) break;  // the sender closed the connection
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            FReceived.Seek(0, soEnd);
            FReceived.WriteBuffer(chunk, n);
            Bytes.fetch_add(n);
            Parse();
        }
        ::close(conn);
    }

    int AcceptOne() {
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        while (!FStop.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) > 0) return ::accept(FListen, nullptr, nullptr);
        }
        return -1;
    }

    // Walks every complete item from FParsed on; an item cut off by the end of what arrived
    // so far waits for more bytes. Bytes that are none of the items stop the walk for good.
    void Parse() {
        TMemoryStream& s = FReceived;
        while (!FramingError.load()) {
            const int64_t left = s.Size() - FParsed;
            if (left <= 0) return;
            if (IsMarkerAt(s, FParsed, MARKER_NULL)) {
                KeepAlives.fetch_add(1);
                FParsed += static_cast<int64_t>(MARKER_NULL.size());
                continue;
            }
            if (IsMarkerAt(s, FParsed, MARKER)) {
                if (!ParseBlock()) return;  // waits for the rest of the block
                continue;
            }
            // The start of a keep-alive whose other bytes are still on their way.
            if (left < static_cast<int64_t>(MARKER_NULL.size()) &&
                std::memcmp(s.Memory() + FParsed, MARKER_NULL.data(), static_cast<size_t>(left)) == 0)
                return;
            if (left < static_cast<int64_t>(MARKER.size()) &&
                std::memcmp(s.Memory() + FParsed, MARKER.data(), static_cast<size_t>(left)) == 0)
                return;
            FramingError.store(true);
        }
    }

    // One data block at FParsed: its header, the type block of its kind, then Length bytes of
    // payload. False while the block is not complete yet (or on a framing error).
    bool ParseBlock() {
        TMemoryStream& s = FReceived;
        const uint8_t* at = s.Memory() + FParsed;
        const int64_t left = s.Size() - FParsed;
        if (left < ZK_BLOCK_HEADER_FIXED) return false;
        const uint16_t flags = ZkReadLE<uint16_t>(at + 4);
        int64_t p = 6;
        for (uint16_t bit : {ZK_FLAG_GUID_FROM, ZK_FLAG_GUID_TO, ZK_FLAG_GUID_GROUP}) p += (flags & bit) != 0 ? 16 : 0;
        if (left < p + 12) return false;
        const int64_t length = ZkReadLE<int64_t>(at + p + 4);
        p += 12;
        if (length < 0 || length > ZK_MAX_INFLATE_SIZE) {
            FramingError.store(true);
            return false;
        }
        // The type block of the first of video, audio and file named in the kind.
        const uint16_t kind = flags & ZK_FLAG_KIND_MASK;
        TZkInfo info;
        TZkFileInfo fileInfo;
        uint32_t typeBytes = 0;
        s.SetPosition(FParsed + p);
        bool complete = true;
        if ((kind & ZkDataTypeVideo) != 0) complete = LoadVideoInfo(info, s, typeBytes);
        else if ((kind & ZkDataTypeAudio) != 0) complete = LoadAudioInfo(info, s, typeBytes);
        else if ((kind & ZkDataTypeFile) != 0) complete = LoadFileInfo(fileInfo, s, typeBytes);
        if (!complete) return false;
        p += typeBytes;
        if (left < p + length) return false;

        Blocks.fetch_add(1);
        const int64_t payload = FParsed + p;
        const bool packed = (flags & (ZK_FLAG_FULLY | ZK_FLAG_PARTS)) != 0;
        if ((kind & ZkDataTypeVideo) != 0) {
            VideoBlocks.fetch_add(1);
            TZkFrameRecordView record;
            const TZkFrameCoding* jpeg = ZkFrameCodingOfEncoding(zketJPEG);
            if (!packed && info.VideoInfo.Encoding == zketJPEG && length >= ZK_FRAME_RECORD_FRAMING &&
                ZkCheckFrameRecordAt(s.Memory() + payload, length, length - ZK_FRAME_MARKER_LEN, *jpeg, record) &&
                record.Begin == 0) {
                Frames.fetch_add(1);
                FLastImageOffset = payload + record.ImageOffset;
                FLastImageLength = record.Length;
            }
        }
        FParsed = payload + length;
        return true;
    }

    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;

    // Reader thread while it runs; the main thread after Stop.
    TMemoryStream FReceived;
    int64_t FParsed = 0;
    int64_t FLastImageOffset = 0;
    int64_t FLastImageLength = 0;
};

// Colour bars with a dark square that moves a step each frame.
void DrawFrame(TZkMBitmap& Frame, int Number) {
    const TColor bars[] = {clWhite, clYellow, clAqua, clLime, clFuchsia, clRed, clBlue};
    const int32_t w = Frame.Width(), h = Frame.Height(), count = 7;
    for (int32_t i = 0; i < count; ++i) Frame.FillRect(Rect(i * w / count, 0, (i + 1) * w / count, h), bars[i]);
    const int32_t side = h / 4;
    const int32_t x = (Number * 4) % (w - side);
    Frame.FillRect(Rect(x, (h - side) / 2, x + side, (h + side) / 2), clBlack);
}

// Whole-frame JPEG records in the bytes the sender wrote.
int CountFrameRecords(const std::vector<uint8_t>& Bytes) {
    int n = 0;
    ZkScanFrameRecordsBackward(Bytes.data(), static_cast<int64_t>(Bytes.size()), *ZkFrameCodingOfEncoding(zketJPEG),
                               [&](const TZkFrameRecordView&) {
                                   ++n;
                                   return true;
                               });
    return n;
}

}  // namespace

bool SendCameraOverLoopback(const std::string& OutputDir) {
    const std::string streamPath = OutputDir + "/sender-stream.bin";
    TLoopbackReader reader;
    if (!reader.Open()) {
        std::fprintf(stderr, "sender: no listening socket on 127.0.0.1: %s\n", std::strerror(errno));
        return false;
    }

    auto camera = std::make_unique<TZkCamera>();
    std::atomic<int> drawn{0};
    camera->SetVideoResolution(zk320_240);
    camera->OnNewImage = [&](TObject*, TZkMBitmap* Img) { DrawFrame(*Img, drawn.fetch_add(1)); };
    camera->SetDeviceType(zkdtUserData);

    auto sender = std::make_unique<TZkCamSender>();
    std::atomic<int> connected{0}, disconnected{0}, connectErrors{0};
    sender->OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    sender->OnDisconnect = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++disconnected; };
    sender->OnConnectError = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connectErrors; };
    sender->SetProtocol(zkpTCP);
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(reader.Port());
    sender->SetUseDumpMemory(true);  // a copy of what went out, to count it
    sender->SetVideoSource(camera.get());
    sender->SetActive(true);

    const auto started = std::chrono::steady_clock::now();
    camera->PlayVideoStream();
    while (std::chrono::steady_clock::now() - started < kStreamTime) Application()->HandleMessage(10);
    camera->Abort();
    // Deactivating joins the send thread, which closes the connection: the reader sees its end.
    sender->SetActive(false);
    reader.Stop();
    // Runs the disconnect notice, which the send thread posted on its way out.
    for (int i = 0; i < 20 && disconnected.load() == 0; ++i) Application()->HandleMessage(10);

    const std::vector<uint8_t> sent = sender->DumpBytes();
    const int framesSent = CountFrameRecords(sent);
    sender.reset();
    camera.reset();

    TMemoryStream& received = reader.Received();
    received.SaveToFile(streamPath);
    int32_t width = 0, height = 0;
    if (reader.LastImageLength() > 0) {
        TZkMBitmap frame;
        TZkImageWrapper jpeg;
        TPngImage png;
        received.SetPosition(reader.LastImageOffset());
        if (ZkDecodeFrameImage(received, reader.LastImageLength(), ZK_IMAGE_JPEG, frame, jpeg, png)) {
            width = frame.Width();
            height = frame.Height();
        }
    }

    std::printf("sender: %d frames drawn; %zu bytes in %d JPEG frame records sent over TCP to 127.0.0.1:%u\n",
                drawn.load(), sent.size(), framesSent, reader.Port());
    std::printf(
        "sender: reader got %lld bytes: %d blocks (%d video), %d JPEG frame records, %d keep-alives; "
        "last frame decodes to %dx%d\n",
        static_cast<long long>(reader.Bytes.load()), reader.Blocks.load(), reader.VideoBlocks.load(),
        reader.Frames.load(), reader.KeepAlives.load(), width, height);
    std::printf("sender: events: %d connected, %d disconnected, %d connect errors; stream in %s\n", connected.load(),
                disconnected.load(), connectErrors.load(), streamPath.c_str());
    if (reader.FramingError.load()) {
        std::fprintf(stderr, "sender: the received stream is not well-formed at byte %lld\n",
                     static_cast<long long>(reader.ErrorOffset()));
        return false;
    }
    if (reader.Frames.load() == 0 || width == 0) {
        std::fprintf(stderr, "sender: no frame arrived at the reader\n");
        return false;
    }
    return true;
}

}  // namespace demo
