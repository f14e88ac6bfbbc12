// Iterators over a container's value: CPqFlexItr over the elements of an
// array or the members of a cluster, CPqFlexAttrItr over the header items.
// Each is a view onto its current item, chained behind the container's root
// like every view, so edits of the root move or detach it.
#pragma once

#include "zkcom/pqflex.h"

class CPqFlexItr : public CPqFlex {
public:
    CPqFlexItr() { iterator_ = true; }
    ~CPqFlexItr() override;

    // S_OK when the container is an array or cluster with at least one item.
    HRESULT Init(CPqFlex* container);

    // On a FlexFlexData element these look inside the element's own entry.
    HRESULT QUORVEL_STDCALL GetAttribute(IZkStr* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL GetAttributeById(int32_t id, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL Reset() override;
    HRESULT QUORVEL_STDCALL Skip(int32_t n) override;

protected:
    bool OnRelocate(int32_t position, int32_t n, int32_t end) override;
    void ForgetContainer() override;

private:
    // The data length of the item at (entry, data).
    int32_t ItemLength(int32_t descriptor, int32_t data) const;
    bool FixedStep() const { return containerCode_ == FlexArray && !variable_; }

    // Offsets into the root's vector of the first item's type entry and data.
    int32_t firstEntry_ = -1;
    int32_t firstData_ = -1;
    int32_t itemCount_ = 0;
    int32_t index_ = 0;
    int32_t containerCode_ = 0;
    int32_t variable_ = 0;
    int32_t itemDepth_ = 0;
    CPqFlex* chainRoot_ = nullptr;
};

class CPqFlexAttrItr : public CPqFlex {
public:
    CPqFlexAttrItr() { iterator_ = true; }
    ~CPqFlexAttrItr() override;

    // S_OK when the container has at least one header item to visit.
    HRESULT Init(CPqFlex* container);

    HRESULT QUORVEL_STDCALL Reset() override;
    HRESULT QUORVEL_STDCALL Skip(int32_t n) override;

private:
    // The nested entry of the first item from item on that is neither a name
    // nor a marker; -1 when the descriptor comes first.
    int32_t NextItemEntry(int32_t item) const;
    void Show(int32_t entry);

    int32_t index_ = 0;
    // A view onto the container's value, relocated with the chain.
    CPqFlex container_;
};
