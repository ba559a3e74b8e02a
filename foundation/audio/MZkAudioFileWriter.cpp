/*
 * Keeps one process-wide maker of audio file writers and one lister of sample rates, and forwards
 * requests to them. A later registration replaces the earlier one, and until one is installed the
 * requests answer null or false.
 */
#include "foundation/audio/MZkAudioFileWriter.h"

#include <utility>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

namespace {

struct TWriterRegistry {
    TZkMutex Lock;  // Maker and Lister only; taken alone, both are called outside it
    TZkAudioFileWriterMaker Maker ZK_GUARDED_BY(Lock);
    TZkAudioSampleRateLister Lister ZK_GUARDED_BY(Lock);
};

TWriterRegistry& Registry() {
    static TWriterRegistry registry;
    return registry;
}

}  // namespace

void ZkRegisterAudioFileWriter(TZkAudioFileWriterMaker Maker) {
    TWriterRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    r.Maker = std::move(Maker);
}

std::unique_ptr<IZkAudioFileWriter> ZkMakeAudioFileWriter(TObject* Owner, const TZkCamErrorEvent& OnError) {
    TZkAudioFileWriterMaker maker;
    {
        TWriterRegistry& r = Registry();
        TZkGuard lock(r.Lock);
        // The copy lets the lock go before the call, so a maker may use this registry itself, and
        // one replaced meanwhile stays alive until its call ends.
        maker = r.Maker;
    }
    return maker ? maker(Owner, OnError) : nullptr;
}

void ZkRegisterAudioSampleRateLister(TZkAudioSampleRateLister Lister) {
    TWriterRegistry& r = Registry();
    TZkGuard lock(r.Lock);
    r.Lister = std::move(Lister);
}

bool ZkListAudioSampleRates(TZkAudioCodec Codec, TZkSampleFormat Format, TStringList& List) {
    TZkAudioSampleRateLister lister;
    {
        TWriterRegistry& r = Registry();
        TZkGuard lock(r.Lock);
        lister = r.Lister;
    }
    // Calling an empty std::function throws, hence the test first.
    return lister && lister(Codec, Format, List);
}

}  // namespace orbusta
