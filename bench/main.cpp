// quorvel_bench: the library against the alternatives a user would pick for
// acquisition data, the same workloads side by side in one run, one table.
//
// Every measured run is a child process of its own: its peak resident size
// (ru_maxrss from wait4) is then that run's alone, and each run opens what
// it uses the way a separate host process would. The parent never touches
// the library, so each child starts from a clean process.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// ParseOptions overwrites these defaults in place, so a flag that is absent leaves its value as
// written here. An empty dir is the signal for main to make a temporary folder and to delete that
// folder itself afterwards.
struct Options {
    uint64_t scans = 2'000'000;
    std::vector<uint64_t> pages{1'000, 10'000, 100'000};
    uint64_t seeks = 200'000;
    uint64_t traces = 10'000;
    double lifespan = 0;
    std::string dir;
    std::vector<std::string> kinds{"log", "read", "seek", "catalogue"};
    std::vector<std::string> stores{"quorvel", "file", "mmap", "sqlite"};
    bool keep = false;
};

const char* const kUsage =
    "usage: quorvel_bench [options]\n"
    "  --scans N        scans per logging run and per subtrace read (default 2000000)\n"
    "  --pages A,B,...  pages of the subtraces sought in (default 1000,10000,100000)\n"
    "  --seeks N        seeks per subtrace (default 200000)\n"
    "  --traces N       traces of the catalogue (default 10000)\n"
    "  --lifespan S     the library's writers keep S seconds of scans (1 ms each;\n"
    "                   default 0 keeps all); for log alone, reads would see fewer\n"
    "  --only K,...     workloads to run: log, read, seek, catalogue (read also logs)\n"
    "  --stores S,...   stores to run: quorvel, file, mmap, sqlite (default all)\n"
    "  --dir PATH       work folder (default: a new one under $TMPDIR, removed after)\n"
    "  --keep           leave the work folder\n";

// Empty items are dropped, so "1000,,10000" gives two items and "," gives none. Callers must
// therefore handle an empty result themselves.
std::vector<std::string> SplitList(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Writes *out only on success. Zero is refused along with text that is empty, has trailing
// characters or overflows.
bool ParseCount(const std::string& s, uint64_t* out)
{
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an older error would
    // otherwise be taken for one of this call.
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" would come back as a huge count
    // without the test of the first character.
    if (s.empty() || *end != '\0' || errno != 0 || v == 0 || s[0] == '-')
        return false;
    *out = v;
    return true;
}

// True when each item is a known name and there is at least one. An empty list fails, so "--only
// ," is a bad option rather than a run that does nothing.
bool Within(const std::vector<std::string>& items, const std::vector<std::string>& known)
{
    for (const std::string& item : items)
        if (std::find(known.begin(), known.end(), item) == known.end())
            return false;
    return !items.empty();
}

bool ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string v = hasValue ? argv[i + 1] : "";
        // Starts false when the flag is the last argument, and each branch only narrows it with
        // &&, so an option without its value is refused in one place below.
        bool ok = hasValue;
        if (a == "--keep") {
            o->keep = true;
            // Skips the ++i at the end of the loop, because this flag takes no value and the next
            // argument is an option of its own.
            continue;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (a == "--scans") {
            ok = ok && ParseCount(v, &o->scans);
        } else if (a == "--seeks") {
            ok = ok && ParseCount(v, &o->seeks);
        } else if (a == "--traces") {
            ok = ok && ParseCount(v, &o->traces);
        } else if (a == "--lifespan") {
            char* end = nullptr;
            o->lifespan = std::strtod(v.c_str(), &end);
            ok = ok && !v.empty() && *end == '\0' && o->lifespan >= 0;
        } else if (a == "--pages") {
            // The given list replaces the defaults instead of adding to them. A bad item still
            // pushes a 0, but ok is then false and main quits before the list is used.
            o->pages.clear();
            for (const std::string& p : SplitList(v)) {
                uint64_t n = 0;
                ok = ok && ParseCount(p, &n);
                o->pages.push_back(n);
            }
            ok = ok && !o->pages.empty();
        } else if (a == "--only") {
            o->kinds = SplitList(v);
            ok = ok && Within(o->kinds, {"log", "read", "seek", "catalogue"});
        } else if (a == "--stores") {
            o->stores = SplitList(v);
            ok = ok && Within(o->stores, {"quorvel", "file", "mmap", "sqlite"});
        } else if (a == "--dir") {
            o->dir = v;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "quorvel_bench: bad option " << a << "\n" << kUsage;
            return false;
        }
        // Steps over the value just consumed; the loop's own ++i then moves on to the next option.
        ++i;
    }
    return true;
}

bool Has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- one run in a child process -------------------------------------------

struct Outcome {
    Measurement m;
    // Taken by the parent from wait4 and not from the child's report, so it is filled in even for
    // a run that died before it could report.
    double peakMiB = 0;
    double anonMiB = 0; // the process's own pages at the end, without mapped files
};

// RssAnon of /proc/self/status in KiB: resident memory that is the
// process's own, as opposed to pages of mapped files it shares.
long ResidentAnonymousKiB()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    long kib = 0;
    char line[256];
    // Stops at the first line that matches. The blank in the scan pattern also matches the tab
    // that the kernel puts after the colon. If no line matches, kib is still 0.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "RssAnon: %ld", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// The report holds one entry per line, so a newline inside an error, note or fact value would end
// the entry early and turn the remainder into a bogus one.
std::string OneLine(std::string s)
{
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// Text form in which a Measurement crosses the pipe, one "key value" line per field; Parse is its
// inverse, so a new field must be added to both. A fact's key must contain no space, because Parse
// ends the key at the first one.
std::string Serialise(const Measurement& m)
{
    std::ostringstream out;
    // 17 significant digits are enough for a double to survive the trip through text unchanged.
    out.precision(17);
    out << "seconds " << m.seconds << "\nops " << m.ops << "\nbytes " << m.bytes << "\nuser " << m.userSeconds
        << "\nsystem " << m.systemSeconds << "\n";
    if (!m.error.empty())
        out << "error " << OneLine(m.error) << "\n";
    if (!m.note.empty())
        out << "note " << OneLine(m.note) << "\n";
    for (const auto& [k, v] : m.facts)
        out << "fact " << k << " " << OneLine(v) << "\n";
    return out.str();
}

// Lines with an unknown key are skipped, which lets the child append its "anon" line without Parse
// knowing about it. Fields with no line keep their defaults, so empty text gives a Measurement of
// zeros.
Measurement Parse(const std::string& text)
{
    Measurement m;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "seconds")
            m.seconds = std::strtod(rest.c_str(), nullptr);
        else if (key == "ops")
            m.ops = std::strtoull(rest.c_str(), nullptr, 10);
        else if (key == "bytes")
            m.bytes = std::strtoull(rest.c_str(), nullptr, 10);
        else if (key == "user")
            m.userSeconds = std::strtod(rest.c_str(), nullptr);
        else if (key == "system")
            m.systemSeconds = std::strtod(rest.c_str(), nullptr);
        else if (key == "error")
            m.error = rest;
        else if (key == "note")
            m.note = rest;
        else if (key == "fact") {
            // Splits only at the first space, so a value may contain spaces: "fact id a b" stores
            // "a b" under "id".
            const size_t s2 = rest.find(' ');
            m.facts[rest.substr(0, s2)] = s2 == std::string::npos ? "" : rest.substr(s2 + 1);
        }
    }
    return m;
}

// Forks, runs the callable in the child and brings its Measurement back as text through a pipe.
// The child works on a copy of the parent's memory, so whatever run() changes in captured objects
// is lost; only the report and files on disk outlive it. Failures come back in m.error rather than
// as exceptions.
Outcome RunInChild(const std::function<Measurement()>& run)
{
    Outcome o;
    int fds[2];
    if (::pipe(fds) != 0) {
        o.m.error = "pipe failed";
        return o;
    }
    // Output still buffered at the fork would exist in both processes and could be printed twice,
    // so both the stream and the stdio buffers are emptied first.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        o.m.error = "fork failed";
        return o;
    }
    if (pid == 0) {
        ::close(fds[0]);
        Measurement m;
        // An exception derived from std::exception becomes an ordinary failed report. Anything
        // else thrown ends the child through std::terminate, which the parent sees as death by a
        // signal.
        try {
            m = run();
        } catch (const std::exception& e) {
            m = Failed(std::string("exception: ") + e.what());
        }
        const std::string text = Serialise(m) + "anon " + std::to_string(ResidentAnonymousKiB()) + "\n";
        // write may accept only part of the text, so the loop carries on from the first byte not
        // yet taken.
        for (size_t at = 0; at < text.size();) {
            const ssize_t w = ::write(fds[1], text.data() + at, text.size() - at);
            if (w <= 0)
                break;
            at += static_cast<size_t>(w);
        }
        ::close(fds[1]);
        // No exit handlers: they belong to the parent's state.
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char chunk[4096];
    // Reads until end of file, which comes only once every write end is closed; that is why the
    // parent gives up its own copy first. Reading must also precede wait4: a child whose report
    // overfills the pipe blocks in write and would never exit.
    for (ssize_t r; (r = ::read(fds[0], chunk, sizeof chunk)) != 0;) {
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        text.append(chunk, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    // A signal to the parent can interrupt the wait, which is then repeated, since status and
    // usage are filled in only when the child has been collected.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    o.m = Parse(text);
    // The leading newline ties the match to the start of a line, so the word inside a note is not
    // taken for it. The 6 added below is the length of "\nanon ", and the division turns KiB into
    // MiB.
    const size_t anon = text.find("\nanon ");
    if (anon != std::string::npos)
        o.anonMiB = std::strtod(text.c_str() + anon + 6, nullptr) / 1024.0;
    // Linux gives ru_maxrss in KiB, so 20480 becomes 20 MiB.
    o.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A signal overrides whatever was parsed, because a child can die after part of its report has
    // gone out.
    if (WIFSIGNALED(status))
        o.m.error = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (text.empty())
        o.m.error = "no report";
    return o;
}

// ---- the table -------------------------------------------------------------

struct Row {
    std::string workload;
    std::string kind;
    // The label the store returned for this kind of workload, not its name in --stores.
    // Report::find, reference and the target checks all match on this text, so a changed label
    // must be changed there too.
    std::string store;
    Outcome o;
    bool byBytes = true; // ratios compare bytes per second, else operations per second
    // Label of the row that "vs ref" divides by; empty means the row is compared with nothing.
    std::string reference;
    // Verdict text, filled in after the row has been added, because it needs the rows of the other
    // stores.
    std::string target;
};

// Returns 0 when no time was measured; callers treat 0 as "no rate". For example 64,000,000 bytes
// in 0.5 s give 128,000,000 per second.
double Rate(const Row& r)
{
    const double amount = r.byBytes ? static_cast<double>(r.o.m.bytes) : static_cast<double>(r.o.m.ops);
    return r.o.m.seconds > 0 ? amount / r.o.m.seconds : 0;
}

// Takes null so that the result of Report::find can be passed straight in.
bool Valid(const Row* r) { return r != nullptr && r->o.m.error.empty() && r->o.m.seconds > 0; }

std::string Format(const char* fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

std::string Duration(double seconds)
{
    if (seconds < 1e-6)
        return Format("%.0f ns", seconds * 1e9);
    if (seconds < 1e-3)
        return Format("%.2f µs", seconds * 1e6);
    if (seconds < 1)
        return Format("%.2f ms", seconds * 1e3);
    return Format("%.2f s", seconds);
}

// Share of the timed part's CPU time spent in the kernel; CPU times come in
// clock ticks, so short runs show none.
std::string KernelShare(const Measurement& m)
{
    const double cpu = m.userSeconds + m.systemSeconds;
    // Below 0.05 s of CPU time the tick is too coarse for a share: 0.03 s user and 0.01 s system
    // print "-", while 0.06 s and 0.02 s print 25%.
    return cpu >= 0.05 ? Format("%.0f%%", 100 * m.systemSeconds / cpu) : "-";
}

std::string Ratio(double r) { return Format(r >= 10 ? "%.0f×" : "%.2f×", r); }

// Holds the rows in the order they were measured, which is also the order they are printed in.
// Comparisons look rows up by workload text and store label, so both must be spelt exactly as they
// were when the row was added.
class Report {
public:
    // The reference points into a vector and is valid only until the next add, which may move all
    // rows. The same holds for pointers from find.
    Row& add(Row r)
    {
        rows_.push_back(std::move(r));
        return rows_.back();
    }

    // Returns the first match, or null when that store was not selected or took no part.
    Row* find(const std::string& workload, const std::string& store)
    {
        for (Row& r : rows_)
            if (r.workload == workload && r.store == store)
                return &r;
        return nullptr;
    }

    // rate of `row` over the rate of `other` in the same workload.
    double ratio(const Row& row, const std::string& other)
    {
        const Row* o = find(row.workload, other);
        return Valid(&row) && Valid(o) && Rate(*o) > 0 ? Rate(row) / Rate(*o) : 0;
    }

    // "≥2× write(): 3.1× met"
    std::string atLeast(const Row& row, const std::string& other, double wanted)
    {
        // A ratio of 0 stands for a missing, failed or untimed row on either side, so it reads as
        // "not measured" and not as a missed target.
        const double r = ratio(row, other);
        if (r == 0)
            return "≥" + Ratio(wanted) + " " + other + ": not measured";
        return "≥" + Format(wanted >= 1 ? "%.0f×" : "%.1f×", wanted) + " " + other + ": " + Ratio(r) +
               (r >= wanted ? " met" : " MISSED");
    }

    // "≤5× sorted array: 3.2× met": the time of `row` over the time of
    // `other` in the same workload.
    std::string atMostTimes(const Row& row, const std::string& other, double wanted)
    {
        // ratio compares rates, and for the same number of operations the time ratio is its
        // inverse: at 2,000 seeks/s against 10,000, r is 0.2 and the time is 5×, which just meets
        // a limit of 5.
        const double r = ratio(row, other);
        if (r == 0)
            return "≤" + Format("%g×", wanted) + " " + other + ": not measured";
        return "≤" + Format("%g×", wanted) + " " + other + ": " + Ratio(1 / r) + (1 / r <= wanted ? " met" : " MISSED");
    }

    void print(std::ostream& out) const
    {
        const std::vector<std::string> head{"workload", "store", "ops", "per op", "MB/s", "vs ref", "kernel",
                                            "peak MiB", "anon MiB", "target"};
        std::vector<std::vector<std::string>> cells;
        for (const Row& r : rows_) {
            const Measurement& m = r.o.m;
            std::vector<std::string> c{r.workload, r.store};
            if (!m.error.empty()) {
                // Adds eight cells to the two already there, one for each remaining column. The
                // width and line code below indexes every row by the header's columns, so both
                // branches must yield ten.
                c.insert(c.end(), {"-", "failed: " + m.error, "-", "-", "-", Format("%.1f", r.o.peakMiB),
                                   Format("%.1f", r.o.anonMiB), r.target});
            } else {
                c.push_back(std::to_string(m.ops));
                c.push_back(m.ops > 0 ? Duration(m.seconds / static_cast<double>(m.ops)) : "-");
                c.push_back(m.bytes > 0 && m.seconds > 0 ? Format("%.0f", static_cast<double>(m.bytes) / m.seconds / 1e6)
                                                         : "-");
                c.push_back(vsReference(r));
                c.push_back(KernelShare(m));
                c.push_back(Format("%.1f", r.o.peakMiB));
                c.push_back(Format("%.1f", r.o.anonMiB));
                c.push_back(r.target);
            }
            cells.push_back(std::move(c));
        }
        std::vector<size_t> width(head.size());
        // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx).
        // "µs" is three bytes but two columns wide, and padding by size() would push the table out
        // of line.
        auto visible = [](const std::string& s) {
            size_t n = 0;
            for (unsigned char ch : s)
                n += (ch & 0xC0) != 0x80;
            return n;
        };
        for (size_t i = 0; i < head.size(); ++i) {
            width[i] = visible(head[i]);
            for (const auto& c : cells)
                width[i] = std::max(width[i], visible(c[i]));
        }
        auto line = [&](const std::vector<std::string>& c) {
            out << "|";
            for (size_t i = 0; i < c.size(); ++i) {
                const size_t pad = width[i] - visible(c[i]);
                // Columns 2 to 8 hold the figures and are aligned right; the same range picks the
                // ":" marker in the separator row below.
                const bool right = i >= 2 && i <= 8;
                out << " " << (right ? std::string(pad, ' ') : "") << c[i] << (right ? "" : std::string(pad, ' '))
                    << " |";
            }
            out << "\n";
        };
        line(head);
        out << "|";
        for (size_t i = 0; i < head.size(); ++i)
            out << (i >= 2 && i <= 8 ? std::string(width[i] + 1, '-') + ":|" : std::string(width[i] + 2, '-') + "|");
        out << "\n";
        for (const auto& c : cells)
            line(c);
    }

    const std::vector<Row>& rows() const { return rows_; }

private:
    // Worked out at print time, when all rows exist, so a store measured before its reference
    // still gets a ratio. Gives "" without a reference, "ref" for the reference row itself and "-"
    // when either run is not valid.
    std::string vsReference(const Row& r) const
    {
        if (r.reference.empty() || r.reference == r.store)
            return r.reference.empty() ? "" : "ref";
        for (const Row& o : rows_)
            if (o.workload == r.workload && o.store == r.reference && Valid(&o) && Valid(&r) && Rate(o) > 0)
                return Ratio(Rate(r) / Rate(o));
        return "-";
    }

    std::vector<Row> rows_;
};

// ---- the plan --------------------------------------------------------------

struct NamedStore {
    std::string option;
    std::unique_ptr<Store> store;
};

// Runs the chosen workloads in sequence and fills the report. All state that links runs lives here
// in the parent: facts_ gathers what each child reported, and the next fork hands it to the later
// children.
class Bench {
public:
    Bench(const Options& o, const std::string& root) : options_(o)
    {
        auto want = [&](const char* name, std::unique_ptr<Store> s) {
            if (Has(o.stores, name))
                stores_.push_back({name, std::move(s)});
        };
        // The order of these calls fixes the order of rows within a workload, whatever order
        // --stores gave. logging also relies on "quorvel" coming first.
        want("quorvel", MakeQuorvelStore(root));
        want("file", MakePlainFileStore(root));
        want("mmap", MakeMappedFileStore(root));
        want("sqlite", MakeSqliteStore(root));
    }

    void run()
    {
        // Reading needs the files that logging lays down, so logging goes first and also runs for
        // "read" alone, then limited to the jobs whose data is read back.
        const bool read = Has(options_.kinds, "read");
        if (Has(options_.kinds, "log") || read)
            logging(!Has(options_.kinds, "log"));
        if (read)
            reading();
        if (Has(options_.kinds, "seek"))
            seeking();
        if (Has(options_.kinds, "catalogue"))
            catalogue();
    }

    void print(std::ostream& out, double idlePeakMiB) const
    {
        out << "quorvel_bench: " << options_.scans << " scans of 32 bytes per logging run; " << options_.seeks
            << " seeks per subtrace; " << options_.traces << " traces.\n"
            << "ops: write calls, read buffers (64 KiB), seeks, traces or opens; MB/s: 10^6 bytes per second;\n"
            << "vs ref: rate over the ref row of the same workload; kernel: share of the timed CPU time spent in the\n"
            << "kernel (page faults, system calls); peak MiB: ru_maxrss of the run's own process\n"
            << "(a process that does nothing peaks at " << Format("%.1f", idlePeakMiB)
            << " MiB), mapped files included; anon MiB: its own pages (RssAnon) at the end of the run.\n\n";
        report_.print(out);
        bool first = true;
        for (const Row& r : report_.rows()) {
            if (r.o.m.note.empty())
                continue;
            if (first)
                out << "\n";
            first = false;
            out << "note (" << r.workload << ", " << r.store << "): " << r.o.m.note << "\n";
        }
    }

private:
    using Action = std::function<Measurement(Store&)>;

    // One row per store that takes part in this kind of workload.
    void measure(const std::string& workload, const std::string& kind, const std::string& reference, bool byBytes,
                 const Action& action)
    {
        // The stores run one after another, each in its own child, and facts are merged before the
        // next one starts. A key reported twice keeps the later value.
        for (NamedStore& s : stores_) {
            const char* label = s.store->label(kind);
            if (label == nullptr)
                continue;
            std::cerr << "  " << workload << ": " << label << "...\n";
            Store& store = *s.store;
            Row row{workload, kind, label, RunInChild([&] { return action(store); }), byBytes, reference, ""};
            for (const auto& [k, v] : row.o.m.facts)
                facts_[k] = v;
            report_.add(std::move(row));
        }
    }

    // Untimed preparation, each store in a child of its own as well.
    void prepare(const std::string& what, const Action& action)
    {
        // Covers just the stores that take part in "seek". A failure is printed but adds no row
        // and stops nothing; the seek that follows is still attempted.
        for (NamedStore& s : stores_) {
            if (s.store->label("seek") == nullptr)
                continue;
            std::cerr << "  " << what << ": " << s.store->label("seek") << "...\n";
            Store& store = *s.store;
            const Outcome o = RunInChild([&] { return action(store); });
            for (const auto& [k, v] : o.m.facts)
                facts_[k] = v;
            if (!o.m.error.empty())
                std::cerr << "    failed: " << o.m.error << "\n";
        }
    }

    // Names the data of a logging job. reading() builds the same name with 4096 to find what
    // logging wrote, for example "log-raw16-4096".
    static std::string Dataset(const ScanFormat& f, uint32_t perCall) { return std::string("log-") + f.key + "-" + std::to_string(perCall); }

    void logging(bool onlyWhatReadingNeeds)
    {
        for (const ScanFormat& f : {kRaw16, kScaled8}) {
            for (const uint32_t perCall : {1u, 64u, 4096u}) {
                // reading() opens only the 4096-scan data sets, so the other call sizes are left
                // out when logging serves reading alone.
                if (onlyWhatReadingNeeds && perCall != 4096)
                    continue;
                const std::string workload = std::string("log ") + f.label + ", " + std::to_string(perCall) +
                                             (perCall == 1 ? " scan/call" : " scans/call");
                const LogJob job{f, options_.scans, perCall, Dataset(f, perCall), options_.lifespan};
                measure(workload, "log", "write()", true, [&](Store& s) { return s.log(job, facts_); });
                // measure has returned, so the rows of all stores for this workload are present
                // and the target can be judged.
                if (Row* q = report_.find(workload, "quorvel")) {
                    if (perCall == 4096)
                        q->target = report_.atLeast(*q, "write()", 0.5);
                    else if (perCall == 64)
                        q->target = report_.atLeast(*q, "write()", 0.8);
                    else
                        q->target = report_.atLeast(*q, "write()", 4);
                }
            }
        }
        if (onlyWhatReadingNeeds || !Has(options_.stores, "quorvel"))
            return;
        // The same logging with an eighth of the scans: the peak must not move.
        const uint64_t fewer = std::max<uint64_t>(options_.scans / 8, 1);
        const std::string workload = "log 16ch raw, 4096 scans/call, 1/8 of the scans";
        const LogJob job{kRaw16, fewer, 4096, "log-raw16-4096-eighth", options_.lifespan};
        // stores_.front() is the "quorvel" store here: the constructor adds it first, and the
        // return above has ruled out its absence. The separate data set name keeps this run away
        // from the files of the full one.
        Row& small = report_.add(Row{workload, "log", "quorvel",
                                     RunInChild([&] { return stores_.front().store->log(job, facts_); }), true, "", ""});
        // This text must equal the workload name built in the loop above for kRaw16 and 4096, or
        // the comparison silently drops out.
        const Row* full = report_.find("log 16ch raw, 4096 scans/call", "quorvel");
        // The anon pages are the process's own; the rest of the peak's growth
        // is the mapped catalogue (file-backed, shared), inherent to the
        // format: its page records and tree nodes.
        if (Valid(full) && Valid(&small)) {
            const double anon = full->o.anonMiB - small.o.anonMiB;
            // Extra pages the full run wrote. With 2,000,000 scans against 250,000 the difference
            // is 56,000,000 bytes, or about 13,930 pages; 1.5 MiB of peak growth beyond the anon
            // part is then about 113 B per page, within the 128 allowed.
            const double pages = static_cast<double>(full->o.m.bytes - small.o.m.bytes) / kPageBody;
            const double perPage = (full->o.peakMiB - small.o.peakMiB - anon) * 1048576.0 / pages;
            small.target = "anon flat: " + Format("%+.1f", anon) + " MiB at 8× the scans" +
                           (anon <= 0.5 ? " met" : " MISSED") + "; mapped ≤128 B/page: " + Format("%.0f B", perPage) +
                           (perPage <= 128 ? " met" : " MISSED");
        }
    }

    void reading()
    {
        for (const ScanFormat& f : {kRaw16, kScaled8}) {
            const std::string workload = std::string("read ") + f.label + ", 64 KiB buffers";
            // scans must equal the count given to logging, since this job reads back the data set
            // written there.
            const ReadJob job{f, options_.scans, 64 * 1024, Dataset(f, 4096)};
            measure(workload, "read", "read()", true, [&](Store& s) { return s.read(job, facts_); });
            if (Row* q = report_.find(workload, "quorvel"))
                q->target = report_.atLeast(*q, "read()", 0.5) + "; " + report_.atLeast(*q, "SQLite", 1);
        }
    }

    void seeking()
    {
        for (const uint64_t pages : options_.pages) {
            const SeekJob job{pages, options_.seeks, "seek-" + std::to_string(pages)};
            // Builds the data in one child and searches it in another, so the building adds
            // nothing to the peak memory of the measured seek.
            prepare("building " + std::to_string(pages) + " pages", [&](Store& s) { return s.buildSeek(job, facts_); });
            const std::string workload = "seek in " + std::to_string(pages) + " pages";
            measure(workload, "seek", "SQLite", false, [&](Store& s) { return s.seek(job, facts_); });
        }
        // Rows are found again only now: the report's rows move while it grows.
        const Row* smallest = nullptr;
        uint64_t fewest = 0;
        for (const uint64_t pages : options_.pages) {
            Row* q = report_.find("seek in " + std::to_string(pages) + " pages", "quorvel");
            if (!Valid(q))
                continue;
            const double perSeek = q->o.m.seconds / static_cast<double>(q->o.m.ops);
            // The first valid entry of --pages becomes the baseline and gets no target itself.
            // Later entries are judged only if they have more pages, so the list has to ascend for
            // every larger size to be compared.
            if (smallest == nullptr) {
                smallest = q;
                fewest = pages;
            } else if (pages > fewest) {
                // Time per seek against the baseline: 2 µs here and 1 µs there give 2.00×, within
                // the 2.5 allowed.
                const double grew = perSeek / (smallest->o.m.seconds / static_cast<double>(smallest->o.m.ops));
                q->target = report_.atMostTimes(*q, "sorted array", 5) + "; ≤2.5× the time at " +
                            std::to_string(fewest) + " pages: " + Ratio(grew) + (grew <= 2.5 ? " met" : " MISSED");
            }
        }
    }

    void catalogue()
    {
        const CatalogueJob job{options_.traces, "catalogue"};
        const std::string created = "create " + std::to_string(options_.traces) + " traces, 1 subtrace each";
        measure(created, "catalogue", "SQLite", false, [&](Store& s) { return s.createCatalogue(job, facts_); });
        if (Row* q = report_.find(created, "quorvel"))
            q->target = report_.atLeast(*q, "SQLite", 0.5);
        const std::string opened = "open the " + std::to_string(options_.traces) + "-trace catalogue";
        // Has to follow the create run, whose catalogue it opens under the same data set name;
        // what the creating child reported is passed along in facts_.
        measure(opened, "catalogue", "SQLite", false, [&](Store& s) { return s.openCatalogue(job, facts_); });
    }

    Options options_;
    std::vector<NamedStore> stores_;
    Facts facts_;
    Report report_;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return 2;
    namespace fs = std::filesystem;
    bool made = false;
    if (options.dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvel-bench-XXXXXX";
        // mkdtemp replaces the X characters in the string's own buffer, so pattern holds the real
        // folder name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "quorvel_bench: cannot make a work folder: " << std::strerror(errno) << "\n";
            return 1;
        }
        options.dir = pattern;
        made = true;
    } else {
        std::error_code ec;
        fs::create_directories(options.dir, ec);
        // Demanding an empty folder protects the user's files, because the clean-up at the end
        // deletes everything inside it.
        if (ec || !fs::is_empty(options.dir)) {
            std::cerr << "quorvel_bench: " << options.dir << " must be an empty folder\n";
            return 1;
        }
    }
    // The library's kernel objects go into the work folder too, so a run
    // meets no other user's databases and leaves nothing behind.
    const std::string runtime = options.dir + "/runtime";
    // The variable is set below before the first fork, so all children inherit it.
    fs::create_directories(runtime);
    ::setenv("QUORVEL_RUNTIME_DIR", runtime.c_str(), 1);

    std::cerr << "quorvel_bench: work folder " << options.dir << "\n";
    // A child that does nothing shows how much peak memory a run has before any work; print quotes
    // it as the baseline for the peak column.
    const Outcome idle = RunInChild([] { return Measurement{}; });
    Bench bench(options, options.dir);
    bench.run();
    std::cout << "\n";
    bench.print(std::cout, idle.peakMiB);
    if (!options.keep) {
        // Errors while deleting go into ec and are ignored, so leftovers cannot spoil a finished
        // run. A folder made here goes entirely; one named with --dir is emptied but stays.
        std::error_code ec;
        if (made)
            fs::remove_all(options.dir, ec);
        else
            for (const auto& entry : fs::directory_iterator(options.dir, ec))
                fs::remove_all(entry.path(), ec);
    }
    // Failed runs and missed targets appear only in the table and do not change the exit status; 2
    // means bad options and 1 an unusable work folder.
    return 0;
}
