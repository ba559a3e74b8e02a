// The sender's extra media sources: a collection of items, each naming a video and/or an
// audio source whose data the sender sends under the item's media index (item i: index
// i + 1), with its own source GUID and index filters. Owned by the sender; changed on the main
// thread; the sender reads it on the sources' threads under its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/Collections.h"

namespace orbusta {

class TZkAudioSource;
class TZkCamSender;
class TZkMediaSourceCollection;
class TZkVideoSource;

class TZkMediaSourceItem : public TCollectionItem {
public:
    // Joins the collection; Name "MediaSource" followed by its position + 1.
    explicit TZkMediaSourceItem(TCollection* Collection);
    // Leaves its sources first, so that the sender is no longer registered through it.
    ~TZkMediaSourceItem() override;

    // From another item: name, sources (through the setters), filters; anything else goes to
    // the base.
    void Assign(const TPersistent* Source) override;
    std::string GetDisplayName() const { return FName; }

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    TZkVideoSource* VideoSource() const { return FVideoSource; }
    // Registers the owning sender with the new source (once, however many places name it) and
    // unregisters it from the old one when nothing else names that.
    void SetVideoSource(TZkVideoSource* Value);
    TZkAudioSource* AudioSource() const { return FAudioSource; }
    void SetAudioSource(TZkAudioSource* Value);
    // Empty: every source GUID; else only data of that GUID text (checked by the sender).
    const std::string& SourceGUID() const { return FSourceGUID; }
    void SetSourceGUID(const std::string& Value);
    int32_t SourceVideoIndex() const { return FSourceVideoIndex; }
    void SetSourceVideoIndex(int32_t Value);
    int32_t SourceAudioIndex() const { return FSourceAudioIndex; }
    void SetSourceAudioIndex(int32_t Value);

private:
    friend class TZkCamSender;
    TZkCamSender* Sender() const;

    std::string FName;
    bool FLeaving = false;                   // being deleted: no longer counts as an item
    TZkVideoSource* FVideoSource = nullptr;  // not owned
    TZkAudioSource* FAudioSource = nullptr;  // not owned
    std::string FSourceGUID;
    int32_t FSourceVideoIndex = 0;
    int32_t FSourceAudioIndex = 0;
};

class TZkMediaSourceCollection : public TCollection {
public:
    // Owner: the sender (null for a free-standing collection, whose items register nothing).
    explicit TZkMediaSourceCollection(TPersistent* AOwner);
    TPersistent* GetOwner() const override { return FOwner; }

    TZkMediaSourceItem* Add() { return static_cast<TZkMediaSourceItem*>(TCollection::Add()); }
    TZkMediaSourceItem* Items(int Index) const { return static_cast<TZkMediaSourceItem*>(TCollection::Items(Index)); }
    void SetItem(int Index, const TZkMediaSourceItem* Value) { Items(Index)->Assign(Value); }
    // Appends copies of another collection's items, replacing these.
    void Assign(const TPersistent* Source) override;

    // Index of the first item whose video (audio) source is Source; -1 when none.
    int FindVideoIndex(const TObject* Source) const;
    int FindAudioIndex(const TObject* Source) const;

private:
    TPersistent* FOwner;  // not owned
};

}  // namespace orbusta
