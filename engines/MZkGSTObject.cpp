// The GStreamer pipeline worker: request loop, build and play, bus handling, frame delivery.
#include "engines/MZkGSTObject.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engines/MZkGError.h"
#include "engines/MZkGSTLaunch.h"
#include "engines/MZkGStreamerApi.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/net/MZkInetSettings.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/Log.h"

namespace orbusta {

namespace {

// GStreamer's resource-error code of a refused login (GST_RESOURCE_ERROR_NOT_AUTHORIZED).
constexpr int kNotAuthorized = GST_RESOURCE_ERROR_NOT_AUTHORIZED;

// Pulling hands over a reference, so the sample is released here. Its picture is not used: frames
// reach the owner through OnNewSample alone.
GstFlowReturn OnNewPreroll(GstAppSink* Sink, gpointer) {
    if (GstSample* s = ZKGST(gst_app_sink_pull_preroll)(Sink)) ZKGST(gst_mini_object_unref)(GST_MINI_OBJECT_CAST(s));
    return GST_FLOW_OK;
}

// Data is the worker that Play registered with the callbacks. A pull can give null, for instance
// at end of stream, and then there is nothing to release. The answer stays GST_FLOW_OK even when a
// handler raises, so one failed frame does not end the stream.
GstFlowReturn OnNewSample(GstAppSink* Sink, gpointer Data) {
    GstSample* sample = ZKGST(gst_app_sink_pull_sample)(Sink);
    if (sample == nullptr) return GST_FLOW_OK;
    try {
        static_cast<TZkMGstreamer*>(Data)->DeliverSample(sample);
    } catch (...) {
        // Nothing may unwind into GStreamer's C code.
        ZkLogCurrentException(zkllError, zklcGStreamer, "frame delivery");
    }
    // Reached after a normal delivery and after a caught exception alike, so the pulled reference
    // is dropped exactly once.
    ZKGST(gst_mini_object_unref)(GST_MINI_OBJECT_CAST(sample));
    return GST_FLOW_OK;
}

// Value-initialised so that callback slots not named here are null. GStreamer copies the structure
// when it is set, so a local one is enough for the caller.
GstAppSinkCallbacks SinkCallbacks() {
    GstAppSinkCallbacks c{};
    c.eos = nullptr;
    c.new_preroll = &OnNewPreroll;
    c.new_sample = &OnNewSample;
    return c;
}

// Copies and does not free: a caller holding an allocated string still has to pass it to g_free,
// while borrowed names need nothing.
std::string Text(const gchar* S) { return S != nullptr ? std::string(S) : std::string(); }

// GStreamer's string form of a structure; without that entry point its name and its fields'
// names and types.
std::string StructureText(const GstStructure* S) {
    if (ZKGST_BOUND(gst_structure_to_string)) {
        gchar* t = ZKGST(gst_structure_to_string)(S);
        std::string out = Text(t);
        ZKGST(g_free)(t);
        return out;
    }
    // The fallback lists types, not values, as in "name, width gint, height gint". The names read
    // here are borrowed from the structure or the type system, so none is freed.
    std::string out = Text(ZKGST(gst_structure_get_name)(S));
    const gint n = ZKGST(gst_structure_n_fields)(S);
    for (gint i = 0; i < n; ++i) {
        const gchar* field = ZKGST(gst_structure_nth_field_name)(S, static_cast<guint>(i));
        out += ", " + Text(field) + " " + Text(ZKGST(g_type_name)(ZKGST(gst_structure_get_field_type)(S, field)));
    }
    return out;
}

// The type and source of a message the bus handed over. GStreamer wrote them on its own thread
// and passed the message through its bus lock, which ThreadSanitizer does not see; these two
// reads are left out of its view (everything else here stays in it).
__attribute__((no_sanitize("thread"))) void MessageHeader(const GstMessage* Msg, GstMessageType& Type,
                                                          GstObject*& Source) {
    Type = GST_MESSAGE_TYPE(Msg);
    Source = GST_MESSAGE_SRC(Msg);
}

// Copies Height rows of Stride bytes from Src into Dst, mirrored left to right (Horizontal) and
// in reverse row order (Vertical). Pixels are PixelBytes wide; the padding ending a row stays
// at its end.
void CopyFlipped(const uint8_t* Src, uint8_t* Dst, int32_t Width, int32_t Height, int64_t Stride, int32_t PixelBytes,
                 bool Horizontal, bool Vertical) {
    // Src and Dst must not overlap: a flip in place would overwrite rows and pixels that are still
    // to be read.
    for (int32_t y = 0; y < Height; ++y) {
        // With Height 3 and Vertical, output row 0 reads source row 2, row 1 reads row 1 and row 2
        // reads row 0.
        const uint8_t* from = Src + Stride * (Vertical ? Height - 1 - y : y);
        uint8_t* to = Dst + Stride * y;
        if (!Horizontal) {
            std::memcpy(to, from, static_cast<size_t>(Stride));
            continue;
        }
        // Whole pixels change places and the bytes inside each keep their order, so colours stay
        // right. With Width 4 and 3-byte pixels, x = 0 takes source bytes 9 to 11 and x = 3 takes
        // bytes 0 to 2.
        for (int32_t x = 0; x < Width; ++x)
            std::memcpy(to + int64_t{x} * PixelBytes, from + int64_t{Width - 1 - x} * PixelBytes,
                        static_cast<size_t>(PixelBytes));
        // For 5 pixels of 3 bytes in a 16-byte row, used is 15 and the one padding byte is copied
        // to the same place.
        const int64_t used = int64_t{Width} * PixelBytes;
        std::memcpy(to + used, from + used, static_cast<size_t>(Stride - used));
    }
}

}  // namespace

// The login limit is read once and raised to at least 1; a later change of glLoginAttemptCount
// does not reach this worker.
TZkMGstreamer::TZkMGstreamer(bool CreateSuspended, TObject* AOwner)
    : TZkBaseThread(CreateSuspended),
      Owner(AOwner),
      FAuthMaxCount(std::max(1, glLoginAttemptCount.load())),
      acapture(std::make_unique<TZkMBitmap>()) {
    Event = std::make_unique<TEvent>(false, false);
    SourceVideoFormat = DestVideoFormat;
}

// The thread is joined first, so that Stop cannot run here and on the worker at the same time.
// Execute normally released the pipeline already; Stop then finds null pointers and only resets
// the flags.
TZkMGstreamer::~TZkMGstreamer() {
    StopAndJoin();
    Stop();
}

// ---------------------------------------------------------------------------------------------
// Driving

void TZkMGstreamer::PlayVideoStream() {
    // FInPlay covers the time in which the worker builds a pipeline and IsPlaying still answers
    // false.
    if (IsPlaying() || FInPlay.load()) return;
    // A stop asked earlier is superseded by this request.
    fStop.store(false);
    // Stored before the signal, so that the woken worker finds the request. Play clears it again
    // as its first step.
    fRun.store(true);
    SignalEvent();
}

// The worker itself may call this only with Wait false: the playing state is cleared by Stop,
// which it runs after Play has returned, so waiting there would not end.
bool TZkMGstreamer::StopAndWaitFor(bool Wait) {
    const bool playing = IsPlaying();
    // Withdraws a play request that the worker has not taken up yet.
    fRun.store(false);
    fStop.store(true);
    SignalEvent();
    // A pipeline still being built does not count as playing, so the wait ends at once; fStop
    // stays set and ends Play's loop at its first test. Finished() ends the wait when no thread is
    // left to clear the state.
    if (Wait)
        while (IsPlaying() && !Finished()) ZkMWait(kStopPollMs);
    return playing;
}

// Only GStreamer's state changes. State stays kStatePlaying, so IsPlaying still answers true; the
// owner hears of the pause through the bus message that ends in ChangeState(zkgsPause). Holding
// the lock keeps Stop from releasing the pipeline during the call.
void TZkMGstreamer::Pause() {
    if (!IsPlaying()) return;
    TZkGuard lock(FPipelineLock);
    if (cur_pipeline != nullptr) ZKGST(gst_element_set_state)(GST_ELEMENT(cur_pipeline), GST_STATE_PAUSED);
}

void TZkMGstreamer::Execute() {
    IsState.store(zktsRun);
    SetName();
    while (!Terminated()) {
        // Sleeps only when no request is pending, so one stored while the worker was busy is
        // served without a new signal.
        if (!fRun.load() && !fStop.load() && !FReAuthentication.load()) Event->WaitFor(INFINITE);
        if (Terminated()) break;
        // One pass is a whole playback: Play returns when the stream has ended and Stop releases
        // it. After a refused login FReAuthentication is still set, so the loop builds again at
        // once instead of waiting for the owner.
        do {
            // The error handling cleared fRun through StopAndWaitFor, so a repeated login has to
            // ask for the play again.
            if (FReAuthentication.load()) fRun.store(true);
            if (fRun.load()) {
                FInPlay.store(true);
                Play();
                FInPlay.store(false);
            }
            if (fStop.load() || State.load() != kStateNull) Stop();
        } while (FReAuthentication.load() && !Terminated());
    }
    Stop();
    IsState.store(zktsFinish);
}

// ---------------------------------------------------------------------------------------------
// Settings

template <class F>
void TZkMGstreamer::Change(bool Restart, F&& Store) {
    // Read before the stop, because afterwards IsPlaying answers false and the pipeline would not
    // be started again.
    const bool restart = Restart && IsPlaying();
    if (restart) StopAndWaitFor(true);
    {
        // Held for the store alone and not during the wait for the worker, which takes the same
        // lock when it builds.
        TZkGuard lock(FSettingsLock);
        Store();
    }
    if (restart) PlayVideoStream();
}

void TZkMGstreamer::SetSourceDevice(TZkGSourceDevice Value) {
    // The value compared may be one that Play stored from the URL's scheme rather than the last
    // one set here. An equal value causes no restart.
    if (SourceDevice() == Value) return;
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FSourceDevice = Value; });
}

TZkGSourceDevice TZkMGstreamer::SourceDevice() const {
    TZkGuard lock(FSettingsLock);
    return FSourceDevice;
}

void TZkMGstreamer::SetDestDevice(TZkGDestDevice Value) {
    {
        // The lock for the comparison ends with this block, because Change takes FSettingsLock
        // itself.
        TZkGuard lock(FSettingsLock);
        if (FDestDevice == Value) return;
    }
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FDestDevice = Value; });
}

void TZkMGstreamer::SetDestFile(const std::string& Value) {
    {
        TZkGuard lock(FSettingsLock);
        if (FDestFile == Value) return;
    }
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FDestFile = Value; });
}

void TZkMGstreamer::SetDestProtocol(TZkGProtocol Value) {
    {
        TZkGuard lock(FSettingsLock);
        if (FDestProtocol == Value) return;
    }
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FDestProtocol = Value; });
}

void TZkMGstreamer::SetDestHost(const std::string& Value) {
    // There is no comparison here, so setting the same host again also restarts a playing
    // pipeline.
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FDestHost = Value; });
}

void TZkMGstreamer::SetDestPort(uint16_t Value) {
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FDestPort = Value; });
}

void TZkMGstreamer::SetSourcePort(uint16_t Value) {
    Change(true, [&]() ZK_REQUIRES(FSettingsLock) { FSourcePort = Value; });
}

void TZkMGstreamer::SetSourceName(const std::string& Value) {
    const TZkGSourceDevice kind = SourceDevice();
    // Decided from the kind in effect before the new name is stored. For other kinds the name is
    // only kept for the next build.
    const bool restart = kind == zkgdsRTSP || kind == zkgdsMJPEG || kind == zkgdsFile || kind == zkgdsHTTP;
    Change(restart, [&]() ZK_REQUIRES(FSettingsLock) { FSourceName = Value; });
}

std::string TZkMGstreamer::SourceName() const {
    TZkGuard lock(FSettingsLock);
    return FSourceName;
}

void TZkMGstreamer::SetDeviceName(const std::string& Value) {
    Change(SourceDevice() == zkgdsDeviceName, [&]() ZK_REQUIRES(FSettingsLock) { FDeviceName = Value; });
}

void TZkMGstreamer::SetDeviceIndex(uint16_t Value) {
    Change(SourceDevice() == zkgdsWebCam, [&]() ZK_REQUIRES(FSettingsLock) { FDeviceIndex = Value; });
}

void TZkMGstreamer::SetUserAgent(const std::string& Value) {
    Change(SourceDevice() == zkgdsHTTP, [&]() ZK_REQUIRES(FSettingsLock) { FUserAgent = Value; });
}

void TZkMGstreamer::SetFramePerSec(int32_t Fps) {
    Change(true, [&] {
        // The rate is kept as a fraction over one second: 25 is stored as 25/1.
        SourceVideoFormat.framerate.frames = Fps;
        SourceVideoFormat.framerate.sec = 1;
    });
}

// Gives the builder a private copy, so that no lock is held while the description is written.
TZkGLaunchSettings TZkMGstreamer::Snapshot() {
    TZkGLaunchSettings s;
    {
        TZkGuard lock(FSettingsLock);
        s.SourceDevice = FSourceDevice;
        s.SourceName = FSourceName;
        s.SourcePort = FSourcePort;
    }
    // From here on the fields are public ones without a lock. The owner must not change them while
    // the worker may be building.
    s.UserName = UserName;
    s.UserPassword = UserPassword;
    s.VideoType = SourceVideoFormat.VideoType;
    s.FrameWidth = SourceVideoFormat.FrameWidth;
    s.FrameHeight = SourceVideoFormat.FrameHeight;
    s.UDPBufferSize = FUDPBufferSize;
    s.Latency = FLatency;
    s.UseVideoScale = FUseVideoScale;
    s.UseQueue = FUseQueue;
    s.AddBorders = FAddBorders;
    s.Dither = FDither;
    s.Envelope = FEnvelope;
    s.Sharpen = FSharpen;
    s.Sharpness = FSharpness;
    s.Method = FMethod;
    s.LaunchString = FLaunchString;
    s.LaunchStringMiddle = FLaunchStringMiddle;
    s.ProxyMode = ProxyMode;
    s.ProxyHost = ProxyHost;
    s.ProxyPort = ProxyPort;
    s.ProxyUsername = ProxyUsername;
    s.ProxyPassword = ProxyPassword;
    return s;
}

// Works on its own copy: a source kind taken from the URL's scheme is not stored back, as Play
// does. The text is returned unmasked, so it must not be logged as it stands.
std::string TZkMGstreamer::LaunchDescription() {
    TZkGLaunchSettings s = Snapshot();
    return ZkGBuildLaunchDescription(s);
}

std::vector<std::string> TZkMGstreamer::PipelineElements() {
    std::vector<std::string> names;
    // Held for the whole walk, since Stop must clear cur_pipeline under this lock before it can
    // release the bin.
    TZkGuard lock(FPipelineLock);
    if (cur_pipeline == nullptr) return names;
    GstIterator* it = ZKGST(gst_bin_iterate_elements)(GST_BIN(cur_pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (ZKGST(gst_iterator_next)(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = static_cast<GstElement*>(ZKGST(g_value_get_object)(&item));
                GstElementFactory* factory = ZKGST(gst_element_get_factory)(element);
                // The name is the factory's, such as "appsink", not the element's own "mysink". It
                // is an allocated copy, freed below; an element without a factory adds an empty
                // entry.
                gchar* name = factory != nullptr ? ZKGST(gst_object_get_name)(GST_OBJECT(factory)) : nullptr;
                names.push_back(Text(name));
                ZKGST(g_free)(name);
                // Drops the element reference held by the value and empties it for the next step.
                ZKGST(g_value_unset)(&item);
                break;
            }
            case GST_ITERATOR_RESYNC: names.clear(); break;
            default: done = true; break;
        }
        if (!done && names.size() > 1000) done = true;  // a bin never holds that many here
    }
    ZKGST(gst_iterator_free)(it);
    // The bin lists its children newest first.
    std::reverse(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// Build, play, stop (worker thread)

void TZkMGstreamer::Log(const std::string& Text) {
    if (FOnLog) FOnLog(this, MaskURLCredentials(Text));
}

// Play has set FState to zkgsStart before it can get here, so the final ChangeState is not taken
// for a repetition and the owner also gets the done callback with the error code.
void TZkMGstreamer::ReportBuildFailure(const std::string& GstText) {
    ZkLog(zkllWarning, zklcGStreamer, "pipeline not built: " + MaskURLCredentials(GstText));
    ShowError(this, ZKGE_ERROR_MSG_CREATE_ELEMENT);
    if (!GstText.empty()) Log(GstText);
    ChangeState(zkgsError, ZKGE_ERROR_MSG_CREATE_ELEMENT);
}

bool TZkMGstreamer::Play() {
    fRun.store(false);
    if (IsPlaying()) return false;
    State.store(kStateNull);
    // ChangeState ignores a state equal to the current one. Without this reset, a second run
    // ending in the same error as the first would go unreported.
    FState.store(zkgsStart);
    if (FReAuthentication.exchange(false)) {
        // With a limit of 3, the first and second refusals ask for a login and the third reports
        // the failure. With a limit of 1, the first refusal already does.
        const int32_t attempts = FAuthCount.fetch_add(1) + 1;
        if (attempts >= FAuthMaxCount || !FOnLogin) {
            if (FOnLoginFailed) FOnLoginFailed(ZkCameraEventSender, DeleteUserFromURL(SourceName()));
            return false;
        }
        // Comes before Snapshot, so credentials changed by the login handler enter this same
        // build. The next line relies on GetLogin having run by the time Synchronize returns.
        Synchronize([this] { GetLogin(); });
        if (!FLoginResult) return false;
    } else {
        FAuthCount.store(0);
    }
    // No pipeline exists yet, so no streaming thread reads these. A duration of 0 lets the first
    // frame through DeliverSample without a comparison.
    lastpts = 0;
    lastduration = 0;
    if (!IsSupportedGStreamer()) {
        ShowError(this, 4101);
        return false;
    }

    TZkGLaunchSettings settings = Snapshot();
    const std::string description = ZkGBuildLaunchDescription(settings);
    {
        // The scheme of the source name may have named another source kind.
        TZkGuard lock(FSettingsLock);
        // SetSourceName decides from this stored kind whether a new name needs a restart.
        FSourceDevice = settings.SourceDevice;
    }
    // Each attach needs one detach: the failure path below does it when the build fails, otherwise
    // Stop does it together with the pipeline's release.
    ZkGstPipelineAttach();
    GError* error = nullptr;
    // GStreamer can return a partly built pipeline together with an error. Any error counts as
    // failure here, and the partial pipeline is released too.
    GstElement* pipeline = ZKGST(gst_parse_launch)(description.c_str(), &error);
    std::string failure;
    if (error != nullptr) {
        failure = Text(error->message);
        ZKGST(g_error_free)(error);
    }
    GstElement* appsink = nullptr;
    if (pipeline != nullptr && failure.empty()) {
        // Every description links several elements, so GStreamer answers it with a pipeline.
        appsink = ZKGST(gst_bin_get_by_name)(GST_BIN(pipeline), "mysink");
        if (appsink == nullptr) failure = "the pipeline has no element named \"mysink\"";
    }
    if (!failure.empty()) {
        if (appsink != nullptr) ZKGST(gst_object_unref)(appsink);
        if (pipeline != nullptr) ZKGST(gst_object_unref)(pipeline);
        ZkGstPipelineDetach();
        ReportBuildFailure(failure);
        return false;
    }
    GstAppSinkCallbacks callbacks = SinkCallbacks();
    // Set before the pipeline starts, so that no early frame is missed. The worker is passed as a
    // bare pointer, which is why Stop has to clear the callbacks.
    ZKGST(gst_app_sink_set_callbacks)(GST_APP_SINK(appsink), &callbacks, this, nullptr);
    {
        // From here on Stop releases both references, and Pause and PipelineElements can see the
        // pipeline.
        TZkGuard lock(FPipelineLock);
        cur_pipeline = pipeline;
        sink = appsink;
    }
    // No bus watch: the bus is drained here, no GLib main loop runs.
    GstBus* bus = ZKGST(gst_pipeline_get_bus)(GST_PIPELINE(pipeline));
    ZKGST(gst_element_set_state)(pipeline, GST_STATE_PLAYING);
    // Says that playing was requested, not that it was reached; zkgsPlaying follows when the bus
    // reports the change.
    State.store(kStatePlaying);
    const bool playing = IsPlaying();
    // Leaving this loop does not tear anything down: Execute calls Stop afterwards. End of stream
    // and errors leave it through fStop, set by HandleBusMessage.
    while (!fStop.load() && State.load() != kStateNull && !Terminated()) {
        while (GstMessage* m = ZKGST(gst_bus_pop)(bus)) {
            HandleBusMessage(m);
            ZKGST(gst_mini_object_unref)(GST_MINI_OBJECT_CAST(m));
            if (fStop.load()) break;
        }
        if (fStop.load() || Terminated()) break;
        // A stop request signals the event and ends this wait early; otherwise the bus is looked
        // at again after kBusPollMs.
        Event->WaitFor(kBusPollMs);
    }
    ZKGST(gst_object_unref)(bus);
    return playing;
}

bool TZkMGstreamer::Stop() {
    const bool wasPlaying = IsPlaying();
    GstElement* pipeline = nullptr;
    GstElement* appsink = nullptr;
    {
        TZkGuard lock(FPipelineLock);
        pipeline = static_cast<GstElement*>(cur_pipeline);
        appsink = static_cast<GstElement*>(sink);
    }
    if (appsink != nullptr) {
        // Empty callbacks come first, so that no further frame enters the worker while the
        // pipeline goes down.
        GstAppSinkCallbacks none{};
        ZKGST(gst_app_sink_set_callbacks)(GST_APP_SINK(appsink), &none, nullptr, nullptr);
    }
    // Done outside FPipelineLock: going to NULL waits for the streaming thread, whose frame
    // handler may be asking for that same lock in PipelineElements.
    if (pipeline != nullptr) ZKGST(gst_element_set_state)(pipeline, GST_STATE_NULL);
    {
        // The pointers are cleared before the references are dropped, so whoever finds one under
        // the lock holds a living object.
        TZkGuard lock(FPipelineLock);
        cur_pipeline = nullptr;
        sink = nullptr;
    }
    if (appsink != nullptr) ZKGST(gst_object_unref)(appsink);
    if (pipeline != nullptr) {
        ZKGST(gst_object_unref)(pipeline);
        ZkGstPipelineDetach();
    }
    // Stored after the release, because StopAndWaitFor(true) returns to the owner as soon as
    // IsPlaying turns false.
    State.store(kStateNull);
    IsPlay.store(false);
    fStop.store(false);
    return wasPlaying;
}

// Runs on the worker thread and only borrows the message; Play releases it. Stops are requested
// without waiting, since this same thread has to carry them out.
void TZkMGstreamer::HandleBusMessage(void* Message) {
    auto* msg = static_cast<GstMessage*>(Message);
    GstMessageType type = GST_MESSAGE_UNKNOWN;
    GstObject* source = nullptr;
    MessageHeader(msg, type, source);
    switch (type) {
        case GST_MESSAGE_EOS:
            Log("loop quit");
            ChangeState(zkgsStopping, 0);
            StopAndWaitFor(false);
            return;
        case GST_MESSAGE_ERROR: {
            GError* error = nullptr;
            gchar* debug = nullptr;
            ZKGST(gst_message_parse_error)(msg, &error, &debug);
            // Reported when the message carries no error object.
            int32_t code = -1;
            if (error != nullptr) {
                const std::string text = Text(error->message);
                code = error->code;
                // The domain is checked as well, because error codes are numbered per domain and
                // the same number means something else in another one. Execute reads the flag once
                // Play has returned.
                FReAuthentication.store(error->domain == ZKGST(gst_resource_error_quark)() && code == kNotAuthorized);
                Log(text);
                if (FOnError) FOnError(this, code, MaskURLCredentials(text));
                ZKGST(g_error_free)(error);
            }
            ChangeState(zkgsError, code);
            ZKGST(g_free)(debug);
            StopAndWaitFor(false);
            return;
        }
        case GST_MESSAGE_STATE_CHANGED: {
            void* pipeline = nullptr;
            {
                // The pointer is copied only to be compared with the message's source; it is not
                // used to reach the pipeline.
                TZkGuard lock(FPipelineLock);
                pipeline = cur_pipeline;
            }
            // Children change state all the time (and rtspsrc adds some while playing): only the
            // pipeline's own changes are its state.
            if (source != GST_OBJECT(pipeline)) return;
            GstState oldState = GST_STATE_VOID_PENDING, newState = GST_STATE_VOID_PENDING, pending;
            ZKGST(gst_message_parse_state_changed)(msg, &oldState, &newState, &pending);
            Log("State: " + Text(ZKGST(gst_element_state_get_name)(oldState)) + " - " +
                Text(ZKGST(gst_element_state_get_name)(newState)));
            // A starting pipeline passes through PAUSED on its way to PLAYING, so zkgsPause can be
            // reported before the first zkgsPlaying. Other states are only logged.
            if (newState == GST_STATE_PAUSED) ChangeState(zkgsPause, 0);
            else if (newState == GST_STATE_PLAYING) ChangeState(zkgsPlaying, 0);
            return;
        }
        default: {
            const std::string typeName = Text(ZKGST(gst_message_type_get_name)(type));
            const GstStructure* s = ZKGST(gst_message_get_structure)(msg);
            if (s == nullptr) {
                Log(typeName);
                return;
            }
            // HTTP sources post the request and reply headers, which may hold an Authorization
            // value: never logged.
            if (Text(ZKGST(gst_structure_get_name)(s)) == "http-headers") return;
            Log(typeName + " - " + StructureText(s));
            return;
        }
    }
}

void TZkMGstreamer::ChangeState(TZkGState NewState, int32_t Code) {
    // Repetitions end here, so the handlers below run once per change.
    if (FState.load() == NewState) return;
    FState.store(NewState);
    if (FOnChangeState) FOnChangeState(this, NewState);
    switch (NewState) {
        case zkgsPlaying:
            if (FStartVideoStream) Synchronize([this] { FStartVideoStream(ZkCameraEventSender); });
            break;
        case zkgsStopping:
        case zkgsError:
            // A normal end reports 0, which also clears the code of an earlier error.
            FErrorCode.store(NewState == zkgsError ? Code : 0);
            if (FDoneVideoStream) {
                const int32_t status = FErrorCode.load();
                Synchronize([this, status] { FDoneVideoStream(ZkCameraEventSender, status); });
            }
            break;
        default: break;
    }
}

void TZkMGstreamer::GetLogin() {
    FLoginResult = false;
    if (!FOnLogin) return;
    // A handler that leaves this untouched declines the login, and Play then gives up.
    bool proceed = false;
    FOnLogin(Owner, DeleteUserFromURL(SourceName()), UserName, UserPassword, proceed);
    FLoginResult = proceed;
}

// ---------------------------------------------------------------------------------------------
// Frames (GStreamer's streaming thread)

void TZkMGstreamer::DeliverSample(void* Sample) {
    auto* sample = static_cast<GstSample*>(Sample);
    GstBuffer* buffer = ZKGST(gst_sample_get_buffer)(sample);
    if (buffer == nullptr) return;
    const uint64_t pts = GST_BUFFER_PTS(buffer);
    const uint64_t duration = GST_BUFFER_DURATION(buffer);
    // A time stamp or duration without value gives nothing to compare: the frame goes out.
    bool deliver = lastduration == 0 || FDropFrameDelayThreshold <= 100 || pts == GST_CLOCK_TIME_NONE ||
                   lastpts == GST_CLOCK_TIME_NONE || lastduration == GST_CLOCK_TIME_NONE;
    // With a previous duration of 40 ms and a threshold of 150, the gap must be under 60 ms: a
    // frame 40 ms later goes out, one 80 ms later is dropped. The subtraction is unsigned, so a
    // time stamp that goes backwards gives a huge gap and is dropped too.
    if (!deliver) deliver = pts - lastpts < lastduration * static_cast<uint64_t>(FDropFrameDelayThreshold) / 100;
    if (deliver) Deliver(sample);
    // Stored for dropped frames as well, so the next frame is measured from this one and a single
    // long gap does not block those after it.
    lastpts = pts;
    lastduration = duration;
}

void TZkMGstreamer::Deliver(void* Sample) {
    auto* sample = static_cast<GstSample*>(Sample);
    GstCaps* caps = ZKGST(gst_sample_get_caps)(sample);  // borrowed from the sample
    if (caps == nullptr || ZKGST(gst_caps_get_size)(caps) == 0) return;
    const GstStructure* s = ZKGST(gst_caps_get_structure)(caps, 0);
    // A field that is absent or not an integer reads as 0, and the check below then skips the
    // frame.
    auto field = [&](const char* Name) {
        gint v = 0;
        return ZKGST(gst_structure_get_int)(s, Name, &v) ? v : 0;
    };
    const int32_t width = field("width"), height = field("height"), depth = field("depth"), bpp = field("bpp");
    int32_t red = 0, green = 0, blue = 0;
    if (bpp != 8) {
        red = field("red_mask");
        green = field("green_mask");
        blue = field("blue_mask");
    }
    if (width <= 0 || height <= 0 || red == 0 || green == 0 || blue == 0 || depth == 0 || bpp == 0) return;
    GstBuffer* buffer = ZKGST(gst_sample_get_buffer)(sample);
    GstMapInfo map;
    if (!ZKGST(gst_buffer_map)(buffer, &map, GST_MAP_READ)) return;
    // Unmapped however the hand-over ends (a handler may raise).
    struct TUnmap {
        GstBuffer* Buffer;
        GstMapInfo* Map;
        ~TUnmap() { ZKGST(gst_buffer_unmap)(Buffer, Map); }
    } unmap{buffer, &map};
    // Rows of a raw RGB frame are padded to 4 bytes, as in a device-independent bitmap.
    const int64_t stride = ((int64_t{width} * bpp / 8) + 3) / 4 * 4;
    // Reading all rows of a shorter buffer would run past its end. The warning is given once per
    // worker, not once per playback.
    if (static_cast<int64_t>(map.size) < stride * height) {
        if (!FSizeWarned)
            ZkLog(zkllWarning, zklcGStreamer,
                  "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " came in " +
                      std::to_string(map.size) + " bytes; such frames are skipped");
        FSizeWarned = true;
    } else {
        const uint8_t* pixels = map.data;
        int64_t size = static_cast<int64_t>(map.size);
        // Read once, so that both directions of one frame come from the same setting even if the
        // owner changes it meanwhile.
        const int32_t flip = Flip.load();
        // Whole-byte pixels only (the sink asks for 24 bits); an unflipped frame is not copied.
        if (flip != 0 && bpp % 8 == 0) {
            FFlipped.resize(static_cast<size_t>(stride * height));
            CopyFlipped(map.data, FFlipped.data(), width, height, stride, bpp / 8, (flip & 1) != 0, (flip & 2) != 0);
            pixels = FFlipped.data();
            // Counts the rows only; bytes the buffer holds beyond them are not part of the flipped
            // copy.
            size = stride * height;
        }
        Hand(pixels, size, bpp, width, height);
    }
}

void TZkMGstreamer::Hand(const uint8_t* Pixels, int64_t Size, int32_t BPP, int32_t Width, int32_t Height) {
    if (FUseZkCameraBuffer) {
        // The pixels lie in a buffer mapped for reading or in FFlipped, and are valid only during
        // this call. The handler must not write to them or keep the pointer, although the event's
        // type takes it without const.
        if (FOnNewImageData)
            FOnNewImageData(this, const_cast<uint8_t*>(Pixels), static_cast<int32_t>(Size), BPP, Width, Height);
    } else {
        // The same bitmap is refilled for each frame, so a handler that needs the picture later
        // has to copy it.
        acapture->AssignFromDIB(BPP, Width, Height, Pixels, Size, false, false);
        if (FOnNewImage) {
            if (SynchronizeNewImage) Synchronize([this] { FOnNewImage(this, acapture.get()); });
            else FOnNewImage(this, acapture.get());
        }
    }
}

}  // namespace orbusta
