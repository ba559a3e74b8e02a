/*
 * Moves video samples from a capture device through connected pins to a grabber and a renderer,
 * and controls the life of that chain. Connecting two pins fixes a media type at both ends;
 * running the graph starts the device, whose thread then calls Receive from filter to filter
 * through Deliver. The graph owns the filters, gives them unique names and collects events such as
 * a lost device in a locked queue. Filters must be added source first, since Run starts them in
 * reverse order, and connections are made only while the graph is stopped.
 */
#include "platform/dshow/FilterGraph.h"

#include <algorithm>

namespace orbusta::dshow {

// ---- pins and filters

HRESULT TPin::ConnectionMediaType(TAMMediaType& Mt) const {
    // Mt is left untouched when there is no connection.
    if (FPeer == nullptr) return VFW_E_NOT_CONNECTED;
    Mt = FMediaType;
    return S_OK;
}

HRESULT TPin::Disconnect() {
    if (FPeer == nullptr) return S_FALSE;
    // The far end is cleared while FPeer still points to it. Afterwards both pins are free, and a
    // Disconnect from the other side returns S_FALSE.
    FPeer->FPeer = nullptr;
    FPeer->FMediaType = {};
    FPeer = nullptr;
    FMediaType = {};
    return S_OK;
}

std::vector<TPin*> TBaseFilter::Pins() const {
    std::vector<TPin*> out;
    for (const auto& p : FPins) out.push_back(p.get());
    return out;
}

TPin* TBaseFilter::GetPin(TPinDirection Direction) const {
    for (const auto& p : FPins)
        if (p->QueryDirection() == Direction) return p.get();
    return nullptr;
}

TPin& TBaseFilter::AddPin(TPinDirection Direction, const std::string& Name) {
    // Each pin is allocated on its own, so the references and peer pointers to it stay valid when
    // the vector grows.
    FPins.push_back(std::make_unique<TPin>(*this, Direction, Name));
    return *FPins.back();
}

HRESULT TBaseFilter::OutputMediaType(const TPin& /*Output*/, TAMMediaType& /*Mt*/) { return VFW_E_NOT_CONNECTED; }

void TBaseFilter::Deliver(const TPin& Output, const TMediaSample& Sample) {
    // The receiving filter runs synchronously on the caller's thread, so a slow consumer holds up
    // the device's streaming thread. An unconnected output drops the sample.
    TPin* peer = Output.ConnectedTo();
    if (peer != nullptr) peer->Filter().Receive(*peer, Sample);
}

// ---- capture filter

class TCaptureFilter::TStreamConfig : public IAMStreamConfig {
public:
    explicit TStreamConfig(IZkCaptureDevice& Device) : FDevice(Device) {}
    HRESULT GetNumberOfCapabilities(int32_t& Count, int32_t& Size) override {
        Load();
        Count = static_cast<int32_t>(FCaps.size());
        Size = kVideoCapsSize;
        return S_OK;
    }
    HRESULT GetStreamCaps(int32_t Index, TAMMediaType& Mt) override {
        Load();
        // S_FALSE is a success code and passes a Failed test, so callers have to compare with S_OK
        // to find the end of the list.
        if (Index < 0 || Index >= static_cast<int32_t>(FCaps.size())) return S_FALSE;
        Mt = FCaps[static_cast<size_t>(Index)];
        return S_OK;
    }
    HRESULT GetFormat(TAMMediaType& Mt) override { return FDevice.GetFormat(Mt); }
    HRESULT SetFormat(const TAMMediaType& Mt) override { return FDevice.SetFormat(Mt); }

private:
    void Load() {
        // The device is asked once, at first use. A separate flag is kept so that an empty list
        // also counts as loaded.
        if (!FLoaded) FCaps = FDevice.Capabilities();
        FLoaded = true;
    }
    IZkCaptureDevice& FDevice;
    bool FLoaded = false;
    std::vector<TAMMediaType> FCaps;
};

class TCaptureFilter::TControls : public IAMControlGroup {
public:
    TControls(IZkCaptureDevice& Device, TControlGroup Group) : FDevice(Device), FGroup(Group) {}
    HRESULT GetRange(int32_t Id, int32_t& Min, int32_t& Max, int32_t& Step, int32_t& Default, int32_t& Flags) override {
        TControlRange r;
        const HRESULT hr = FDevice.GetRange(FGroup, Id, r);
        // The outputs are written only on exactly S_OK; on any other result the caller's variables
        // keep their values.
        if (hr == S_OK) Min = r.Min, Max = r.Max, Step = r.Step, Default = r.Default, Flags = r.Flags;
        return hr;
    }
    HRESULT Get(int32_t Id, int32_t& Value, int32_t& Flags) override { return FDevice.Get(FGroup, Id, Value, Flags); }
    HRESULT Set(int32_t Id, int32_t Value, int32_t Flags) override { return FDevice.Set(FGroup, Id, Value, Flags); }

private:
    IZkCaptureDevice& FDevice;
    TControlGroup FGroup;
};

// FDevice is declared before FStreamConfig and so is initialized first; the configuration binds to
// the member, as the parameter has been moved from by then. Device must not be null.
TCaptureFilter::TCaptureFilter(std::unique_ptr<IZkCaptureDevice> Device)
    : FDevice(std::move(Device)),
      FStreamConfig(std::make_unique<TStreamConfig>(*FDevice)),
      FOutput(AddPin(PINDIR_OUTPUT, "Capture")) {}

// The handlers given to Start capture this, so the streaming thread has to end before the members
// are destroyed.
TCaptureFilter::~TCaptureFilter() { FDevice->Stop(); }

HRESULT TCaptureFilter::Run() {
    // A second Run must not start the device again.
    if (FState == State_Running) return S_OK;
    const HRESULT hr = FDevice->Start([this](const TMediaSample& Sample) { Deliver(FOutput, Sample); },
                                      [this](HRESULT Reason) {
                                          // A lost device only queues an event. The filter's state
                                          // stays State_Running until the owner calls Pause or
                                          // Stop.
                                          if (TFilterGraph* g = Graph()) g->QueueEvent(EC_DEVICE_LOST, Reason, 0);
                                      });
    if (Failed(hr)) return hr;
    FState = State_Running;
    return S_OK;
}

HRESULT TCaptureFilter::Pause() {
    // Pausing ends streaming altogether, so no samples arrive while paused, and the next Run
    // starts the device anew.
    FDevice->Stop();
    FState = State_Paused;
    return S_OK;
}

HRESULT TCaptureFilter::Stop() {
    FDevice->Stop();
    FState = State_Stopped;
    return S_OK;
}

IAMStreamConfig* TCaptureFilter::StreamConfig() { return FStreamConfig.get(); }

HRESULT TCaptureFilter::OutputMediaType(const TPin& /*Output*/, TAMMediaType& Mt) { return FDevice->GetFormat(Mt); }

IAMCameraControl* TCaptureFilter::CameraControl() {
    // The control object is made on the first successful request and then reused. While the group
    // is absent, each call asks the device again.
    if (!FCameraControl && FDevice->HasControlGroup(cgCameraControl))
        FCameraControl = std::make_unique<TControls>(*FDevice, cgCameraControl);
    return FCameraControl.get();
}

IAMVideoProcAmp* TCaptureFilter::VideoProcAmp() {
    if (!FVideoProcAmp && FDevice->HasControlGroup(cgVideoProcAmp))
        FVideoProcAmp = std::make_unique<TControls>(*FDevice, cgVideoProcAmp);
    return FVideoProcAmp.get();
}

// ---- sample grabber

TSampleGrabber::TSampleGrabber() : FInput(AddPin(PINDIR_INPUT, "Input")), FOutput(AddPin(PINDIR_OUTPUT, "Output")) {}

HRESULT TSampleGrabber::SetMediaType(const TAMMediaType& Mt) {
    // Consulted when a connection is made; an existing connection keeps its type.
    FAccepted = Mt;
    return S_OK;
}

HRESULT TSampleGrabber::GetConnectedMediaType(TAMMediaType& Mt) const { return FInput.ConnectionMediaType(Mt); }

HRESULT TSampleGrabber::SetBufferSamples(bool Buffer) {
    FBufferSamples = Buffer;
    return S_OK;
}

HRESULT TSampleGrabber::SetCallback(ISampleGrabberCB* Callback, int32_t Which) {
    if (Which != 0 && Which != 1) return E_INVALIDARG;
    // Waits for a callback in progress on the streaming thread, so the caller may destroy the old
    // callback object after the return. A null Callback turns the calls off.
    TZkGuard lock(FCallbackLock);
    FCallback = Callback;
    FWhich = Which;
    return S_OK;
}

bool TSampleGrabber::AcceptsMediaType(const TPin& /*Input*/, const TAMMediaType& Mt) {
    // A default-constructed or GUID_NULL field in the wanted type matches everything, so setting
    // just the major type accepts every subtype and format of it.
    auto matches = [](const TGUID& Want, const TGUID& Have) { return Want == GUID_NULL || Want == Have; };
    return matches(FAccepted.majortype, Mt.majortype) && matches(FAccepted.subtype, Mt.subtype) &&
           matches(FAccepted.formattype, Mt.formattype);
}

HRESULT TSampleGrabber::OutputMediaType(const TPin& /*Output*/, TAMMediaType& Mt) {
    // The output offers what the input was connected with, so the input has to be connected first.
    return FInput.ConnectionMediaType(Mt);
}

void TSampleGrabber::Receive(const TPin& /*Input*/, const TMediaSample& Sample) {
    {
        TZkGuard lock(FCallbackLock);
        if (FCallback != nullptr) {
            // Time stamps in 100 ns units become seconds: 25000000 / 1e7 = 2.5.
            if (FWhich == 0) FCallback->SampleCB(static_cast<double>(Sample.TimeStamp) / 1e7, Sample);
            else FCallback->BufferCB(static_cast<double>(Sample.TimeStamp) / 1e7, Sample.Data, Sample.ActualDataLength);
        }
    }
    // Runs after the lock is given up, so downstream work does not hold up SetCallback.
    Deliver(FOutput, Sample);
}

// ---- graph

TFilterGraph::~TFilterGraph() {
    // Ends the streaming threads before filters are taken out one by one from the back.
    Stop();
    while (!FFilters.empty()) RemoveFilter(FFilters.back().Filter.get());
}

HRESULT TFilterGraph::AddFilter(const std::shared_ptr<TBaseFilter>& Filter, const std::string& Name) {
    if (!Filter) return E_POINTER;
    // A filter belongs to one graph at a time and has to be removed before it is added elsewhere.
    if (Filter->FGraph != nullptr) return E_INVALIDARG;
    std::string name = Name;
    // With "Grabber" taken the next filter becomes "Grabber 1", then "Grabber 2".
    for (int n = 1; FindFilterByName(name) != nullptr; ++n) name = Name + " " + std::to_string(n);
    Filter->FGraph = this;
    FFilters.push_back({Filter, name});
    return S_OK;
}

HRESULT TFilterGraph::RemoveFilter(TBaseFilter* Filter) {
    auto it = std::find_if(FFilters.begin(), FFilters.end(), [&](const TEntry& e) { return e.Filter.get() == Filter; });
    if (it == FFilters.end()) return E_INVALIDARG;
    // Holds the filter until the function ends, since erasing the entry may drop the last other
    // reference. The caller's raw pointer may be dangling afterwards.
    std::shared_ptr<TBaseFilter> keep = it->Filter;
    // Stopping comes before disconnecting, so a capture filter's thread has ended before its pins
    // lose their peers.
    keep->Stop();
    for (TPin* p : keep->Pins()) p->Disconnect();
    keep->FGraph = nullptr;
    FFilters.erase(it);
    return S_OK;
}

std::vector<TBaseFilter*> TFilterGraph::EnumFilters() const {
    std::vector<TBaseFilter*> out;
    for (const TEntry& e : FFilters) out.push_back(e.Filter.get());
    return out;
}

TBaseFilter* TFilterGraph::FindFilterByName(const std::string& Name) const {
    for (const TEntry& e : FFilters)
        if (e.Name == Name) return e.Filter.get();
    return nullptr;
}

std::string TFilterGraph::FilterName(const TBaseFilter* Filter) const {
    for (const TEntry& e : FFilters)
        if (e.Filter.get() == Filter) return e.Name;
    return {};
}

HRESULT TFilterGraph::ConnectDirect(TPin* Output, TPin* Input) {
    if (Output == nullptr || Input == nullptr) return E_POINTER;
    if (Output->QueryDirection() != PINDIR_OUTPUT || Input->QueryDirection() != PINDIR_INPUT) return E_INVALIDARG;
    if (Output->Filter().Graph() != this || Input->Filter().Graph() != this) return E_INVALIDARG;
    if (Output->ConnectedTo() != nullptr || Input->ConnectedTo() != nullptr) return E_UNEXPECTED;
    if (FState != State_Stopped) return VFW_E_NOT_STOPPED;
    TAMMediaType mt;
    // The type is taken at this moment and copied to both pins; a later format change on the
    // device does not update it. Neither pin is altered until every check has passed.
    const HRESULT hr = Output->Filter().OutputMediaType(*Output, mt);
    if (Failed(hr)) return hr;
    if (!Input->Filter().AcceptsMediaType(*Input, mt)) return VFW_E_INVALIDMEDIATYPE;
    Output->FPeer = Input;
    Input->FPeer = Output;
    Output->FMediaType = mt;
    Input->FMediaType = mt;
    return S_OK;
}

HRESULT TFilterGraph::Run() {
    // Downstream filters first: a source that starts delivering finds its consumers running.
    for (auto it = FFilters.rbegin(); it != FFilters.rend(); ++it) {
        // Reverse order of AddFilter stands for downstream first; the connections themselves are
        // not examined.
        const HRESULT hr = it->Filter->Run();
        if (Failed(hr)) {
            // Stops the filters that had already started, so a failed Run leaves the graph
            // stopped.
            Stop();
            return hr;
        }
    }
    FState = State_Running;
    return S_OK;
}

HRESULT TFilterGraph::Pause() {
    for (const TEntry& e : FFilters) e.Filter->Pause();
    FState = State_Paused;
    return S_OK;
}

HRESULT TFilterGraph::Stop() {
    // Sources (filters without inputs) first: their streaming threads end before the rest.
    for (const TEntry& e : FFilters)
        if (e.Filter->GetPin(PINDIR_INPUT) == nullptr) e.Filter->Stop();
    // Reaches the sources a second time, so a device's Stop has to accept a call when it is no
    // longer streaming.
    for (const TEntry& e : FFilters) e.Filter->Stop();
    FState = State_Stopped;
    return S_OK;
}

void TFilterGraph::QueueEvent(int32_t Code, intptr_t Param1, intptr_t Param2) {
    std::function<void()> notify;
    {
        TZkGuard lock(FEventLock);
        FEvents.push_back({Code, Param1, Param2});
        notify = FNotify;
    }
    // Called without the lock, so the notification may call GetEvent directly. For a lost device
    // it runs on the streaming thread.
    if (notify) notify();
}

HRESULT TFilterGraph::GetEvent(int32_t& Code, intptr_t& Param1, intptr_t& Param2) {
    TZkGuard lock(FEventLock);
    // Events come out in the order they were queued, and the outputs stay unchanged when there is
    // none.
    if (FEvents.empty()) return E_FAIL;
    Code = FEvents.front().Code;
    Param1 = FEvents.front().Param1;
    Param2 = FEvents.front().Param2;
    FEvents.pop_front();
    return S_OK;
}

void TFilterGraph::SetNotify(std::function<void()> Notify) {
    TZkGuard lock(FEventLock);
    // A notification copied out by QueueEvent just before may still run after this returns, so
    // what it refers to has to outlive the exchange.
    FNotify = std::move(Notify);
}

// ---- builder

HRESULT TCaptureGraphBuilder::RenderStream(const TGUID& Category, const TGUID& MajorType, TBaseFilter* Source,
                                           TBaseFilter* Intermediate, TBaseFilter* Sink) {
    if (FGraph == nullptr || Source == nullptr) return E_POINTER;
    if (Category != GUID_NULL && Category != PIN_CATEGORY_CAPTURE && Category != PIN_CATEGORY_PREVIEW)
        return E_INVALIDARG;
    if (MajorType != GUID_NULL && MajorType != MEDIATYPE_Video) return VFW_E_INVALIDMEDIATYPE;
    // Category and MajorType are only checked for permitted values; capture and preview both lead
    // to the first output pin.
    TPin* out = Source->GetPin(PINDIR_OUTPUT);
    if (out == nullptr) return E_INVALIDARG;
    if (Intermediate != nullptr) {
        // The source side is connected first because an intermediate such as the grabber has no
        // output type before that. If the second connection fails, this one stays in place.
        HRESULT hr = FGraph->ConnectDirect(out, Intermediate->GetPin(PINDIR_INPUT));
        if (Failed(hr)) return hr;
        out = Intermediate->GetPin(PINDIR_OUTPUT);
    }
    // Without a sink the chain ends at the intermediate's open output, which counts as success.
    if (Sink == nullptr) return S_OK;
    return FGraph->ConnectDirect(out, Sink->GetPin(PINDIR_INPUT));
}

IAMStreamConfig* TCaptureGraphBuilder::FindStreamConfig(TBaseFilter* Filter) {
    // The cast gives null for a null filter as well as for one of another kind, so both yield
    // null. The returned interface belongs to the filter and must not be used after it is
    // destroyed.
    auto* capture = dynamic_cast<TCaptureFilter*>(Filter);
    return capture != nullptr ? capture->StreamConfig() : nullptr;
}

IAMCameraControl* TCaptureGraphBuilder::FindCameraControl(TBaseFilter* Filter) {
    auto* capture = dynamic_cast<TCaptureFilter*>(Filter);
    return capture != nullptr ? capture->CameraControl() : nullptr;
}

IAMVideoProcAmp* TCaptureGraphBuilder::FindVideoProcAmp(TBaseFilter* Filter) {
    auto* capture = dynamic_cast<TCaptureFilter*>(Filter);
    return capture != nullptr ? capture->VideoProcAmp() : nullptr;
}

}  // namespace orbusta::dshow
