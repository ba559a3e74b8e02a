// Object model of the runtime library: the root object, persistent objects that copy
// themselves into each other, and components with an owner, a name, a state and free
// notification. Owners delete the components they own; nothing here starts threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/SysExceptions.h"

namespace orbusta {

class TFiler;  // reader/writer of published properties; not needed by the runtime yet
class TObject;

// The plain event: who sent it. Called only when assigned.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Root of every class of the suite; knows its own class name, as debuggers and
// thread names show it.
class TObject {
public:
    virtual ~TObject() = default;
    std::string ClassName() const;
};

// An object that can be copied into another of a compatible kind. Assign asks the
// source to copy itself (AssignTo); a pair that knows no conversion raises EConvertError.
class TPersistent : public TObject {
public:
    virtual void Assign(const TPersistent* Source);
    virtual TPersistent* GetOwner() const { return nullptr; }

protected:
    virtual void AssignTo(TPersistent* Dest) const;
    virtual void DefineProperties(TFiler* /*Filer*/) {}
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};

enum TComponentStateFlag : uint8_t { csLoading, csReading, csWriting, csDestroying, csDesigning };
enum TOperation : uint8_t { opInsert, opRemove };

// A component: owned by another component (which deletes it) or by whoever created it
// without an owner. Components that asked through FreeNotification are told (opRemove)
// when this one is destroyed, so they can clear their references to it.
class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner = nullptr);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }

    bool HasState(TComponentStateFlag Flag) const { return (FComponentState & (1u << Flag)) != 0; }
    uint32_t ComponentState() const { return FComponentState; }
    bool Designing() const { return HasState(csDesigning); }
    bool Destroying() const { return HasState(csDestroying); }
    // Puts this component and everything it owns into (or out of) design mode.
    void SetDesigning(bool Value);
    // Brackets a property load: csLoading is set until Loaded runs.
    void BeginLoading();
    virtual void Loaded();

    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }

    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);
    TPersistent* GetOwner() const override { return FOwner; }

protected:
    // Called for components that this one owns or asked to be told about.
    virtual void Notification(TComponent* AComponent, TOperation Operation);
    // Marks destruction early, for derived destructors that must stop work first.
    void Destroying_() { SetStateFlag(csDestroying, true); }
    void SetStateFlag(TComponentStateFlag Flag, bool On);
    // Tells AComponent at once that this component goes away (opRemove): for components that
    // must let their consumers unlink before their own members are destroyed.
    void NotifyRemoval(TComponent* AComponent) { AComponent->Notification(this, opRemove); }

private:
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    void RemoveNotification(TComponent* AComponent);

    TComponent* FOwner = nullptr;
    std::string FName;
    uint32_t FComponentState = 0;
    std::vector<TComponent*> FComponents;    // owned
    std::vector<TComponent*> FFreeNotifies;  // not owned: told when this one goes
};

}  // namespace orbusta
