/*
 * Implements the vector object: a growing array of variant cells behind a reference count. Cells
 * go in and out through VarCellAssign and are given up through VarCellClear. The array does not do
 * this by itself, so each path that drops cells must clear them, as the destructor does.
 */
#include <new>
#include <vector>

#include "dyndata/gutsbase.h"

namespace {

class VectorGuts final : public vrd::GutsBase<IVectorGuts> {
public:
    VectorGuts() = default;
    ~VectorGuts() override
    {
        for (VarCell& c : cells_)
            VarCellClear(&c);
    }

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override
    {
        return answer(iid, &IID_IVectorGuts, object);
    }
    bool QUORVEL_STDCALL ToBool() override { return false; }
    double QUORVEL_STDCALL ToDouble() override { return 0.0; }
    int32_t QUORVEL_STDCALL Compare(IVarGuts* other) override
    {
        IVectorGuts* v = nullptr;
        if (!other || FAILED(other->QueryInterface(IID_IVectorGuts, reinterpret_cast<void**>(&v))))
            return 1;
        // Elements are compared in order and the first difference decides; if one vector is the
        // start of the other, the shorter comes first. So [1, 2] against [1, 2, 3] gives -1, and
        // [1, 3] against [1, 2, 3] gives 1.
        const uint32_t n = v->Count();
        int32_t r = 0;
        for (uint32_t i = 0; r == 0 && i < n && i < cells_.size(); ++i) {
            VarCell e;
            v->GetElement(&e, static_cast<int32_t>(i));
            r = VarCellCompare(cells_[i], e);
            VarCellClear(&e);
        }
        if (r == 0 && cells_.size() != n)
            r = cells_.size() < n ? -1 : 1;
        v->Release();
        return r;
    }

    void QUORVEL_STDCALL GetElement(VarCell* out, int32_t index) override
    {
        if (index >= 0 && static_cast<size_t>(index) < cells_.size())
            VarCellAssign(out, cells_[static_cast<size_t>(index)]);
        else
            VarCellClear(out);
    }
    HRESULT QUORVEL_STDCALL SetElement(int32_t index, const VarCell* value) override
    {
        if (index < 0 || !value)
            return E_INVALIDARG;
        const auto i = static_cast<size_t>(index);
        try {
            // Writing past the end grows the vector and fills the gap with VD_NULL: setting index
            // 3 in a vector of one element gives a count of 4, with nulls at 1 and 2. Growth comes
            // before the assignment, so running out of memory leaves the old content as it was.
            if (i >= cells_.size()) {
                VarCell null;
                null.type = VD_NULL;
                cells_.resize(i + 1, null);
            }
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
        VarCellAssign(&cells_[i], *value);
        return S_OK;
    }
    uint32_t QUORVEL_STDCALL Count() override { return static_cast<uint32_t>(cells_.size()); }
    IVectorGuts* QUORVEL_STDCALL Clone() override
    {
        auto* copy = new (std::nothrow) VectorGuts;
        if (!copy)
            return nullptr;
        // All cells are made before the first one is assigned, so on failure the copy holds no
        // values yet and Release, taking its count from 1 to 0, simply deletes it.
        try {
            copy->cells_.resize(cells_.size());
        } catch (const std::bad_alloc&) {
            copy->Release();
            return nullptr;
        }
        for (size_t i = 0; i < cells_.size(); ++i)
            VarCellAssign(&copy->cells_[i], cells_[i]);
        return copy;
    }

private:
    std::vector<VarCell> cells_;
};

} // namespace

IVectorGuts* NewVectorGuts()
{
    try {
        return new VectorGuts;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
