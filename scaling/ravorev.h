// RaVorev, the channel-scaling library: restores per-channel scales from a
// saved blob and turns raw 16-bit scans into floats.
//
// Handles. A manager is a 32-bit handle (never 0) from a table of this
// library, not an address, so nothing is lost on a 64-bit build. A manager
// holds the scale sets restored into it; a scale set is named by its number
// within its manager (1, 2, ...), and the "value" word that goes with it is
// its channel count. Handles are not reused while the 32-bit counter lasts, so
// a stale handle finds nothing rather than another caller's manager.
//
// Threads. The library has no lock of its own: every call must be made under
// the caller's one lock (the reader side holds its scaler lock around each
// call). Calls from two threads at once are not safe.
//
// Saved-scales blob, version 1. All fields little-endian, packed, no padding:
//   offset 0   u32 magic    0x43535652 (the bytes "RVSC")
//   offset 4   u32 version  1
//   offset 8   u32 channels number of samples in one scan, at least 1
//   offset 12  channels records of 16 bytes, one per sample position of a scan:
//              +0 f64 slope, +8 f64 offset
// The blob is exactly 12 + 16 * channels bytes. A blob of another length, magic
// or version, with 0 channels, or with a slope or offset that is not finite is
// refused as a whole.
//
// Scaling. A scan is `channels` signed 16-bit little-endian samples, packed
// (2 * channels bytes, no alignment assumed). Float i of a scan is
// (float)(sample_i * slope_i + offset_i), computed in double.
#pragma once

#include <cstdint>

extern "C" {

// A new, empty manager; 0 only when memory runs out.
uint32_t createScalerManager();

// Restores the scales of `blob` (`length` bytes) into `manager`. Returns the
// scale set's number and writes its channel count through `value`; a refused
// blob or an unknown manager gives 0 and writes 0. `value` may be null.
uint32_t restoreScalesFromString(uint32_t manager, const unsigned char* blob, int32_t length, uint32_t* value);

// Scales `scans` scans of `raw` into `scaled` (scans * channels floats) with
// scale set `scales` of `manager`. `value` must be the channel count that the
// restore wrote. Returns the number of scans written; 0, writing nothing, when
// a handle is unknown, `value` does not match, `scans` is not positive or a
// buffer is null.
int32_t scaleAndSetBufferAttributes(uint32_t manager, uint32_t scales, uint32_t value, int32_t scans,
                                    const void* raw, float* scaled);

// Frees `manager` and its scale sets. Returns 1, or 0 for an unknown handle.
uint32_t deleteScalerManager(uint32_t manager);

// For the host that writes raw scans: serialises one slope and one offset per
// sample of a scan into the blob above. Returns the blob's size in bytes; the
// bytes are written only when `out` is not null and `capacity` holds them.
// Returns 0 when `channels` is below 1 or too large for a 32-bit length, or a
// slope or offset is null or not finite.
int32_t saveScalesToString(int32_t channels, const double* slopes, const double* offsets, unsigned char* out,
                           int32_t capacity);
}
