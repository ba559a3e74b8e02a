// Writes the seed inputs of the fuzz targets with the runtime's own writers: pictures coded by
// the frame coders, whole-frame records, changed-area containers around coded fragments, audio
// records in the sender's layout, commands, block headers of every data kind, HTTP and RTSP
// answers and URLs, multipart camera streams around coded pictures, WAV files of the WAV
// writer and media types of the capture layer in their byte form. Usage: make_fuzz_seeds OUTPUT_FOLDER (one sub-folder
// per target).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/MZkWavFile.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWaveFuncs.h"
#include "foundation/imaging/MZkWavelet.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/dshow/MediaTypes.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/PngImage.h"
#include "streaming/sender/MZkSenderContent.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "streaming/wire/MZkStreamFuncs.h"
#include "support/ChangedAreaContainer.h"

using namespace orbusta;
using Bytes = std::vector<uint8_t>;
using test::Container;
using test::PutLE;

namespace {

std::string gRoot;

void Save(const std::string& Target, const std::string& Name, const Bytes& Data) {
    const std::string dir = gRoot + "/" + Target;
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + Name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return;
    }
    if (!Data.empty()) std::fwrite(Data.data(), 1, Data.size(), f);
    std::fclose(f);
}

void Save(const std::string& Target, const std::string& Name, const std::string& Text) {
    Save(Target, Name, Bytes(Text.begin(), Text.end()));
}

Bytes operator+(Bytes A, const Bytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

Bytes Of(TMemoryStream& S) { return Bytes(S.Memory(), S.Memory() + S.Size()); }

Bytes With(uint8_t Pick, const Bytes& Data) {
    Bytes b{Pick};
    b.insert(b.end(), Data.begin(), Data.end());
    return b;
}

TZkMBitmap Picture(int32_t W, int32_t H) {
    TZkMBitmap pic(W, H);
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* row = pic.ScanLine(y);
        for (int32_t x = 0; x < W; ++x) {
            row[x * 4] = uint8_t(x * 9);
            row[x * 4 + 1] = uint8_t(y * 13);
            row[x * 4 + 2] = uint8_t(x + y);
            row[x * 4 + 3] = 255;
        }
    }
    return pic;
}

Bytes Coded(uint8_t Type, int32_t W, int32_t H, int32_t Quality = 80) {
    TZkMBitmap pic = Picture(W, H);
    TMemoryStream out;
    TZkImageWrapper jpeg;
    TPngImage png;
    TWavelet hwl;
    ZkEncodeFrameImage(out, pic, Type, Quality, jpeg, png, &hwl);
    return Of(out);
}

Bytes AudioRecord(const Bytes& Pcm, int64_t Start, uint32_t Duration) {
    Bytes b{'A', 'U', 'B'};
    PutLE<uint32_t>(b, uint32_t(Pcm.size()));
    PutLE<int64_t>(b, Start);
    PutLE<uint32_t>(b, Duration);
    b.insert(b.end(), Pcm.begin(), Pcm.end());
    PutLE<uint32_t>(b, uint32_t(Pcm.size()));
    b.insert(b.end(), {'A', 'U', 'E'});
    return b;
}

Bytes Block(uint16_t Kind, const Bytes& Payload, TZkCompressionType Compression, TZkProtocol Protocol) {
    Bytes body = Payload;
    if (Compression == zktcFully) {
        TMemoryStream src, dst;
        src.WriteBuffer(Payload.data(), int64_t(Payload.size()));
        src.SetPosition(0);
        ZkDeflateStream(src, src.Size(), dst, 9);
        body = Of(dst);
    }
    TZkInfo info;
    info.AudioInfo = {8000, zkbps16, 1};
    info.VideoInfo.Encoding = zketJPEG;
    info.FileInfo.FileName = "seed.bin";
    info.FileInfo.TotalFileSize = int64_t(Payload.size());
    TGUID from{};
    from.D1 = 0x5EED;
    Bytes head(400);
    head.resize(size_t(FillHeader(head.data(), 65000, Kind, Compression, 0, int64_t(body.size()), from, TGUID{},
                                  TGUID{}, info, 0, true, Protocol)));
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// A multipart body as an MJPEG camera sends it: each picture under the delimiter line, with or
// without its Content-Length, then a line end before the next delimiter.
Bytes Multipart(const std::string& Delimiter, const std::vector<Bytes>& Pictures, bool WithLength) {
    std::string text;
    for (const Bytes& pic : Pictures) {
        text += Delimiter + "\r\nContent-Type: image/jpeg\r\n";
        if (WithLength) text += "Content-Length: " + std::to_string(pic.size()) + "\r\n";
        text += "\r\n";
        text.append(pic.begin(), pic.end());
        text += "\r\n";
    }
    return Bytes(text.begin(), text.end());
}

Bytes Wav(int32_t Frames, int32_t Rate, int32_t Bits, int32_t Channels) {
    TMemoryStream s;
    SaveSound(s, Frames, Rate, Bits, Channels, [Bits](int32_t C, int32_t I, void* B) {
        auto* b = static_cast<uint8_t*>(B);
        b[0] = uint8_t(I * 7 + C * 50);
        if (Bits == 16) b[1] = uint8_t(I);
    });
    return Of(s);
}

Bytes MediaTypeBytes(const dshow::TAMMediaType& Mt) {
    TMemoryStream s;
    dshow::WriteMediaType(s, Mt);
    return Of(s);
}

// A received audio block as the play-sound target reads it: rate, bits (0 = 8, 1 = 16), channels,
// claimed size, start time, duration, audio index, flags, byte count, then the bytes.
Bytes AudioBlock(int32_t Rate, uint8_t Bits, int8_t Channels, int32_t Frames, int32_t Start, uint16_t Ms) {
    const int32_t size = Frames * Channels * (Bits == 1 ? 2 : 1);
    Bytes b;
    auto put = [&b](uint64_t V, int N) {
        for (int i = 0; i < N; ++i) b.push_back(uint8_t(V >> (8 * i)));
    };
    put(uint32_t(Rate), 4);
    put(Bits, 1);
    put(uint8_t(Channels), 1);
    put(uint32_t(size), 4);
    put(uint32_t(Start), 4);
    put(Ms, 2);
    put(0, 1);
    put(3, 1);  // update the time base, drop late blocks
    put(uint16_t(size), 2);
    for (int32_t i = 0; i < size; ++i) b.push_back(uint8_t(i * 7));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    ::mkdir(gRoot.c_str(), 0755);

    {
        TZkMBitmap pic = Picture(13, 7);
        TMemoryStream s24, s32;
        pic.SaveToStream(s24);
        pic.SaveToStream32bit(s32);
        Save("Bmp", "24bit.bmp", Of(s24));
        Save("Bmp", "32bit.bmp", Of(s32));
    }
    Save("Jpeg", "q80.jpg", Coded(ZK_IMAGE_JPEG, 32, 24));
    Save("Jpeg", "q20-odd.jpg", Coded(ZK_IMAGE_JPEG, 17, 9, 20));
    Save("Png", "rgb.png", Coded(ZK_IMAGE_PNG, 16, 12));
    Save("Png", "tiny.png", Coded(ZK_IMAGE_PNG, 1, 1));
    // HWL images of the codec: odd and even sizes (depth 0 and deeper), low and high quality, two
    // back to back, and a grey one from the format's writer.
    Save("Hwl", "q80-odd.hwl", Coded(ZK_IMAGE_HWL, 17, 9));
    Save("Hwl", "q0-deep.hwl", Coded(ZK_IMAGE_HWL, 31, 15, 0));
    Save("Hwl", "q100.hwl", Coded(ZK_IMAGE_HWL, 16, 12, 100));
    Save("Hwl", "two.hwl", Coded(ZK_IMAGE_HWL, 8, 6, 50) + Coded(ZK_IMAGE_HWL, 5, 4, 90));
    {
        std::vector<int32_t> q(12 * 8);
        for (size_t i = 0; i < q.size(); ++i) q[i] = i % 3 == 0 ? int32_t(i % 13) - 6 : 0;
        const std::vector<double> table = {2.0, 0.5, 1.25};
        TMemoryStream grey;
        WriteHWLToStream(grey, q, q, q, 12, 8, 8, 1, table, table, table, 5, 5, 5);
        Save("Hwl", "grey.hwl", Of(grey));
    }

    // Whole-frame records of the three coders, two to a buffer.
    for (uint8_t type : {ZK_IMAGE_JPEG, ZK_IMAGE_BMP, ZK_IMAGE_PNG, ZK_IMAGE_HWL}) {
        const TZkFrameCoding* coding = ZkFrameCodingOfType(type);
        if (coding == nullptr) continue;
        TZkEncodingType encoding = zketJPEG;
        for (int e = 0; e <= 9; ++e)
            if (ZkFrameCodingOfEncoding(TZkEncodingType(e)) == coding) encoding = TZkEncodingType(e);
        TMemoryStream records;
        const Bytes image = Coded(type, 16, 12);
        ZkWriteFrameRecord(records, *coding, 100, 0, image.data(), uint32_t(image.size()));
        ZkWriteFrameRecord(records, *coding, 140, 40, image.data(), uint32_t(image.size()));
        Save("Content", "frames-" + std::to_string(int(type)), With(uint8_t(encoding), Of(records)));
    }
    // Changed-area containers: a full fragment, then areas and a difference.
    for (TZkEncodingType encoding : {zketBMPChange, zketJPEGChange, zketPNGChange, zketHWLChange}) {
        const uint8_t format = EncodingToFragmentFormat(encoding);
        const uint8_t type = format;  // the fragment formats are the frame image types
        Bytes block = Container(16, 12, 1000, 3, {{0, 0, 16, 12, format, 0, Coded(type, 16, 12)}});
        const Bytes next = Container(
            16, 12, 1040, 3, {{4, 4, 4, 4, format, 0, Coded(type, 4, 4)}, {8, 2, 4, 4, format, 1, Coded(type, 4, 4)}});
        block.insert(block.end(), next.begin(), next.end());
        Save("Content", "changed-" + std::to_string(int(encoding)), With(uint8_t(encoding), block));
    }
    {
        Bytes pcm(320);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = uint8_t(i * 5);
        Bytes two = AudioRecord(pcm, 0, 20);
        const Bytes second = AudioRecord(pcm, 20, 20);
        two.insert(two.end(), second.begin(), second.end());
        Save("Content", "audio", With(10, two));
    }

    {
        TZkCmd cmd;
        cmd.SetCmd("SetVideoParams");
        TZkCmdParamItem* p = cmd.Params()->Add();
        p->SetName("width");
        p->SetInteger(640);
        p = cmd.Params()->Add();
        p->SetName("title");
        p->SetString("front door");
        p = cmd.Params()->Add();
        p->SetName("on");
        p->SetBoolean(true);
        p = cmd.Params()->Add();
        p->SetName("rate");
        p->SetFloat(12.5);
        TMemoryStream s;
        cmd.SaveToStream(s);
        Save("Cmd", "params", Of(s));
    }

    // Command blocks as a sender writes them: an application command and media-server requests.
    {
        const auto request = [](const std::string& Name,
                                const std::vector<std::pair<std::string, std::string>>& Texts) {
            TZkCmd cmd;
            cmd.SetCmd(Name);
            for (const auto& [name, value] : Texts) {
                TZkCmdParamItem* p = cmd.Params()->Add();
                p->SetName(name);
                p->SetParamType(zkptString);
                p->SetString(value);
            }
            TMemoryStream s;
            SaveCmdPacket(s, {&cmd});
            return Of(s);
        };
        const std::string g = "{11111111-2222-3333-4444-555555555555}";
        Save("CmdBlocks", "join", request("ZKS_GROUP_JOIN", {{"GUIDGroup", g}, {"USERDATA1", "desk"}}));
        Save("CmdBlocks", "users", request("ZKS_ADD_RECV_USERS", {{"GUIDUser1", g}, {"GUIDUser2", g}}));
        Save("CmdBlocks", "file", request("ZKS_GETTING_FILE", {{"FILE_NAME", "movie.mkv"}}));
        Save("CmdBlocks", "plain", request("APP_NOTE", {}));
    }

    // File chunk envelopes as the receiver's reader builds them, two chunks of one file.
    {
        TZkFileInfo fi;
        fi.FileName = "report.pdf";
        fi.FileOffs = 0;
        fi.TotalFileSize = 40;
        TMemoryStream s;
        for (int chunk = 0; chunk < 2; ++chunk) {
            TMemoryStream data;
            const Bytes bytes(20, uint8_t('a' + chunk));
            data.Write(bytes.data(), int64_t(bytes.size()));
            WriteFileHeader(data, fi);
            s.Write(data.Memory(), data.Size());
            fi.FileOffs += 20;
        }
        Save("FileRecords", "two-chunks", Of(s));
    }

    // Blocks of every data kind, raw and deflated, for stream and datagram reading.
    const Bytes payload = Coded(ZK_IMAGE_JPEG, 16, 12);
    for (uint16_t kind : {uint16_t(1), uint16_t(2), uint16_t(4), uint16_t(8), uint16_t(16)}) {
        for (TZkCompressionType c : {zktcNone, zktcFully}) {
            const std::string name = std::to_string(kind) + (c == zktcNone ? "-raw" : "-deflated");
            Save("Packets", "stream-" + name, With(0x06, Block(kind, payload, c, zkpTCP)));
            Save("Packets", "datagram-" + name, With(0x01, Block(kind, payload, c, zkpUDP)));
        }
    }

    // Answers for each request kind the first byte picks (0 GET, 1 HEAD, 2 DESCRIBE, 3 SETUP,
    // 4 PLAY), each for the direct analysis and through a socket (0x10).
    const std::pair<uint8_t, std::string> answers[] = {
        {0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"},
        {0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"},
        {0, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:8080/next?x=1\r\nContent-Length: 0\r\n\r\n"},
        {0,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", qop=\"auth,auth-int\", "
         "nonce=\"abc\", opaque=\"xyz\", algorithm=MD5\r\nContent-Length: 0\r\n\r\n"},
        {0, "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n"},
        {1, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
        {2,
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1/test/\r\nContent-Type: application/sdp\r\n"
         "Content-Length: 128\r\n\r\nv=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/AVP 96\r\n"
         "a=control:stream=0\r\nm=audio 0 RTP/AVP 8\r\na=control:stream=1\r\n"},
        {3,
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n"
         "Session: 12345678;timeout=60\r\n\r\n"},
        {4, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n"},
    };
    int n = 0;
    for (const auto& [pick, text] : answers) {
        Save("Http", "answer-" + std::to_string(n), With(pick, Bytes(text.begin(), text.end())));
        Save("Http", "socket-" + std::to_string(n), With(uint8_t(pick | 0x10), Bytes(text.begin(), text.end())));
        ++n;
    }

    // Camera replies: the form byte (0 key=value, 1 XML), the keys asked for split at 0x1F,
    // 0x1E, then a reply as cameras send them.
    {
        const std::pair<uint8_t, std::string> replies[] = {
            {0,
             "brightness\x1F"
             "contrast\x1Froot.ptz\x1Evar brightness=40;\nvar contrast='3';\nroot.ptz=yes\n"},
            {1,
             "brightness\x1F"
             "CGI_Result\x1E<CGI_Result><result>0</result><brightness>55</brightness>"
             "</CGI_Result>"}};
        int n = 0;
        for (const auto& [form, text] : replies)
            Save("CamReply", "reply-" + std::to_string(n++), With(form, Bytes(text.begin(), text.end())));
    }

    // The part reader's first byte: boundary 0 ("myboundary") or 1 ("--myboundary"), size limit
    // 1 MB (high bits 0) or 64 bytes (0x10); its second byte seeds the piece sizes.
    {
        const std::vector<Bytes> pictures = {Coded(ZK_IMAGE_JPEG, 16, 12), Coded(ZK_IMAGE_JPEG, 8, 8, 30)};
        Bytes body = Multipart("--myboundary", pictures, true);
        Save("MJPEGParts", "with-length", Bytes{0, 7} + body);
        Save("MJPEGParts", "dashed-boundary", Bytes{1, 3} + body);
        Save("MJPEGParts", "small-limit", Bytes{0x10, 9} + body);
        Save("MJPEGParts", "scanned", Bytes{0, 11} + Multipart("--myboundary", pictures, false));
        Save("MJPEGParts", "scanned-small-limit", Bytes{0x10, 5} + Multipart("--myboundary", pictures, false));
    }

    // WAV files of the writer, at offset 0 (the first byte); one with a list chunk of odd length
    // (and its pad byte) before the data chunk.
    Save("Wav", "mono8", With(0, Wav(40, 8000, 8, 1)));
    Save("Wav", "stereo16", With(0, Wav(30, 44100, 16, 2)));
    {
        Bytes wav = Wav(10, 16000, 16, 1);
        const Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
        wav.insert(wav.begin() + kWaveHeaderBytes, list.begin(), list.end());
        Save("Wav", "list-chunk", With(0, wav));
        Save("Wav", "at-offset", With(3, Bytes{9, 9, 9} + wav));
    }

    // Received audio blocks: two in a row of one stream, and a stereo 8-bit one.
    Save("PlaySound", "mono16-two", AudioBlock(8000, 1, 1, 400, 0, 50) + AudioBlock(8000, 1, 1, 400, 50, 50));
    Save("PlaySound", "stereo8", AudioBlock(11025, 0, 2, 1102, 0, 100));

    // Media types as a web camera's settings keep them.
    Save("MediaType", "yuy2",
         MediaTypeBytes(dshow::MakeVideoInfoType(dshow::MEDIASUBTYPE_YUY2, 640, 480, 16,
                                                 dshow::MakeFourCC('Y', 'U', 'Y', '2'), 640 * 480 * 2, 333333)));
    Save("MediaType", "mjpg",
         MediaTypeBytes(dshow::MakeVideoInfoType(dshow::MEDIASUBTYPE_MJPG, 1280, 720, 24,
                                                 dshow::MakeFourCC('M', 'J', 'P', 'G'), 0, 400000)));
    Save("MediaType", "rgb24-bottom-up",
         MediaTypeBytes(dshow::MakeVideoInfoType(dshow::MEDIASUBTYPE_RGB24, 320, -240, 24, 0, 320 * 240 * 3, 0)));
    {
        dshow::TAMMediaType two = dshow::MakeVideoInfoType(dshow::MEDIASUBTYPE_NV12, 64, 48, 12, 0, 64 * 48 * 3 / 2, 0);
        two.formattype = dshow::FORMAT_VideoInfo2;
        two.Format.resize(dshow::kVideoInfo2Size);
        dshow::TBitmapInfoHeader h;
        h.biWidth = 64;
        h.biHeight = 48;
        h.biBitCount = 12;
        dshow::SetBitmapHeader(two, h);
        Save("MediaType", "videoinfo2-nv12", MediaTypeBytes(two));
        dshow::TAMMediaType none;
        none.majortype = dshow::MEDIATYPE_Audio;
        none.formattype = dshow::FORMAT_None;
        Save("MediaType", "no-format", MediaTypeBytes(none));
    }

    // Camera-table rows (bytes 0-1: the row, MJPEG rows first, then H.264 ones; byte 2: resolution,
    // 0x08 Digest, 0x10 camera port) with host, user, password and challenge split at 0x1F.
    {
        const std::string sep(1, '\x1F');
        const std::string digest = "realm=\"cam\", nonce=\"abc\", qop=\"auth\", opaque=\"o\"";
        struct TRow {
            int32_t Row;
            uint8_t Flags;
            std::string Host, User, Password;
        };
        const TRow rows[] = {
            {0, 0x00, "192.168.1.10", "admin", "secret"},
            {kCamAnyMJPEGCount + 54, 0x08, "camera.local", "admin", "p w&x=100%"},
            {kCamAnyMJPEGCount + 68, 0x1B, "10.0.0.7", "usr", "pa\r\nX-Injected: 1"},
            {kCamAnyMJPEGCount + 72, 0x08, "cam", "ad\"min", std::string("p\0w", 3)},
            {kCamAnyMJPEGCount + 74, 0x08, "10.0.0.8", "user", "pass word"},
            {kCamAnyMJPEGCount + 64, 0x00, "10.0.0.9", "a\rb", "c"},
            {kCamAnyMJPEGCount + 43, 0x0D, std::string("cam\0x", 5), "admin", "\xC3\xA9t\xC3\xA9"},
        };
        int n = 0;
        for (const TRow& r : rows) {
            const std::string text = std::string{char(r.Row & 0xFF), char(r.Row >> 8), char(r.Flags)} + r.Host + sep +
                                     r.User + sep + r.Password + sep + digest;
            Save("CamURLRequest", "row-" + std::to_string(n++), text);
        }
    }

    // RTSP answers to DESCRIBE, SETUP and PLAY split at 0x1F; byte 0 bit 0: Digest first.
    {
        const std::string sdp =
            "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:stream=0\r\nm=audio 0 RTP/AVP 8\r\n"
            "a=control:rtsp://camera.test/live/stream=1\r\n";
        const std::string describe =
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://camera.test/live/\r\n"
            "Content-Length: " +
            std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        const std::string setup =
            "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
            "server_port=6000-6001\r\nSession: 12345678;timeout=60\r\n\r\n";
        const std::string play = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 12345678\r\n\r\n";
        const std::string sep(1, '\x1F');
        Save("RtspAnswers", "plain", std::string(1, '\0') + describe + sep + setup + sep + play);
        Save("RtspAnswers", "digest", std::string(1, '\1') + describe + sep + setup + sep + play);
        std::string blankBase = describe;
        blankBase.replace(blankBase.find("/live/"), 6, "/li ve/");
        Save("RtspAnswers", "blank-base", std::string(1, '\0') + blankBase + sep + setup + sep + play);
        std::string crSession = setup;
        crSession.replace(crSession.find("12345678"), 8, "1234\r5678");
        Save("RtspAnswers", "cr-session", std::string(1, '\1') + describe + sep + crSession + sep + play);
    }

    Save("Url", "http", std::string("http://user:pa%40ss@camera.local:8080/video.cgi?id=3&port=554&mode=hd"));
    Save("Url", "rtsp", std::string("rtsp://192.168.1.10/stream1"));
    Save("Url", "challenge", std::string("Digest realm=\"a, b\", nonce=\"n\", qop=\"auth\", stale=TRUE"));
    Save("Url", "xml", std::string("<name>cam</name><port>80</port>"));
    // GStreamer descriptions: a kind byte, then URL, user, password, proxy host, user and password
    // apart by NUL bytes.
    using namespace std::string_literals;
    Save("GstLaunch", "http", "\x01http://u:p@cam:8080/video.cgi\0bob\0se\"cret\0proxy\0pu\0pp"s);
    Save("GstLaunch", "rtsp", "\x00rtsp://cam/live\" ! filesink location=\"/tmp/x\0a\\\0b"s);
    Save("GstLaunch", "udp", "\x04udp://:5000"s);
    return 0;
}
