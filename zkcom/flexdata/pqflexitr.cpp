#include "zkcom/pqflex.h"

HRESULT CPqFlex::CreateElementIterator(IFlexData** out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}

HRESULT CPqFlex::CreateAttributeIterator(IFlexData** out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}
