// A Windows host that includes <windows.h> before the library's public headers
// (all of them).
#include <windows.h>

#include "quorvel/bitvector.h"
#include "quorvel/com.h"
#include "quorvel/daqwriter.h"
#include "quorvel/edit.h"
#include "quorvel/events.h"
#include "quorvel/exception.h"
#include "quorvel/flexdata.h"
#include "quorvel/getattribute.h"
#include "quorvel/qortime.h"
#include "quorvel/quorvel.h"
#include "quorvel/rawreader.h"
#include "quorvel/requestformats.h"
#include "quorvel/subtrace.h"
#include "quorvel/vardata.h"
#include "quorvel/variant.h"
#include "quorvel/vartable.h"
#include "quorvel/vexaltrace.h"
#include "quorvel/vqtreader.h"

#include "hostroad.h"

int main() { return hostroad::Run(L"windows-first"); }
