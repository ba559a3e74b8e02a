/*
 * Compares two frames of four-byte pixels, groups the changed pixels into boxes and answers with
 * rectangles that have been filtered, widened, merged and joined with those of the previous
 * detection. A detection copies the atomic settings once, marks pixels in Labels, builds boxes in
 * bd, and publishes the result through bdi, whose entries name slots of bd_ext. Those arrays are
 * reused, so results have to be read before the same detector runs again. The settings classes
 * hold the same values and push them into detectors: one owns a single detector made on first
 * request, the other keeps a list keyed by peer text. The latter guards its list and a flat copy
 * of the item settings with FLock, so detection does not read the editable items.
 */
#include "foundation/imaging/MZkFuncImg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/StringList.h"

namespace orbusta {

namespace {

// ---- rectangle rules of the detector (Right and Bottom exclusive)

// Empty: reversed on an axis, or without extent on both; a rectangle of zero width but
// positive height is not empty.
bool RectIsEmpty(const TRect& R) {
    // RectsTouch relies on this asymmetry: {0,0,2,2} and {2,0,4,2} intersect in {2,0,2,2}, which
    // has height and so counts as contact, while {0,0,2,2} and {2,2,4,4} leave {2,2,2,2}, a mere
    // corner.
    return R.Right < R.Left || R.Bottom < R.Top || (R.Right == R.Left && R.Bottom == R.Top);
}

// Disjoint inputs give a reversed rectangle, not a zeroed one: {0,0,2,2} with {5,0,7,2} yields
// {5,0,2,2}. The result therefore has to pass RectIsEmpty or HasArea before its edges mean
// anything.
TRect Intersection(const TRect& A, const TRect& B) {
    return {std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right), std::min(A.Bottom, B.Bottom)};
}

// Stricter than a negated RectIsEmpty: a rectangle without width or without height fails here even
// if its other side is long.
bool HasArea(const TRect& R) { return R.Right > R.Left && R.Bottom > R.Top; }

// Overlapping or sharing a side; meeting only at a corner does not count.
bool RectsTouch(const TRect& A, const TRect& B) { return !RectIsEmpty(Intersection(A, B)); }

// At most one pixel apart, also diagonally.
bool RectsNear(const TRect& A, const TRect& B) {
    // Growing both sides by one turns the distance test into an overlap test. {0,0,2,2} and
    // {3,0,5,2} become {-1,-1,3,3} and {2,-1,6,3}, which share a column; with the second box
    // starting at 4 the shared width is 0 and they are not near.
    const TRect a{A.Left - 1, A.Top - 1, A.Right + 1, A.Bottom + 1};
    const TRect b{B.Left - 1, B.Top - 1, B.Right + 1, B.Bottom + 1};
    return HasArea(Intersection(a, b));
}

// Needs at least one common pixel, so boxes that merely share a side do not overlap, although
// RectsTouch accepts them.
bool RectsOverlap(const TRect& A, const TRect& B) { return HasArea(Intersection(A, B)); }

TRect Unite(const TRect& A, const TRect& B) {
    // An empty operand has to be left out, because a zeroed rectangle would pull the result to the
    // origin: {8,8,9,9} with {0,0,0,0} would become {0,0,9,9}.
    if (RectIsEmpty(A)) return B;
    if (RectIsEmpty(B)) return A;
    return {std::min(A.Left, B.Left), std::min(A.Top, B.Top), std::max(A.Right, B.Right), std::max(A.Bottom, B.Bottom)};
}

// Left and Right into 0 .. W - 1, Top and Bottom into 0 .. H - 1.
TRect ClampInto(const TRect& R, int32_t W, int32_t H) {
    // The inner maximum keeps the upper bound at 0 for a frame without pixels; std::clamp requires
    // that its lower bound does not exceed the upper one.
    const int32_t maxX = std::max(W - 1, 0);
    const int32_t maxY = std::max(H - 1, 0);
    return {std::clamp(R.Left, 0, maxX), std::clamp(R.Top, 0, maxY), std::clamp(R.Right, 0, maxX),
            std::clamp(R.Bottom, 0, maxY)};
}

// The slot of the rectangle arrays that result entry J names.
size_t SlotOf(const std::vector<int32_t>& ResultList, int32_t J) {
    // J is not checked. Callers keep it below the number of entries they have filled in.
    return static_cast<size_t>(ResultList[static_cast<size_t>(J)]);
}

// ---- pixels

void WorkingSize(TZkChangedAreaProcessingMode Mode, int32_t W, int32_t H, int32_t& WorkW, int32_t& WorkH) {
    // Outside auto mode, and for a frame without extent, the working size is the frame size and no
    // scaling takes place.
    if (Mode != zkcapmAuto || W <= 0 || H <= 0) {
        WorkW = W;
        WorkH = H;
        return;
    }
    // The longer side is halved until it fits and the shorter one follows in proportion. If the
    // limit were 500, 1920 x 1080 would go 1920, 960, 480, and the height would become 1080 * 480
    // / 1920 = 270.
    const int32_t m = std::max(W, H);
    int32_t s = m;
    while (s > TZkMotionDetector::kMaxWorkSide) s /= 2;
    // The product is formed in 64 bits because two large sides can exceed 32. The division
    // truncates, so a very thin frame can end with a short side of 0, which the scale factors in
    // DetectChanges have to allow for.
    WorkW = W == m ? s : static_cast<int32_t>(int64_t{W} * s / m);
    WorkH = H == m ? s : static_cast<int32_t>(int64_t{H} * s / m);
}

// The change decision of one pixel pair (first three bytes); Average receives the mean
// difference.
struct TPixelRule {
    // A negative Threshold switches from the mean difference to separate limits, where R, G and B
    // apply to bytes 0, 1 and 2 of the pixel in that order.
    int32_t Threshold, R, G, B;
    bool Changed(const uint8_t* P, const uint8_t* Q, int32_t& Average) const {
        const int32_t d0 = std::abs(int32_t{P[0]} - Q[0]);
        const int32_t d1 = std::abs(int32_t{P[1]} - Q[1]);
        const int32_t d2 = std::abs(int32_t{P[2]} - Q[2]);
        // Integer division drops the remainder: {10,20,30} against {16,20,31} differs by 6, 0 and
        // 1, so the mean is 7 / 3 = 2. With Threshold 2 the pixel is unchanged, since the
        // comparison is strict; with a negative Threshold and R = 5 it is changed.
        Average = (d0 + d1 + d2) / 3;
        if (Threshold < 0) return d0 > R || d1 > G || d2 > B;
        return Average > Threshold;
    }
};

// Equal but empty bitmaps are refused too, so the pixel loops behind this test have at least one
// row and one column.
bool SamePositiveSize(const TZkMBitmap& A, const TZkMBitmap& B) {
    return A.Width() > 0 && A.Height() > 0 && A.Width() == B.Width() && A.Height() == B.Height();
}

void SetPixel(uint8_t* P, uint8_t B0, uint8_t B1, uint8_t B2, uint8_t B3) {
    P[0] = B0;
    P[1] = B1;
    P[2] = B2;
    P[3] = B3;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Detector

TZkMotionDetector::TZkMotionDetector() = default;

TZkMotionDetector::~TZkMotionDetector() { FinalizeRegion(); }

// The mode is stored before the request is raised. Working bitmaps are not touched here; the next
// DetectChanges takes the request and adapts them.
void TZkMotionDetector::SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value) {
    FChangedAreaProcessingMode.store(Value);
    NeedResizeArea.store(true);
}

// The remembered rectangles are not cleared here but by the next detection, so a setter never
// alters a vector that a running detection may be using. The request is raised even for an
// unchanged mode, which means that each push of settings also forgets the previous regions.
void TZkMotionDetector::SetTestMode(TZkBoundsTestMode Value) {
    FTestMode.store(Value);
    FForgetOldRects.store(true);
}

// Gives a detection its own copy of the settings, so a setter called meanwhile cannot change the
// thresholds between two rows. The exchange consumes the request to forget, which clears the old
// regions once per request.
TZkMotionDetector::TSettings TZkMotionDetector::TakeSettings() {
    if (FForgetOldRects.exchange(false)) {
        OldCountRect = 0;
        OldRect.clear();
    }
    return {FPixelColorThreshold.load(),       FPixelColorThresholdR.load(),
            FPixelColorThresholdG.load(),      FPixelColorThresholdB.load(),
            FMinChangeAreaSize.load(),         MaxChangeAreaCount.load(),
            FChangedAreaProcessingMode.load(), FTestMode.load()};
}

// The sides are narrowed to 16 bits on the way out, so they come through unchanged only up to
// 65535.
void TZkMotionDetector::GetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Mode, int32_t W, int32_t H,
                                                     uint16_t& WorkW, uint16_t& WorkH) {
    int32_t w = 0, h = 0;
    WorkingSize(Mode, W, H, w, h);
    WorkW = static_cast<uint16_t>(w);
    WorkH = static_cast<uint16_t>(h);
}

void TZkMotionDetector::ResizeArea(int32_t W, int32_t H) { DoResizeArea(FChangedAreaProcessingMode.load(), W, H); }

void TZkMotionDetector::DoResizeArea(TZkChangedAreaProcessingMode Mode, int32_t W, int32_t H) {
    // Modes other than auto compare the caller's bitmaps directly and need no scaled copies.
    if (Mode != zkcapmAuto) {
        nImgS.reset();
        oImgS.reset();
        return;
    }
    int32_t w = 0, h = 0;
    WorkingSize(Mode, W, H, w, h);
    // Bitmaps that exist already are left alone, whatever their size, because DetectChanges sets
    // the size before it draws into them.
    if (!nImgS) nImgS = std::make_unique<TZkMBitmap>(std::max(w, 0), std::max(h, 0));
    if (!oImgS) oImgS = std::make_unique<TZkMBitmap>(std::max(w, 0), std::max(h, 0));
}

// Prepares the label array for a W x H working frame and does nothing while that size stays the
// same. Labels grows but does not shrink; a smaller frame uses its front part with rows W apart.
void TZkMotionDetector::Init(int32_t W, int32_t H) {
    if (W == OldW && H == OldH) return;
    const size_t pixels = static_cast<size_t>(std::max(W, 0)) * static_cast<size_t>(std::max(H, 0));
    if (!FArraysReady) {
        Labels.assign(pixels, 0);
        bd.clear();
        bd_ext.clear();
        bdi.clear();
        FArraysReady = true;
    } else if (Labels.size() < pixels) {
        Labels.resize(pixels, 0);
    }
    OldW = W;
    OldH = H;
    // A new size invalidates the scaled reference. DetectChanges stores its scaled size just
    // before calling Init, so after a size change these values are -1 again and the following auto
    // detection scales RefImg once more before frames are swapped.
    OldW_s = -1;
    OldH_s = -1;
}

// Puts the detector back to its starting state. The size of -1 matches no real frame, so the next
// Init prepares the arrays again, and FCount = 0 makes GetRect answer with empty rectangles until
// then.
void TZkMotionDetector::FinalizeRegion() {
    Labels = {};
    bd = {};
    bd_ext = {};
    bdi = {};
    OldRect = {};
    tmpRect = {};
    OldCountRect = 0;
    FCount = 0;
    countObj = 0;
    FArraysReady = false;
    OldW = OldH = OldW_s = OldH_s = -1;
}

// Keeps bd and bd_ext addressable by the same slot number; Labeling can lengthen bd alone.
// Existing slots keep old contents, so a slot must be written before an entry names it.
void TZkMotionDetector::EnsureSlots(size_t Slots) {
    if (bd.size() < Slots) bd.resize(Slots);
    if (bd_ext.size() < Slots) bd_ext.resize(Slots);
}

// The answer counts result entries, not separate regions: merging empties an entry without
// removing it, so callers test each index with IsRectValid. In a test mode the answer is 1
// whatever was found, the picture is in TestImg, and FCount holds the number of entries.
int32_t TZkMotionDetector::DetectChanges(TZkMBitmap& NewImg, TZkMBitmap& RefImg, std::unique_ptr<TZkMBitmap>& TestImg) {
    TestImg.reset();
    const TSettings s = TakeSettings();
    if (NeedResizeArea.exchange(false)) DoResizeArea(s.Mode, NewImg.Width(), NewImg.Height());
    // Smallest width and height that a reported region is widened to. MinArea 9 gives 5 * 4 = 20,
    // since the halving drops the remainder; kMinGrowSize is the lower limit.
    const int32_t grow = std::max(5 * (s.MinArea / 2), kMinGrowSize);
    const bool autoMode = s.Mode == zkcapmAuto;

    // Working frames.
    TZkMBitmap* workNew = &NewImg;
    TZkMBitmap* workRef = &RefImg;
    double kx = 1, ky = 1;
    int32_t w = NewImg.Width(), h = NewImg.Height();
    if (!autoMode) {
        // Forgetting the scaled size makes a later return to auto mode start from RefImg instead
        // of an outdated working frame.
        OldW_s = OldH_s = -1;
        Init(w, h);
    } else {
        WorkingSize(s.Mode, NewImg.Width(), NewImg.Height(), w, h);
        // Factors that lead from working coordinates back to the frame, such as 1920 / 480 = 4. A
        // working side of 0 gets the factor 0 instead of a division by zero.
        kx = w != 0 ? static_cast<double>(NewImg.Width()) / w : 0;
        ky = h != 0 ? static_cast<double>(NewImg.Height()) / h : 0;
        // A mode change whose resize request was overridden still finds its working copies.
        if (!nImgS) nImgS = std::make_unique<TZkMBitmap>();
        if (!oImgS) oImgS = std::make_unique<TZkMBitmap>();
        if (w != OldW_s || h != OldH_s) {
            // With no usable previous working frame, the reference is scaled from RefImg to the
            // same size as the new frame, since frames of different sizes are not compared.
            oImgS->SetSize(w, h);
            oImgS->StretchDraw(Rect(0, 0, w, h), RefImg);
        } else {
            // Steady state: the previous working frame is the reference; RefImg is not read.
            std::swap(oImgS, nImgS);
        }
        // After a swap this bitmap still holds the older reference, which the new frame now
        // overwrites.
        nImgS->SetSize(w, h);
        nImgS->StretchDraw(Rect(0, 0, w, h), NewImg);
        OldW_s = w;
        OldH_s = h;
        Init(w, h);
        workNew = nImgS.get();
        workRef = oImgS.get();
    }

    if (s.TestMode != zkstmNone) {
        auto test = std::make_unique<TZkMBitmap>();
        // The mask step also fills Labels, so it has to precede SearchRegion, which reads them and
        // then draws the found regions onto the mask. This branch neither uses nor updates the
        // remembered regions.
        MakeChangeMask(w, h, *workNew, *workRef, *test, s.TestMode != zkstmChangedFragments, s);
        FCount = SearchRegion(test.get(), w, h, s.MinArea, grow, grow, true, s.MaxCount);
        if (autoMode) {
            // The regions are answered in frame coordinates in every mode.
            ScaleBack(FCount, kx, ky, NewImg.Width(), NewImg.Height());
            // The mask has working size and its rectangles are already drawn, so they are enlarged
            // together with the picture.
            auto full = std::make_unique<TZkMBitmap>(NewImg.Width(), NewImg.Height());
            full->StretchDraw(full->ClientRect(), *test);
            test = std::move(full);
        }
        TestImg = std::move(test);
        return 1;
    }

    MakeChangeLabel(w, h, *workNew, *workRef, s);
    const int32_t k = SearchRegion(nullptr, w, h, s.MinArea, grow, grow, false, s.MaxCount);
    FCount = k;
    // Scaling must come before RememberOldRects, which compares with regions kept in frame
    // coordinates.
    if (autoMode) ScaleBack(k, kx, ky, NewImg.Width(), NewImg.Height());
    FCount = RememberOldRects(k);
    return FCount;
}

// Marks each pixel with 0 for changed or -1 for unchanged; Labeling later replaces the zeros with
// labels from 1 up. Init must have provided W * H labels beforehand.
void TZkMotionDetector::MakeChangeLabel(int32_t W, int32_t H, const TZkMBitmap& NewImg, const TZkMBitmap& RefImg,
                                        const TSettings& S) {
    // Frames of different sizes are not compared: the labels keep their values.
    if (!SamePositiveSize(NewImg, RefImg) || NewImg.Width() != W || NewImg.Height() != H) return;
    const TPixelRule rule{S.Threshold, S.ThresholdR, S.ThresholdG, S.ThresholdB};
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* p = NewImg.ScanLine(y);
        const uint8_t* q = RefImg.ScanLine(y);
        int32_t* label = Labels.data() + static_cast<size_t>(y) * W;
        int32_t average = 0;
        for (int32_t x = 0; x < W; ++x, p += 4, q += 4) label[x] = rule.Changed(p, q, average) ? 0 : -1;
    }
}

// Writes the same labels as MakeChangeLabel and also paints the decision over a copy of the
// reference. With NoFragments, per-channel thresholds still blacken unchanged pixels but leave
// changed ones as in the reference, while the mean threshold leaves the whole copy unpainted.
void TZkMotionDetector::MakeChangeMask(int32_t W, int32_t H, const TZkMBitmap& NewImg, const TZkMBitmap& RefImg,
                                       TZkMBitmap& TestImg, bool NoFragments, const TSettings& S) {
    // Sized before the comparison test, so the caller gets an image of working size even when the
    // frames cannot be compared.
    TestImg.SetSize(std::max(W, 0), std::max(H, 0));
    if (!SamePositiveSize(NewImg, RefImg) || NewImg.Width() != W || NewImg.Height() != H) return;
    TestImg.AssignZkMBitmap(RefImg);
    const TPixelRule rule{S.Threshold, S.ThresholdR, S.ThresholdG, S.ThresholdB};
    const bool perChannel = S.Threshold < 0;
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* p = NewImg.ScanLine(y);
        const uint8_t* q = RefImg.ScanLine(y);
        uint8_t* t = TestImg.ScanLine(y);
        int32_t* label = Labels.data() + static_cast<size_t>(y) * W;
        for (int32_t x = 0; x < W; ++x, p += 4, q += 4, t += 4) {
            int32_t average = 0;
            const bool changed = rule.Changed(p, q, average);
            label[x] = changed ? 0 : -1;
            // A per-channel change can have a mean of 0, for instance differences 2, 0, 0, so the
            // painted value is raised to at least 1. The other branch needs no such floor: there a
            // changed pixel has a mean above a threshold that is itself not negative.
            if (perChannel) {
                if (!changed) SetPixel(t, 0, 0, 0, 255);
                else if (!NoFragments) SetPixel(t, static_cast<uint8_t>(std::max(average, 1)), 204, 204, 255);
            } else if (!NoFragments) {
                if (!changed) SetPixel(t, 0, 0, 0, 255);
                else SetPixel(t, static_cast<uint8_t>(average), 204, 204, 255);
            }
        }
    }
    TestImg.SetModifiedData(true);
}

// Turns the marks in Labels into boxes, leaves them in bd from position 0 and returns their
// number. Labels start at 1 because 0 still means changed but not yet labelled.
int32_t TZkMotionDetector::Labeling(int32_t W, int32_t H) {
    // One raster pass: a changed pixel joins its left neighbour's label, else the upper one's,
    // else starts a new label (the first pixel of a row looks only up).
    int32_t n = 0;
    auto newLabel = [&](int32_t x, int32_t y) {
        ++n;
        if (bd.size() <= static_cast<size_t>(n)) bd.resize(std::max<size_t>(static_cast<size_t>(n) + 1, bd.size() * 2));
        // Assigned rather than united, because the slot may still hold a box from an earlier
        // frame.
        bd[static_cast<size_t>(n)] = Rect(x, y, x + 1, y + 1);
        return n;
    };
    auto join = [&](int32_t l, int32_t x, int32_t y) {
        if (bd.size() <= static_cast<size_t>(l)) bd.resize(static_cast<size_t>(l) + 1);
        bd[static_cast<size_t>(l)] = Unite(bd[static_cast<size_t>(l)], Rect(x, y, x + 1, y + 1));
        return l;
    };
    for (int32_t y = 0; y < H; ++y) {
        int32_t* row = Labels.data() + static_cast<size_t>(y) * W;
        const int32_t* up = y > 0 ? row - W : nullptr;
        for (int32_t x = 0; x < W; ++x) {
            if (row[x] != 0) continue;
            if (x == 0) {
                // A finished row holds only -1 and labels from 1 up, so anything but -1 above is a
                // label that can be joined.
                row[x] = (up == nullptr || up[0] == -1) ? newLabel(x, y) : join(up[0], x, y);
            } else if (row[x - 1] >= 1) {
                // The left label wins even if the pixel above carries another one. With 3 on the
                // left and 1 above, the pixel becomes 3, and the two boxes are brought together in
                // the combining step.
                row[x] = join(row[x - 1], x, y);
            } else if (up != nullptr && up[x] >= 1) {
                row[x] = join(up[x], x, y);
            } else {
                row[x] = newLabel(x, y);
            }
        }
    }
    // Combine: each box absorbs the touching boxes among the next W div 2 labels; the results
    // are packed from position 0.
    int32_t stored = 0;
    for (int32_t l = 1; l <= n; ++l) {
        if (RectIsEmpty(bd[static_cast<size_t>(l)])) continue;
        TRect r = bd[static_cast<size_t>(l)];
        // Computed in 64 bits so that a high label plus half the width cannot overflow, then
        // limited to the last label in use.
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(int64_t{l} + 1 + W / 2, n));
        for (int32_t m = l + 1; m <= last; ++m) {
            TRect& other = bd[static_cast<size_t>(m)];
            if (RectIsEmpty(other) || !RectsTouch(r, other)) continue;
            // The box grows while the loop runs, so a later label may touch it only thanks to an
            // earlier one. Labels already passed are not tried again.
            r = Unite(r, other);
            other = TRect{};
        }
        // Writing into the array being read works because stored is still below l at this point,
        // so no box that has yet to be visited is overwritten.
        bd[static_cast<size_t>(stored++)] = r;
    }
    // SearchRegion uses the slots below this number; RememberOldRects puts returning regions
    // behind them.
    countObj = stored;
    return stored;
}

// Filters and widens the labelled boxes, merges near ones and returns the number of entries in
// bdi. Near boxes are merged only after widening, since that can bring them within reach of each
// other.
int32_t TZkMotionDetector::SearchRegion(TZkMBitmap* TestImg, int32_t W, int32_t H, int32_t MinArea, int32_t GrowW,
                                        int32_t GrowH, bool Draw, int32_t MaxCount) {
    const int32_t boxes = Labeling(W, H);
    EnsureSlots(static_cast<size_t>(boxes) + 1);
    if (bdi.size() < static_cast<size_t>(boxes) + 1) bdi.resize(static_cast<size_t>(boxes) + 1);
    int32_t k = 0;
    for (int32_t i = 0; i < boxes; ++i) {
        TRect b = bd[static_cast<size_t>(i)];
        const int64_t bw = b.Width(), bh = b.Height();
        // The area test uses the box as found, before widening: with MinArea 50, a box of 10 x 4
        // is dropped. Both slots are emptied so that no stale rectangle stays behind.
        if (bw <= 0 || bh <= 0 || bw * bh < MinArea) {
            bd[static_cast<size_t>(i)] = TRect{};
            bd_ext[static_cast<size_t>(i)] = TRect{};
            continue;
        }
        bdi[static_cast<size_t>(k++)] = i;
        // With MaxCount 10 the eleventh accepted box triggers this, and with 0 the first one does.
        // Boxes not yet visited need no handling, because slot 0 now covers them.
        if (k > MaxCount) {
            // Too many regions: the whole working frame is one.
            bd[0] = bd_ext[0] = Rect(0, 0, W, H);
            bdi[0] = 0;
            k = 1;
            break;
        }
        if (bw < GrowW || bh < GrowH) {
            // A short side is widened around the middle of the box, a long one is kept. With 20 as
            // the minimum, {100,50,104,52} gets left = (204 - 20) / 2 = 92 and top = (102 - 20) /
            // 2 = 41, giving {92,41,112,61}.
            const int32_t nw = static_cast<int32_t>(std::max<int64_t>(bw, GrowW));
            const int32_t nh = static_cast<int32_t>(std::max<int64_t>(bh, GrowH));
            const int32_t left = (b.Left + b.Right - nw) / 2;
            const int32_t top = (b.Top + b.Bottom - nh) / 2;
            // Uniting with the original box restores what clamping may cut off: a box that ends at
            // W would otherwise be pulled back to W - 1.
            b = Unite(b, ClampInto(Rect(left, top, left + nw, top + nh), W, H));
        }
        bd[static_cast<size_t>(i)] = b;
        bd_ext[static_cast<size_t>(i)] = b;
    }
    MergeNearEntries(k);
    if (Draw && TestImg != nullptr) {
        for (int32_t j = 0; j < k; ++j) {
            const TRect& r = bd_ext[SlotOf(bdi, j)];
            if (!RectIsEmpty(r)) TestImg->Rectangle(r.Left, r.Top, r.Right, r.Bottom, FTestMode_RectangleColor);
        }
    }
    return k;
}

// Starting over is needed because a united rectangle covers ground that neither part did and may
// now be near an entry that was already compared. The list keeps its length, so the emptied
// entries remain and have to be skipped by readers.
void TZkMotionDetector::MergeNearEntries(int32_t Count) {
    // The first near pair (a < b) is united into a and b emptied; then the search starts over.
    // Each merge empties one entry, so at most Count - 1 rounds run.
    for (bool merged = true; merged;) {
        merged = false;
        for (int32_t a = 0; a < Count && !merged; ++a) {
            const size_t sa = SlotOf(bdi, a);
            if (RectIsEmpty(bd_ext[sa])) continue;
            for (int32_t b = a + 1; b < Count; ++b) {
                const size_t sb = SlotOf(bdi, b);
                if (RectIsEmpty(bd_ext[sb]) || !RectsNear(bd_ext[sa], bd_ext[sb])) continue;
                bd_ext[sa] = Unite(bd_ext[sa], bd_ext[sb]);
                bd_ext[sb] = TRect{};
                bd[sb] = TRect{};
                merged = true;
                break;
            }
        }
    }
}

// Edges are scaled, not widths, so two regions that share an edge in the working frame still share
// it afterwards. At a factor of 4 a left edge of 23 becomes 92.
void TZkMotionDetector::ScaleBack(int32_t Count, double kx, double ky, int32_t W, int32_t H) {
    // Nearest integer, halves to even (the default rounding mode).
    auto scale = [](int32_t V, double K) { return static_cast<int32_t>(std::nearbyint(V * K)); };
    for (int32_t j = 0; j < Count; ++j) {
        TRect& r = bd_ext[SlotOf(bdi, j)];
        if (RectIsEmpty(r)) continue;
        r = ClampInto(Rect(scale(r.Left, kx), scale(r.Top, ky), scale(r.Right, kx), scale(r.Bottom, ky)), W, H);
    }
}

// Adds the regions of the previous detection to the current ones, so a place that has just stopped
// changing is reported once more. Returns the new number of entries, emptied ones included.
int32_t TZkMotionDetector::RememberOldRects(int32_t Count) {
    // The current regions are saved before any old one is joined to them. Saving afterwards would
    // carry old areas along from one detection to the next without end.
    tmpRect.clear();
    for (int32_t j = 0; j < Count; ++j) {
        const TRect& r = bd_ext[SlotOf(bdi, j)];
        if (!RectIsEmpty(r)) tmpRect.push_back(r);
    }
    // Each remembered region joins the first current one it overlaps, or comes back as a new
    // entry in a slot of its own, after the slots of this call's boxes.
    const size_t old = static_cast<size_t>(OldCountRect);
    // All growth happens here, because the loops below hold references into bd_ext that a resize
    // would invalidate.
    EnsureSlots(static_cast<size_t>(countObj) + old + 1);
    if (bdi.size() < static_cast<size_t>(Count) + old + 1) bdi.resize(static_cast<size_t>(Count) + old + 1);
    int32_t length = Count;
    int32_t nextSlot = countObj;
    for (size_t o = 0; o < old && o < OldRect.size(); ++o) {
        const TRect& r = OldRect[o];
        if (RectIsEmpty(r)) continue;
        bool joined = false;
        // Only this call's entries are searched, up to Count and not length. Returning regions
        // that lie near each other or near a current one are handled by the merge at the end.
        for (int32_t j = 0; j < Count; ++j) {
            TRect& cur = bd_ext[SlotOf(bdi, j)];
            if (RectIsEmpty(cur) || !RectsOverlap(cur, r)) continue;
            cur = Unite(cur, r);
            joined = true;
            break;
        }
        if (joined) continue;
        bd[static_cast<size_t>(nextSlot)] = r;
        bd_ext[static_cast<size_t>(nextSlot)] = r;
        bdi[static_cast<size_t>(length++)] = nextSlot++;
    }
    MergeNearEntries(length);
    // The swap keeps the regions for the next detection and lets tmpRect reuse the other buffer.
    OldRect.swap(tmpRect);
    OldCountRect = static_cast<int32_t>(OldRect.size());
    return length;
}

TRect TZkMotionDetector::GetRect(int32_t I) const {
    if (I < 0 || I >= FCount || static_cast<size_t>(I) >= bdi.size()) return TRect{};
    const int32_t slot = bdi[static_cast<size_t>(I)];
    if (slot < 0 || static_cast<size_t>(slot) >= bd_ext.size()) return TRect{};
    return bd_ext[static_cast<size_t>(slot)];
}

bool TZkMotionDetector::IsRectValid(int32_t I) const {
    if (I < 0 || I >= FCount) return false;
    return !RectIsEmpty(GetRect(I));
}

// True means the frames differ: the number of changed pixels inside the clipped window has reached
// FMinChangeAreaSize. A minimum of 0 therefore gives true even for identical frames, while bitmaps
// of unequal size give false. Labels and stored regions stay untouched.
bool TZkMotionDetector::CompareImage(int32_t X, int32_t Y, int32_t W, int32_t H, const TZkMBitmap& Img1,
                                     const TZkMBitmap& Img2) const {
    if (!SamePositiveSize(Img1, Img2)) return false;
    const int32_t x0 = std::max(X, 0), y0 = std::max(Y, 0);
    // The sum is taken in 64 bits so that a huge W cannot wrap. A window that ends before it
    // begins makes the loop run zero times.
    const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{X} + W, Img1.Width()));
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{Y} + H, Img1.Height()));
    const TPixelRule rule{FPixelColorThreshold.load(), FPixelColorThresholdR.load(), FPixelColorThresholdG.load(),
                          FPixelColorThresholdB.load()};
    int64_t changed = 0;
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* p = Img1.ScanLine(y) + static_cast<size_t>(x0) * 4;
        const uint8_t* q = Img2.ScanLine(y) + static_cast<size_t>(x0) * 4;
        int32_t average = 0;
        for (int32_t x = x0; x < x1; ++x, p += 4, q += 4)
            if (rule.Changed(p, q, average)) ++changed;
    }
    return changed >= FMinChangeAreaSize.load();
}

// Recolours a mask in which black means unchanged and brings Labels into line with it, using the
// same -1 and 0 as MakeChangeLabel. Label rows are as wide as Img, and pixels outside the window
// keep both colour and label.
void TZkMotionDetector::ColorizeMask(int32_t X, int32_t Y, int32_t W, int32_t H, TZkMBitmap& Img) {
    if (Img.IsEmpty()) return;
    const size_t pixels = static_cast<size_t>(Img.GetLength());
    if (Labels.size() < pixels) Labels.resize(pixels, 0);
    const int32_t x0 = std::max(X, 0), y0 = std::max(Y, 0);
    const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(int64_t{X} + W, Img.Width()));
    const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(int64_t{Y} + H, Img.Height()));
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* p = Img.ScanLine(y) + static_cast<size_t>(x0) * 4;
        int32_t* label = Labels.data() + static_cast<size_t>(y) * Img.Width();
        for (int32_t x = x0; x < x1; ++x, p += 4) {
            // The bytes are summed as integers, so the sum is 0 only if all three are. The fourth
            // byte takes no part and is kept.
            const bool black = p[0] + p[1] + p[2] == 0;
            if (black) SetPixel(p, 0xCC, 0xCC, 0xFF, p[3]);
            else SetPixel(p, 0xFF, 0xFF, 0xFF, p[3]);
            label[x] = black ? -1 : 0;
        }
    }
    Img.SetModifiedData(true);
}

// Outside the reported regions the reference keeps its old pixels, so a slow change that stays
// below the thresholds adds up against it until it is noticed. A full copy is made on request, or
// when the sizes differ and regions could not be applied.
void ZkUpdateReferenceImage(TZkMotionDetector& Detector, TZkMBitmap& Frame, int32_t Count, bool Whole) {
    TZkMBitmap& ref = Detector.oImg;
    if (Whole || ref.Width() != Frame.Width() || ref.Height() != Frame.Height()) {
        ref.AssignZkMBitmap(Frame);
        return;
    }
    for (int32_t i = 0; i < Count; ++i) {
        if (!Detector.IsRectValid(i)) continue;
        const TRect r = Detector.GetRect(i);
        ref.CopyRect(r, Frame, r);
    }
}

// ---------------------------------------------------------------------------------------------
// Settings base

TCustomZkMotionDetectorProperties::TCustomZkMotionDetectorProperties(TPersistent* Parent) : FParent(Parent) {}

TCustomZkMotionDetectorProperties::~TCustomZkMotionDetectorProperties() = default;

// The setters store first and call Update afterwards, so the update already reads the new value.
void TCustomZkMotionDetectorProperties::SetSearchRegion(bool Value) {
    FSearchRegion.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetMinChangeAreaSize(int32_t Value) {
    FMinChangeAreaSize.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetMaxChangeAreaCount(int32_t Value) {
    FMaxChangeAreaCount.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value) {
    // An unchanged mode must not request a resize or disturb the detectors.
    if (FChangedAreaProcessingMode.load() == Value) return;
    FChangedAreaProcessingMode.store(Value);
    NeedResizeArea.store(true);
    Update();
}

void TCustomZkMotionDetectorProperties::SetPixelColorThreshold(int32_t Value) {
    FPixelColorThreshold.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetPixelColorThresholdR(int32_t Value) {
    FPixelColorThresholdR.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetPixelColorThresholdG(int32_t Value) {
    FPixelColorThresholdG.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetPixelColorThresholdB(int32_t Value) {
    FPixelColorThresholdB.store(Value);
    Update();
}

void TCustomZkMotionDetectorProperties::SetTestMode(TZkBoundsTestMode Value) {
    FTestMode.store(Value);
    Update();
}

// Stores the values without calling Update, so derived classes can finish their own copying and
// then push everything in one go.
void TCustomZkMotionDetectorProperties::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TCustomZkMotionDetectorProperties*>(Source);
    if (s == nullptr) {
        TPersistent::Assign(Source);
        return;
    }
    if (s == this) return;
    FSearchRegion.store(s->SearchRegion());
    FMinChangeAreaSize.store(s->MinChangeAreaSize());
    FMaxChangeAreaCount.store(s->MaxChangeAreaCount());
    // The exchange returns the previous mode, so a resize is requested only when the copied mode
    // really differs.
    if (FChangedAreaProcessingMode.exchange(s->ChangedAreaProcessingMode()) != s->ChangedAreaProcessingMode())
        NeedResizeArea.store(true);
    FPixelColorThreshold.store(s->PixelColorThreshold());
    FPixelColorThresholdR.store(s->PixelColorThresholdR());
    FPixelColorThresholdG.store(s->PixelColorThresholdG());
    FPixelColorThresholdB.store(s->PixelColorThresholdB());
    FTestMode.store(s->TestMode());
}

// Mode and test mode go through the detector's setters because these also raise its resize and
// forget requests; the other values take effect by being stored. A null detector is accepted,
// which lets Update run before one has been created.
void TCustomZkMotionDetectorProperties::UpdateMotionDetector(TZkMotionDetector* Detector) const {
    if (Detector == nullptr) return;
    Detector->SetChangedAreaProcessingMode(ChangedAreaProcessingMode());
    Detector->SetTestMode(TestMode());
    Detector->FPixelColorThreshold.store(PixelColorThreshold());
    Detector->FPixelColorThresholdR.store(PixelColorThresholdR());
    Detector->FPixelColorThresholdG.store(PixelColorThresholdG());
    Detector->FPixelColorThresholdB.store(PixelColorThresholdB());
    Detector->MaxChangeAreaCount.store(MaxChangeAreaCount());
    Detector->FMinChangeAreaSize.store(MinChangeAreaSize());
}

// ---------------------------------------------------------------------------------------------
// Camera's settings

TZkGlobalMotionDetectorProperties::TZkGlobalMotionDetectorProperties(TPersistent* Parent)
    : TCustomZkMotionDetectorProperties(Parent) {}

TZkGlobalMotionDetectorProperties::~TZkGlobalMotionDetectorProperties() = default;

// The detector is made on first request and configured under the lock before the pointer leaves.
// It stays owned by this object, so the pointer must not be used after the object is gone.
TZkMotionDetector* TZkGlobalMotionDetectorProperties::GetMotionDetector() {
    TZkGuard lock(FDetectorLock);
    if (!FMotionDetector) {
        FMotionDetector = std::make_unique<TZkMotionDetector>();
        UpdateMotionDetector(FMotionDetector.get());
    }
    return FMotionDetector.get();
}

void TZkGlobalMotionDetectorProperties::Update() {
    // Sharing the lock with GetMotionDetector means that a detector being created either picks up
    // the new values itself or is already there to receive them.
    TZkGuard lock(FDetectorLock);
    UpdateMotionDetector(FMotionDetector.get());
}

void TZkGlobalMotionDetectorProperties::Assign(const TPersistent* Source) {
    TCustomZkMotionDetectorProperties::Assign(Source);
    Update();
}

// ---------------------------------------------------------------------------------------------
// Region items and their collection

namespace {

// Yields null for another kind of collection; such an item then works without notifications.
TZkDetectionRegionCollection* RegionCollectionOf(TCollection* Collection) {
    return dynamic_cast<TZkDetectionRegionCollection*>(Collection);
}

}  // namespace

TZkDetectionRegionItem::TZkDetectionRegionItem(TCollection* Collection)
    : TCollectionItem(Collection), FOwner(RegionCollectionOf(Collection)) {
    // The listener receives an item whose constructor is still running, so the part belonging to a
    // derived class does not exist yet.
    if (FOwner != nullptr && FOwner->OnAdd) FOwner->OnAdd(this);
}

TZkDetectionRegionItem::~TZkDetectionRegionItem() {
    // Fires while the item's fields and its base part are still alive, so a listener can read
    // them, but it must not keep the pointer.
    if (FOwner != nullptr && FOwner->OnRemove) FOwner->OnRemove(this);
}

void TZkDetectionRegionItem::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkDetectionRegionItem*>(Source);
    if (s == nullptr) {
        TCollectionItem::Assign(Source);
        return;
    }
    if (s == this) return;
    // The fields are copied directly, which avoids one OnModify call per value. The closing
    // ItemsCopied refreshes the owner's settings table but does not reconfigure detectors; that
    // takes an Update.
    FGUIDFrom = s->FGUIDFrom;
    FSearchRegion = s->FSearchRegion;
    FMinChangeAreaSize = s->FMinChangeAreaSize;
    FMaxChangeAreaCount = s->FMaxChangeAreaCount;
    FChangedAreaProcessingMode = s->FChangedAreaProcessingMode;
    FPixelColorThreshold = s->FPixelColorThreshold;
    FPixelColorThresholdR = s->FPixelColorThresholdR;
    FPixelColorThresholdG = s->FPixelColorThresholdG;
    FPixelColorThresholdB = s->FPixelColorThresholdB;
    FTestMode = s->FTestMode;
    if (FOwner != nullptr) FOwner->ItemsCopied();
}

void TZkDetectionRegionItem::Modified() {
    if (FOwner != nullptr && FOwner->OnModify) FOwner->OnModify(this);
}

void TZkDetectionRegionItem::SetGUIDFrom(const std::string& Value) {
    FGUIDFrom = Value;
    Modified();
}

void TZkDetectionRegionItem::SetSearchRegion(bool Value) {
    FSearchRegion = Value;
    Modified();
}

void TZkDetectionRegionItem::SetMinChangeAreaSize(int32_t Value) {
    FMinChangeAreaSize = Value;
    Modified();
}

void TZkDetectionRegionItem::SetMaxChangeAreaCount(int32_t Value) {
    FMaxChangeAreaCount = Value;
    Modified();
}

void TZkDetectionRegionItem::SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value) {
    if (FChangedAreaProcessingMode == Value) return;
    FChangedAreaProcessingMode = Value;
    // The settings table copies this pointer, so a request raised here is visible through the
    // table entry as well and can be taken there without touching the item.
    FNeedResizeArea->store(true);
    Modified();
}

void TZkDetectionRegionItem::SetPixelColorThreshold(int32_t Value) {
    FPixelColorThreshold = Value;
    Modified();
}

void TZkDetectionRegionItem::SetPixelColorThresholdR(int32_t Value) {
    FPixelColorThresholdR = Value;
    Modified();
}

void TZkDetectionRegionItem::SetPixelColorThresholdG(int32_t Value) {
    FPixelColorThresholdG = Value;
    Modified();
}

void TZkDetectionRegionItem::SetPixelColorThresholdB(int32_t Value) {
    FPixelColorThresholdB = Value;
    Modified();
}

void TZkDetectionRegionItem::SetTestMode(TZkBoundsTestMode Value) {
    FTestMode = Value;
    Modified();
}

TZkDetectionRegionCollection::TZkDetectionRegionCollection(TItemFactory ItemClass, TPersistent* Owner)
    : TCollection(std::move(ItemClass)), FOwner(Owner) {}

TZkDetectionRegionCollection::TZkDetectionRegionCollection(TPersistent* Owner)
    : TZkDetectionRegionCollection(ItemClass<TZkDetectionRegionItem>(), Owner) {}

// Items are destroyed here, while this class is still whole, because their destructors read
// OnRemove through FOwner.
TZkDetectionRegionCollection::~TZkDetectionRegionCollection() { Clear(); }

TZkDetectionRegionItem* TZkDetectionRegionCollection::GetItem(int Index) const {
    // The cast is unchecked, so an item factory given to the constructor has to produce
    // TZkDetectionRegionItem or a class derived from it.
    return static_cast<TZkDetectionRegionItem*>(TCollection::Items(Index));
}

void TZkDetectionRegionCollection::SetItem(int Index, const TZkDetectionRegionItem* Value) {
    // Copies the contents into the existing item; neither pointer changes hands.
    GetItem(Index)->Assign(Value);
}

void TZkDetectionRegionCollection::Assign(const TPersistent* Source) {
    const auto* s = dynamic_cast<const TZkDetectionRegionCollection*>(Source);
    if (s == nullptr) {
        TCollection::Assign(Source);
        return;
    }
    if (s == this) return;
    // Clearing before the copy would destroy the source if it were this collection, hence the self
    // test above. The last call refreshes the owner's table even when the source has no items.
    Clear();
    for (int i = 0; i < s->Count(); ++i) Add()->Assign(s->GetItem(i));
    ItemsCopied();
}

void TZkDetectionRegionCollection::AssignTo(TStringList& Dest) const {
    Dest.Clear();
    for (int i = 0; i < Count(); ++i) Dest.Add(GetItem(i)->GUIDFrom());
}

void TZkDetectionRegionCollection::ItemsCopied() {
    if (auto* owner = dynamic_cast<TZkMultiMotionDetectorProperties*>(FOwner)) owner->ItemsCopied();
}

// ---------------------------------------------------------------------------------------------
// Receiver's settings

TZkMultiMotionDetectorProperties::TZkMultiMotionDetectorProperties(TPersistent* Parent)
    : TCustomZkMotionDetectorProperties(Parent), FItems(std::make_unique<TZkDetectionRegionCollection>(this)) {
    // The hooks capture this object, so they must be cleared before it is taken apart.
    FItems->OnAdd = [this](TZkDetectionRegionItem* Item) { HookAppendItem(Item); };
    FItems->OnModify = [this](TZkDetectionRegionItem* Item) { HookModifyItem(Item); };
    FItems->OnRemove = [this](TZkDetectionRegionItem* Item) { HookRemoveItem(Item); };
}

TZkMultiMotionDetectorProperties::~TZkMultiMotionDetectorProperties() {
    // Destroying the items would otherwise call HookRemoveItem for each of them and run Update on
    // an object that is being destroyed.
    FItems->OnAdd = nullptr;
    FItems->OnModify = nullptr;
    FItems->OnRemove = nullptr;
    FItems.reset();
}

void TZkMultiMotionDetectorProperties::SetUseGlobalParams(bool Value) {
    FUseGlobalParams.store(Value);
    Update();
}

void TZkMultiMotionDetectorProperties::SetItems(const TZkDetectionRegionCollection* Value) {
    if (Value == nullptr) return;
    // Assign brings the settings table up to date; the Update that follows carries the values into
    // the existing detectors.
    FItems->Assign(Value);
    Update();
}

void TZkMultiMotionDetectorProperties::Assign(const TPersistent* Source) {
    if (Source == this) return;
    TCustomZkMotionDetectorProperties::Assign(Source);
    if (const auto* s = dynamic_cast<const TZkMultiMotionDetectorProperties*>(Source)) {
        FUseGlobalParams.store(s->UseGlobalParams());
        FItems->Assign(s->Items());
        // Detectors are made again with the new settings. A detecting thread that holds one
        // of the dropped detectors keeps it alive until its detection is over.
        std::vector<TDetectorEntry> dropped;
        {
            // The list is swapped out under the lock, but dropped lives outside this block, so
            // detectors that nobody else holds are destroyed after FLock has been released.
            TZkGuard lock(FLock);
            dropped.swap(FMotionDetectorList);
            RefreshItemTableLocked();
        }
    }
    Update();
}

void TZkMultiMotionDetectorProperties::Update() {
    TZkGuard lock(FLock);
    // The table has to be rebuilt first, because ConfigureLocked takes the peer's values from it
    // and not from the items.
    RefreshItemTableLocked();
    for (TDetectorEntry& entry : FMotionDetectorList) ConfigureLocked(*entry.Detector, entry.Text);
}

void TZkMultiMotionDetectorProperties::HookAppendItem(TZkDetectionRegionItem* /*Item*/) { Update(); }

void TZkMultiMotionDetectorProperties::HookModifyItem(TZkDetectionRegionItem* /*Item*/) { Update(); }

void TZkMultiMotionDetectorProperties::HookRemoveItem(TZkDetectionRegionItem* Item) {
    // The item is inside its own destructor while the collection may still list it, so the rebuild
    // is told to leave it out. The mark is removed right after, before its address can be reused
    // by another item.
    FLeavingItem = Item;
    Update();
    FLeavingItem = nullptr;
}

void TZkMultiMotionDetectorProperties::ItemsCopied() {
    TZkGuard lock(FLock);
    RefreshItemTableLocked();
}

// Copies the items into plain records that a detecting thread can read under FLock while the items
// themselves are edited. The caller holds the lock; earlier pointers from FindItemLocked become
// invalid.
void TZkMultiMotionDetectorProperties::RefreshItemTableLocked() {
    FItemTable.clear();
    if (!FItems) return;
    for (int i = 0; i < FItems->Count(); ++i) {
        const TZkDetectionRegionItem* item = FItems->GetItem(i);
        if (item == FLeavingItem) continue;
        FItemTable.push_back({item->FGUIDFrom, item->FSearchRegion, item->FMinChangeAreaSize, item->FMaxChangeAreaCount,
                              item->FChangedAreaProcessingMode, item->FPixelColorThreshold, item->FPixelColorThresholdR,
                              item->FPixelColorThresholdG, item->FPixelColorThresholdB, item->FTestMode,
                              item->FNeedResizeArea});
    }
}

const TZkMultiMotionDetectorProperties::TItemSettings* TZkMultiMotionDetectorProperties::FindItemLocked(
    const std::string& Text) const {
    // The texts have to match exactly, and among items with the same text the first one wins.
    for (const TItemSettings& item : FItemTable)
        if (item.GUIDFrom == Text) return &item;
    return nullptr;
}

// Lays the peer's own values over the general ones. With UseGlobalParams, or without an item for
// this text, the general values stand alone.
void TZkMultiMotionDetectorProperties::ConfigureLocked(TZkMotionDetector& Detector, const std::string& Text) const {
    UpdateMotionDetector(&Detector);
    if (UseGlobalParams()) return;
    const TItemSettings* item = FindItemLocked(Text);
    if (item == nullptr) return;
    // The peer's own settings; SearchRegion is the owner's business, not the detector's.
    Detector.SetChangedAreaProcessingMode(item->Mode);
    Detector.SetTestMode(item->TestMode);
    Detector.FPixelColorThreshold.store(item->Threshold);
    Detector.FPixelColorThresholdR.store(item->ThresholdR);
    Detector.FPixelColorThresholdG.store(item->ThresholdG);
    Detector.FPixelColorThresholdB.store(item->ThresholdB);
    Detector.MaxChangeAreaCount.store(item->MaxChangeAreaCount);
    Detector.FMinChangeAreaSize.store(item->MinChangeAreaSize);
}

// Finds the peer's detector or makes and configures one; the caller holds FLock. HandOut tells
// that the caller gets a bare pointer, which the reference count cannot show.
std::shared_ptr<TZkMotionDetector> TZkMultiMotionDetectorProperties::DetectorLocked(const std::string& Text,
                                                                                    bool HandOut) {
    const int64_t now = ZkMGetTickCount();
    for (TDetectorEntry& entry : FMotionDetectorList)
        if (entry.Text == Text) {
            entry.LastUse = now;
            // Once set, the mark stays, since nobody reports when a bare pointer is no longer in
            // use. It keeps pruning away from the entry.
            entry.HandedOut = entry.HandedOut || HandOut;
            return entry.Detector;
        }
    PruneDetectorsLocked(now);
    auto detector = std::make_shared<TZkMotionDetector>();
    ConfigureLocked(*detector, Text);
    FMotionDetectorList.push_back({Text, detector, now, HandOut});
    return detector;
}

void TZkMultiMotionDetectorProperties::PruneDetectorsLocked(int64_t Now) {
    // Held elsewhere (a detection running on it, a shared holder): kept, so the holder's
    // detector stays its peer's.
    auto droppable = [](const TDetectorEntry& Entry) { return !Entry.HandedOut && Entry.Detector.use_count() == 1; };
    std::erase_if(FMotionDetectorList, [&](const TDetectorEntry& Entry) {
        return droppable(Entry) && Now - Entry.LastUse > ZK_PEER_DETECTOR_IDLE_MS;
    });
    // Room for the one about to be added.
    while (FMotionDetectorList.size() >= ZK_MAX_PEER_DETECTORS) {
        auto oldest = FMotionDetectorList.end();
        // Picks the droppable entry with the oldest LastUse and skips those in use, even if they
        // have been idle longer.
        for (auto it = FMotionDetectorList.begin(); it != FMotionDetectorList.end(); ++it)
            if (droppable(*it) && (oldest == FMotionDetectorList.end() || it->LastUse < oldest->LastUse)) oldest = it;
        // With nothing left to drop, the list is allowed to grow past its limit rather than lose a
        // detector that is in use.
        if (oldest == FMotionDetectorList.end()) break;
        FMotionDetectorList.erase(oldest);
    }
}

size_t TZkMultiMotionDetectorProperties::DetectorCount() const {
    TZkGuard lock(FLock);
    return FMotionDetectorList.size();
}

TZkMotionDetector* TZkMultiMotionDetectorProperties::GetMotionDetector(const TGUID& GUID) {
    return GetMotionDetectorByStr(GUIDToStringA(GUID));
}

TZkMotionDetector* TZkMultiMotionDetectorProperties::GetMotionDetectorByStr(const std::string& Text) {
    TZkGuard lock(FLock);
    return DetectorLocked(Text, true).get();
}

std::shared_ptr<TZkMotionDetector> TZkMultiMotionDetectorProperties::ShareMotionDetector(const std::string& Text) {
    TZkGuard lock(FLock);
    // The returned share raises the reference count and protects the detector by itself, so the
    // entry is not marked as handed out.
    return DetectorLocked(Text, false);
}

TZkDetectionRegionItem* TZkMultiMotionDetectorProperties::GetProperty(const std::string& Text) const {
    // Searches the live items without FLock, so the collection must not be changed by another
    // thread meanwhile.
    for (int i = 0; i < FItems->Count(); ++i)
        if (FItems->GetItem(i)->GUIDFrom() == Text) return FItems->GetItem(i);
    return nullptr;
}

TZkDetectionRegionItem* TZkMultiMotionDetectorProperties::GetProperty(const TGUID& GUID) const {
    return GetProperty(GUIDToStringA(GUID));
}

// Decides whether a peer's frames are to be searched and, if so, hands out its detector as a share
// that outlasts a later removal from the list. Without a search the result has no detector, and a
// pending resize request stays with the item.
TZkMultiMotionDetectorProperties::TZkPeerDetection TZkMultiMotionDetectorProperties::PreparePeerDetection(
    const TGUID& GUIDFrom) {
    const std::string text = GUIDToStringA(GUIDFrom);
    TZkGuard lock(FLock);
    const TItemSettings* item = FindItemLocked(text);
    const bool global = UseGlobalParams();
    // With global parameters, or for a peer without an item, the general SearchRegion decides.
    // Otherwise the item's own flag does, so an item set to false switches its peer off even
    // though the general flag is true.
    const bool run = ((global || item == nullptr) && SearchRegion()) ||
                     (!global && item != nullptr && item->SearchRegion);
    TZkPeerDetection result;
    if (!run) return result;
    result.Detector = DetectorLocked(text, false);
    if (item != nullptr) {
        result.HasItem = true;
        // Reported even when global parameters are in force, in which case it can differ from the
        // mode the detector was given.
        result.ItemTestMode = item->TestMode;
        // A pending resize is handed on; one the detector already has is never cancelled.
        if (item->NeedResizeArea->exchange(false)) result.Detector->NeedResizeArea.store(true);
    }
    return result;
}

}  // namespace orbusta
