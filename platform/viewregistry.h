// The lengths of the views this process has mapped, by their address: what
// ViewLength answers and what unmapping needs. Shared by both backends of
// mapping.h; thread-safe.
#pragma once

#include <cstddef>

void RecordView(const void* view, size_t length);
// Forgets view and gives its length; false when it was not recorded.
bool ForgetView(const void* view, size_t* length);
