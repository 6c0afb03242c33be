#pragma once
// Component: the small non-visual component base of the pipes.
//
// A component may have an owner. The owner keeps a list of what it owns and destroys those
// components, last first, when it is destroyed itself. When a component leaves its owner (it is
// removed or destroyed), the owner tells its other components through Notification(component,
// opRemove), so that none keeps a reference to it. Loading works as a bracket: beginLoading()
// sets csLoading, loaded() runs Loaded(), which clears it; a component that waits for loading
// to complete overrides Loaded() and calls the inherited one first.
//
// Threads: owning, removing, loading and the notifications belong to one thread (the thread that
// builds and tears down the components, usually the UI thread). componentState() may be read
// from any thread.

#include "core/unaObject.h"

#include <atomic>
#include <cstdint>
#include <vector>

enum ComponentStateFlags : uint32_t {
    csLoading = 0x1,    // between beginLoading() and loaded()
    csDesigning = 0x2,  // the component is being designed, not run
    csDestroying = 0x4, // BeforeDestruction has begun
};

enum ComponentOperation : int32_t { opInsert = 0, opRemove = 1 };

class Component : public unaObject {
public:
    /// With an owner the new component is inserted into the owner's list at once.
    explicit Component(Component* owner = nullptr);
    ~Component() override;

    /// Destroys the owned components (last first), then leaves the owner. Derived classes do
    /// their own tear-down first and call this one last.
    void BeforeDestruction() override;

    Component* owner() const { return f_owner; }
    int32_t componentCount() const { return int32_t(f_components.size()); }
    /// The owned component at index, null outside 0..componentCount()-1.
    Component* component(int32_t index) const;

    /// Takes component into this owner's list (leaving its former owner first).
    void insertComponent(Component* component);
    /// Takes component out of this owner's list without destroying it; the other owned
    /// components get Notification(component, opRemove).
    void removeComponent(Component* component);

    uint32_t componentState() const { return f_componentState.load(std::memory_order_relaxed); }
    void beginLoading() { setStateFlag(csLoading, true); }
    /// Completes loading: Loaded().
    void loaded() { Loaded(); }
    void setDesigning(bool value) { setStateFlag(csDesigning, value); }

protected:
    /// Completion call after loading. Base: clears csLoading.
    virtual void Loaded();
    /// component was inserted into or removed from this owner (or, for an owned component, from
    /// its owner). Base: an owner passes it on to each of its other components.
    virtual void Notification(Component* component, ComponentOperation operation);

    void setStateFlag(uint32_t flag, bool value);

private:
    Component* f_owner = nullptr;
    std::vector<Component*> f_components;
    std::atomic<uint32_t> f_componentState{0};
};
