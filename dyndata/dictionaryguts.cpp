/*
 * Provides a dictionary value that maps UTF-16 keys to VarCell values, handed out through
 * NewVarDataDictionary. SetEntry and GetEntry pass cells in and out through VarCellAssign, and the
 * destructor clears what is still stored. Comparison and text output both walk the map, so they
 * follow key order and not the order of insertion. Running out of memory in SetEntry, Clone or
 * Text is caught and comes back as E_OUTOFMEMORY or null.
 */
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "dyndata/gutsbase.h"
#include "dyndata/rurevuz.h"

namespace {

class VarDataDictionary final : public vrd::GutsBase<IVarDataDictionary> {
public:
    VarDataDictionary() = default;
    ~VarDataDictionary() override
    {
        for (auto& entry : entries_)
            VarCellClear(&entry.second);
    }

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override { return answer(iid, nullptr, object); }
    bool QUORVEL_STDCALL ToBool() override { return false; }
    double QUORVEL_STDCALL ToDouble() override { return 0.0; }
    int32_t QUORVEL_STDCALL Compare(IVarGuts* other) override
    {
        // Only dictionaries of this library have the code of a dictionary.
        auto* d = dynamic_cast<VarDataDictionary*>(other);
        // A null argument fails the cast too, so it also ranks below a dictionary.
        if (!d)
            return 1;
        auto a = entries_.begin();
        auto b = d->entries_.begin();
        for (; a != entries_.end() && b != d->entries_.end(); ++a, ++b) {
            // Keys decide before values: keys {a, c} against {b} give -1 at the first pair,
            // without a look at the values or the sizes.
            if (const int32_t r = a->first.compare(b->first))
                return r < 0 ? -1 : 1;
            if (const int32_t r = VarCellCompare(a->second, b->second))
                return r;
        }
        if (a == entries_.end())
            return b == d->entries_.end() ? 0 : -1;
        return 1;
    }

    HRESULT QUORVEL_STDCALL SetEntry(const WCHAR16* key, const VarCell* value) override
    {
        if (!key || !value)
            return E_INVALIDARG;
        try {
            auto [it, fresh] = entries_.try_emplace(std::u16string(key));
            // A key already present keeps its cell and has the value replaced; a new cell gets the
            // null type first, so that VarCellAssign does not start from an untyped one.
            if (fresh)
                it->second.type = VD_NULL;
            VarCellAssign(&it->second, *value);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    bool QUORVEL_STDCALL GetEntry(const WCHAR16* key, VarCell* out) override
    {
        if (!key || !out)
            return false;
        auto it = entries_.find(key);
        // False leaves out unchanged and separates a missing key from one stored with a null
        // value.
        if (it == entries_.end())
            return false;
        VarCellAssign(out, it->second);
        return true;
    }
    HRESULT QUORVEL_STDCALL Reserved8() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved9() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved10() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved11() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved12() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved13() override { return E_NOTIMPL; }

    IVarDataDictionary* QUORVEL_STDCALL Clone() override
    {
        auto* copy = new (std::nothrow) VarDataDictionary;
        if (!copy)
            return nullptr;
        try {
            for (const auto& [key, value] : entries_) {
                VarCell& cell = copy->entries_[key];
                cell.type = VD_NULL;
                VarCellAssign(&cell, value);
            }
        } catch (const std::bad_alloc&) {
            // Release gives up the half-filled copy, whose destructor clears the cells assigned so
            // far.
            copy->Release();
            return nullptr;
        }
        return copy;
    }

    WCHAR16* QUORVEL_STDCALL Text() override
    {
        try {
            std::u16string text = u"{";
            bool first = true;
            for (const auto& [key, value] : entries_) {
                if (!first)
                    text += u"; ";
                first = false;
                text += key;
                text += u'=';
                vrd::AppendCellText(text, value);
            }
            text += u'}';
            // One more unit for the terminator: an empty dictionary gives "{}", two units and so 6
            // bytes.
            const size_t bytes = (text.size() + 1) * sizeof(WCHAR16);
            // vrd_malloc takes a 32-bit size; without this test the cast would cut the size of a
            // longer text short and memcpy would overrun the block.
            if (bytes > UINT32_MAX)
                return nullptr;
            auto* out = static_cast<WCHAR16*>(vrd_malloc(static_cast<uint32_t>(bytes)));
            if (out)
                std::memcpy(out, text.c_str(), bytes);
            return out;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    uint32_t QUORVEL_STDCALL Count() override { return static_cast<uint32_t>(entries_.size()); }

private:
    std::map<std::u16string, VarCell> entries_;
};

} // namespace

IVarDataDictionary* NewVarDataDictionary()
{
    try {
        return new VarDataDictionary;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
