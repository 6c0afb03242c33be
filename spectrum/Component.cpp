#include "spectrum/Component.h"

#include <algorithm>

Component::Component(Component* owner)
{
    if (owner != nullptr)
        owner->insertComponent(this);
}

Component::~Component()
{
    // Normally BeforeDestruction has emptied the list and left the owner; a component deleted
    // without unaFree still must not leave dangling references behind.
    for (Component* c : f_components)
        c->f_owner = nullptr;
    if (f_owner != nullptr)
        f_owner->removeComponent(this);
}

void Component::BeforeDestruction()
{
    setStateFlag(csDestroying, true);
    // Last first. Each one is taken out of the list before it is destroyed, so the others are
    // told of its removal while it is still whole.
    while (!f_components.empty()) {
        Component* last = f_components.back();
        removeComponent(last);
        unaFree(last);
    }
    if (f_owner != nullptr)
        f_owner->removeComponent(this);
    unaObject::BeforeDestruction();
}

Component* Component::component(int32_t index) const
{
    if (index < 0 || index >= componentCount())
        return nullptr;
    return f_components[size_t(index)];
}

void Component::insertComponent(Component* component)
{
    if (component == nullptr || component == this || component->f_owner == this)
        return;
    if (component->f_owner != nullptr)
        component->f_owner->removeComponent(component);
    f_components.push_back(component);
    component->f_owner = this;
    Notification(component, opInsert);
}

void Component::removeComponent(Component* component)
{
    auto it = std::find(f_components.begin(), f_components.end(), component);
    if (it == f_components.end())
        return;
    f_components.erase(it);
    component->f_owner = nullptr;
    Notification(component, opRemove);
}

void Component::Loaded()
{
    setStateFlag(csLoading, false);
}

void Component::Notification(Component* component, ComponentOperation operation)
{
    // Copied: a handler may remove components while being told.
    const std::vector<Component*> others = f_components;
    for (Component* c : others)
        if (c != component)
            c->Notification(component, operation);
}

void Component::setStateFlag(uint32_t flag, bool value)
{
    if (value)
        f_componentState.fetch_or(flag, std::memory_order_relaxed);
    else
        f_componentState.fetch_and(~flag, std::memory_order_relaxed);
}
