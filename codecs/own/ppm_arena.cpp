/*
 * Keeps a PPM model inside a fixed byte budget: context slots grow up from the bottom of one
 * mapping, match slots and symbol allowances down from its top. When the two ends meet, full_
 * makes the take functions recycle the oldest context, the oldest match or a symbol found by a
 * scan. A record ties a key to its nodes; KeyIndex finds records or nodes by key, and bucket
 * chains find nodes and matches. Symbol and match lists lie in separate mappings that may move on
 * take(), so pointers from entries() must be fetched afterwards, while pointers from at() stay
 * valid.
 */
#include "codecs/own/ppm_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {

namespace {

// Anonymous pages read as zeros and cost nothing until they are written: a small member at
// a high level touches only what it uses.
void* map_pages(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

// Words mapped as map_pages maps them: `words` of them at first (`at` null), or the `had`
// words at `at` moved to a larger mapping.
std::uint32_t* grow_pages(std::uint32_t* at, std::size_t had, std::size_t words) {
    if (at == nullptr) return static_cast<std::uint32_t*>(map_pages(words * 4));
    // The mapping may move, so pointers into it are stale after this. On failure the old mapping
    // stays as it was and the caller still owns it, since its pointer and size are assigned only
    // after a successful return.
    void* p = ::mremap(at, had * 4, words * 4, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint32_t*>(p);
}

// Buckets of the node index and of the match groups: a power of two, about one for every
// 64 bytes of arena, or for every byte of a member that fills less of it.
std::size_t buckets_for(std::size_t arena_size, std::size_t member) {
    // A 16 MiB arena gives 2^24 / 64 = 262144 buckets; with a member of 100000 bytes the doubling
    // stops at 131072. The bounds are 2^15 and 2^20, and a member of 0 sets no limit of its own.
    std::size_t n = std::size_t{1} << 15;
    while (n < (std::size_t{1} << 20) && n * 64 < arena_size && (member == 0 || n < member)) n *= 2;
    return n;
}

}  // namespace

void model_broken() { throw CodingStop{"PPMcoder_DecodeArray failed!"}; }

// Two layouts share words_. With direct_bits the key itself is the index and an entry is just its
// fields, so a key must be below 2^direct_bits. Otherwise it is an open-addressing table whose
// entries hold the key, a bit mask of the fields in use, then the fields.
KeyIndex::KeyIndex(unsigned fields, unsigned direct_bits)
    : fields_(fields), stride_(fields + 2), direct_(direct_bits != 0) {
    if (direct_) {
        words_.assign((std::size_t{1} << direct_bits) * fields_, kNone);
        direct_mask_ = (1u << direct_bits) - 1;
    } else {
        mask_ = 1023;
        // shift_ stays 32 minus the log2 of the entry count: 22 for 1024 entries, and grow()
        // lowers it by one for each doubling.
        shift_ = 32 - 10;
        blank(words_, mask_ + 1);
    }
}

// A zero field mask is what marks an entry as empty, so it has to be cleared after the fill with
// kNone.
void KeyIndex::blank(std::vector<std::uint32_t>& words, std::size_t entries) const {
    words.assign(entries * stride_, kNone);
    for (std::size_t i = 0; i < entries; ++i) words[i * stride_ + 1] = 0;
}

// Storing kNone means removal, so a hashed entry never stays behind with an empty mask and the
// probe runs stay intact.
void KeyIndex::set(std::uint32_t key, unsigned field, std::uint32_t ref) {
    if (ref == kNone) {
        erase(key, field);
        return;
    }
    if (direct_) {
        words_[std::size_t{key} * fields_ + field] = ref;
        return;
    }
    std::size_t i = locate(key);
    if (words_[i * stride_ + 1] == 0) {
        // At most three quarters of the entries are used, so a probe always meets an empty one.
        // With 1024 entries 768 keys fit; the 769th gives 769 * 4 = 3076 > 3072 and doubles the
        // table, which moves everything, so the key is located again.
        if ((used_ + 1) * 4 > (mask_ + 1) * 3) {
            grow();
            i = locate(key);
        }
        words_[i * stride_] = key;
        ++used_;
    }
    std::uint32_t* e = &words_[i * stride_];
    e[1] |= 1u << field;
    e[2 + field] = ref;
}

// Clears one field; the entry itself goes only when its last field does. Erasing a field or key
// that is absent changes nothing.
void KeyIndex::erase(std::uint32_t key, unsigned field) {
    if (direct_) {
        words_[std::size_t{key} * fields_ + field] = kNone;
        return;
    }
    std::size_t i = locate(key);
    std::uint32_t* e = &words_[i * stride_];
    if (e[1] == 0) return;
    e[1] &= ~(1u << field);
    e[2 + field] = kNone;
    if (e[1] != 0) return;
    // The entry is gone: move later entries of the same run back into the hole, so that
    // every entry stays reachable from its home without a marker for removed ones.
    --used_;
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
        std::uint32_t* later = &words_[j * stride_];
        if (later[1] == 0) break;
        const std::size_t h = home(later[0]);
        // An entry may move back only if its home is not after the hole, counted around the table.
        // With the hole at 5, an entry at 7 whose home is 5 moves (2 >= 2), while one whose home
        // is 6 stays (1 < 2), as a probe from 6 would never look at 5.
        if (((j - h) & mask_) >= ((j - i) & mask_)) {
            std::copy(later, later + stride_, &words_[i * stride_]);
            later[1] = 0;
            for (unsigned f = 0; f < fields_; ++f) later[2 + f] = kNone;
            i = j;
        }
    }
}

// Doubles the table and places each entry again from its new home. The keys are known to be
// distinct, so the first empty place will do and used_ does not change.
void KeyIndex::grow() {
    std::vector<std::uint32_t> old;
    old.swap(words_);
    const std::size_t old_count = mask_ + 1;
    mask_ = old_count * 2 - 1;
    --shift_;
    blank(words_, mask_ + 1);
    for (std::size_t k = 0; k < old_count; ++k) {
        const std::uint32_t* e = &old[k * stride_];
        if (e[1] == 0) continue;
        std::size_t i = home(e[0]);
        while (words_[i * stride_ + 1] != 0) i = (i + 1) & mask_;
        std::copy(e, e + stride_, &words_[i * stride_]);
    }
}

MatchLists::MatchLists() { reserve(std::size_t{1} << 16); }

MatchLists::~MatchLists() { ::munmap(words_, reserved_ * 4); }

void MatchLists::reserve(std::size_t words) {
    words_ = grow_pages(words_, reserved_, words);
    reserved_ = words;
}

// Blocks are cut from the end of the used part only: a word for the record, a word for the
// capacity, then the entries. Growth may move the pages, so earlier entries() pointers must not be
// used after this call.
std::uint32_t MatchLists::take(std::uint32_t record, std::uint32_t entries) {
    const std::size_t size = 2 + std::size_t{kEntry} * entries;
    if (used_ + size > reserved_) {
        std::size_t want = reserved_;
        while (used_ + size > want) want *= 2;
        reserve(want);
    }
    const std::uint32_t block = static_cast<std::uint32_t>(used_);
    words_[block] = record;
    words_[block + 1] = entries;
    used_ += size;
    return block;
}

// The block is only marked, and its words are counted in left_. The capacity word must stay, as it
// tells how long the dead block is.
void MatchLists::give_back(std::uint32_t block) {
    words_[block] = kNone;
    left_ += 2 + std::size_t{kEntry} * words_[block + 1];
}

SymbolBlocks::SymbolBlocks() { reserve(std::size_t{1} << 16); }

SymbolBlocks::~SymbolBlocks() { ::munmap(words_, reserved_ * 4); }

void SymbolBlocks::reserve(std::size_t words) {
    words_ = grow_pages(words_, reserved_, words);
    reserved_ = words;
}

// A block is a header, the owner's slot number above four bits of log capacity, and 2^log_capacity
// entries. Given-back blocks of the same capacity are used first; a list head of 0 means there are
// none, so offset 0 can't serve as a block.
std::uint32_t SymbolBlocks::take(std::uint32_t owner, unsigned log_capacity) {
    if (const std::uint32_t block = free_[log_capacity]) {
        free_[log_capacity] = words_[block + 1];
        words_[block] = (owner << 4) | log_capacity;
        left_ -= 1 + (std::size_t{1} << log_capacity);
        return block;
    }
    const std::size_t size = 1 + (std::size_t{1} << log_capacity);
    if (used_ + size > reserved_) {
        std::size_t want = reserved_;
        while (used_ + size > want) want *= 2;
        reserve(want);
    }
    const std::uint32_t block = static_cast<std::uint32_t>(used_);
    words_[block] = (owner << 4) | log_capacity;
    used_ += size;
    return block;
}

void SymbolBlocks::give_back(std::uint32_t block) {
    const unsigned lc = log_capacity(block);
    words_[block] = (kFreeOwner << 4) | lc;
    // The free list runs through the first word after the header, which overwrites entry data:
    // whatever is still needed from the block must be read before it is given back.
    words_[block + 1] = free_[lc];
    free_[lc] = block;
    left_ += 1 + (std::size_t{1} << lc);
}

WordArray::WordArray(std::size_t words) : bytes_(words * 4) {
    words_ = static_cast<std::uint32_t*>(map_pages(bytes_));
}

WordArray::~WordArray() { ::munmap(words_, bytes_); }

ModelArena::ModelArena(std::size_t size, std::size_t member)
    : size_((size + 3) & ~std::size_t{3}), shadow_(size_ / 8 + 4), index_next_(size_ / kContextSlot + 1) {
    block_ = static_cast<std::uint8_t*>(map_pages(size_));
    context_slots_ = static_cast<std::uint32_t>(size_ / kContextSlot);
    match_slots_ = static_cast<std::uint32_t>(size_ / kMatchSlot);
    // Slot 0 and the topmost match slot are set aside as the initial list members, so low_ is the
    // first unused offset and high_ the lowest one taken from above.
    low_ = kContextSlot;
    high_ = static_cast<std::uint32_t>(size_ - kMatchSlot);
    // The first and the last slot start the two recency lists; neither holds anything (the
    // match slot's neighbour links in the shadow read as kNone).
    at(0)[0] = kNone;
    at(0)[1] = at(0)[2] = at(0)[4] = kNone;
    contexts_.oldest = contexts_.newest = 0;
    at(high_)[1] = kNone;
    matches_.oldest = matches_.newest = high_;
    node_heads_.assign(buckets_for(size_, member), kNone);
    match_heads_.assign(buckets_for(size_, member), kNone);
    // The recency lists must be set up by now: in an arena too small for another slot these calls
    // already recycle, and then take the initial slots from the lists.
    spare_context = take_context();
    spare_match = take_match();
}

ModelArena::~ModelArena() { ::munmap(block_, size_); }

// Makes `node` the record's latest node and counts it. Owners that are not indexed get no bucket
// entry; for them audit() expects the key index to name the node itself, for indexed owners the
// record.
void ModelArena::link_node(std::uint32_t record, std::uint32_t node) {
    const std::uint32_t* r = at(record);
    if (owners_[r[2]].indexed) {
        link_node_in(node_bucket(r[3], r[2], at(node)[5]), record, node);
        return;
    }
    at(node)[2] = record;
    at(record)[1] = node;
    ++at(record)[4];
}

// `bucket` must be what node_bucket() gives for the record's key and owner and word 5 of the node.
// unindex_node() computes it again from these words, so they may not change while the node is
// chained.
void ModelArena::link_node_in(unsigned bucket, std::uint32_t record, std::uint32_t node) {
    std::uint32_t* r = at(record);
    at(node)[2] = record;
    r[1] = node;
    ++r[4];
    std::uint32_t& head = node_heads_[bucket];
    index_next_.set(node / kContextSlot, head);
    head = node;
}

// Has to run before unlink(), which may wipe the owner word of the record that the bucket is
// computed from.
void ModelArena::unindex_node(std::uint32_t node) {
    // Buckets are short.
    const std::uint32_t* r = at(at(node)[2]);
    std::uint32_t* head = &node_heads_[node_bucket(r[3], r[2], at(node)[5])];
    const std::uint32_t after = index_next_.get(node / kContextSlot);
    if (*head == node) {
        *head = after;
        return;
    }
    std::uint32_t steps = 0;
    for (std::uint32_t cur = *head; cur != kNone;) {
        // A chain can't be longer than the number of context slots; more steps mean a cycle, and
        // the model is given up instead of looping forever.
        if (++steps > context_slots_) model_broken();
        const std::uint32_t next = index_next_.get(cur / kContextSlot);
        if (next == node) {
            index_next_.set(cur / kContextSlot, after);
            return;
        }
        cur = next;
    }
}

// Appends the node to its record's list and puts it at the head of its match group. In the record,
// word 4 counts the list places used, recycled ones included, and word 5 the live ones; the node
// keeps its place in the list in its word 0.
void ModelArena::link_match_in(unsigned bucket, std::uint32_t record, std::uint32_t node, std::uint32_t tag) {
    std::uint32_t* r = at(record);
    if (r[0] == kNone) {
        r[0] = lists_.take(record, 1);
        r[4] = r[5] = 0;
    } else if (r[4] == lists_.capacity(r[0])) {
        // Full: a list that holds mostly recycled entries moves to a block as large, others to
        // one twice as large.
        const std::uint32_t cap = lists_.capacity(r[0]);
        // With capacity 8 and 3 live entries the list is only compacted into another block of 8 (6
        // <= 8); with 5 live ones it goes to 16. A full list of one entry goes to 2.
        move_list(record, r[5] * 2 <= cap ? cap : cap * 2);
    }
    // Fetched only now, since taking or moving a list may have moved the pages.
    std::uint32_t* e = lists_.entries(r[0]) + std::size_t{MatchLists::kEntry} * r[4];
    e[0] = at(node)[4];
    e[1] = node;
    at(node)[0] = r[4]++;
    ++r[5];
    at(node)[1] = record;
    std::uint32_t& head = match_heads_[bucket];
    if (head != kNone) set_shadow(head, kGroupPrev, node);
    at(node)[2] = head;
    set_shadow(node, kGroupPrev, kNone);
    at(node)[6] = (at(node)[6] & 0xFFu) | (tag << 8);
    head = node;
}

// The group is doubly linked, so no walk is needed. A node without a predecessor is the head, and
// its bucket comes from the record's key and the tag in bits 8 to 15 of word 6, so both must still
// be in place.
void ModelArena::unindex_match(std::uint32_t node) {
    const std::uint32_t next = at(node)[2], prev = shadow(node, kGroupPrev);
    if (next != kNone) set_shadow(next, kGroupPrev, prev);
    if (prev != kNone) at(prev)[2] = next;
    else match_heads_[match_bucket(at(at(node)[1])[3], (at(node)[6] >> 8) & 0xFFu)] = next;
}

// Drops one node from the record's count. At zero the key is erased while the owner word is still
// readable, then the record's slot joins the oldest end of the recency list, to be the next one
// recycled.
void ModelArena::unlink(std::uint32_t record) {
    std::uint32_t* r = at(record);
    if (r[4] == 0 || --r[4] != 0) return;
    const Owner& owner = owners_[r[2]];
    owner.keys->erase(r[3], owner.field);
    r[2] = kNone;  // given back: no longer a record
    contexts_.add_oldest(*this, record);
}

// Once full_ is set, by this or either of the other take functions, all three recycle, even if the
// gap left could still hold a smaller slot.
std::uint32_t ModelArena::take_context() {
    if (!full_) {
        if (low_ + kContextSlot < high_) {
            const std::uint32_t slot = low_;
            low_ += kContextSlot;
            return slot;
        }
        full_ = true;
    }
    return recycle_context();
}

// Only the allowance is taken here: high_ goes down by one symbol slot, but the symbol is stored
// in its node or in syms_. The symbols held plus free_symbols_ must equal carved_symbols_, which
// audit() checks.
void ModelArena::take_symbol() {
    if (!full_) {
        if (low_ < high_ - kSymbolSlot) {
            high_ -= kSymbolSlot;
            ++carved_symbols_;
            return;
        }
        full_ = true;
    }
    if (free_symbols_ > 0) {
        --free_symbols_;
        return;
    }
    scan_symbols();
}

void ModelArena::append_symbol(std::uint32_t node, std::uint32_t entry) {
    // Must come before the count is read: in a full arena the scan may take a symbol from this
    // very node.
    take_symbol();
    const std::uint32_t n = node_counts(node) >> 16;
    std::uint32_t* w = at(node);
    // One symbol lies in word 0 of the node itself; from two on, word 0 is the offset of a block.
    // The count is not raised here, and audit() counts on the caller having done so.
    if (n == 0) {
        w[0] = entry;
        return;
    }
    if (n == 1) {
        const std::uint32_t block = syms_.take(node / kContextSlot, 1);
        std::uint32_t* e = syms_.entries(block);
        e[0] = w[0];
        e[1] = entry;
        w[0] = block;
        return;
    }
    std::uint32_t block = w[0];
    const unsigned lc = syms_.log_capacity(block);
    if (!syms_.holds(block, n) || n > (1u << lc)) model_broken();
    // The block is full: with 2 symbols in a block of 2, the third causes a move to a block of 4
    // and is stored at index 2.
    if (n == (1u << lc)) {
        if (n >= kMaxSymbols) model_broken();
        const std::uint32_t grown = syms_.take(node / kContextSlot, lc + 1);
        std::memcpy(syms_.entries(grown), syms_.entries(block), n * sizeof(std::uint32_t));
        syms_.give_back(block);
        // Set before the squeeze, which may move the block and reports the new offset through word
        // 0; that is why `block` is read again below.
        at(node)[0] = grown;
        if (syms_.wants_squeeze())
            syms_.squeeze([this](std::uint32_t slot, std::uint32_t to) { at(slot * kContextSlot)[0] = to; });
        block = at(node)[0];
    }
    syms_.entries(block)[n] = entry;
}

// Acts only when the count falls from two or more to one or none. The symbol that stays must
// already be at index 0, and it is copied out before give_back() writes over it.
void ModelArena::shrink_symbols(std::uint32_t node, std::uint32_t had, std::uint32_t kept) {
    if (had < 2 || kept >= 2) return;
    std::uint32_t* w = at(node);
    const std::uint32_t block = w[0];
    w[0] = kept == 1 ? syms_.entries(block)[0] : kNone;
    syms_.give_back(block);
}

// Changes the symbol in the upper 16 bits of the last entry and keeps the count in the lower 16. A
// node without symbols, or whose block isn't its own, is left alone without an error.
void ModelArena::set_newest_symbol(std::uint32_t node, std::uint32_t symbol) {
    std::uint32_t* w = at(node);
    const std::uint32_t n = node_counts(node) >> 16;
    if (w[0] == kNone || n == 0) return;
    std::uint32_t* e = w;
    if (n >= 2) {
        if (!syms_.holds(w[0], n) || syms_.owner(w[0]) != node / kContextSlot) return;
        e = syms_.entries(w[0]) + (n - 1);
    }
    *e = (*e & 0xFFFFu) | (symbol << 16);
}

std::uint32_t ModelArena::take_match() {
    if (!full_) {
        if (low_ < high_ - kMatchSlot) {
            high_ -= kMatchSlot;
            return high_;
        }
        full_ = true;
    }
    return recycle_match();
}

// Frees the least recently used context slot for a new use. If it was its record's last node, the
// record's slot comes next in line, so the following call returns that one without further work.
std::uint32_t ModelArena::recycle_context() {
    ++context_recycles_;
    const std::uint32_t slot = contexts_.pop_oldest(*this);
    std::uint32_t* n = at(slot);
    const std::uint32_t record = n[2];
    if (record == kNone) return slot;  // a record given back, or the initial slot
    // A context node, with symbols or (emptied by a rescale) without: its symbol slots become
    // free, and it leaves its record either way.
    if (n[0] != kNone) {
        const std::uint32_t held = n[3] >> 16;
        free_symbols_ += held;
        if (held >= 2) {
            if (!syms_.holds(n[0], held)) model_broken();
            syms_.give_back(n[0]);
        }
        n[0] = kNone;
    }
    if (record >= low_ || at(record)[2] >= owners_.size()) model_broken();
    // The order matters: unlink() may give the record back, and the node's bucket can't be
    // computed after that.
    if (owners_[at(record)[2]].indexed) unindex_node(slot);
    unlink(record);
    return slot;
}

// The allowance of the dropped symbol passes straight to the caller, so free_symbols_ is not
// raised.
void ModelArena::scan_symbols() {
    // Looks for a context with two or more symbols, going on from where the last scan
    // stopped; its last symbol (the oldest) is taken. A full lap without one: nothing can be
    // recycled. Slots that hold no symbols (records, the spare node) refer to no block.
    const std::uint32_t slots = low_ / kContextSlot + 1;
    for (std::uint32_t step = 0; step <= slots; ++step) {
        scan_ += kContextSlot;
        if (scan_ >= low_) scan_ = 0;
        const std::uint32_t block = at(scan_)[0];
        const std::uint32_t n = node_counts(scan_) >> 16;
        // Contexts with a single symbol are passed over, so the scan never empties one.
        if (block == kNone || block == 0 || n < 2) continue;
        if (!syms_.holds(block, n)) model_broken();
        std::uint32_t* e = syms_.entries(block);
        std::uint32_t largest = 0;
        // Entry 0 is dropped and the rest move down, which keeps their order. The largest count is
        // worked out anew because the dropped one may have held it: counts 5, 2, 3 become 2, 3
        // with largest 3.
        for (std::uint32_t i = 1; i < n; ++i) {
            e[i - 1] = e[i];
            largest = std::max(largest, e[i] & 0xFFFFu);
        }
        set_node_counts(scan_, largest, n - 1);
        shrink_symbols(scan_, n, n - 1);
        return;
    }
    throw CodingStop{"PPMcoder_DecodeArray failed!"};
}

std::uint32_t ModelArena::recycle_match() {
    const std::uint32_t slot = matches_.pop_oldest(*this);
    const std::uint32_t record = at(slot)[1];
    if (record == kNone) return slot;  // a record given back, or the initial slot
    unindex_match(slot);
    std::uint32_t* r = at(record);
    // The entry becomes a hole and is not closed up, since the other nodes of the list store their
    // own places in it. move_list() removes the holes later.
    lists_.entries(r[0])[std::size_t{MatchLists::kEntry} * at(slot)[0] + 1] = kNone;
    if (--r[5] == 0) {
        // It was the record's only node: the record goes too, next.
        lists_.give_back(r[0]);
        r[0] = kNone;
        const Owner& owner = owners_[r[2]];
        owner.keys->erase(r[3], owner.field);
        matches_.add_oldest(*this, record);
        squeeze_lists();
    }
    return slot;
}

void ModelArena::squeeze_lists() {
    if (lists_.wants_squeeze()) lists_.squeeze([this](std::uint32_t record, std::uint32_t block) { at(record)[0] = block; });
}

// Copies the live entries to a new block in their old order and gives each node its new place: A,
// hole, B, hole becomes A at 0 and B at 1. `capacity` must be at least the number of live entries.
void ModelArena::move_list(std::uint32_t record, std::uint32_t capacity) {
    std::uint32_t* r = at(record);
    const std::uint32_t old = r[0];
    const std::uint32_t block = lists_.take(record, capacity);  // may move the pages
    const std::uint32_t* from = lists_.entries(old);
    std::uint32_t* to = lists_.entries(block);
    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k < r[4]; ++k) {
        const std::uint32_t* e = from + std::size_t{MatchLists::kEntry} * k;
        if (e[1] == kNone) continue;
        std::uint32_t* d = to + std::size_t{MatchLists::kEntry} * n;
        d[0] = e[0];
        d[1] = e[1];
        at(e[1])[0] = n++;
    }
    // The old block is marked dead and the record points to the new one before the squeeze, whose
    // callback rewrites word 0 of the records.
    lists_.give_back(old);
    r[0] = block;
    r[4] = n;
    squeeze_lists();
}

// Checks the context side against itself and returns the first disagreement as text, or an empty
// string. It follows the recency list first and collects the live nodes, then holds the records,
// the symbol allowance, the key indexes and the node chains against them. Match lists and groups
// are not covered.
std::string ModelArena::audit() const {
    const auto hex = [](std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return std::string(buf);
    };
    // Every slot is met at most once in all the lists together.
    std::vector<bool> met(size_ / 4 + 1, false);
    const auto meet = [&](std::uint32_t off) {
        if (off % 4 != 0 || off >= size_ || met[off / 4]) return false;
        met[off / 4] = true;
        return true;
    };
    std::map<std::uint32_t, std::uint32_t> nodes_of;  // live nodes counted per record
    std::vector<bool> live(context_slots_ + 1, false);
    std::uint32_t prev = kNone, listed = 0;
    std::uint64_t live_symbols = 0;
    for (std::uint32_t slot = contexts_.oldest; slot != kNone; slot = at(slot)[4]) {
        // meet() refuses a slot seen before, so a cycle in the list ends the walk with a message.
        if (slot >= low_ || slot % kContextSlot != 0 || !meet(slot)) return "recency list meets slot " + hex(slot) + " again or out of range";
        if (at(slot)[1] != prev) return "recency links disagree at " + hex(slot);
        prev = slot;
        ++listed;
        const std::uint32_t* n = at(slot);
        if (n[2] == kNone) continue;  // a record given back, or the initial slot
        const std::uint32_t rec = n[2];
        if (rec >= low_ || rec % kContextSlot != 0 || at(rec)[2] >= owners_.size()) return "node " + hex(slot) + " has no record";
        ++nodes_of[rec];
        live[slot / kContextSlot] = true;
        const std::uint32_t symbols = n[3] >> 16;
        std::uint32_t largest = 0;
        if (symbols == 1) {
            largest = n[0] & 0xFFFFu;
            live_symbols += 1;
        } else if (symbols >= 2) {
            if (!syms_.holds(n[0], symbols) || syms_.owner(n[0]) != slot / kContextSlot ||
                symbols > (1u << syms_.log_capacity(n[0])))
                return "symbols of node " + hex(slot) + " are out of range or not its own";
            for (std::uint32_t i = 0; i < symbols; ++i) largest = std::max(largest, syms_.entries(n[0])[i] & 0xFFFFu);
            live_symbols += symbols;
        } else if (n[0] != kNone) {
            return "node " + hex(slot) + " holds symbols it does not count";
        }
        if (symbols > kMaxSymbols) return "node " + hex(slot) + " holds too many symbols";
        if ((n[3] & 0xFFFFu) != largest) return "node " + hex(slot) + " keeps wrong counts";
        const Owner& owner = owners_[at(rec)[2]];
        const std::uint32_t want = owner.indexed ? rec : slot;
        if (owner.keys->get(at(rec)[3], owner.field) != want) return "key index misses node " + hex(slot);
        if (owner.indexed && find_node(rec, n[5]) != slot) return "node index misses node " + hex(slot);
    }
    if (prev != contexts_.newest) return "recency list ends elsewhere";
    if (spare_context != kNone && spare_context < low_ && met[spare_context / 4]) return "the spare node is listed";
    for (const auto& [rec, count] : nodes_of)
        if (at(rec)[4] != count) return "record " + hex(rec) + " counts " + std::to_string(at(rec)[4]) + " nodes, holds " + std::to_string(count);
    if (live_symbols + free_symbols_ != carved_symbols_)
        return std::to_string(live_symbols) + " symbols held and " + std::to_string(free_symbols_) + " free, but " +
               std::to_string(carved_symbols_) + " carved";
    // What the indexes refer to is live.
    std::string wrong;
    for (std::uint32_t k = 0; k < owners_.size(); ++k) {
        const Owner& owner = owners_[k];
        if (owner.keys == nullptr) continue;
        owner.keys->for_each(owner.field, [&](std::uint32_t key, std::uint32_t ref) {
            // Offsets from low_ up, where the match slots lie, are skipped, and so is everything
            // after the first error.
            if (!wrong.empty() || ref >= low_ || ref % kContextSlot != 0) return;
            const std::uint32_t rec = owner.indexed ? ref : at(ref)[2];
            if (owner.indexed ? nodes_of.count(rec) == 0 : !live[ref / kContextSlot])
                wrong = "key " + hex(key) + " refers to slot " + hex(ref) + ", which holds no live context";
            else if (at(rec)[3] != key || at(rec)[2] != k)
                wrong = "key " + hex(key) + " refers to another context";
        });
    }
    if (!wrong.empty()) return wrong;
    std::vector<bool> indexed(context_slots_ + 1, false);
    for (std::uint32_t head : node_heads_) {
        std::uint32_t steps = 0;
        for (std::uint32_t node = head; node != kNone; node = index_next_.get(node / kContextSlot)) {
            // One bitmap serves all the chains, so a node that is in two buckets is found as well
            // as a cycle.
            if (node >= low_ || indexed[node / kContextSlot] || ++steps > context_slots_)
                return "node index meets " + hex(node) + " twice or out of range";
            indexed[node / kContextSlot] = true;
            if (!live[node / kContextSlot]) return "node index holds " + hex(node) + ", which is no live node";
        }
    }
    return {};
}

}  // namespace q9::ppm
