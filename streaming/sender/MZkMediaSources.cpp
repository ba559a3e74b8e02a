/*
 * Holds the extra video and audio sources of a sender as items of a collection and reports changes
 * in them to that sender. An item finds its sender through the collection's owner, and its setters
 * store the new value and then call ExtraSourceChanged with the old and new sources. Assigning an
 * item or a collection goes through the same setters, so the sender hears of copied sources too.
 */
#include "streaming/sender/MZkMediaSources.h"

#include "foundation/media/MZkMediaSource.h"
#include "platform/rtl/SysExceptions.h"
#include "streaming/sender/MZkSender.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// TZkMediaSourceItem

TZkMediaSourceItem::TZkMediaSourceItem(TCollection* Collection)
    : TCollectionItem(Collection), FName("MediaSource" + std::to_string(Index() + 1)) {}

TZkMediaSourceItem::~TZkMediaSourceItem() {
    // The base removes the item from its collection only after this body: until then the
    // sender's view leaves it out, so that the items after it move up at once.
    FLeaving = true;
    TPersistent* owner = Collection() != nullptr ? Collection()->GetOwner() : nullptr;
    // The cast is made here rather than through Sender(), which throws for an owner of another
    // type; an exception leaving a destructor would end the program.
    auto* sender = dynamic_cast<TZkCamSender*>(owner);
    TZkVideoSource* video = FVideoSource;
    TZkAudioSource* audio = FAudioSource;
    // The fields are cleared before the call, so a sender that reads this item during it finds no
    // sources, while the old ones reach it as arguments.
    FVideoSource = nullptr;
    FAudioSource = nullptr;
    if (sender != nullptr) sender->ExtraSourceChanged(video, nullptr, audio, nullptr);
}

TZkCamSender* TZkMediaSourceItem::Sender() const {
    TPersistent* owner = Collection() != nullptr ? Collection()->GetOwner() : nullptr;
    // Null means that the item has no collection or the collection no owner; the setters then just
    // store the value.
    if (owner == nullptr) return nullptr;
    auto* sender = dynamic_cast<TZkCamSender*>(owner);
    if (sender == nullptr) throw EConvertError("The owner of a media source collection is not a sender");
    return sender;
}

void TZkMediaSourceItem::SetVideoSource(TZkVideoSource* Value) {
    if (Value == FVideoSource) return;
    // Asked for before the field changes, so that a throw for a wrong owner leaves the item as it
    // was.
    TZkCamSender* sender = Sender();
    TZkVideoSource* old = FVideoSource;
    FVideoSource = Value;
    if (sender != nullptr) sender->ExtraSourceChanged(old, Value, nullptr, nullptr);
}

void TZkMediaSourceItem::SetAudioSource(TZkAudioSource* Value) {
    if (Value == FAudioSource) return;
    TZkCamSender* sender = Sender();
    TZkAudioSource* old = FAudioSource;
    FAudioSource = Value;
    if (sender != nullptr) sender->ExtraSourceChanged(nullptr, nullptr, old, Value);
}

// Unlike the source setters, this one and the two index setters report even when the value is the
// same. Four nulls tell the sender that the item changed but no source was exchanged.
void TZkMediaSourceItem::SetSourceGUID(const std::string& Value) {
    FSourceGUID = Value;
    if (TZkCamSender* s = Sender()) s->ExtraSourceChanged(nullptr, nullptr, nullptr, nullptr);
}

void TZkMediaSourceItem::SetSourceVideoIndex(int32_t Value) {
    FSourceVideoIndex = Value;
    if (TZkCamSender* s = Sender()) s->ExtraSourceChanged(nullptr, nullptr, nullptr, nullptr);
}

void TZkMediaSourceItem::SetSourceAudioIndex(int32_t Value) {
    FSourceAudioIndex = Value;
    if (TZkCamSender* s = Sender()) s->ExtraSourceChanged(nullptr, nullptr, nullptr, nullptr);
}

void TZkMediaSourceItem::Assign(const TPersistent* Source) {
    const auto* other = dynamic_cast<const TZkMediaSourceItem*>(Source);
    if (other == nullptr) {
        TCollectionItem::Assign(Source);
        return;
    }
    FName = other->FName;
    // The setters are used instead of plain copies so that the sender hears of each step; it may
    // be called up to five times and sees the item half copied in between.
    SetVideoSource(other->FVideoSource);
    SetAudioSource(other->FAudioSource);
    SetSourceGUID(other->FSourceGUID);
    SetSourceVideoIndex(other->FSourceVideoIndex);
    SetSourceAudioIndex(other->FSourceAudioIndex);
}

// ---------------------------------------------------------------------------------------------
// TZkMediaSourceCollection

TZkMediaSourceCollection::TZkMediaSourceCollection(TPersistent* AOwner)
    : TCollection(ItemClass<TZkMediaSourceItem>()), FOwner(AOwner) {}

void TZkMediaSourceCollection::Assign(const TPersistent* Source) {
    const auto* other = dynamic_cast<const TZkMediaSourceCollection*>(Source);
    if (other == nullptr) {
        TCollection::Assign(Source);
        return;
    }
    // Without this check, Clear would empty the very collection that is to be copied.
    if (other == this) return;
    Clear();
    // Add comes first, so the new item already belongs to this collection and its setters reach
    // this collection's sender, not the one of the other.
    for (int i = 0; i < other->Count(); ++i) Add()->Assign(other->Items(i));
}

int TZkMediaSourceCollection::FindVideoIndex(const TObject* Source) const {
    for (int i = 0; i < Count(); ++i)
        if (Source != nullptr && Items(i)->VideoSource() == Source) return i;
    return -1;
}

int TZkMediaSourceCollection::FindAudioIndex(const TObject* Source) const {
    for (int i = 0; i < Count(); ++i)
        if (Source != nullptr && Items(i)->AudioSource() == Source) return i;
    return -1;
}

}  // namespace orbusta
