/*
 * Names, copies, owns and tears down the objects of the runtime. A copy is settled between two
 * objects: the target asks the source, and the source's default answer is an error raised on the
 * target. Components form a tree through FOwner and FComponents, beside the mutual links in
 * FFreeNotifies. Destruction undoes these in a fixed order: free-notification links, then owned
 * components, then the entry in the owner.
 */
#include "platform/rtl/Classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orbusta {

std::string TObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // A demangled orbusta::TComponent is cut below to TComponent; if demangling fails, the raw
    // name is used.
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Class names are shown without their namespace, as the class is declared.
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
    return name;
}

void TPersistent::Assign(const TPersistent* Source) {
    if (Source != nullptr) {
        Source->AssignTo(this);
        return;
    }
    AssignError(nullptr);
}

// Reached when no override in the source's class handled Dest. The error is raised on Dest so that
// its message names the source first and the target second.
void TPersistent::AssignTo(TPersistent* Dest) const { Dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
    std::string source = Source != nullptr ? Source->ClassName() : std::string("nil");
    throw EConvertError("Cannot assign a " + source + " to a " + ClassName());
}

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner != nullptr) {
        AOwner->InsertComponent(this);
        if (AOwner->Designing()) SetStateFlag(csDesigning, true);
    }
}

TComponent::~TComponent() {
    SetStateFlag(csDestroying, true);
    // Tell everyone holding a reference to us, then forget them.
    while (!FFreeNotifies.empty()) {
        TComponent* other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        // The back link goes before the call, so other keeps no pointer to this object that its
        // own destructor would later follow.
        other->RemoveNotification(this);
        other->Notification(this, opRemove);
    }
    // Owned components go first, newest last created first out.
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        // The derived part of this object is already gone, so the opRemove sent by RemoveComponent
        // ends in the empty base Notification, not in an override.
        delete child;  // the child's destructor removes itself from FComponents
    }
    if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::SetStateFlag(TComponentStateFlag Flag, bool On) {
    // Each flag is a bit position: csDesigning is 4, so its mask is 16.
    if (On) FComponentState |= (1u << Flag);
    else FComponentState &= ~(1u << Flag);
}

void TComponent::SetDesigning(bool Value) {
    SetStateFlag(csDesigning, Value);
    for (TComponent* c : FComponents) c->SetDesigning(Value);
}

void TComponent::BeginLoading() { SetStateFlag(csLoading, true); }

void TComponent::Loaded() { SetStateFlag(csLoading, false); }

void TComponent::InsertComponent(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
    // The call comes from AComponent's base constructor, so an override may not use it as its
    // derived class yet.
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
    if (it == FComponents.end()) return;
    FComponents.erase(it);
    AComponent->FOwner = nullptr;
    Notification(AComponent, opRemove);
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (AComponent == nullptr || AComponent == this) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    // The link is mutual: whichever goes first tells the other.
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    RemoveNotification(AComponent);
    if (AComponent != nullptr) AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
    auto it = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent);
    if (it != FFreeNotifies.end()) FFreeNotifies.erase(it);
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

}  // namespace orbusta
