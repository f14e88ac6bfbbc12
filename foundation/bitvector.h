// Quorvel::BitVector, the value of a digital event, is public
// (quorvel/bitvector.h); its byte forms are defined in foundation.
#pragma once

#include "quorvel/bitvector.h"
