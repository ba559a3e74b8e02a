// The sender's changed-area coding: containers of fragments, now and then a full frame and in
// between the rectangles the motion detector found changed, optionally as difference images;
// the sender's own reconstruction of what the receiver decodes; the smoothing filter. Runs on
// the source's thread inside SenderGetImage, under the frame lock and the state's lock.
#include <algorithm>
#include <cstring>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/PngImage.h"
#include "streaming/sender/MZkImageInfo.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderContent.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// Container head: marker 4, CRC 4, length 4, width 2, height 2, start 8, since-previous 8,
// sequence 1.
constexpr int64_t kContainerHead = 33;
// The CRC slot directly follows the 4-byte marker; it and the length slot after it are written as
// zero at first.
constexpr int32_t kCrcOffset = 4;
// X 2, Y 2, width 2, height 2, format 1, difference number 2, data length 4. The length comes
// last, so it can be patched at the data's start minus 4.
constexpr int64_t kFragmentHead = 15;
// Sequence numbers run 0..253.
constexpr int32_t kSequenceModulus = 254;

template <class T>
void Put(TMemoryStream& S, T Value) {
    // Encoding through a byte buffer fixes the wire order to little-endian on whatever host runs
    // this.
    uint8_t b[sizeof(T)];
    ZkWriteLE<T>(b, Value);
    S.WriteBuffer(b, sizeof b);
}

void PutMarker(TMemoryStream& S, const TZkMarker& M) { S.WriteBuffer(M.data(), 4); }

// Must be written at position 0 of an emptied stream, since the CRC is placed at a fixed offset
// from the start. The two zero fields hold the places of CRC and length, which can't be known
// until the last fragment is in.
void WriteContainerHead(TMemoryStream& S, uint16_t W, uint16_t H, int64_t T1, int64_t T2, uint8_t Seq) {
    PutMarker(S, MZK_BEGINIMG);
    Put<uint32_t>(S, 0);
    Put<uint32_t>(S, 0);
    Put<uint16_t>(S, W);
    Put<uint16_t>(S, H);
    Put<int64_t>(S, T1);
    Put<int64_t>(S, T2);
    Put<uint8_t>(S, Seq);
}

void Blacken(TZkMBitmap& B, int32_t W, int32_t H) {
    B.SetSize(W, H);
    // Clears alpha along with the colours. The length test keeps memset away from an empty bitmap.
    if (B.GetLength() > 0) std::memset(B.Data(), 0, size_t(B.GetLength()) * sizeof(uint32_t));
}

// The W x H area at (X, Y) of Source into Out (sized to it).
void CopyArea(TZkMBitmap& Out, const TZkMBitmap& Source, int32_t X, int32_t Y, int32_t W, int32_t H) {
    Out.SetSize(W, H);
    // Rows are copied at 4 bytes per pixel with no bounds check, so the caller must keep the area
    // inside Source; BreakImage clamps its rectangles for this.
    for (int32_t y = 0; y < H; ++y) std::memcpy(Out.ScanLine(y), Source.ScanLine(Y + y) + size_t(X) * 4, size_t(W) * 4);
}

// Per channel d = (new - reconstructed + 255) shr 1; alpha 255.
void DifferenceArea(TZkMBitmap& Out, const TZkMBitmap& Frame, const TZkMBitmap& Recon, int32_t X, int32_t Y, int32_t W,
                    int32_t H) {
    Out.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* n = Frame.ScanLine(Y + y) + size_t(X) * 4;
        const uint8_t* r = Recon.ScanLine(Y + y) + size_t(X) * 4;
        uint8_t* o = Out.ScanLine(y);
        for (int32_t x = 0; x < W; ++x, n += 4, r += 4, o += 4) {
            // Adding 255 moves the range -255..255 to 0..510, and the shift makes it fit a byte at
            // the cost of the lowest bit. New 200 over reconstructed 100 gives 355 >> 1 = 177; the
            // decoder computes 100 + 2 * 177 - 255 = 199. Before picture coding, the result is
            // thus the new value or one below it.
            for (int k = 0; k < 3; ++k) o[k] = uint8_t((int(n[k]) - int(r[k]) + 255) >> 1);
            o[3] = 255;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Full-frame requests and detector settings

void TZkCamSender::NeedSendFullFrame() { FImageInfoList->SetNeedSendFullFrame(); }

void TZkCamSender::NeedSendFullFrameByGUID(const std::string& GUID) {
    FImageInfoList->SetNeedSendFullFrameByGUID(GUID);
}

void TZkCamSender::NeedSendFullFrameByIndex(uint16_t Index) { FImageInfoList->SetNeedSendFullFrameByIndex(Index); }

void TZkCamSender::SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value) {
    // An unchanged mode returns here, so setting it again does not cost a full frame.
    if (Value == FChangedAreaProcessingMode.load()) return;
    FChangedAreaProcessingMode.store(Value);
    FImageInfoList->SetChangedAreaProcessingMode(Value);
    NeedSendFullFrame();
}

// Each generated setter keeps the value here, hands it to the states' list and asks for full
// frames. There is no test for an equal value, so every call leads to a full-frame request.
#define ZK_SENDER_DETECTOR_SETTER(Name, Type)  \
    void TZkCamSender::Set##Name(Type Value) { \
        F##Name.store(Value);                  \
        FImageInfoList->Set##Name(Value);      \
        NeedSendFullFrame();                   \
    }

ZK_SENDER_DETECTOR_SETTER(MinChangeAreaSize, int32_t)
ZK_SENDER_DETECTOR_SETTER(MaxChangeAreaCount, int32_t)
ZK_SENDER_DETECTOR_SETTER(PixelColorThreshold, int32_t)
ZK_SENDER_DETECTOR_SETTER(PixelColorThresholdR, int32_t)
ZK_SENDER_DETECTOR_SETTER(PixelColorThresholdG, int32_t)
ZK_SENDER_DETECTOR_SETTER(PixelColorThresholdB, int32_t)
ZK_SENDER_DETECTOR_SETTER(TestMode, TZkBoundsTestMode)

#undef ZK_SENDER_DETECTOR_SETTER

// ---------------------------------------------------------------------------------------------
// Smoothing

void TZkCamSender::FilterBlurFrame(TZkMBitmap& F) {
    const int32_t w = F.Width(), h = F.Height();
    if (w < 2 || h < 2) return;
    // In place, top to bottom and left to right: each value reads neighbours already smoothed
    // in this pass. The last row and column stay as they are.
    for (int32_t r = 0; r <= h - 2; ++r) {
        // Clamping repeats rows at the edges, so nine samples are summed everywhere: row 0 reads
        // rows 0, 0 and 1. The limit here is h - 2, so the last row never enters a sum, while the
        // last column does through the w - 1 limit below.
        const int32_t rows[3] = {std::max(r - 1, 0), r, std::min(r + 1, h - 2)};
        for (int32_t c = 0; c <= w - 2; ++c) {
            const int32_t cols[3] = {std::max(c - 1, 0), c, std::min(c + 1, w - 1)};
            uint8_t* p = F.ScanLine(r) + size_t(c) * 4;
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int32_t rr : rows)
                    for (int32_t cc : cols) sum += F.ScanLine(rr)[size_t(cc) * 4 + size_t(k)];
                // The sum is at most 9 * 255 = 2295, and its ninth fits a byte. Alpha is not
                // touched, as k stops at 2.
                p[k] = uint8_t(sum / 9);
            }
        }
    }
    F.SetModifiedData(true);
}

// ---------------------------------------------------------------------------------------------
// Fragment coders

bool TZkCamSender::EncodeFragment(TZkMBitmap& Picture, TZkImageInfo& State, uint8_t Format, TMemoryStream& Out,
                                  uint16_t Index, bool Hook) {
    // Set before each coding, so a changed quality applies from the next fragment on.
    State.png->SetCompressionLevel(ZkPngCompressionLevel(CompressionQuality()));
    bool ok = false;
    try {
        // With the hook the coding goes to a stream of its own, and the hook appends the result.
        const bool hooked = Hook && OnEncodeVideo;
        TMemoryStream coded;
        // Without the hook the coder writes straight into Out, so a failure can leave part of an
        // image there; DoAddImageToBuffer cuts the stream back in that case.
        ok = ZkEncodeFrameImage(hooked ? coded : Out, Picture, Format, CompressionQuality(), State.Jpg, *State.png,
                                State.Wavelet.get());
        if (ok && hooked) DoCallEncodeVideo(coded, Out, Format, Index);
    } catch (const std::exception&) {
        ZkLogCurrentException(zkllWarning, zklcSender, "coding a changed area failed");
        ok = false;
    }
    return ok;
}

// Finds the smallest form by really coding the picture as JPEG and as PNG and comparing with the
// raw size. A 100 x 100 picture is 40000 bytes raw; with JPEG at 3000 and PNG at 2500, PNG wins. A
// coder that fails or yields nothing is passed over, and a tie keeps the earlier choice. The trial
// streams are thrown away, and the hook is off so that it never sees them.
uint8_t TZkCamSender::BestSize(TZkMBitmap& Picture, TZkImageInfo& State) {
    uint8_t best = ZK_IMAGE_BMP;
    int64_t size = int64_t{Picture.BytesPerLine()} * Picture.Height();  // the raw 32-bit picture
    TMemoryStream jpeg, png;
    if (EncodeFragment(Picture, State, ZK_IMAGE_JPEG, jpeg, 0, false) && jpeg.Size() > 0 && size > jpeg.Size()) {
        size = jpeg.Size();
        best = ZK_IMAGE_JPEG;
    }
    if (EncodeFragment(Picture, State, ZK_IMAGE_PNG, png, 0, false) && png.Size() > 0 && size > png.Size())
        best = ZK_IMAGE_PNG;
    return best;
}

bool TZkCamSender::DoAddImageToBuffer(TZkMBitmap& Picture, TZkImageInfo& State, uint16_t X, uint16_t Y, uint8_t Format,
                                      uint16_t Diff, TMemoryStream& Stream, uint16_t Index) {
    // Format 0 stands for choosing by size. The choice must be made before the head is written,
    // because the head carries the format.
    if (Format == 0) Format = BestSize(Picture, State);
    const int64_t head = Stream.Position();
    Put<uint16_t>(Stream, X);
    Put<uint16_t>(Stream, Y);
    Put<uint16_t>(Stream, uint16_t(Picture.Width()));
    Put<uint16_t>(Stream, uint16_t(Picture.Height()));
    Put<uint8_t>(Stream, Format);
    Put<uint16_t>(Stream, Diff);
    // Holds the place of the data length until the image has been coded.
    Put<uint32_t>(Stream, 0);
    const int64_t start = Stream.Position();
    const bool ok = EncodeFragment(Picture, State, Format, Stream, Index, true);
    // The coder or the hook may leave the position elsewhere; the length is measured to the
    // stream's end.
    Stream.Seek(0, soEnd);
    const int64_t length = Stream.Position() - start;
    if (!ok || length <= 0 || length > UINT32_MAX) {
        // A fragment without an image would end the receiver's reading of the container: it
        // is left out, and the area is sent again with the next change or full frame.
        Stream.SetSize(head);
        Stream.SetPosition(head);
        ZkLog(zkllDebug, zklcSender, "a changed area could not be coded; it is left out");
        return false;
    }
    // Memory() is asked for only now, since the stream's buffer may have moved while it grew
    // during coding.
    ZkWriteLE<uint32_t>(Stream.Memory() + start - 4, uint32_t(length));
    return true;
}

bool TZkCamSender::AddToBuffer(TZkImageInfo& State, int32_t X, int32_t Y, int32_t W, int32_t H, uint16_t Diff,
                               TZkMBitmap& Frame, TMemoryStream& Stream, uint16_t Index) {
    // Areas under 2 pixels either way write nothing, including the empty ones that clamping can
    // produce.
    if (W < 2 || H < 2) return false;
    TZkMBitmap area;
    // A difference is taken against the reconstruction, not the last source frame, so coding loss
    // from earlier fragments is corrected instead of adding up.
    if (Diff == 0) CopyArea(area, Frame, X, Y, W, H);
    else DifferenceArea(area, Frame, State.RealSendBt, X, Y, W, H);
    return DoAddImageToBuffer(area, State, uint16_t(X), uint16_t(Y), EncodingToFragmentFormat(Encoding()), Diff, Stream,
                              Index);
}

// Codes the whole picture as one fragment at (0, 0) with difference number 0, so decoding it needs
// no earlier picture.
bool TZkCamSender::AddToBufferSingle(TZkImageInfo& State, TZkMBitmap& Picture, TMemoryStream& Stream, uint16_t Index) {
    if (Picture.Width() < 2 || Picture.Height() < 2) return false;
    return DoAddImageToBuffer(Picture, State, 0, 0, EncodingToFragmentFormat(Encoding()), 0, Stream, Index);
}

// ---------------------------------------------------------------------------------------------
// The reconstruction

void TZkCamSender::DecodeOwnFragments(TZkImageInfo& State, TMemoryStream& Container) {
    // The same decoding the receiver does, so that the reconstruction is its picture.
    const uint8_t* b = Container.Memory();
    const int64_t size = Container.Size();
    TZkMBitmap& recon = State.RealSendBt;
    int64_t pos = kContainerHead;
    while (pos + 4 <= size && std::memcmp(b + pos, MZK_ENDIMG.data(), 4) != 0) {
        // The fields below are read only when a whole fragment head fits in what remains.
        if (pos + kFragmentHead > size) break;
        const int32_t x = ZkReadLE<uint16_t>(b + pos), y = ZkReadLE<uint16_t>(b + pos + 2);
        const int32_t w = ZkReadLE<uint16_t>(b + pos + 4), h = ZkReadLE<uint16_t>(b + pos + 6);
        const uint8_t format = b[pos + 8];
        const uint16_t diff = ZkReadLE<uint16_t>(b + pos + 9);
        const int64_t n = ZkReadLE<uint32_t>(b + pos + 11);
        const int64_t at = pos + kFragmentHead;
        // An empty or overlong length ends the walk; what was decoded so far stays in the
        // reconstruction.
        if (n == 0 || at + n > size) break;
        TZkMBitmap pic;
        Container.SetPosition(at);
        if (ZkDecodeFrameImage(Container, n, format, pic, State.Jpg, *State.png, State.Wavelet.get()) &&
            pic.Width() > 0) {
            // Number 0 means plain pixels that replace the area; any other number means a
            // difference to be added to what is there.
            if (diff == 0) {
                recon.Draw(x, y, pic);
            } else if (x + w <= recon.Width() && y + h <= recon.Height() && pic.Width() >= w && pic.Height() >= h) {
                for (int32_t r = 0; r < h; ++r) {
                    uint8_t* o = recon.ScanLine(y + r) + size_t(x) * 4;
                    const uint8_t* p = pic.ScanLine(r);
                    for (int32_t c = 0; c < w; ++c, o += 4, p += 4) {
                        // Undoes DifferenceArea: 100 with a coded 177 becomes 199. The clamp is
                        // needed because a lossy coder can shift the difference and push the sum
                        // outside 0..255.
                        for (int k = 0; k < 3; ++k) o[k] = uint8_t(std::clamp(int(o[k]) + 2 * int(p[k]) - 255, 0, 255));
                        o[3] = 255;
                    }
                }
            }
        }
        // Steps by the stored length, not by where the decoder stopped, so a fragment that failed
        // to decode is skipped and the next is still found. A fragment at 33 with 500 data bytes
        // puts the next one at 33 + 15 + 500 = 548.
        pos = at + n;
    }
    Container.SetPosition(0);
}

// ---------------------------------------------------------------------------------------------
// The encoder

bool TZkCamSender::SendContainer(TMemoryStream& Stream, uint16_t Index, int64_t T1) {
    // Cuts off anything behind the write position, so the position must stand right after the end
    // marker when this is called.
    Stream.SetSize(Stream.Position());
    int32_t length = 0;
    // Comes after the last fragment and the end marker, as bytes changed later would no longer
    // match the CRC.
    WriteFrameCrc(Stream, kCrcOffset, length);
    Stream.SetPosition(0);
    return SendVideoStream(Index, TZkVideoInfo{Encoding()}, Stream, T1);
}

void TZkCamSender::SendImageEx(TZkMBitmap& Frame, TZkImageInfo* State, const TGUID& GUID, uint16_t Index) {
    std::shared_ptr<TZkImageInfo> own;
    if (State == nullptr) {
        // The local shared pointer keeps the looked-up state alive until the call ends.
        own = FImageInfoList->GetImageInfo(GUID, Index);
        State = own.get();
    }
    TZkImageInfo& s = *State;
    s.Lock();
    try {
        // BreakImage appends its container to AData and judges its size by the position, so the
        // buffer must start empty for each frame.
        s.AData.SetSize(0);
        s.AData.SetPosition(0);
        // On a new size both references restart as black pictures of that size. BreakImage refuses
        // a frame whose size differs from OldSendBt.
        if (Frame.Width() != s.OldSendBt.Width() || Frame.Height() != s.OldSendBt.Height()) {
            Blacken(s.OldSendBt, Frame.Width(), Frame.Height());
            Blacken(s.RealSendBt, Frame.Width(), Frame.Height());
        }
        BreakImage(Frame, s, Index);
    } catch (...) {
        s.Unlock();
        throw;
    }
    s.Unlock();
}

// Codes the changed rectangles first, then decides whether a whole frame goes instead. OldSendBt
// holds source pixels and serves to find changes; RealSendBt holds decoded pixels and serves as
// the base of differences. The result is false only for an empty or mismatched frame; true does
// not mean that something was sent.
bool TZkCamSender::BreakImage(TZkMBitmap& Frame, TZkImageInfo& S, uint16_t Index) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    if (w <= 0 || h <= 0 || w != S.OldSendBt.Width() || h != S.OldSendBt.Height()) return false;
    const int64_t t1 = GetTickCountSinceStart();
    const int64_t t2 = GetDiffTickCountVideo();
    // Change containers carry the current number without advancing it. Only a full frame that was
    // accepted moves it on, so the changes that follow share that frame's number.
    const uint8_t seq = uint8_t(S.NumFrame);
    S.GetBtWidth = w;
    S.GetBtHeight = h;
    if (w != S.OldWidth || h != S.OldHeight) S.IsNeedSendFullFrame.store(true);
    S.OldWidth = w;
    S.OldHeight = h;

    // Smoothing works on a copy: consumers after the sender see the frame as delivered.
    TZkMBitmap* frame = &Frame;
    if (FFilterBlur.load()) {
        S.GetBt.AssignZkMBitmap(Frame);
        FilterBlurFrame(S.GetBt);
        frame = &S.GetBt;
    }

    // Read once, so the decision and the counting below use the same intervals even if a setting
    // changes meanwhile.
    const uint32_t ffi = FullFrameInterval();
    const uint16_t fdi = FrameDifferenceInterval();
    const bool full = TestMode() == zkstmNone && S.IsSendFullImage(ffi, fdi);
    int32_t fragments = 0;
    std::unique_ptr<TZkMBitmap> test;
    if (full) {
        S.ResetCounter();
    } else {
        TMemoryStream& c = S.AData;
        WriteContainerHead(c, uint16_t(w), uint16_t(h), t1, t2, seq);
        // Compared with the earlier source pixels, so loss from coding is not taken for movement.
        const int32_t regions = S.MotionDetector.DetectChanges(*frame, S.OldSendBt, test);
        if (TestMode() != zkstmNone && test) {
            AddToBufferSingle(S, *test, c, Index);
            S.OldSendBt.AssignZkMBitmap(*frame);
            fragments = 1;
        } else {
            for (int32_t i = 0; i < regions; ++i) {
                if (!S.MotionDetector.IsRectValid(i)) continue;
                TRect r = S.MotionDetector.GetRect(i);
                // Each far edge is clamped from the near one, so width and height can't go
                // negative. In a 640-wide frame 600..700 becomes 600..640, and 700..720 becomes
                // the empty 640..640.
                r.Left = std::clamp(r.Left, 0, w);
                r.Right = std::clamp(r.Right, r.Left, w);
                r.Top = std::clamp(r.Top, 0, h);
                r.Bottom = std::clamp(r.Bottom, r.Top, h);
                AddToBuffer(S, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, S.FrameDifferenceCounter, *frame, c,
                            Index);
                // Only this rectangle moves into the reference; differences outside it remain to
                // be found in the next frame.
                S.OldSendBt.CopyRect(r, *frame, r);
                ++fragments;
            }
        }
        PutMarker(c, MZK_ENDIMG);
    }

    const uint8_t next = uint8_t((seq + 1) % kSequenceModulus);
    // Changes that take more bytes than the last full container are dropped for a whole frame:
    // with 50000 stored, a change container of 62000 gives way to it.
    const bool big = full || (fragments >= 1 && S.OldBufferSingleFrame < S.AData.Position());
    if (!test && big) {
        if (!S.SingleImageStream) S.SingleImageStream = std::make_unique<TMemoryStream>();
        TMemoryStream& f = *S.SingleImageStream;
        f.SetSize(0);
        f.SetPosition(0);
        WriteContainerHead(f, uint16_t(w), uint16_t(h), t1, t2, next);
        // Coded from the state's scratch copy: a coder's class-library view of the delivered
        // frame would be brought up to date on every later read of it (the detector's).
        if (frame != &S.GetBt) S.GetBt.AssignZkMBitmap(*frame);
        const bool coded = AddToBufferSingle(S, S.GetBt, f, Index);
        PutMarker(f, MZK_ENDIMG);
        // Kept as the yardstick for later change containers, capped to fit the 32-bit field.
        S.OldBufferSingleFrame = int32_t(std::min<int64_t>(f.Position(), INT32_MAX));
        if (coded && SendContainer(f, Index, t1)) {
            S.OldSendBt.AssignZkMBitmap(*frame);
            // What the receiver shows is the decoded frame (lossy for JPEG), not the frame.
            S.RealSendBt.AssignZkMBitmap(*frame);
            DecodeOwnFragments(S, f);
            // The number advances only after acceptance, so a refused full frame is tried again
            // under the same number.
            S.NumFrame = next;
            S.ResetCounter();
            S.IncCounter(ffi, fdi);
        } else {
            // The receiver did not get it: the next frame tries again.
            S.IsNeedSendFullFrame.store(true);
        }
    } else if (S.AData.Position() > kFragmentHead && fragments > 0) {
        TMemoryStream& c = S.AData;
        const bool accepted = SendContainer(c, Index, t1);
        // Done even when the container was refused, because OldSendBt has already taken in these
        // rectangles; the full-frame request below then brings both sides together again.
        DecodeOwnFragments(S, c);
        S.IncCounter(ffi, fdi);
        // A container the receiver never gets leaves its picture behind the reference: the
        // next frame goes whole.
        if (!accepted) S.IsNeedSendFullFrame.store(true);
    }
    S.LastTime = ZkMGetTickCount();
    return true;
}

}  // namespace orbusta
