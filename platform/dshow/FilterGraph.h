// The capture graph: filters with pins, the capture filter over a capture device (with its
// stream-configuration, camera-control and video-amplifier interfaces), the sample grabber, the
// null renderer, the filter graph with its state and event queue, and the capture graph builder
// that connects source, grabber and renderer. The graph holds its filters (shared); pins belong
// to their filter. Everything is driven from one thread (the graph's owner); samples pass the
// grabber on the capture device's streaming thread, which Stop joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/CaptureDevice.h"
#include "platform/dshow/MediaTypes.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta::dshow {

enum TPinDirection : uint8_t { PINDIR_INPUT, PINDIR_OUTPUT };
enum TFilterState : uint8_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Graph events: the stream ended with an error / the capture device was lost.
inline constexpr int32_t EC_ERRORABORT = 0x03;
inline constexpr int32_t EC_DEVICE_LOST = 0x1F;

class TBaseFilter;
class TFilterGraph;

class TPin {
public:
    TPin(TBaseFilter& Owner, TPinDirection Direction, std::string Name)
        : FOwner(Owner), FDirection(Direction), FName(std::move(Name)) {}
    TPinDirection QueryDirection() const { return FDirection; }
    TBaseFilter& Filter() const { return FOwner; }
    const std::string& Name() const { return FName; }
    TPin* ConnectedTo() const { return FPeer; }
    // The media type of the connection; VFW_E_NOT_CONNECTED when unconnected.
    HRESULT ConnectionMediaType(TAMMediaType& Mt) const;
    // Breaks the connection at both ends; S_FALSE when there was none.
    HRESULT Disconnect();

private:
    friend class TFilterGraph;
    TBaseFilter& FOwner;
    const TPinDirection FDirection;
    const std::string FName;
    TPin* FPeer = nullptr;
    TAMMediaType FMediaType;
};

class TBaseFilter {
public:
    virtual ~TBaseFilter() = default;
    // The pins, inputs first.
    std::vector<TPin*> Pins() const;
    // The first pin of that direction, or null.
    TPin* GetPin(TPinDirection Direction) const;
    TFilterState GetState() const { return FState; }
    virtual HRESULT Run() {
        FState = State_Running;
        return S_OK;
    }
    virtual HRESULT Pause() {
        FState = State_Paused;
        return S_OK;
    }
    virtual HRESULT Stop() {
        FState = State_Stopped;
        return S_OK;
    }
    // The media type an output pin offers now; VFW_E_NOT_CONNECTED when it has none yet.
    virtual HRESULT OutputMediaType(const TPin& Output, TAMMediaType& Mt);
    // Whether an input pin takes that media type.
    virtual bool AcceptsMediaType(const TPin& /*Input*/, const TAMMediaType& /*Mt*/) { return true; }
    // A sample arriving on an input pin (streaming thread).
    virtual void Receive(const TPin& /*Input*/, const TMediaSample& /*Sample*/) {}
    // Passes a sample on through an output pin to the connected filter.
    void Deliver(const TPin& Output, const TMediaSample& Sample);
    // The graph the filter was added to, or null; set by the graph.
    TFilterGraph* Graph() const { return FGraph; }

protected:
    TPin& AddPin(TPinDirection Direction, const std::string& Name);
    TFilterState FState = State_Stopped;

private:
    friend class TFilterGraph;
    std::vector<std::unique_ptr<TPin>> FPins;
    TFilterGraph* FGraph = nullptr;
};

// The capture pin's stream configuration: one 128-byte video capability record per format.
class IAMStreamConfig {
public:
    static constexpr int32_t kVideoCapsSize = 128;
    virtual ~IAMStreamConfig() = default;
    virtual HRESULT GetNumberOfCapabilities(int32_t& Count, int32_t& Size) = 0;
    virtual HRESULT GetStreamCaps(int32_t Index, TAMMediaType& Mt) = 0;
    virtual HRESULT GetFormat(TAMMediaType& Mt) = 0;
    virtual HRESULT SetFormat(const TAMMediaType& Mt) = 0;
};

// Camera control and video amplifier: range, value and flags by property id.
class IAMControlGroup {
public:
    virtual ~IAMControlGroup() = default;
    virtual HRESULT GetRange(int32_t Id, int32_t& Min, int32_t& Max, int32_t& Step, int32_t& Default,
                             int32_t& Flags) = 0;
    virtual HRESULT Get(int32_t Id, int32_t& Value, int32_t& Flags) = 0;
    virtual HRESULT Set(int32_t Id, int32_t Value, int32_t Flags) = 0;
};
using IAMCameraControl = IAMControlGroup;
using IAMVideoProcAmp = IAMControlGroup;

// The source filter of a capture device; one output pin whose type is the device's format.
class TCaptureFilter : public TBaseFilter {
public:
    explicit TCaptureFilter(std::unique_ptr<IZkCaptureDevice> Device);
    ~TCaptureFilter() override;
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT OutputMediaType(const TPin& Output, TAMMediaType& Mt) override;
    IAMStreamConfig* StreamConfig();
    // Null when the device has no control of the group.
    IAMCameraControl* CameraControl();
    IAMVideoProcAmp* VideoProcAmp();
    IZkCaptureDevice& Device() { return *FDevice; }

private:
    class TControls;
    class TStreamConfig;
    std::unique_ptr<IZkCaptureDevice> FDevice;
    std::unique_ptr<TStreamConfig> FStreamConfig;
    std::unique_ptr<TControls> FCameraControl, FVideoProcAmp;
    TPin& FOutput;
};

// Receives the grabber's samples on the streaming thread.
class ISampleGrabberCB {
public:
    virtual ~ISampleGrabberCB() = default;
    virtual HRESULT SampleCB(double SampleTime, const TMediaSample& Sample) = 0;
    virtual HRESULT BufferCB(double SampleTime, const uint8_t* Buffer, int32_t BufferLen) = 0;
};

// Passes samples through unchanged and shows each to its callback.
class TSampleGrabber : public TBaseFilter {
public:
    TSampleGrabber();
    // The accepted type: major type, subtype and format type; GUID_NULL accepts any.
    HRESULT SetMediaType(const TAMMediaType& Mt);
    HRESULT GetConnectedMediaType(TAMMediaType& Mt) const;
    HRESULT SetBufferSamples(bool Buffer);
    // Which: 0 calls SampleCB, 1 BufferCB. Once it returns, the previous callback is not running
    // and is not called again.
    HRESULT SetCallback(ISampleGrabberCB* Callback, int32_t Which);
    bool AcceptsMediaType(const TPin& Input, const TAMMediaType& Mt) override;
    HRESULT OutputMediaType(const TPin& Output, TAMMediaType& Mt) override;
    void Receive(const TPin& Input, const TMediaSample& Sample) override;

private:
    TAMMediaType FAccepted;
    bool FBufferSamples = false;
    // Guards FCallback and FWhich. The application's callback runs under it, so that once
    // SetCallback returned the previous callback is neither running nor called again; a
    // callback must therefore not call SetCallback. Taken alone.
    TZkMutex FCallbackLock;
    ISampleGrabberCB* FCallback ZK_GUARDED_BY(FCallbackLock) = nullptr;
    int32_t FWhich ZK_GUARDED_BY(FCallbackLock) = 0;
    TPin& FInput;
    TPin& FOutput;
};

// Takes every sample and drops it.
class TNullRenderer : public TBaseFilter {
public:
    TNullRenderer() { AddPin(PINDIR_INPUT, "In"); }
};

class TFilterGraph {
public:
    ~TFilterGraph();
    // Adds a filter under a name (made unique with a number when taken).
    HRESULT AddFilter(const std::shared_ptr<TBaseFilter>& Filter, const std::string& Name);
    // Stops the filter, disconnects its pins and removes it.
    HRESULT RemoveFilter(TBaseFilter* Filter);
    std::vector<TBaseFilter*> EnumFilters() const;
    TBaseFilter* FindFilterByName(const std::string& Name) const;
    std::string FilterName(const TBaseFilter* Filter) const;
    // Connects an output pin to an input pin with the output's current media type.
    HRESULT ConnectDirect(TPin* Output, TPin* Input);

    // Run starts the filters downstream first; Stop stops the sources first, which joins their
    // streaming threads before anything else stops.
    HRESULT Run();
    HRESULT Pause();
    HRESULT Stop();
    TFilterState GetState() const { return FState.load(); }

    // Events, queued from any thread; the notification runs on the thread that queued.
    void QueueEvent(int32_t Code, intptr_t Param1, intptr_t Param2);
    // The next event, without waiting; E_ABORT-like failure (E_FAIL) when none.
    HRESULT GetEvent(int32_t& Code, intptr_t& Param1, intptr_t& Param2);
    void SetNotify(std::function<void()> Notify);

private:
    struct TEntry {
        std::shared_ptr<TBaseFilter> Filter;
        std::string Name;
    };
    std::vector<TEntry> FFilters;
    // Read by any thread that asks whether the graph runs (a lost device is handled off the
    // owner's thread); changed by Run, Pause and Stop.
    std::atomic<TFilterState> FState{State_Stopped};
    struct TEvent {
        int32_t Code;
        intptr_t Param1, Param2;
    };
    // Guards FEvents and FNotify; taken alone. The notification is copied out and runs after
    // the lock is given up.
    mutable TZkMutex FEventLock;
    std::deque<TEvent> FEvents ZK_GUARDED_BY(FEventLock);
    std::function<void()> FNotify ZK_GUARDED_BY(FEventLock);
};

// Builds capture chains in a graph.
class TCaptureGraphBuilder {
public:
    void SetFiltergraph(TFilterGraph* Graph) { FGraph = Graph; }
    // Source's capture pin -> Intermediate (when given) -> Sink. Category and MajorType select
    // the source pin (capture or preview, video); GUID_NULL takes any.
    HRESULT RenderStream(const TGUID& Category, const TGUID& MajorType, TBaseFilter* Source, TBaseFilter* Intermediate,
                         TBaseFilter* Sink);
    // The stream configuration, camera control or video amplifier of a capture filter; null
    // when the filter has none.
    IAMStreamConfig* FindStreamConfig(TBaseFilter* Filter);
    IAMCameraControl* FindCameraControl(TBaseFilter* Filter);
    IAMVideoProcAmp* FindVideoProcAmp(TBaseFilter* Filter);

private:
    TFilterGraph* FGraph = nullptr;
};

}  // namespace orbusta::dshow
