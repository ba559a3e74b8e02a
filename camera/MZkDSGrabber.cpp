/*
 * Keeps a capture graph and its filter components in step. TZkFilterGraph holds a list of
 * components that outlasts each activation; inserting or removing one sends it NotifyFilter calls
 * before and after the change, and in these the component creates, sets up or releases its real
 * filter. TZkFilter supplies the capture device's filter, and TZkSampleGrabber hands samples to
 * the owner's handlers under a lock. Components leave their graph in their destructors, so a graph
 * must outlive them or they must be detached first.
 */
#include "camera/MZkDSGrabber.h"

#include <algorithm>
#include <cstdio>

#include "foundation/base/MZkType.h"

namespace orbusta {

using namespace dshow;

std::string GetErrorString(HRESULT Hr) {
    switch (Hr) {
        case S_OK: return "No error";
        case E_FAIL: return "Unspecified error";
        case E_POINTER: return "Invalid pointer";
        case E_INVALIDARG: return "Invalid argument";
        case E_UNEXPECTED: return "Unexpected state";
        case E_DEVICE_NOT_CONNECTED: return "The capture device is not connected";
        case VFW_E_NOT_CONNECTED: return "The pin is not connected";
        case VFW_E_INVALIDMEDIATYPE: return "The media type is not accepted";
        case VFW_E_NOT_STOPPED: return "The graph is not stopped";
        default: return "Capture error";
    }
}

HRESULT CheckDSError(HRESULT Hr) {
    // Failures are negative, so success codes other than S_OK, such as S_FALSE, pass through to
    // the caller.
    if (Hr >= 0) return Hr;
    char code[16];
    // The unsigned cast prints the bit pattern: E_FAIL gives "Unspecified error ($80004005).".
    std::snprintf(code, sizeof code, "%X", static_cast<uint32_t>(Hr));
    throw EZkMediaError(GetErrorString(Hr) + " ($" + code + ").");
}

// ---- media type

TZkDSMediaType::TZkDSMediaType(const TGUID& MajorType) { FRecord.majortype = MajorType; }

bool TZkDSMediaType::Equal(const TZkDSMediaType& Other) const {
    return FRecord.majortype == Other.FRecord.majortype && FRecord.subtype == Other.FRecord.subtype &&
           FRecord.formattype == Other.FRecord.formattype && FRecord.Format == Other.FRecord.Format;
}

// ---- graph

TZkFilterGraph::~TZkFilterGraph() { SetActive(false); }

void TZkFilterGraph::SetActive(bool Value) {
    if (Value == FActive) return;
    if (Value) {
        FCaptureGraph = std::make_unique<TCaptureGraphBuilder>();
        FGraph = std::make_unique<TFilterGraph>();
        FCaptureGraph->SetFiltergraph(FGraph.get());
        // OnEventQueued is looked up at each event, so it may be assigned after activation.
        FGraph->SetNotify([this] {
            if (OnEventQueued) OnEventQueued();
        });
        // Must be set before AddOwnFilters, which does nothing while the graph is inactive.
        FActive = true;
        AddOwnFilters();
    } else {
        // Done while the graph still exists and FActive is still true, as the removal needs both.
        // The list itself is kept for the next activation.
        ClearOwnFilters();
        FGraph->SetNotify(nullptr);
        FGraph.reset();
        FCaptureGraph.reset();
        FActive = false;
    }
}

void TZkFilterGraph::Insert(IZkFilter* Filter) {
    // The component makes its filter during this call, so GetFilter may be asked only afterwards.
    Filter->NotifyFilter(zkfoAdding, 0);
    // A filter that could not be made (device gone) stays out of the graph.
    if (std::shared_ptr<TBaseFilter> f = Filter->GetFilter()) FGraph->AddFilter(f, Filter->GetName());
    Filter->NotifyFilter(zkfoAdded, 0);
}

void TZkFilterGraph::Remove(IZkFilter* Filter) {
    // The component stops its filter here while it is still in the graph. It drops the filter at
    // zkfoRemoved, so GetFilter has to be called between the two.
    Filter->NotifyFilter(zkfoRemoving, 0);
    if (std::shared_ptr<TBaseFilter> f = Filter->GetFilter()) FGraph->RemoveFilter(f.get());
    Filter->NotifyFilter(zkfoRemoved, 0);
}

void TZkFilterGraph::InsertFilter(IZkFilter* Filter) {
    FOwnFilters.push_back(Filter);
    // With an inactive graph the component is only listed; the next SetActive(true) inserts it.
    if (FActive) Insert(Filter);
}

void TZkFilterGraph::RemoveFilter(IZkFilter* Filter) {
    auto it = std::find(FOwnFilters.begin(), FOwnFilters.end(), Filter);
    if (it == FOwnFilters.end()) return;
    FOwnFilters.erase(it);
    if (FActive) Remove(Filter);
}

void TZkFilterGraph::AddOwnFilters() {
    if (!FActive) return;
    // NotifyFilter runs inside this loop, so a component must not join or leave the graph from
    // there: that would change the list being walked.
    for (IZkFilter* f : FOwnFilters) Insert(f);
}

void TZkFilterGraph::ClearOwnFilters() {
    if (!FActive) return;
    for (IZkFilter* f : FOwnFilters) Remove(f);
}

int32_t TZkFilterGraph::State() const { return FGraph ? static_cast<int32_t>(FGraph->GetState()) : 0; }

bool TZkFilterGraph::Play() {
    if (!FGraph) return false;
    const HRESULT hr = CheckDSError(FGraph->Run());
    return hr == S_OK || hr == S_FALSE;
}

bool TZkFilterGraph::Pause() {
    if (!FGraph) return false;
    return CheckDSError(FGraph->Pause()) == S_OK;
}

bool TZkFilterGraph::Stop() {
    if (!FGraph) return false;
    return FGraph->Stop() == S_OK;
}

void TZkFilterGraph::DisconnectFilters() {
    if (!FGraph) return;
    for (TBaseFilter* f : FGraph->EnumFilters())
        for (TPin* p : f->Pins()) CheckDSError(p->Disconnect());
}

void TZkFilterGraph::ClearGraph() {
    if (!FGraph) return;
    // The result is ignored, so a failed stop does not keep the disconnecting and removing from
    // being tried.
    Stop();
    // This unlinks the own filters too. They stay in the graph, but have to be connected again
    // before the next run.
    DisconnectFilters();
    // Components without a filter at present, such as one whose device is gone, add nothing here.
    std::vector<TBaseFilter*> own;
    for (IZkFilter* f : FOwnFilters)
        if (auto filter = f->GetFilter()) own.push_back(filter.get());
    for (TBaseFilter* f : FGraph->EnumFilters())
        if (std::find(own.begin(), own.end(), f) == own.end()) CheckDSError(FGraph->RemoveFilter(f));
}

void TZkFilterGraph::HandleEvents(const std::function<void(int32_t Code, intptr_t Param1)>& Handler) {
    if (!FGraph) return;
    int32_t code = 0;
    intptr_t p1 = 0, p2 = 0;
    // Without a Handler the queue is simply emptied. Handler must not deactivate this graph,
    // because the loop asks FGraph again after each call.
    while (FGraph->GetEvent(code, p1, p2) == S_OK)
        if (Handler) Handler(code, p1);
}

// ---- capture filter component

TZkFilter::~TZkFilter() { SetFilterGraph(nullptr); }

void TZkFilter::SetFilterGraph(TZkFilterGraph* Graph) {
    // Also keeps the component from being listed twice in the same graph.
    if (Graph == FFilterGraph) return;
    // The old graph is left first, so its filter is stopped and released before an active new
    // graph makes another from FMoniker.
    if (FFilterGraph) FFilterGraph->RemoveFilter(this);
    if (Graph) Graph->InsertFilter(this);
    FFilterGraph = Graph;
}

void TZkFilter::NotifyFilter(TZkFilterOperation Operation, int32_t /*Param*/) {
    switch (Operation) {
        case zkfoAdding:
            // FMoniker is read only here, so a changed identity takes effect the next time the
            // component is added. If binding fails, FFilter stays empty and Insert adds nothing.
            if (std::unique_ptr<IZkCaptureDevice> device = BindMoniker(FMoniker))
                FFilter = std::make_shared<TCaptureFilter>(std::move(device));
            break;
        case zkfoRemoving:
            if (FFilter && FFilter->GetState() != State_Stopped) FFilter->Stop();
            break;
        case zkfoRemoved: FFilter.reset(); break;
        case zkfoRefresh:
        case zkfoAdded: break;
    }
}

// ---- sample grabber component

TZkSampleGrabber::~TZkSampleGrabber() { SetFilterGraph(nullptr); }

void TZkSampleGrabber::SetFilterGraph(TZkFilterGraph* Graph) {
    if (Graph == FFilterGraph) return;
    if (FFilterGraph) FFilterGraph->RemoveFilter(this);
    if (Graph) Graph->InsertFilter(this);
    FFilterGraph = Graph;
}

void TZkSampleGrabber::SetOnSample(TZkOnSampleEvent Handler) {
    TZkGuard lock(FHandlerLock);
    FOnSample = std::move(Handler);
}

void TZkSampleGrabber::SetOnBuffer(TZkOnBufferEvent Handler) {
    TZkGuard lock(FHandlerLock);
    FOnBuffer = std::move(Handler);
}

HRESULT TZkSampleGrabber::UpdateMediaType() {
    if (!FGrabber) return S_FALSE;
    // An existing connection was made under the previous type, so it is dropped before the new one
    // is set. The owner has to connect the input again before samples can arrive.
    FGrabber->Stop();
    if (TPin* in = FGrabber->GetPin(PINDIR_INPUT)) in->Disconnect();
    return FGrabber->SetMediaType(FMediaType.Record());
}

HRESULT TZkSampleGrabber::GetConnectedMediaType(TAMMediaType& Mt) const {
    if (!FGrabber) return VFW_E_NOT_CONNECTED;
    return FGrabber->GetConnectedMediaType(Mt);
}

void TZkSampleGrabber::SetBMPCompatible(const TAMMediaType* Source, uint32_t SetDefault) {
    TAMMediaType& r = FMediaType.Record();
    // Source must not point to this component's own MediaType record, which is wiped here before
    // Source is read.
    r = TAMMediaType{};
    r.majortype = MEDIATYPE_Video;
    r.formattype = FORMAT_VideoInfo;
    const TGUID* rgb[] = {&MEDIASUBTYPE_RGB1,   &MEDIASUBTYPE_RGB4,  &MEDIASUBTYPE_RGB8,
                          &MEDIASUBTYPE_RGB555, &MEDIASUBTYPE_RGB24, &MEDIASUBTYPE_RGB32};
    bool taken = false;
    if (Source != nullptr)
        for (const TGUID* g : rgb)
            if (Source->subtype == *g) {
                r.subtype = *g;
                taken = true;
            }
    if (!taken) {
        // SetDefault counts only when there is no source or the source has no bitmap header;
        // otherwise the header's bit count replaces it.
        uint32_t depth = SetDefault;
        if (Source != nullptr)
            if (auto h = GetBitmapHeader(*Source)) depth = h->biBitCount;
        // Handling 0 and 17 to 24 first lets the later tests be plain upper limits. A non-RGB
        // source of 12 bits fails the tests for 1, 4 and 8 and gets RGB555; 32 falls through to
        // RGB32.
        if (depth == 0 || (depth >= 17 && depth <= 24)) r.subtype = MEDIASUBTYPE_RGB24;
        else if (depth == 1) r.subtype = MEDIASUBTYPE_RGB1;
        else if (depth <= 4) r.subtype = MEDIASUBTYPE_RGB4;
        else if (depth <= 8) r.subtype = MEDIASUBTYPE_RGB8;
        else if (depth <= 16) r.subtype = MEDIASUBTYPE_RGB555;
        else r.subtype = MEDIASUBTYPE_RGB32;
    }
    // Before the grabber exists this changes nothing; the stored type is then applied at
    // zkfoAdded.
    UpdateMediaType();
}

void TZkSampleGrabber::NotifyFilter(TZkFilterOperation Operation, int32_t /*Param*/) {
    switch (Operation) {
        // Each insertion gets a fresh grabber with no settings, which is why zkfoAdded applies the
        // type, buffering and callback again. That case relies on this one having run first.
        case zkfoAdding: FGrabber = std::make_shared<TSampleGrabber>(); break;
        case zkfoAdded:
            UpdateMediaType();
            FGrabber->SetBufferSamples(true);
            FGrabber->SetCallback(this, 0);
            break;
        case zkfoRemoving:
            if (FGrabber) {
                FGrabber->Stop();
                for (TPin* p : FGrabber->Pins()) p->Disconnect();
            }
            break;
        case zkfoRemoved:
            if (FGrabber) {
                // The grabber holds a plain pointer to this component, and the filter may be
                // shared, so the callback is cleared before our reference goes.
                FGrabber->SetCallback(nullptr, 0);
                FGrabber->SetBufferSamples(false);
            }
            FGrabber.reset();
            break;
        case zkfoRefresh: UpdateMediaType(); break;
    }
}

HRESULT TZkSampleGrabber::SampleCB(double SampleTime, const TMediaSample& Sample) {
    // Held during the handler, so SetOnSample waits for a running sample. A thread that calls the
    // setter must not hold a lock the handler needs, or both would wait forever.
    TZkGuard lock(FHandlerLock);
    return FOnSample ? FOnSample(this, SampleTime, Sample) : S_OK;
}

HRESULT TZkSampleGrabber::BufferCB(double SampleTime, const uint8_t* Buffer, int32_t BufferLen) {
    TZkGuard lock(FHandlerLock);
    if (FOnBuffer) FOnBuffer(this, SampleTime, Buffer, BufferLen);
    // Buffer handlers return nothing, so unlike SampleCB this cannot pass a failure back.
    return S_OK;
}

}  // namespace orbusta
