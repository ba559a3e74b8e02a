// The capture-graph wrapper the web-camera worker builds on: a filter graph with its capture
// graph builder and a list of own filter components re-inserted on every activation, the
// capture filter component bound from a stored device identity, the sample grabber component
// with its persistent media type and sample events, and the media type as a persistent value.
// The worker owns all of them and drives them from its calling thread under its graph lock;
// OnSample runs on the capture device's streaming thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/FilterGraph.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TStream;

enum TZkFilterOperation : uint8_t { zkfoAdding, zkfoAdded, zkfoRemoving, zkfoRemoved, zkfoRefresh };

// What the graph asks of an own filter component.
class IZkFilter {
public:
    virtual ~IZkFilter() = default;
    virtual std::shared_ptr<dshow::TBaseFilter> GetFilter() = 0;
    virtual std::string GetName() = 0;
    virtual void NotifyFilter(TZkFilterOperation Operation, int32_t Param) = 0;
};

// Raises EZkMediaError "<text> ($<hex>)." for a failing result; returns the result otherwise.
dshow::HRESULT CheckDSError(dshow::HRESULT Hr);
// A short text for a result of the capture layer.
std::string GetErrorString(dshow::HRESULT Hr);

// A media type with its format block, persisted as its byte form (see dshow::WriteMediaType).
class TZkDSMediaType : public TPersistent {
public:
    explicit TZkDSMediaType(const TGUID& MajorType = dshow::MEDIATYPE_Video);
    dshow::TAMMediaType& Record() { return FRecord; }
    const dshow::TAMMediaType& Record() const { return FRecord; }
    void Read(const dshow::TAMMediaType& Record) { FRecord = Record; }
    const TGUID& MajorType() const { return FRecord.majortype; }
    const TGUID& SubType() const { return FRecord.subtype; }
    const TGUID& FormatType() const { return FRecord.formattype; }
    void SetMajorType(const TGUID& V) { FRecord.majortype = V; }
    void SetSubType(const TGUID& V) { FRecord.subtype = V; }
    void SetFormatType(const TGUID& V) { FRecord.formattype = V; }
    uint32_t FormatLength() const { return FRecord.cbFormat(); }
    void ResetFormatBuffer() { FRecord.Format.clear(); }
    // Same three identifiers, same block length and bytes.
    bool Equal(const TZkDSMediaType& Other) const;
    void WriteData(TStream& Stream) const { dshow::WriteMediaType(Stream, FRecord); }
    // False (nothing changed) for a short or oversized byte form.
    bool ReadData(TStream& Stream) { return dshow::ReadMediaType(Stream, FRecord); }

private:
    dshow::TAMMediaType FRecord;
};

class TZkFilterGraph {
public:
    TZkFilterGraph() = default;
    ~TZkFilterGraph();
    TZkFilterGraph(const TZkFilterGraph&) = delete;
    TZkFilterGraph& operator=(const TZkFilterGraph&) = delete;

    bool Active() const { return FActive; }
    // Activation creates the graph and its builder and inserts the own filters in the order
    // they joined; deactivation removes them and releases everything. Same value: nothing.
    void SetActive(bool Value);
    dshow::TCaptureGraphBuilder* CaptureGraph() const { return FCaptureGraph.get(); }
    dshow::TFilterGraph* GraphBuilder() const { return FGraph.get(); }

    void InsertFilter(IZkFilter* Filter);
    void RemoveFilter(IZkFilter* Filter);

    // 0 stopped, 1 paused, 2 running; 0 without a graph.
    int32_t State() const;
    // Run / Pause raise EZkMediaError for a failing result; Play is true for S_OK and S_FALSE,
    // Pause only for S_OK; false without a graph. Stop never raises.
    bool Play();
    bool Pause();
    bool Stop();
    // Disconnects every pin of every filter in the graph.
    void DisconnectFilters();
    // Stops, disconnects and removes every filter that is not an own filter's.
    void ClearGraph();

    // Called on the thread that queued a graph event (the streaming thread for a lost device);
    // the owner drains with HandleEvents.
    std::function<void()> OnEventQueued;
    // Takes every queued event; calls Handler for each when given.
    void HandleEvents(const std::function<void(int32_t Code, intptr_t Param1)>& Handler = {});

private:
    void AddOwnFilters();
    void ClearOwnFilters();
    void Insert(IZkFilter* Filter);
    void Remove(IZkFilter* Filter);

    bool FActive = false;
    std::vector<IZkFilter*> FOwnFilters;  // not owned; each removes itself before it goes
    std::unique_ptr<dshow::TCaptureGraphBuilder> FCaptureGraph;
    std::unique_ptr<dshow::TFilterGraph> FGraph;
};

// The capture filter component: its filter is made from the stored device identity when the
// graph adds it, and only when the device enumerator lists that identity now.
class TZkFilter : public IZkFilter {
public:
    explicit TZkFilter(std::string Name) : FName(std::move(Name)) {}
    ~TZkFilter() override;
    void SetFilterGraph(TZkFilterGraph* Graph);
    TZkFilterGraph* FilterGraph() const { return FFilterGraph; }
    // The stored device identity (empty: none).
    void SetMoniker(const dshow::TDeviceMoniker& Moniker) { FMoniker = Moniker; }
    const dshow::TDeviceMoniker& Moniker() const { return FMoniker; }

    std::shared_ptr<dshow::TBaseFilter> GetFilter() override { return FFilter; }
    std::string GetName() override { return FName; }
    void NotifyFilter(TZkFilterOperation Operation, int32_t Param) override;

private:
    const std::string FName;
    TZkFilterGraph* FFilterGraph = nullptr;
    dshow::TDeviceMoniker FMoniker;
    std::shared_ptr<dshow::TCaptureFilter> FFilter;
};

using TZkOnBufferEvent =
    std::function<void(TObject* Sender, double SampleTime, const uint8_t* Buffer, int32_t BufferLen)>;
using TZkOnSampleEvent =
    std::function<dshow::HRESULT(TObject* Sender, double SampleTime, const dshow::TMediaSample& Sample)>;

class TZkSampleGrabber : public TObject, public IZkFilter, public dshow::ISampleGrabberCB {
public:
    explicit TZkSampleGrabber(std::string Name) : FName(std::move(Name)) {}
    ~TZkSampleGrabber() override;
    void SetFilterGraph(TZkFilterGraph* Graph);

    // Set before the graph runs or while it is stopped; guarded against a running sample.
    void SetOnSample(TZkOnSampleEvent Handler);
    void SetOnBuffer(TZkOnBufferEvent Handler);

    TZkDSMediaType& MediaType() { return FMediaType; }
    // Gives the grabber MediaType as its accepted type (stopping and disconnecting its input);
    // S_FALSE without a grabber.
    dshow::HRESULT UpdateMediaType();
    // The connected media type of the grabber's input; VFW_E_NOT_CONNECTED when unconnected.
    dshow::HRESULT GetConnectedMediaType(dshow::TAMMediaType& Mt) const;
    // Asks for an uncompressed RGB type: the source's RGB subtype, else one by bit depth
    // (0 and 17-24: RGB24, 1: RGB1, 2-4: RGB4, 5-8: RGB8, 9-16: RGB555, 25 and above: RGB32).
    void SetBMPCompatible(const dshow::TAMMediaType* Source, uint32_t SetDefault);

    std::shared_ptr<dshow::TBaseFilter> GetFilter() override { return FGrabber; }
    std::string GetName() override { return FName; }
    void NotifyFilter(TZkFilterOperation Operation, int32_t Param) override;
    dshow::HRESULT SampleCB(double SampleTime, const dshow::TMediaSample& Sample) override;
    dshow::HRESULT BufferCB(double SampleTime, const uint8_t* Buffer, int32_t BufferLen) override;

private:
    const std::string FName;
    TZkFilterGraph* FFilterGraph = nullptr;
    TZkDSMediaType FMediaType;
    std::shared_ptr<dshow::TSampleGrabber> FGrabber;
    // Guards FOnSample and FOnBuffer. The handler (the owner's sample intake) runs under it on the
    // streaming thread, so once a setter has cleared a handler and returned, that handler is
    // never called again; a handler must not set handlers itself.
    TZkMutex FHandlerLock;
    TZkOnSampleEvent FOnSample ZK_GUARDED_BY(FHandlerLock);
    TZkOnBufferEvent FOnBuffer ZK_GUARDED_BY(FHandlerLock);
};

}  // namespace orbusta
