// The body of an event page, shared by the event writer and the event reader.
//
//   76  f64 timePrecision (seconds per tick; 0: every time field is an exact
//       16-byte time) and u16 valuePrecision: the prologue
//   86  blocks, back to back, up to the write offset of the page state. A
//       block is a 4-byte header {u16 records, u16 bytes from the header to
//       the end of its last record}, a key record (time against the page
//       start, the plain bit vector) and delta records (time against the
//       previous stored time, the bit vector's delta form). Nothing crosses
//       a page.
//
// Time field, told by its first byte: bit 0 = 0 one byte, low bits 01 two,
// 011 three, 0111 four bytes of a tick count n above the tag; 01111 an f64
// delta in seconds whose five low mantissa bits carry the tag; 0xFF then f64
// fraction and f64 seconds of the time itself. A tick form stands for
// reference + n x precision. Delta records refer to the stored (decoded)
// time of their predecessor, so rounding never accumulates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel/qortime.h"

inline constexpr uint32_t kEventPrologueSize = 10;
inline constexpr uint32_t kEventBlockHeaderSize = 4;
// A record longer than this fits no page: 4096 - 76 - 10.
inline constexpr uint32_t kEventMaxRecordSize = 4010;
// A block takes delta records up to this count while a key record still fits.
inline constexpr uint32_t kEventBlockRecords = 100;
// The longest time field.
inline constexpr uint32_t kEventMaxTimeFieldSize = 17;

#pragma pack(push, 1)
// The page state of an event page (header offset 60 and the page record).
struct EventPageState {
    uint32_t writeOffset;    // first byte after the last committed record
    uint16_t keyCount;       // blocks in this page
    uint32_t earlierRecords; // records of the subtrace's earlier pages
    uint16_t pageRecords;    // records in this page
    uint32_t reserved;       // 0
};
#pragma pack(pop)
static_assert(sizeof(EventPageState) == 16);
static_assert(offsetof(EventPageState, keyCount) == 4 && offsetof(EventPageState, earlierRecords) == 6 &&
              offsetof(EventPageState, pageRecords) == 10 && offsetof(EventPageState, reserved) == 12);

EventPageState UnpackEventPageState(const uint8_t bytes[16]);
void PackEventPageState(const EventPageState& state, uint32_t out[4]);

// Bytes of the field that stores t against reference r with precision p;
// EncodeEventTime makes exactly this choice.
uint32_t EventTimeFieldSize(QorTime t, QorTime r, double p);
// Writes the field at *cursor (room for EventTimeFieldSize bytes) and moves
// the cursor past it; returns the stored time.
QorTime EncodeEventTime(QorTime t, QorTime r, double p, uint8_t** cursor);
// Reads one field before end into *out and moves the cursor; false, cursor
// unmoved, when the field is cut short by end or its first byte is no tag of
// the format (five to seven trailing one-bits).
bool DecodeEventTime(QorTime r, double p, const uint8_t** cursor, const uint8_t* end, QorTime* out);
