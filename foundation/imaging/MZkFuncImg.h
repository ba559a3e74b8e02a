// Motion detection: TZkMotionDetector answers the changed areas of a frame against a reference;
// the settings objects components publish make, configure and own the detectors. Detection runs
// on one detecting thread at a time; settings change on the main thread and are locked or atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"

namespace orbusta {

class TStringList;
class TZkMotionDetector;

// How a detector sizes its work: on the frames as given, or on copies whose longer side is at
// most 320 pixels.
enum TZkChangedAreaProcessingMode : uint8_t { zkcapmOriginalSize, zkcapmAuto };

// Motion events, on the detecting thread. The handler reads the regions from ARegionObject
// (GetRect, IsRectValid); frame and detector stay the caller's and are valid during the call.
using TZkGetRegionsEvent = std::function<void(TObject* Sender, TZkMBitmap* AImg, TZkMotionDetector* ARegionObject)>;
using TZkGetRegionsEventEx = std::function<void(TObject* Sender, TZkMBitmap* AImg, uint16_t AVideoIndex,
                                                const TGUID& AGUIDFrom, TZkMotionDetector* ARegionObject)>;

// ---------------------------------------------------------------------------------------------
// Detector

class TZkMotionDetector : public TObject {
public:
    // Auto mode halves the longer side of the frame until it is at most this many pixels.
    static constexpr int32_t kMaxWorkSide = 320;
    // Small boxes grow to 5 x (minimum area div 2) pixels per side, but never less than this.
    static constexpr int32_t kMinGrowSize = 15;
    // Outline colour of the regions in a test image: red.
    static constexpr TColor kTestRectangleColor = 255;

    TZkMotionDetector();
    ~TZkMotionDetector() override;
    TZkMotionDetector(const TZkMotionDetector&) = delete;
    TZkMotionDetector& operator=(const TZkMotionDetector&) = delete;

    // Settings; any thread. A mode change makes the next detection prepare its working copies;
    // a test-mode change makes it forget the regions remembered from the previous call.
    void SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value);
    TZkChangedAreaProcessingMode ChangedAreaProcessingMode() const { return FChangedAreaProcessingMode.load(); }
    void SetTestMode(TZkBoundsTestMode Value);
    TZkBoundsTestMode TestMode() const { return FTestMode.load(); }

    // Compares NewImg with RefImg and returns the number of entries of the result list. In a
    // test mode TestImg receives a new frame (the caller's) showing the decision and the result
    // is 1; otherwise TestImg is null. Detecting thread.
    int32_t DetectChanges(TZkMBitmap& NewImg, TZkMBitmap& RefImg, std::unique_ptr<TZkMBitmap>& TestImg);
    // Result entry I (0-based, below the count DetectChanges returned) in the coordinates of
    // NewImg; an empty rectangle outside the list. Entries merged into others are empty.
    TRect GetRect(int32_t I) const;
    bool IsRectValid(int32_t I) const;
    // Length of the result list of the last detection, so that a motion handler, which is not
    // given the count, can walk entries 0 .. RegionCount() - 1.
    int32_t RegionCount() const { return FCount; }

    // The working size of a W x H frame in Mode.
    static void GetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Mode, int32_t W, int32_t H, uint16_t& WorkW,
                                             uint16_t& WorkH);
    // Auto mode: creates the working copies when missing; original size: frees them.
    void ResizeArea(int32_t W, int32_t H);
    // Prepares the label and box arrays for a W x H working size.
    void Init(int32_t W, int32_t H);
    // Releases the arrays and the remembered regions; the next detection prepares them again.
    void FinalizeRegion();

    // Whether at least FMinChangeAreaSize pixels of the block of W columns from X and H rows from
    // Y differ between two frames of the same positive size.
    bool CompareImage(int32_t X, int32_t Y, int32_t W, int32_t H, const TZkMBitmap& Img1, const TZkMBitmap& Img2) const;
    // Turns the block of a mask image into labels: black pixels become light red and unchanged
    // (-1), every other pixel white and changed (0).
    void ColorizeMask(int32_t X, int32_t Y, int32_t W, int32_t H, TZkMBitmap& Img);

    // Settings written directly by their owners (any thread; read once per detection).
    // Average-difference threshold; negative selects the per-channel thresholds, which compare
    // the first, second and third byte of a pixel (blue, green, red) in that order.
    std::atomic<int32_t> FPixelColorThreshold{8};
    std::atomic<int32_t> FPixelColorThresholdR{8};
    std::atomic<int32_t> FPixelColorThresholdG{8};
    std::atomic<int32_t> FPixelColorThresholdB{8};
    // Smallest box kept, in working pixels.
    std::atomic<int32_t> FMinChangeAreaSize{10};
    // More regions than this make the whole frame one region.
    std::atomic<int32_t> MaxChangeAreaCount{30};
    // The working copies must be prepared before the next detection.
    std::atomic<bool> NeedResizeArea{true};

    // Results of the last detection (detecting thread).
    int32_t countObj = 0;  // boxes that labelling produced
    // The user's reference frame; the detector only reads it.
    TZkMBitmap oImg;

private:
    // The settings of one detection, read once at its start.
    struct TSettings {
        int32_t Threshold, ThresholdR, ThresholdG, ThresholdB;
        int32_t MinArea, MaxCount;
        TZkChangedAreaProcessingMode Mode;
        TZkBoundsTestMode TestMode;
    };
    TSettings TakeSettings();
    void DoResizeArea(TZkChangedAreaProcessingMode Mode, int32_t W, int32_t H);
    void MakeChangeLabel(int32_t W, int32_t H, const TZkMBitmap& NewImg, const TZkMBitmap& RefImg, const TSettings& S);
    void MakeChangeMask(int32_t W, int32_t H, const TZkMBitmap& NewImg, const TZkMBitmap& RefImg, TZkMBitmap& TestImg,
                        bool NoFragments, const TSettings& S);
    int32_t Labeling(int32_t W, int32_t H);
    int32_t SearchRegion(TZkMBitmap* TestImg, int32_t W, int32_t H, int32_t MinArea, int32_t GrowW, int32_t GrowH,
                         bool Draw, int32_t MaxCount);
    void MergeNearEntries(int32_t Count);
    void ScaleBack(int32_t Count, double kx, double ky, int32_t W, int32_t H);
    int32_t RememberOldRects(int32_t Count);
    void EnsureSlots(size_t Slots);

    // Carried from one detection to the next.
    int32_t OldCountRect = 0;
    int32_t OldW = -1, OldH = -1;              // size the arrays were prepared for
    int32_t OldW_s = -1, OldH_s = -1;          // working size of the last auto-mode call
    std::unique_ptr<TZkMBitmap> nImgS, oImgS;  // working copies (auto mode)
    bool FArraysReady = false;
    std::vector<int32_t> Labels;  // per working pixel: -1 unchanged, 0 changed, >= 1 label
    std::vector<TRect> bd;        // per label its box, then the filtered boxes
    std::vector<TRect> bd_ext;    // region rectangles
    std::vector<int32_t> bdi;     // result list: entry i names the slot of bd_ext of region i
    std::vector<TRect> OldRect;   // regions of the previous call (frame coordinates)
    std::vector<TRect> tmpRect;   // this call's own regions
    int32_t FCount = 0;           // length of the result list

    // Written by the owner, taken by the detecting thread.
    std::atomic<TZkChangedAreaProcessingMode> FChangedAreaProcessingMode{zkcapmAuto};
    std::atomic<TZkBoundsTestMode> FTestMode{zkstmNone};
    std::atomic<bool> FForgetOldRects{false};
    TColor FTestMode_RectangleColor = kTestRectangleColor;
};

// Brings Detector's reference frame up to date after a detection that returned Count for Frame:
// the whole frame when Whole is set or when the reference has another size (an empty reference
// could otherwise never take a size), else every valid changed rectangle. Detecting thread.
void ZkUpdateReferenceImage(TZkMotionDetector& Detector, TZkMBitmap& Frame, int32_t Count, bool Whole);

// ---------------------------------------------------------------------------------------------
// Settings

// Published settings of motion detection; descendants apply them to their detectors.
// Values may be read from any thread; they are written on the main thread.
class TCustomZkMotionDetectorProperties : public TPersistent {
public:
    explicit TCustomZkMotionDetectorProperties(TPersistent* Parent);
    ~TCustomZkMotionDetectorProperties() override;

    TPersistent* Parent() const { return FParent; }
    TPersistent* GetOwner() const override { return FParent; }

    // Whether the owner runs detection at all; the detector does not see it.
    bool SearchRegion() const { return FSearchRegion.load(); }
    void SetSearchRegion(bool Value);
    int32_t MinChangeAreaSize() const { return FMinChangeAreaSize.load(); }
    void SetMinChangeAreaSize(int32_t Value);
    int32_t MaxChangeAreaCount() const { return FMaxChangeAreaCount.load(); }
    void SetMaxChangeAreaCount(int32_t Value);
    TZkChangedAreaProcessingMode ChangedAreaProcessingMode() const { return FChangedAreaProcessingMode.load(); }
    // Acts only on a change of value: stores, sets NeedResizeArea and calls Update.
    void SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value);
    int32_t PixelColorThreshold() const { return FPixelColorThreshold.load(); }
    void SetPixelColorThreshold(int32_t Value);
    int32_t PixelColorThresholdR() const { return FPixelColorThresholdR.load(); }
    void SetPixelColorThresholdR(int32_t Value);
    int32_t PixelColorThresholdG() const { return FPixelColorThresholdG.load(); }
    void SetPixelColorThresholdG(int32_t Value);
    int32_t PixelColorThresholdB() const { return FPixelColorThresholdB.load(); }
    void SetPixelColorThresholdB(int32_t Value);
    TZkBoundsTestMode TestMode() const { return FTestMode.load(); }
    void SetTestMode(TZkBoundsTestMode Value);

    // From another settings object: the detection settings (a mode change sets NeedResizeArea).
    void Assign(const TPersistent* Source) override;
    // Re-applies the settings to the descendant's detectors; nothing here.
    virtual void Update() {}
    // Writes these settings into Detector (nothing for null).
    void UpdateMotionDetector(TZkMotionDetector* Detector) const;

    // True after construction and after every mode change; the detecting owner hands it to its
    // detector before a detection and clears it.
    std::atomic<bool> NeedResizeArea{true};

protected:
    TPersistent* const FParent;
    std::atomic<bool> FSearchRegion{false};
    std::atomic<int32_t> FMinChangeAreaSize{10};
    std::atomic<int32_t> FMaxChangeAreaCount{30};
    std::atomic<TZkChangedAreaProcessingMode> FChangedAreaProcessingMode{zkcapmAuto};
    std::atomic<int32_t> FPixelColorThreshold{8};
    std::atomic<int32_t> FPixelColorThresholdR{8};
    std::atomic<int32_t> FPixelColorThresholdG{8};
    std::atomic<int32_t> FPixelColorThresholdB{8};
    std::atomic<TZkBoundsTestMode> FTestMode{zkstmNone};
};

// The camera's settings: one detector, made on first request and kept until the settings die,
// so its working copies and remembered regions carry over between frames.
class TZkGlobalMotionDetectorProperties : public TCustomZkMotionDetectorProperties {
public:
    explicit TZkGlobalMotionDetectorProperties(TPersistent* Parent);
    ~TZkGlobalMotionDetectorProperties() override;

    // The kept detector (made and configured on the first call); any thread.
    TZkMotionDetector* GetMotionDetector();
    void Update() override;
    void Assign(const TPersistent* Source) override;

private:
    // Guards the kept detector: the main thread configures it while the draw stage asks for it.
    // Configuring only stores settings into the detector; no callback runs under it.
    TZkMutex FDetectorLock;
    std::unique_ptr<TZkMotionDetector> FMotionDetector ZK_GUARDED_BY(FDetectorLock);
};

// How the camera's draw stage reaches the camera's settings.
class IGlobalMotionDetectorProperties {
public:
    virtual TZkGlobalMotionDetectorProperties* GetMotionDetectorProperties() = 0;

protected:
    ~IGlobalMotionDetectorProperties() = default;
};

class TZkDetectionRegionCollection;

// Settings of one sending peer in the receiver's settings. Main thread.
class TZkDetectionRegionItem : public TCollectionItem {
public:
    // Defaults, then the collection's OnAdd.
    explicit TZkDetectionRegionItem(TCollection* Collection);
    // The collection's OnRemove, then removal from the collection.
    ~TZkDetectionRegionItem() override;

    // From another item: GUIDFrom and every setting, without a notification.
    void Assign(const TPersistent* Source) override;
    std::string GetDisplayName() const { return FGUIDFrom; }

    // Setters store and call the collection's OnModify; the mode setter only on a change.
    const std::string& GUIDFrom() const { return FGUIDFrom; }
    void SetGUIDFrom(const std::string& Value);
    bool SearchRegion() const { return FSearchRegion; }
    void SetSearchRegion(bool Value);
    int32_t MinChangeAreaSize() const { return FMinChangeAreaSize; }
    void SetMinChangeAreaSize(int32_t Value);
    int32_t MaxChangeAreaCount() const { return FMaxChangeAreaCount; }
    void SetMaxChangeAreaCount(int32_t Value);
    TZkChangedAreaProcessingMode ChangedAreaProcessingMode() const { return FChangedAreaProcessingMode; }
    void SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value);
    int32_t PixelColorThreshold() const { return FPixelColorThreshold; }
    void SetPixelColorThreshold(int32_t Value);
    int32_t PixelColorThresholdR() const { return FPixelColorThresholdR; }
    void SetPixelColorThresholdR(int32_t Value);
    int32_t PixelColorThresholdG() const { return FPixelColorThresholdG; }
    void SetPixelColorThresholdG(int32_t Value);
    int32_t PixelColorThresholdB() const { return FPixelColorThresholdB; }
    void SetPixelColorThresholdB(int32_t Value);
    TZkBoundsTestMode TestMode() const { return FTestMode; }
    void SetTestMode(TZkBoundsTestMode Value);

    // True after construction and after every mode change; the receiver's draw stage hands it
    // to the peer's detector and clears it (from its own thread, hence shared and atomic).
    bool NeedResizeArea() const { return FNeedResizeArea->load(); }
    void SetNeedResizeArea(bool Value) { FNeedResizeArea->store(Value); }

private:
    friend class TZkMultiMotionDetectorProperties;
    void Modified();

    TZkDetectionRegionCollection* FOwner;
    std::string FGUIDFrom;
    bool FSearchRegion = false;
    int32_t FMinChangeAreaSize = 10;
    int32_t FMaxChangeAreaCount = 30;
    TZkChangedAreaProcessingMode FChangedAreaProcessingMode = zkcapmAuto;
    int32_t FPixelColorThreshold = 8;
    int32_t FPixelColorThresholdR = 8;
    int32_t FPixelColorThresholdG = 8;
    int32_t FPixelColorThresholdB = 8;
    TZkBoundsTestMode FTestMode = zkstmNone;
    std::shared_ptr<std::atomic<bool>> FNeedResizeArea = std::make_shared<std::atomic<bool>>(true);
};

// The per-peer settings of the receiver, with change notifications. Main thread.
class TZkDetectionRegionCollection : public TCollection {
public:
    using TZkRegionItemEvent = std::function<void(TZkDetectionRegionItem* Item)>;

    TZkDetectionRegionCollection(TItemFactory ItemClass, TPersistent* Owner);
    explicit TZkDetectionRegionCollection(TPersistent* Owner);
    // Frees the items while the notifications still exist.
    ~TZkDetectionRegionCollection() override;

    TPersistent* GetOwner() const override { return FOwner; }
    TZkDetectionRegionItem* GetItem(int Index) const;
    // Copies Value into the item at Index.
    void SetItem(int Index, const TZkDetectionRegionItem* Value);
    TZkDetectionRegionItem* Items(int Index) const { return GetItem(Index); }
    TZkDetectionRegionItem* Add() { return static_cast<TZkDetectionRegionItem*>(TCollection::Add()); }
    // Replaces the items by copies of another collection's.
    void Assign(const TPersistent* Source) override;
    // The GUIDFrom texts in item order replace the lines of Dest.
    void AssignTo(TStringList& Dest) const;

    TZkRegionItemEvent OnAdd;
    TZkRegionItemEvent OnModify;
    TZkRegionItemEvent OnRemove;

protected:
    // The copy into another persistent object stays the base's (and protected); the list
    // overload above is an addition, not a replacement.
    using TCollection::AssignTo;

private:
    friend class TZkDetectionRegionItem;
    // Tells the owning receiver settings that items changed without a notification.
    void ItemsCopied();

    TPersistent* const FOwner;
};

// A peer's detector that only the receiver's detection uses is dropped after this long
// without a frame of that peer (the receiver's time-out for a silent sender's state); at most
// this many such detectors are kept, so that ever new sender identities cannot make the
// receiver grow.
inline constexpr int64_t ZK_PEER_DETECTOR_IDLE_MS = 15000;
inline constexpr size_t ZK_MAX_PEER_DETECTORS = 256;

// The receiver's settings: one detector per sending peer, keyed by the text of its GUID, made
// on demand and owned here; per-peer settings in Items. Settings change on the main thread;
// detectors are fetched from the receiver's threads.
class TZkMultiMotionDetectorProperties : public TCustomZkMotionDetectorProperties {
public:
    explicit TZkMultiMotionDetectorProperties(TPersistent* Parent);
    ~TZkMultiMotionDetectorProperties() override;

    // True: every peer's detector uses the common settings; false: a peer with an item uses it.
    bool UseGlobalParams() const { return FUseGlobalParams.load(); }
    void SetUseGlobalParams(bool Value);
    TZkDetectionRegionCollection* Items() const { return FItems.get(); }
    void SetItems(const TZkDetectionRegionCollection* Value);

    // From another receiver's settings also UseGlobalParams and Items, and the detectors are
    // made again with the new settings (a detection running on a dropped one finishes safely).
    void Assign(const TPersistent* Source) override;
    void Update() override;

    // The peer's detector, made on first request. Any thread; the pointer stays valid until
    // the settings are freed or reassigned (ShareMotionDetector keeps it alive across that).
    // A detector handed out here is kept for its peer from then on; one that only the
    // receiver's detection uses is dropped once its peer has sent nothing for
    // ZK_PEER_DETECTOR_IDLE_MS, or as the least recently used when more than
    // ZK_MAX_PEER_DETECTORS are listed, unless someone still shares it.
    TZkMotionDetector* GetMotionDetector(const TGUID& GUID);
    TZkMotionDetector* GetMotionDetectorByStr(const std::string& Text);
    std::shared_ptr<TZkMotionDetector> ShareMotionDetector(const std::string& Text);
    // Detectors listed now; any thread.
    size_t DetectorCount() const;

    // The first item for a peer, or null. Main thread.
    TZkDetectionRegionItem* GetProperty(const std::string& Text) const;
    TZkDetectionRegionItem* GetProperty(const TGUID& GUID) const;

    // What a detecting thread needs for one frame of a peer, taken under the settings' lock:
    // the detector when detection runs for that peer (null otherwise), whether the peer has an
    // item and that item's test mode. A pending resize of the item is handed to the detector.
    struct TZkPeerDetection {
        std::shared_ptr<TZkMotionDetector> Detector;
        bool HasItem = false;
        TZkBoundsTestMode ItemTestMode = zkstmNone;
    };
    TZkPeerDetection PreparePeerDetection(const TGUID& GUIDFrom);

private:
    friend class TZkDetectionRegionCollection;
    // An item's settings as last seen on the main thread.
    struct TItemSettings {
        std::string GUIDFrom;
        bool SearchRegion;
        int32_t MinChangeAreaSize, MaxChangeAreaCount;
        TZkChangedAreaProcessingMode Mode;
        int32_t Threshold, ThresholdR, ThresholdG, ThresholdB;
        TZkBoundsTestMode TestMode;
        std::shared_ptr<std::atomic<bool>> NeedResizeArea;
    };
    struct TDetectorEntry {
        std::string Text;
        std::shared_ptr<TZkMotionDetector> Detector;
        int64_t LastUse = 0;     // tick of the last request for it
        bool HandedOut = false;  // its raw pointer went to a caller: never dropped
    };

    void HookAppendItem(TZkDetectionRegionItem* Item);
    void HookModifyItem(TZkDetectionRegionItem* Item);
    void HookRemoveItem(TZkDetectionRegionItem* Item);
    void ItemsCopied();
    // FLock held.
    void RefreshItemTableLocked() ZK_REQUIRES(FLock);
    const TItemSettings* FindItemLocked(const std::string& Text) const ZK_REQUIRES(FLock);
    std::shared_ptr<TZkMotionDetector> DetectorLocked(const std::string& Text, bool HandOut) ZK_REQUIRES(FLock);
    // Drops the detectors nobody holds whose peers fell silent, and the least recently used
    // ones beyond the cap.
    void PruneDetectorsLocked(int64_t Now) ZK_REQUIRES(FLock);
    void ConfigureLocked(TZkMotionDetector& Detector, const std::string& Text) const ZK_REQUIRES(FLock);

    std::atomic<bool> FUseGlobalParams{true};
    std::unique_ptr<TZkDetectionRegionCollection> FItems;
    // Set while an item's removal notification runs: that item no longer counts.
    const TZkDetectionRegionItem* FLeavingItem = nullptr;

    // Guards the detector list and the item table, shared with the detecting threads. Taken
    // alone (the settings' one lock); configuring a detector under it only stores settings.
    mutable TZkMutex FLock;
    std::vector<TDetectorEntry> FMotionDetectorList ZK_GUARDED_BY(FLock);  // in creation order
    std::vector<TItemSettings> FItemTable ZK_GUARDED_BY(FLock);
};

}  // namespace orbusta
