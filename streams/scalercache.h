// The scaler cache: one scaler restored from a raw subtrace's saved scales
// ("scalingInfo") per subtrace and process, shared by all value readers of
// that subtrace and freed with the last of them.
//
// Locks. scalerLock guards the map, every entry's count and every call into
// the scaling library, which has no lock of its own. It is never held
// together with a database's named mutex: the subtrace's attributes are read
// before it is taken, and the readers scale a run only after their page
// source and raw-indirect filter have let the mutex go.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"
#include "platform/critsec.h"

class Subtrace;

extern CriticalSection scalerLock;

class ScalerEntry {
public:
    ScalerEntry(const ScalerEntry&) = delete;
    ScalerEntry& operator=(const ScalerEntry&) = delete;

    // Scales scans raw scans (channels() 16-bit samples each, packed) into
    // scans * channels() floats. Raises "ScalerEntry::scale" E_FAIL when the
    // library writes fewer scans, so no stale float is ever handed out.
    void scale(int32_t scans, const void* raw, float* scaled);

    // Samples per scan of the restored scales.
    uint32_t channels() const { return value_; }
    uint32_t manager() const { return manager_; }

private:
    friend class ScalerMap;
    // Restores the scales of the first size bytes of info; the caller holds
    // scalerLock. Raises "ScalerEntry::ScalerEntry" E_FAIL when size does not
    // lie within info or the library refuses the bytes (nothing is kept then).
    ScalerEntry(int32_t size, const Buffer& info);
    ~ScalerEntry();

    // Both under scalerLock; release destroys the entry at 0.
    int32_t addRef();
    int32_t release();

    uint32_t manager_ = 0;
    uint32_t scales_ = 0;
    uint32_t value_ = 0;
    int32_t count_ = 1;
};

// The process-wide map from a subtrace's id to its entry.
class ScalerMap {
public:
    // The entry of a raw subtrace (stream type 2), with one more user; null
    // for every other stream. Raises Exception when an attribute cannot be
    // read or the scales cannot be restored; no entry is added then.
    static ScalerEntry* getScaler(Subtrace* subtrace);
    // One user less for the subtrace's entry; the last frees it. Nothing
    // happens for a subtrace without entry.
    static void releaseScaler(Subtrace* subtrace);
    // Readers using the subtrace's entry; 0 when it has none.
    static int32_t users(uint64_t subtraceId);
};
