// How the trace catalogue tells apart names whose keys coincide.
//
// The key of a trace name is the CRC-32 of its exact UTF-16 units, so names
// that differ in letter case are, as a rule, different traces. Only among
// records with equal keys are names compared, and then without regard to
// case, unit by unit: each UTF-16 unit is mapped to lower case by a fixed
// simple mapping (ASCII; Latin-1 and Latin Extended-A; Greek; Cyrillic;
// Armenian; fullwidth Latin), and any other unit, surrogates included,
// compares exactly. The mapping is fixed rather than taken from the C
// library's locale so that every process decides alike.
#pragma once

#include "quorvel/com.h"

// The lower-case form of one UTF-16 unit.
WCHAR16 FoldTraceNameUnit(WCHAR16 unit);
// Negative, 0 or positive, as the folded units compare; null reads as "".
int CompareTraceNames(const WCHAR16* a, const WCHAR16* b);
