// The embedded database a user would weigh the library against, set up as
// that user would set it up for logging: WAL, synchronous=OFF, one
// transaction per write call (so each call is visible to other processes
// when it returns), the rows of one call as one blob keyed by the time of
// its first scan. The time is the integer primary key, so the rows lie in
// time order in the table's own tree and that tree is the time index.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "harness.h"

namespace {

// Owns one database handle and every statement prepared on it. Callers get plain statement
// pointers that are valid only while the Connection lives. It cannot be copied, since two owners
// would finalise and close the same objects twice.
class Connection {
public:
    Connection() = default;
    ~Connection()
    {
        // Statements are finalised before the close, because sqlite3_close refuses with
        // SQLITE_BUSY while any remain, and the handle would stay open.
        for (sqlite3_stmt* s : statements_)
            sqlite3_finalize(s);
        if (db_ != nullptr)
            sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Meant to be called once per object. A missing file is created empty, so a dataset that was
    // never built shows up later, when preparing a statement fails for lack of its table. SQLite
    // normally sets the handle even when opening fails, which lets error() give its message and
    // the destructor close it.
    bool open(const std::string& file)
    {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return false;
        return exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=OFF");
    }

    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Finalised with the connection.
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
            return nullptr;
        statements_.push_back(s);
        return s;
    }

    // Describes the latest failure on this connection, so it has to be read before another call
    // replaces it.
    std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open"; }
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// One step of a statement that returns no row, made ready for the next.
bool Run(sqlite3_stmt* s)
{
    const int rc = sqlite3_step(s);
    // The result is taken before the reset, which readies the statement to run again. Bound values
    // survive a reset, so a caller binds anew only what changes.
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

// Each measurement opens its own Connection to a file named after the dataset, so a building step
// and the step that measures it share nothing but that file.
class SqliteStore : public Store {
public:
    using Store::Store;

    const char* label(const std::string&) const override { return "SQLite"; }

    Measurement log(const LogJob& job, const Facts&) override
    {
        Connection c;
        // A plain CREATE TABLE fails if the table exists, so each dataset must start with no
        // earlier file. This setup is done before the clock starts.
        if (!c.open(path(job.dataset + ".sqlite")) || !c.exec("CREATE TABLE scans(t INTEGER PRIMARY KEY, data BLOB)"))
            return Failed("SQLite: " + c.error());
        sqlite3_stmt* begin = c.prepare("BEGIN");
        sqlite3_stmt* insert = c.prepare("INSERT INTO scans(t, data) VALUES(?1, ?2)");
        sqlite3_stmt* commit = c.prepare("COMMIT");
        if (begin == nullptr || insert == nullptr || commit == nullptr)
            return Failed("SQLite: " + c.error());
        const uint32_t bps = job.format.bytesPerScan;
        const ScanRing ring(job.format);
        Measurement m;
        Stopwatch clock;
        for (uint64_t done = 0; done < job.scans;) {
            const uint64_t n = std::min<uint64_t>(job.scansPerCall, job.scans - done);
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(done) * kMicrosPerScan);
            // SQLITE_STATIC makes SQLite use the ring's memory without copying it, so those bytes
            // must stay unchanged until the insert has run. The ring outlives the loop, and the
            // next turn binds a new pointer before the statement runs again.
            sqlite3_bind_blob(insert, 2, ring.at(done), static_cast<int>(n * bps), SQLITE_STATIC);
            // The three run strictly in this order, and || stops at the first failure. A
            // transaction left open that way is rolled back when the connection closes.
            if (!Run(begin) || !Run(insert) || !Run(commit))
                return Failed("SQLite: " + c.error());
            done += n;
            ++m.ops;
        }
        clock.stop(m);
        m.bytes = job.scans * bps;
        return m;
    }

    // Rows in time order, their blobs copied into the caller's buffer as a
    // reader with a fixed buffer would receive them.
    Measurement read(const ReadJob& job, const Facts&) override
    {
        Connection c;
        if (!c.open(path(job.dataset + ".sqlite")))
            return Failed("SQLite: " + c.error());
        sqlite3_stmt* select = c.prepare("SELECT data FROM scans ORDER BY t");
        if (select == nullptr)
            return Failed("SQLite: " + c.error());
        std::vector<unsigned char> buffer(job.bufferBytes);
        size_t filled = 0;
        unsigned sum = 0;
        Measurement m;
        Stopwatch clock;
        int rc;
        while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
            // The blob belongs to SQLite and is valid only until the next step, so the inner loop
            // uses it up completely before asking for another row.
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(select, 0));
            size_t left = static_cast<size_t>(sqlite3_column_bytes(select, 0));
            m.bytes += left;
            while (left > 0) {
                // A blob may be split across buffers. With a 1000-byte buffer and 600-byte blobs,
                // the second blob gives 400 bytes to complete the first buffer, which counts one
                // operation, and its other 200 start the next. The buffer size must be above zero,
                // or nothing would be copied and the loop would not advance.
                const size_t n = std::min(left, buffer.size() - filled);
                std::memcpy(buffer.data() + filled, p, n);
                filled += n;
                p += n;
                left -= n;
                if (filled == buffer.size()) {
                    sum += buffer[0];
                    filled = 0;
                    ++m.ops;
                }
            }
        }
        // A final, partly filled buffer counts as one more operation.
        m.ops += filled > 0;
        clock.stop(m);
        Consume(sum);
        // The loop ends on any result other than a row, so this tells the real end of the table
        // from an error.
        if (rc != SQLITE_DONE)
            return Failed("SQLite: " + c.error());
        if (m.bytes != job.scans * job.format.bytesPerScan)
            return Failed("read " + std::to_string(m.bytes) + " bytes");
        return m;
    }

    // One row per page's worth of scans, so the tree searched has as many
    // entries as the library's page tree.
    Measurement buildSeek(const SeekJob& job, const Facts&) override
    {
        Connection c;
        if (!c.open(path(job.dataset + ".sqlite")) || !c.exec("CREATE TABLE pages(t INTEGER PRIMARY KEY, data BLOB)"))
            return Failed("SQLite: " + c.error());
        sqlite3_stmt* insert = c.prepare("INSERT INTO pages(t, data) VALUES(?1, ?2)");
        // One transaction holds all the pages. Building is not timed, so there is no need to
        // commit row by row here as log does.
        if (insert == nullptr || !c.exec("BEGIN"))
            return Failed("SQLite: " + c.error());
        const uint64_t perPage = ScansPerPage(kRaw16);
        std::vector<unsigned char> page(perPage * kRaw16.bytesPerScan);
        for (uint64_t p = 0; p < job.pages; ++p) {
            FillNumberedScans(page.data(), p * perPage, perPage, kRaw16.bytesPerScan);
            // The key is the time of the first scan of the page. With 1000 scans per page, page 2
            // holds scans 2000 to 2999 and gets the key 2000 * kMicrosPerScan.
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(p * perPage) * kMicrosPerScan);
            // The same buffer serves every row without a copy, which works because Run finishes
            // the insert before the next turn refills it.
            sqlite3_bind_blob(insert, 2, page.data(), static_cast<int>(page.size()), SQLITE_STATIC);
            if (!Run(insert))
                return Failed("SQLite: " + c.error());
        }
        if (!c.exec("COMMIT"))
            return Failed("SQLite: " + c.error());
        return Measurement{};
    }

    Measurement seek(const SeekJob& job, const Facts&) override
    {
        Connection c;
        if (!c.open(path(job.dataset + ".sqlite")))
            return Failed("SQLite: " + c.error());
        // Finds the latest page starting at or before the target: with keys 0, 1000 and 2000, a
        // target of 1500 gives 1000. Since t is the primary key, this is a descent of the tree and
        // not a scan or a sort.
        sqlite3_stmt* find = c.prepare("SELECT t FROM pages WHERE t <= ?1 ORDER BY t DESC LIMIT 1");
        if (find == nullptr)
            return Failed("SQLite: " + c.error());
        SeekTargets targets(job.pages * ScansPerPage(kRaw16));
        uint64_t sum = 0;
        Measurement m;
        Stopwatch clock;
        for (uint64_t i = 0; i < job.seeks; ++i) {
            sqlite3_bind_int64(find, 1, targets.next());
            // The first page has key 0, so every target from 0 up has a row. Getting none means
            // that the table was not filled.
            if (sqlite3_step(find) != SQLITE_ROW)
                return Failed("SQLite: no page for a seek");
            sum += static_cast<uint64_t>(sqlite3_column_int64(find, 0));
            // The column is read before this reset, which ends access to the row. The reset is
            // also required before the next bind, which SQLite rejects on a statement still in
            // progress.
            sqlite3_reset(find);
        }
        clock.stop(m);
        m.ops = job.seeks;
        Consume(sum);
        return m;
    }

    Measurement createCatalogue(const CatalogueJob& job, const Facts&) override
    {
        Connection c;
        // UNIQUE on the name makes SQLite keep an index beside the table, so each new trace pays
        // for two trees, much as a catalogue that can be looked up by name would.
        if (!c.open(path(job.dataset + ".sqlite")) ||
            !c.exec("CREATE TABLE traces(id INTEGER PRIMARY KEY, name TEXT UNIQUE)") ||
            !c.exec("CREATE TABLE subtraces(id INTEGER PRIMARY KEY, trace INTEGER, attributes BLOB)"))
            return Failed("SQLite: " + c.error());
        sqlite3_stmt* begin = c.prepare("BEGIN");
        sqlite3_stmt* trace = c.prepare("INSERT INTO traces(name) VALUES(?1)");
        sqlite3_stmt* subtrace = c.prepare("INSERT INTO subtraces(trace, attributes) VALUES(?1, ?2)");
        sqlite3_stmt* commit = c.prepare("COMMIT");
        if (begin == nullptr || trace == nullptr || subtrace == nullptr || commit == nullptr)
            return Failed("SQLite: " + c.error());
        const std::vector<unsigned char> attributes(kAttributeBytes, 0x21);
        Measurement m;
        Stopwatch clock;
        for (uint64_t i = 0; i < job.traces; ++i) {
            const std::string name = "trace-" + std::to_string(i);
            // The text is bound without a copy, and name lasts to the end of this turn, past the
            // insert that reads it. The next turn binds its own name before the statement runs
            // again.
            sqlite3_bind_text(trace, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
            if (!Run(begin) || !Run(trace))
                return Failed("SQLite: " + c.error());
            // Links the subtrace to its trace. It must come after the trace insert and before any
            // other, as SQLite reports only the latest row id, which here is the trace's id
            // column.
            sqlite3_bind_int64(subtrace, 1, sqlite3_last_insert_rowid(c.handle()));
            sqlite3_bind_blob(subtrace, 2, attributes.data(), static_cast<int>(attributes.size()), SQLITE_STATIC);
            // Both rows share one transaction, so a trace and its subtrace become visible together
            // and cost a single commit.
            if (!Run(subtrace) || !Run(commit))
                return Failed("SQLite: " + c.error());
            ++m.ops;
        }
        clock.stop(m);
        return m;
    }

    // Opening is lazy in SQLite: the schema and the first pages are read by
    // the first statement, here the list of trace names a host would show.
    Measurement openCatalogue(const CatalogueJob& job, const Facts&) override
    {
        Measurement m;
        uint64_t rows = 0;
        Stopwatch clock;
        {
            Connection c;
            sqlite3_stmt* names = nullptr;
            // The statement is prepared only if the open succeeded, and the assignment inside the
            // condition lets one error path serve both.
            if (!c.open(path(job.dataset + ".sqlite")) || (names = c.prepare("SELECT id, name FROM traces")) == nullptr)
                return Failed("SQLite: " + c.error());
            while (sqlite3_step(names) == SQLITE_ROW)
                rows += sqlite3_column_bytes(names, 1) > 0;
            // Stopped while the connection is still open, so that closing it at the end of the
            // block is not timed.
            clock.stop(m);
        }
        m.ops = 1;
        // A listing cut short by an error also ends the loop above, and is caught here as too few
        // rows.
        if (rows != job.traces)
            return Failed("listed " + std::to_string(rows) + " traces");
        return m;
    }

    static constexpr size_t kAttributeBytes = 512;
};

} // namespace

std::unique_ptr<Store> MakeSqliteStore(const std::string& root) { return std::make_unique<SqliteStore>(root); }
