/*
 * Formats the catalogue's pool pairs and keeps the highest data-file number inside the page-by-ID
 * segment, where every process that maps it reads the same value.
 */
#include "shmtree/catalogue.h"

void FormatTracePools(SMTraceByName* byName, void* byNameBase, SMTraceByID* byId, void* byIdBase,
                      uint32_t capacity)
{
    *byName = SMTraceByName(byNameBase, SMTraceByName::segmentSize(capacity), true);
    *byId = SMTraceByID(byIdBase, SMTraceByID::segmentSize(capacity), false);
    byName->newTree();
    byId->newTree();
}

void FormatSubtracePools(SMSubtraceByID* byId, void* byIdBase, SMSubtraceByTime* byTime, void* byTimeBase,
                         uint32_t capacity)
{
    *byId = SMSubtraceByID(byIdBase, SMSubtraceByID::segmentSize(capacity), false);
    *byTime = SMSubtraceByTime(byTimeBase, SMSubtraceByTime::segmentSize(capacity), true);
}

void FormatPagePools(SMPageByID* byId, void* byIdBase, SMPageByTime* byTime, void* byTimeBase, uint32_t capacity)
{
    *byId = SMPageByID(byIdBase, SMPageByID::segmentSize(capacity), false);
    *byTime = SMPageByTime(byTimeBase, SMPageByTime::segmentSize(capacity), true);
    // A fresh pool hands out slot 1 first, so this head lands on kFormatTree.
    byId->newTree();
    byTime->newTree();
    SetLastDataFileNumber(*byId, 0);
}

uint16_t LastDataFileNumber(SMPageByID& pages)
{
    // A head's element count fills only the value's first word, leaving this field free: 24 + 84 +
    // 12 + 8 = segment offset 128.
    return pages.valueAt(kFormatTree).dataFileNumber;
}

void SetLastDataFileNumber(SMPageByID& pages, uint16_t number)
{
    pages.valueAt(kFormatTree).dataFileNumber = number;
}
