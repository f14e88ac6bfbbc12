// PageTimeIndex: a process-local copy of one subtrace's page-by-time tree
// for seeks. The shared tree takes a cache miss at every level below its
// cached top once it holds tens of thousands of pages; the copy keeps the
// start times in blocks of 16, each block's first start in groups of 16
// and each group's first start in a small array, so a seek searches the
// small array (cached) and then counts in one group and one block, whose
// lines it loads together.
//
// The copy holds only while the tree is unchanged: every insert and erase in
// any process changes the head's change count (stree.h). A seek on a changed
// tree goes to the tree itself, and the copy is made again only after as
// many seeks at one state of the tree as it has pages / 16: a subtrace that
// gains pages faster keeps the cost of the descent, and a copy (15 to 20 ns
// a page) costs the seeks that wait for it at most about 16 times that each.
// Every call is made under the database's named mutex.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/qortime.h"
#include "shmtree/catalogue.h"

class PageTimeIndex {
public:
    // What a seek chooses in the tree: the first element starting at t, else
    // the last one starting before t, else (t precedes them all) the first.
    struct Choice {
        uint32_t node; // slot of the element in the page-by-time pool
        uint32_t page; // its value's slot in the page-by-ID pool
        uint32_t pageKey; // the page number there, 0 when not looked up
        QorTime start; // its key
    };

    // The choice for t in tree, which is not 0; false when the tree is
    // empty. Counts the seek and makes the copy when that pays.
    bool find(SMPageByTime& times, SMPageByID& pages, uint32_t tree, QorTime t, Choice* out);

    // Bytes of memory the copy takes now; 0 until one is made.
    uint64_t bytes() const;

    // The choice made by descending the tree, which the copy reproduces; the
    // tree is not empty.
    static Choice Descend(const SMPageByTime::Tree& tree, QorTime t);
    // The choice with its page number.
    static Choice Descend(SMPageByTime& times, SMPageByID& pages, uint32_t tree, QorTime t);

private:
    static constexpr uint32_t kBlock = 16;
    static constexpr uint32_t kSeeksPerCopy = 16; // pages of the tree per seek that waits for a copy
    struct alignas(64) Block {
        QorTime start[kBlock];
        uint32_t node[kBlock];
        uint32_t page[kBlock];
        uint32_t pageKey[kBlock];
    };
    // The tree's state as the head shows it.
    struct Stamp {
        uint32_t tree = 0;
        uint64_t changes = 0;
        uint32_t size = 0;
        uint32_t first = 0;
        bool operator==(const Stamp&) const = default;
    };

    // Whether the copy answers for the tree in this state; counts the seek
    // and makes the copy when that pays. A tree whose keys are out of order
    // or not numbers is never copied.
    bool ready(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp);
    bool build(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp);
    bool fill(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp);
    Choice choose(QorTime t) const;

    std::vector<Block> blocks_;
    std::vector<QorTime> firsts_; // start[0] of each block, in groups of 16
    std::vector<QorTime> tops_;   // the first of each group
    bool built_ = false;
    Stamp stamp_;     // what the copy was made from
    Stamp pending_;   // the state the last seeks found
    uint32_t seeks_ = 0; // seeks made at pending_
};
