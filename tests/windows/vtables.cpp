// Compiled, not run, by vtables.cmake: once for the MSVC ABI and once for
// MinGW's, each time with clang's dump of vtable layouts. A virtual call makes
// the compiler lay out the slots of the interface that declares the method,
// so every interface of the public headers has one call here. Bases come
// before the interfaces derived from them: a layout worked out for a derived
// interface settles its bases' slots without a dump of their own.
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

void CallEveryInterface(IUnknown* unknown, ISequentialStream* stream, IQuorvel* session,
                        IQuorvelDatabase* database, ITrace* trace, ISubtrace* subtrace, IGetAttribute* attributes,
                        IFlexData* flex, IFlexDataItr* iterator, IZkStr* text, IZkWStr* wide, IZkBlob* blob,
                        IDAQWriter* writer, IRawReadable* raw, IVqtReadable* vqt,
                        ILoggableWritable<Quorvel::BitVector>* events, ILoggableReadable<Quorvel::BitVector>* eventReader,
                        IVexalTrace* channel, IVexalTraceQuery* query, IVexalTraceQuery2* query2,
                        IQuorvelEdit* edit, IProgressSink* sink, IVarGuts* guts, IAnsiStringGuts* ansi,
                        IUnicodeStringGuts* unicode, IVectorGuts* vector, IVarDataDictionary* dictionary,
                        const AString_Base* name)
{
    unknown->AddRef();
    stream->Read(nullptr, 0, nullptr);
    session->openQuorvelDatabase(nullptr, nullptr, 0, 0, nullptr);
    database->getTraceNames(nullptr);
    trace->getId(nullptr);
    attributes->getAttribute(nullptr, nullptr);
    subtrace->getId(nullptr);
    flex->GetType();
    iterator->Reset();
    text->Size();
    wide->Size();
    blob->Size();
    writer->write(nullptr, 0);
    raw->seek(QorTime{0, 0});
    vqt->seek(QorTime{0, 0});
    events->write(nullptr, nullptr);
    eventReader->seek(nullptr);
    channel->createQuery(0, 0, 0, nullptr);
    query->next(nullptr, nullptr, nullptr, nullptr);
    query2->next2(nullptr, nullptr, nullptr, nullptr, nullptr);
    edit->cancel();
    sink->progress(0, nullptr);
    guts->ToBool();
    ansi->Length();
    unicode->Length();
    vector->Count();
    dictionary->Count();
    name->c_str();
}
