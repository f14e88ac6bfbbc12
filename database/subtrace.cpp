/*
 * Ties an in-process object to a subtrace record in the shared catalogue and to its attribute set
 * in the blob store. The object keeps the record's slot and id, not its address, and record()
 * looks the record up again under the database mutex. initialize() builds a new record and sets
 * the members last; the second constructor starts from an existing record. Start and end times
 * come from the page trees. The destructor gives back the open count and may have the subtrace
 * deleted.
 */
#include "database/subtrace.h"

#include <cstring>

#include "database/blobindex.h"
#include "database/database.h"
#include "database/sequentialstream.h"
#include "database/trace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "zkcom/pqflex.h"

namespace {

const char kBlobs[] = "blobs";

IFlexDataPtr NewContainer()
{
    IFlexDataPtr p;
    p.Attach(new CPqFlex);
    return p;
}

IFlexDataPtr F64Value(double value)
{
    IFlexDataPtr p = NewContainer();
    if (const HRESULT hr = p->SetF64(value); FAILED(hr))
        throw Exception("IFlexDataPtr::SetF64", hr);
    return p;
}

// Names that getAttribute works out from the pages instead of handing out the stored value. strcmp
// needs a real string, so the null name is dealt with before this is called.
bool IsComputed(const char* name)
{
    return std::strcmp(name, "t0Seconds") == 0 || std::strcmp(name, "t0Fraction") == 0 ||
           std::strcmp(name, "t1Seconds") == 0 || std::strcmp(name, "t1Fraction") == 0;
}

} // namespace

// slot_ stays 0 here, so record() yields null and the destructor leaves the shared counts alone
// unless initialize() has succeeded. db_ carries no reference of its own: the trace reference
// taken here keeps the database alive.
Subtrace::Subtrace(Trace* trace, uint64_t id) : db_(trace->database()), id_(id), trace_(trace)
{
    trace_->AddRef();
}

Subtrace::Subtrace(Trace* trace, const SMSubtrace* record)
    : db_(trace->database()), slot_(SlotOf(db_->subtraceById(), record)), id_(record->subtraceId), trace_(trace)
{
    trace_->AddRef();
    // A constructor that throws gets no destructor call, so the trace reference taken above has to
    // be given back by hand.
    try {
        attributes_ = ReadStoredSet(db_->directory(), record->attributeRecord, db_->blobFiles());
        if (attributes_.Get())
            streamType_ = static_cast<uint16_t>(getAttribute("streamType").GetI32() & 0xFFFF);
    } catch (...) {
        trace_->Release();
        throw;
    }
}

// Two kinds of failure are kept apart: a record that yields no data gives a null set, while data
// that does not parse as exactly one entry raises. For instance, an entry that ends 8 bytes before
// the end of its blob raises E_FAIL.
IFlexDataPtr ReadStoredSet(const WString& directory, uint32_t attributeRecord, BlobFiles* files)
{
    BlobIndex store(directory.c_str(), kBlobs, files);
    const BlobData blob = store.read(attributeRecord);
    if (!blob.data)
        return IFlexDataPtr();
    SequentialStream stream;
    if (const HRESULT hr = stream.Write(blob.data, blob.size, nullptr); FAILED(hr))
        throw Exception("IFlexDataPtr::Read", hr);
    IFlexDataPtr set = NewContainer();
    // Read validates the entry; bytes left over mean the blob is not the one
    // entry a subtrace stores.
    set.Read(&stream);
    if (stream.remaining() != 0)
        throw Exception("IFlexDataPtr::Read", E_FAIL);
    return set;
}

bool IsTemporarySet(const IFlexDataPtr& set)
{
    // A set without "temporary", or with one that is no boolean, keeps the
    // subtrace.
    if (!set.Get())
        return false;
    try {
        return set.GetAttribute("temporary").GetBool() != 0;
    } catch (const Exception&) {
        return false;
    }
}

// The order matters: attributes_ is still needed for the temporary test, and trace_ for finding
// the trace's record, so both are released after the shared work. The lock ends with the try
// block, before trace_->Release() can drop the last hold on the database that owns the mutex.
Subtrace::~Subtrace()
{
    try {
        MutexLock lock(db_);
        if (SMSubtrace* r = record()) {
            // With two open objects the first release leaves 1 and changes nothing more; the
            // second leaves 0 and decides whether the subtrace goes.
            const uint32_t left = static_cast<uint32_t>(LockedDecrement(SharedOpenCount(r)));
            uint32_t flags = r->flags;
            if ((flags & kSubtraceTemporary) == 0 && left == 0 && IsTemporarySet(attributes_)) {
                flags |= kSubtraceTemporary;
                r->flags = flags;
            }
            // Tests the flag apart from the latch above, so a record whose flag was set earlier
            // goes too. r is not used after this call, as its slot may have been given up.
            if ((flags & kSubtraceTemporary) != 0 && left == 0)
                db_->deleteSubtraces(trace_->record(), id_);
        }
    } catch (...) {
        // Without the mutex nothing shared may change; the open count left
        // behind keeps the subtrace until the catalogue is rebuilt.
    }
    attributes_.Release();
    trace_->Release();
}

HRESULT Subtrace::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_ISubtrace) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<ISubtrace*>(this);
    AddRef();
    return S_OK;
}

ULONG Subtrace::AddRef() { return LockedAddRef(&count_); }

ULONG Subtrace::Release() { return LockedRelease(this, &count_); }

HRESULT Subtrace::getAttribute(const char* name, IFlexData** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        const IFlexDataPtr value = getAttribute(name);
        return value.CopyTo(out);
    });
}

// Type 0 counts as "no type", so a subtrace without a set, or one whose type is 0, reports E_FAIL
// and leaves *out alone.
HRESULT Subtrace::getStreamType(uint16_t* out)
{
    if (!out)
        return E_INVALIDARG;
    if (!attributes_.Get() || streamType_ == 0)
        return E_FAIL;
    *out = streamType_;
    return S_OK;
}

HRESULT Subtrace::getId(uint64_t* out)
{
    if (!out)
        return E_INVALIDARG;
    *out = id_;
    return S_OK;
}

HRESULT Subtrace::getTrace(ITrace** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = tracePtr();
    return S_OK;
}

Trace* Subtrace::tracePtr() const
{
    trace_->AddRef();
    return trace_;
}

// Computes the address anew on each call, since growing a pool can map it elsewhere. The id test
// covers a slot that was freed and given to another subtrace.
SMSubtrace* Subtrace::record()
{
    if (slot_ == 0)
        return nullptr;
    SMSubtrace& r = db_->subtraceById().valueAt(slot_);
    // A slot that names another subtrace is not this one's record.
    return r.subtraceId == id_ ? &r : nullptr;
}

// Works in the order id tree, time tree, page trees, attribute blob, and changes the object's own
// members once all of that has succeeded. After a failure slot_ is therefore still 0 and the
// object remains uninitialised.
void Subtrace::initialize(QorTime t0, uint16_t streamType, IFlexData* attrs)
{
    if (slot_ != 0)
        throw Exception("Subtrace::initialize", QUORVEL_E_ALREADYINITIALIZED);
    if (!attrs)
        throw Exception("Subtrace::initialize", E_INVALIDARG);
    MutexLock lock(db_);

    // What this call added, for the undo; trees named by index, the pools
    // being mapped anew by every growth.
    uint32_t slot = 0;
    uint32_t timeSlot = 0;
    uint32_t pageByIdTree = 0;
    uint32_t pageByTimeTree = 0;
    try {
        // Room is made before the insert, and one test serves both subtrace pools because they
        // hold equal numbers of nodes.
        if (db_->subtraceById().empty())
            db_->growSubtracePools();
        const SMTrace* trace = trace_->record();
        if (!trace)
            throw Exception("Subtrace::initialize", E_FAIL);
        const uint32_t byIdTree = trace->subtraceByIdTree;
        const uint32_t byTimeTree = trace->subtraceByTimeTree;

        SMSubtrace value;
        std::memset(&value, 0, sizeof value);
        value.subtraceId = id_;
        auto inserted = db_->subtraceById().insert(byIdTree, value);
        // A duplicate id ends here while slot is still 0, so the undo does not erase the node of
        // the subtrace that already has this id.
        if (!inserted.second)
            throw Exception("Subtrace::initialize", E_FAIL);
        slot = inserted.first.index();

        // The two subtrace pools hold equal numbers of nodes, so the slot the
        // id pool had free has its twin here.
        SMTimePair time;
        std::memset(&time, 0, sizeof time);
        std::memcpy(&time.start, &t0, sizeof t0);
        time.slot = slot;
        timeSlot = db_->subtraceByTime().insert(byTimeTree, time).first.index();
        // The two nodes now name each other: with id slot 5 and time slot 9, time node 9 holds
        // slot 5 and record 5 holds timeSlot 9. changeStartTime depends on this link to find and
        // verify its node.
        db_->subtraceById().valueAt(slot).timeSlot = timeSlot;

        if (db_->pageById().empty())
            db_->growPagePools();
        pageByIdTree = db_->pageById().newTree();
        pageByTimeTree = db_->pageByTime().newTree();
        {
            // Looked up again by slot, not kept from the insert; the inner scope ends the
            // reference before the later steps.
            SMSubtrace& r = db_->subtraceById().valueAt(slot);
            r.pageByIdTree = pageByIdTree;
            r.pageByTimeTree = pageByTimeTree;
        }

        // The writers hand in sets of ours, whose bytes need no second check.
        IFlexDataPtr set = NewContainer();
        const CPqFlex* own = AsPqFlex(attrs);
        if (const HRESULT hr = own ? static_cast<CPqFlex*>(set.Get())->SetCopyOf(*own) : attrs->GetFlexData(set.Get());
            FAILED(hr))
            throw Exception("Subtrace::initialize", hr);
        // Replaces a "streamType" that attrs may carry. The change is made in the copy, so the
        // caller's set keeps its own value, and the second constructor reads this one back from
        // the blob.
        IFlexDataPtr type;
        type.Attach(new CPqFlex(static_cast<int32_t>(streamType)));
        set.SetAttribute("streamType", type.Get());

        SequentialStream stream;
        set.Write(&stream);
        BlobIndex store(db_->directory().c_str(), kBlobs, db_->blobFiles());
        const BlobDescriptor blob = {stream.buffer().data(), stream.buffer().size(), &id_};
        // The undo below has no step for a blob, so the append follows the tree work. Record
        // number 0 means failure, and the store then tells a full medium from other errors.
        const uint32_t attributeRecord = store.append(blob);
        if (attributeRecord == 0)
            throw Exception("Subtrace::initialize", store.outOfSpace() ? STG_E_MEDIUMFULL : E_FAIL);

        SMSubtrace& r = db_->subtraceById().valueAt(slot);
        r.attributeRecord = attributeRecord;
        // The count and slot_ belong together: once slot_ is set, the destructor lowers the count
        // by one, which must match this increment.
        LockedIncrement(SharedOpenCount(&r));
        attributes_ = set;
        streamType_ = streamType;
        slot_ = slot;
    } catch (...) {
        try {
            // Takes back the time node before the id node it refers to. A slot of 0 marks a node
            // that was not added, so its erase is skipped.
            const SMTrace* trace = trace_->record();
            if (timeSlot != 0 && trace)
                db_->subtraceByTime().erase(trace->subtraceByTimeTree, db_->subtraceByTime().iteratorAt(timeSlot));
            db_->pageByTime().destroyTree(pageByTimeTree);
            db_->pageById().destroyTree(pageByIdTree);
            if (slot != 0 && trace)
                db_->subtraceById().erase(trace->subtraceByIdTree, db_->subtraceById().iteratorAt(slot));
        } catch (...) {
            // A catalogue that refuses the undo is damaged; the consistency
            // check deals with it, and the first failure is the one to report.
        }
        throw;
    }
}

// The time tree is ordered by start, so the node is taken out and inserted again; overwriting the
// start in place would leave it at the wrong position. t must not be null.
void Subtrace::changeStartTime(const QorTime* t)
{
    if (slot_ == 0)
        throw Exception("Subtrace::changeStartTime", QUORVEL_E_NOTINITIALIZED);
    MutexLock lock(db_);
    SMSubtrace* r = record();
    const SMTrace* trace = trace_->record();
    if (!r || !trace)
        throw Exception("Subtrace::changeStartTime", E_FAIL);
    const uint32_t tree = trace->subtraceByTimeTree;
    SMSubtraceByTime& times = db_->subtraceByTime();
    const uint32_t oldSlot = r->timeSlot;
    // Never erase a node that is not this subtrace's.
    if (times.valueAt(oldSlot).slot != slot_)
        throw Exception("Subtrace::changeStartTime", E_FAIL);
    times.erase(tree, times.iteratorAt(oldSlot));
    SMTimePair time;
    std::memset(&time, 0, sizeof time);
    std::memcpy(&time.start, t, sizeof *t);
    time.slot = slot_;
    // The erase above has just freed a node, so this insert needs no pool growth beforehand,
    // unlike the one in initialize().
    r->timeSlot = times.insert(tree, time).first.index();
}

SMPage* Subtrace::firstPage()
{
    const SMSubtrace* r = record();
    if (!r)
        return nullptr;
    const uint32_t tree = r->pageByTimeTree;
    SMPageByTime& times = db_->pageByTime();
    if (tree == 0 || times.size(tree) == 0)
        return nullptr;
    // The time tree's node holds just the page's slot; the page itself lies in the page-by-id
    // pool.
    return &db_->pageById().valueAt(times.begin(tree)->slot);
}

SMPage* Subtrace::lastPage()
{
    const SMSubtrace* r = record();
    if (!r)
        return nullptr;
    const uint32_t tree = r->pageByTimeTree;
    SMPageByTime& times = db_->pageByTime();
    if (tree == 0 || times.size(tree) == 0)
        return nullptr;
    // end() lies one past the last node, so stepping back is valid only because the empty tree was
    // ruled out above.
    auto last = times.end(tree);
    --last;
    return &db_->pageById().valueAt(last->slot);
}

uint32_t Subtrace::pageCount()
{
    MutexLock lock(db_);
    const SMSubtrace* r = record();
    return r ? db_->pageById().size(r->pageByIdTree) : 0;
}

double Subtrace::storedF64(const char* name)
{
    if (!attributes_.Get())
        throw Exception("Subtrace::getAttribute", E_FAIL);
    return attributes_.GetAttribute(name).GetF64();
}

bool Subtrace::firstStart(QorTime* out)
{
    const SMPage* p = firstPage();
    if (p)
        std::memcpy(out, &p->start, sizeof *out);
    return p != nullptr;
}

// Uses the end of the page that is last in time-tree order; a page earlier in that order is not
// looked at, even if it ends later. *out stays unset when false is returned.
bool Subtrace::lastEnd(QorTime* out)
{
    const SMPage* p = lastPage();
    if (p)
        std::memcpy(out, &p->end, sizeof *out);
    return p != nullptr;
}

// The first page's start wins over the stored value, so "t0Seconds" in the set counts only while
// there are no pages.
double Subtrace::t0Seconds()
{
    MutexLock lock(db_);
    QorTime start;
    return firstStart(&start) ? start.seconds : storedF64("t0Seconds");
}

double Subtrace::t0Fraction()
{
    MutexLock lock(db_);
    QorTime start;
    return firstStart(&start) ? start.fraction : storedF64("t0Fraction");
}

// Unlike the start, the end has no stored fallback: without pages it is 0.0, even if the set holds
// a "t1Seconds".
double Subtrace::t1Seconds()
{
    MutexLock lock(db_);
    QorTime end;
    return lastEnd(&end) ? end.seconds : 0.0;
}

double Subtrace::t1Fraction()
{
    MutexLock lock(db_);
    QorTime end;
    return lastEnd(&end) ? end.fraction : 0.0;
}

IFlexDataPtr Subtrace::getAttribute(const char* name)
{
    if (!attributes_.Get())
        throw Exception("Subtrace::getAttribute", E_FAIL);
    if (!name) {
        // The computed times go into a copy, so the stored set keeps its own "t0Seconds" and
        // "t0Fraction" for the case without pages.
        IFlexDataPtr copy = NewContainer();
        attributes_.GetFlexData(copy.Get());
        copy.SetAttribute("t0Seconds", F64Value(t0Seconds()).Get());
        copy.SetAttribute("t0Fraction", F64Value(t0Fraction()).Get());
        copy.SetAttribute("t1Seconds", F64Value(t1Seconds()).Get());
        copy.SetAttribute("t1Fraction", F64Value(t1Fraction()).Get());
        return copy;
    }
    if (IsComputed(name)) {
        double value;
        if (std::strcmp(name, "t0Seconds") == 0)
            value = t0Seconds();
        else if (std::strcmp(name, "t0Fraction") == 0)
            value = t0Fraction();
        else if (std::strcmp(name, "t1Seconds") == 0)
            value = t1Seconds();
        else
            value = t1Fraction();
        return F64Value(value);
    }
    return attributes_.GetAttribute(name);
}
