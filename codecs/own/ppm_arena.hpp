// The one memory block that holds every record of the method-6 model: context records and
// nodes (28-byte slots carved upward from the low end), symbol slots (8 bytes) and match
// records and nodes (28-byte slots) carved downward from the high end. Once a request does
// not fit, the block is full for good and every request recycles: the least recently used
// context or match, or a surplus symbol slot. When the block fills and which slot is
// recycled decide the model and so the coded bits.
//
// The symbol slots are accounting only: the block keeps the bytes they take, but a node's
// symbols lie side by side elsewhere (see SymbolBlocks), the one symbol of a node that has
// one inside the node, so that a context's symbols are read without a walk from slot to slot.
// What reaches the bits is their order (newest first, as each is added), how many slots the
// block has carved and how many are free, never where a symbol lies.
//
// Slots are 32-bit words addressed by byte offsets into the block; kNone is the empty link.
// Slot layouts (word index: field):
//   context node:   0 its symbols (none: kNone; one: that symbol's entry; more: their
//                   block, see SymbolBlocks), 1 older neighbour in the recency list, 2 record,
//                   3 largest count (low 16 bits) and number of symbols (high 16 bits),
//                   4 newer neighbour, 5 extra, 6 total (low 16 bits) and escape weight
//                   (high 16 bits)
//   context record: 0 kNone, 1 its node (the last one linked), 2 owner, 3 key, 4 number of
//                   nodes
//   symbol entry:   count (low 16 bits) and symbol (high 16 bits)
//   match node:     0 its place in the record's node list, 1 record, 2 next node in its
//                   group, 3 history bytes (see ppm_model.cpp), 4 position, 5 len (low 16
//                   bits) and count (high 16 bits), 6 symbol (bits 0-7) and the history byte
//                   of its group (bits 8-15)
//   match record:   0 its node list, 1 kNone, 2 owner, 3 key, 4 entries used in the list,
//                   5 nodes in it
// A match record's node list is an array outside the block (see MatchLists), oldest node
// first: each entry holds a node's position and the node, or kNone for a node recycled since.
// A match record holds kNone where a node keeps its record, and a context record given back
// to the recency list gets kNone where a node keeps its record (word 2, the owner until
// then), as has the initial first slot: so the recycling tells a node from a record by that
// word, never by whether the node has symbols, which a rescale can take from it. The number
// of symbols a node holds is the one that its word 3 keeps. A record in
// the recency list keeps its neighbours in words 1 and 4. Records are found by key through
// a KeyIndex. Which of a record's nodes is first in its list never reaches the coded bits,
// only whether it has any, so a context record just counts its nodes.
//
// Every walk of a list is bounded by what a sound model can hold (as many nodes in a chain as
// the block has slots), and a node's symbols by what the symbol blocks have carved; one that
// goes past stops the member.
//
// Beside the block, outside the accounting, lie what is seldom read: for each context slot
// (by number, offset / 28) the next node in the node index; and the shadow, one word for
// every 8 bytes of the block, so that each 28-byte slot has three words of its own, those of
// the 8-byte steps that lie wholly inside it (word k of a slot's shadow is shadow(slot, k)):
//   match slot:         0 older, 1 newer neighbour in the match recency list
//   match node:         2 previous node in its group
// Only match slots use the shadow, so its pages below the match slots are never written.
// The largest count of a context, the node index and the match groups are not part of the
// accounting either: they only find, without a walk, what a walk
// of the lists would find. The shadow's pages, like the block's, are taken from the system
// only when written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kContextSlot = 28;
inline constexpr std::uint32_t kSymbolSlot = 8;
inline constexpr std::uint32_t kMatchSlot = 28;
// A context holds each byte value at most once, so a walk of its symbols that goes on past
// this many has met a list that a sound model never builds.
inline constexpr std::uint32_t kMaxSymbols = 256;

// Stops the member when a walk or a reference finds what a sound model never holds (a list
// longer than anything it can build, a reference out of its range): the unpacker reports the
// member as damaged, the packer stores it instead.
[[noreturn, gnu::cold, gnu::noinline]] void model_broken();

// Records by key. Each key has one reference per owner that shares the index (the model's
// stages whose records have the same key): its record, or the one node of a record that holds
// at most one. Keys below 2^direct_bits are found in a plain table; others (direct_bits 0) by
// open addressing, in entries of the key, a bit for each reference that is set, and the
// references; an entry without references is absent. References returned by find() stay
// valid only until the index changes.
class KeyIndex {
public:
    KeyIndex(unsigned fields, unsigned direct_bits);
    std::uint32_t get(std::uint32_t key, unsigned field) const {
        const std::uint32_t* refs = find(key);
        return refs ? refs[field] : kNone;
    }
    const std::uint32_t* find(std::uint32_t key) const {
        if (direct_) return &words_[std::size_t{key} * fields_];
        const std::uint32_t* e = &words_[locate(key) * stride_];
        return e[1] == 0 ? nullptr : e + 2;
    }
    void set(std::uint32_t key, unsigned field, std::uint32_t ref);
    void erase(std::uint32_t key, unsigned field);
    // Calls f(key, reference) for every key with a reference in `field`.
    template <typename F>
    void for_each(unsigned field, F&& f) const {
        const std::size_t entries = direct_ ? words_.size() / fields_ : mask_ + 1;
        for (std::size_t i = 0; i < entries; ++i) {
            if (direct_) {
                if (words_[i * fields_ + field] != kNone) f(static_cast<std::uint32_t>(i), words_[i * fields_ + field]);
            } else if (words_[i * stride_ + 1] & (1u << field)) {
                f(words_[i * stride_], words_[i * stride_ + 2 + field]);
            }
        }
    }
    // Starts reading where `key` would be found.
    void prefetch(std::uint32_t key) const {
        if (direct_) __builtin_prefetch(&words_[std::size_t{key & direct_mask_} * fields_]);
        else __builtin_prefetch(&words_[home(key) * stride_]);
    }

private:
    std::size_t home(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
    // The entry of `key`, or the empty one where it would go.
    std::size_t locate(std::uint32_t key) const {
        std::size_t i = home(key);
        while (words_[i * stride_ + 1] != 0 && words_[i * stride_] != key) i = (i + 1) & mask_;
        return i;
    }
    void blank(std::vector<std::uint32_t>& words, std::size_t entries) const;
    void grow();

    unsigned fields_, stride_;
    bool direct_;
    std::uint32_t direct_mask_ = 0;
    std::vector<std::uint32_t> words_;  // entries of stride_ words
    std::size_t mask_ = 0, used_ = 0;
    unsigned shift_ = 0;
};

// The node lists of the match records: arrays of entries of two words (position, node) in
// blocks carved one after another from pages of their own, each block led by its record and
// its capacity. A list that fills moves to a block twice as large (leaving its recycled
// entries behind), or to one as large when most of it was recycled; blocks left behind are
// squeezed out once they make up a quarter of what was carved.
class MatchLists {
public:
    static constexpr std::uint32_t kEntry = 2;
    MatchLists();
    ~MatchLists();
    MatchLists(const MatchLists&) = delete;
    MatchLists& operator=(const MatchLists&) = delete;
    std::uint32_t* entries(std::uint32_t block) { return words_ + block + 2; }
    const std::uint32_t* entries(std::uint32_t block) const { return words_ + block + 2; }
    std::uint32_t capacity(std::uint32_t block) const { return words_[block + 1]; }
    // A block for `record` with room for `entries` entries; blocks may move (see squeeze).
    std::uint32_t take(std::uint32_t record, std::uint32_t entries);
    void give_back(std::uint32_t block);
    // Moves the blocks in use down over those given back when these outweigh them; `moved`
    // is told each record whose block moved, and where to.
    template <typename F>
    void squeeze(F&& moved);
    bool wants_squeeze() const { return left_ > 4096 && left_ * 4 > used_; }

private:
    void reserve(std::size_t words);
    std::uint32_t* words_ = nullptr;
    std::size_t reserved_ = 0;  // words mapped
    std::size_t used_ = 0;      // words carved
    std::size_t left_ = 0;      // words of blocks given back
};

template <typename F>
void MatchLists::squeeze(F&& moved) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < used_;) {
        const std::size_t size = 2 + std::size_t{kEntry} * words_[from + 1];
        if (words_[from] != kNone) {
            if (to != from) {
                std::memmove(words_ + to, words_ + from, size * sizeof *words_);
                moved(words_[to], static_cast<std::uint32_t>(to));
            }
            to += size;
        }
        from += size;
    }
    used_ = to;
    left_ = 0;
}

// The symbols of the context nodes: for each node with symbols an array of entries (count in
// the low 16 bits, symbol in the high 16), oldest first, in a block led by one word, the
// node's slot number (high 28 bits) and log2 of the capacity (low 4 bits). Blocks are carved
// one after another from pages of their own; an array that fills moves to one twice as large,
// and blocks given back are squeezed out once they make up a quarter of what was carved. Word
// 0 is never a block, so a slot never written (zeros) refers to none.
class SymbolBlocks {
public:
    static constexpr std::uint32_t kFreeOwner = 0x0FFFFFFFu;
    SymbolBlocks();
    ~SymbolBlocks();
    SymbolBlocks(const SymbolBlocks&) = delete;
    SymbolBlocks& operator=(const SymbolBlocks&) = delete;
    std::uint32_t* entries(std::uint32_t block) { return words_ + block + 1; }
    const std::uint32_t* entries(std::uint32_t block) const { return words_ + block + 1; }
    unsigned log_capacity(std::uint32_t block) const { return words_[block] & 15u; }
    std::uint32_t owner(std::uint32_t block) const { return words_[block] >> 4; }
    // Whether `block` with `n` entries lies inside what was carved.
    bool holds(std::uint32_t block, std::uint32_t n) const {
        return block != 0 && std::size_t{block} + 1 + n <= used_;
    }
    void prefetch(std::uint32_t block) const { __builtin_prefetch(words_ + block); }
    std::uint32_t take(std::uint32_t owner, unsigned log_capacity);
    void give_back(std::uint32_t block);
    template <typename F>
    void squeeze(F&& moved);
    bool wants_squeeze() const { return left_ > 4096 && left_ * 4 > used_; }
    std::size_t used() const { return used_; }

private:
    void reserve(std::size_t words);
    std::uint32_t* words_ = nullptr;
    std::size_t reserved_ = 0, used_ = 1, left_ = 0;
    // Blocks given back, by log2 of their capacity, linked through their first entry.
    std::uint32_t free_[16] = {};
};

template <typename F>
void SymbolBlocks::squeeze(F&& moved) {
    std::size_t to = 1;
    for (std::size_t from = 1; from < used_;) {
        const std::size_t size = 1 + (std::size_t{1} << (words_[from] & 15u));
        if ((words_[from] >> 4) != kFreeOwner) {
            if (to != from) {
                std::memmove(words_ + to, words_ + from, size * sizeof *words_);
                moved(words_[to] >> 4, static_cast<std::uint32_t>(to));
            }
            to += size;
        }
        from += size;
    }
    used_ = to;
    left_ = 0;
    for (std::uint32_t& f : free_) f = 0;
}

// 32-bit words from the system that read as kNone until written. Pages never written cost
// nothing, so an array sized for the whole arena costs only what the member uses.
class WordArray {
public:
    explicit WordArray(std::size_t words);
    ~WordArray();
    WordArray(const WordArray&) = delete;
    WordArray& operator=(const WordArray&) = delete;
    // Kept as value + 1, so that the zero pages read as kNone.
    std::uint32_t get(std::size_t i) const { return words_[i] - 1u; }
    void set(std::size_t i, std::uint32_t v) { words_[i] = v + 1u; }

private:
    std::uint32_t* words_ = nullptr;
    std::size_t bytes_ = 0;
};

class ModelArena {
public:
    // `size` bytes (rounded up to a multiple of 4); the pages are taken from the system
    // only when touched. `member`: the number of bytes to be coded, when known (0: not),
    // which bounds the tables beside the block.
    explicit ModelArena(std::size_t size, std::size_t member = 0);
    ~ModelArena();
    ModelArena(const ModelArena&) = delete;
    ModelArena& operator=(const ModelArena&) = delete;

    std::uint32_t* at(std::uint32_t off) { return reinterpret_cast<std::uint32_t*>(block_ + off); }
    const std::uint32_t* at(std::uint32_t off) const { return reinterpret_cast<const std::uint32_t*>(block_ + off); }
    std::uint32_t shadow(std::uint32_t off, unsigned k) const { return shadow_.get((off + 7) / 8 + k); }
    void set_shadow(std::uint32_t off, unsigned k, std::uint32_t v) { shadow_.set((off + 7) / 8 + k, v); }

    // A model stage whose records are found through `keys` (reference number `field`); the
    // returned owner number goes into word 2 of its records. `indexed`: its records may hold
    // several context nodes, which the node index finds, and the key index refers to the
    // record; otherwise a record holds at most one node, its first, and the key index refers
    // to that node.
    std::uint32_t add_owner(KeyIndex* keys, unsigned field, bool indexed) {
        owners_.push_back({keys, field, indexed});
        return static_cast<std::uint32_t>(owners_.size() - 1);
    }

    // Context nodes by record and extra value (records of indexed owners only). The bucket
    // of a node is a hash of its record's key and owner and its extra value, so that it is
    // known from the history bytes alone, before the record is found.
    unsigned node_bucket(std::uint32_t key, std::uint32_t owner, std::uint32_t extra) const {
        std::uint32_t h = (key ^ owner * 0x632BE5ABu) * 0x9E3779B1u ^ extra * 0x85EBCA77u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return h & static_cast<std::uint32_t>(node_heads_.size() - 1);
    }
    std::uint32_t find_node(std::uint32_t record, std::uint32_t extra) const {
        return find_node_in(node_bucket(at(record)[3], at(record)[2], extra), record, extra);
    }
    std::uint32_t find_node_in(unsigned bucket, std::uint32_t record, std::uint32_t extra) const {
        std::uint32_t node = node_heads_[bucket];
        for (std::uint32_t steps = 0; node != kNone && (at(node)[2] != record || at(node)[5] != extra); ++steps) {
            if (steps == context_slots_) model_broken();
            node = index_next_.get(node / kContextSlot);
        }
        return node;
    }
    // Starts reading a slot; a bucket of the node index; the first node of a bucket.
    void prefetch(std::uint32_t slot) const {
        __builtin_prefetch(block_ + slot);
        __builtin_prefetch(block_ + slot + kContextSlot - 1);
    }
    void prefetch_bucket(unsigned bucket) const { __builtin_prefetch(&node_heads_[bucket]); }
    void prefetch_bucket_head(unsigned bucket) const {
        if (node_heads_[bucket] != kNone) prefetch(node_heads_[bucket]);
    }
    // Gives the record a node whose extra value (word 5) is set, and puts it into the node
    // index when the record's owner has one.
    void link_node(std::uint32_t record, std::uint32_t node);
    // The same for a record of an indexed owner, whose bucket for the node is known.
    void link_node_in(unsigned bucket, std::uint32_t record, std::uint32_t node);

    // Match nodes by record and a history byte of theirs (the tag): each such group in the
    // order of the record's node list, newest first. The candidate search walks one group
    // instead of the whole list. The 256 groups of a record lie in as many neighbouring
    // buckets, placed by its key, so the nodes of a record in one bucket all have the same
    // tag: a walk skips only the nodes of other records.
    unsigned match_bucket(std::uint32_t key, std::uint32_t tag) const {
        std::uint32_t h = key * 0x9E3779B1u;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return (h + tag) & static_cast<std::uint32_t>(match_heads_.size() - 1);
    }
    std::uint32_t first_match(std::uint32_t record, std::uint32_t tag) const {
        return first_match_in(match_bucket(at(record)[3], tag), record);
    }
    std::uint32_t first_match_in(unsigned bucket, std::uint32_t record) const {
        return match_from(match_heads_[bucket], record);
    }
    std::uint32_t next_match(std::uint32_t node) const { return match_from(at(node)[2], at(node)[1]); }
    void prefetch_group(unsigned bucket) const { __builtin_prefetch(&match_heads_[bucket]); }
    void prefetch_group_head(unsigned bucket) const {
        if (match_heads_[bucket] != kNone) prefetch(match_heads_[bucket]);
    }
    // Puts a node whose position (word 4) is set at the head of the record's list and of the
    // group of `tag`, whose bucket link_match_in is told.
    void link_match(std::uint32_t record, std::uint32_t node, std::uint32_t tag) {
        link_match_in(match_bucket(at(record)[3], tag), record, node, tag);
    }
    void link_match_in(unsigned bucket, std::uint32_t record, std::uint32_t node, std::uint32_t tag);
    // A match record's node list, oldest first (count entries, some kNone), valid until the
    // next match slot is taken or linked.
    const std::uint32_t* match_list(std::uint32_t record) const {
        return at(record)[0] == kNone ? nullptr : lists_.entries(at(record)[0]);
    }
    std::uint32_t match_list_size(std::uint32_t record) const { return at(record)[4]; }
    std::uint32_t match_nodes(std::uint32_t record) const { return at(record)[5]; }

    // A context node's largest count and number of symbols, kept up to date by the model.
    std::uint32_t node_counts(std::uint32_t node) const { return at(node)[3]; }
    void set_node_counts(std::uint32_t node, std::uint32_t largest, std::uint32_t symbols) {
        at(node)[3] = largest | (symbols << 16);
    }

    std::uint32_t take_context();
    std::uint32_t take_match();
    // The accounting of one symbol slot taken: carved, from the free ones, or the last symbol
    // of a context that has two or more (see scan_symbols).
    void take_symbol();
    void free_symbols(std::uint32_t k) { free_symbols_ += k; }
    // A node's symbols, oldest first (n of them, n as its counts say): the one symbol of a
    // node that has one lies in its word 0, more in a block of their own.
    std::uint32_t* symbols(std::uint32_t node, std::uint32_t n) {
        std::uint32_t* w = at(node);
        if (n <= 1) return w;
        if (!syms_.holds(w[0], n)) model_broken();
        return syms_.entries(w[0]);
    }
    const std::uint32_t* symbols(std::uint32_t node, std::uint32_t n) const {
        return const_cast<ModelArena*>(this)->symbols(node, n);
    }
    void prefetch_symbols(std::uint32_t node, std::uint32_t n) const {
        if (n >= 2) syms_.prefetch(at(node)[0]);
    }
    // Takes a symbol slot and puts `entry` at the newest end of the node's symbols; the
    // caller then counts it in the node's counts.
    void append_symbol(std::uint32_t node, std::uint32_t entry);
    // A node's symbols went from `had` to `kept` (the first `kept` entries stay): one left
    // moves into the node, none leaves it without.
    void shrink_symbols(std::uint32_t node, std::uint32_t had, std::uint32_t kept);
    // Sets the symbol of the node's newest entry, if the node still holds symbols.
    void set_newest_symbol(std::uint32_t node, std::uint32_t symbol);

    // Recency lists: `touch` moves a listed node to the newest end, `add` puts a new one there.
    void touch_context(std::uint32_t node) { contexts_.touch(*this, node); }
    void add_context(std::uint32_t node) { contexts_.add(*this, node); }
    void touch_match(std::uint32_t node) { matches_.touch(*this, node); }
    void add_match(std::uint32_t node) { matches_.add(*this, node); }

    // Grows each time a context slot is recycled: records and nodes found while it stays the
    // same are still in place.
    std::uint64_t context_recycles() const { return context_recycles_; }

    std::uint32_t spare_context = kNone;
    std::uint32_t spare_match = kNone;

    // For tests.
    // Checks the context side against everything that refers to it: the recency list, each
    // node's symbols, the free symbols, the key indexes, the node index and each record's node
    // count. Returns what is wrong first, or an empty string. Takes time and memory in
    // proportion to the block.
    std::string audit() const;
    bool full() const { return full_; }
    std::uint32_t free_symbol_count() const { return free_symbols_; }
    std::uint32_t low_mark() const { return low_; }
    std::uint32_t high_mark() const { return high_; }
    std::uint32_t scan_position() const { return scan_; }
    std::uint32_t oldest_context() const { return contexts_.oldest; }
    std::uint32_t oldest_match() const { return matches_.oldest; }

private:
    // Shadow words (see the top of this file).
    static constexpr unsigned kOlder = 0, kNewer = 1, kGroupPrev = 2;

    // A recency list whose neighbour links are words of the slots (in_slot) or of their shadow.
    template <bool InSlot, unsigned OlderWord, unsigned NewerWord>
    struct Recency {
        std::uint32_t oldest = kNone, newest = kNone;
        static std::uint32_t link(const ModelArena& a, std::uint32_t node, unsigned w) {
            return InSlot ? a.at(node)[w] : a.shadow(node, w);
        }
        static void set_link(ModelArena& a, std::uint32_t node, unsigned w, std::uint32_t v) {
            if (InSlot) a.at(node)[w] = v;
            else a.set_shadow(node, w, v);
        }
        void touch(ModelArena& a, std::uint32_t node) {
            if (node == newest) return;
            const std::uint32_t older = link(a, node, OlderWord), newer = link(a, node, NewerWord);
            if (older != kNone) set_link(a, older, NewerWord, newer);
            else oldest = newer;
            if (newer != kNone) set_link(a, newer, OlderWord, older);
            add(a, node);
        }
        void add(ModelArena& a, std::uint32_t node) { push<NewerWord, OlderWord>(a, node, newest, oldest); }
        void add_oldest(ModelArena& a, std::uint32_t node) { push<OlderWord, NewerWord>(a, node, oldest, newest); }
        // Puts a node at the end `end` (its link Outward leads past it), `other` being the
        // opposite end.
        template <unsigned Outward, unsigned Inward>
        static void push(ModelArena& a, std::uint32_t node, std::uint32_t& end, std::uint32_t& other) {
            set_link(a, node, Inward, end);
            set_link(a, node, Outward, kNone);
            if (end != kNone) set_link(a, end, Outward, node);
            else other = node;
            end = node;
        }
        std::uint32_t pop_oldest(ModelArena& a) {
            const std::uint32_t node = oldest;
            if (node == kNone) throw CodingStop{"PPM model arena exhausted"};
            oldest = link(a, node, NewerWord);
            if (oldest != kNone) set_link(a, oldest, OlderWord, kNone);
            else newest = kNone;
            return node;
        }
    };
    struct Owner {
        KeyIndex* keys;
        unsigned field;
        bool indexed;
    };
    void unindex_node(std::uint32_t node);
    std::uint32_t match_from(std::uint32_t node, std::uint32_t record) const {
        for (std::uint32_t steps = 0; node != kNone && at(node)[1] != record; ++steps) {
            if (steps == match_slots_) model_broken();
            node = at(node)[2];
        }
        return node;
    }
    void unindex_match(std::uint32_t node);
    // A node of the record has gone; a record left without nodes leaves the key index and
    // becomes the oldest entry of the recency list.
    void unlink(std::uint32_t record);
    std::uint32_t recycle_context();
    std::uint32_t recycle_match();
    // Moves a match record's live entries, in order, into a new block of `capacity` entries.
    void move_list(std::uint32_t record, std::uint32_t capacity);
    void squeeze_lists();
    void scan_symbols();

    std::uint8_t* block_ = nullptr;
    std::size_t size_ = 0;
    // Slots of each size that the block can hold: no list of them is longer.
    std::uint32_t context_slots_ = 0, match_slots_ = 0;
    std::uint32_t low_ = 0, high_ = 0, scan_ = 0;
    bool full_ = false;
    std::uint64_t context_recycles_ = 0;
    // Symbol slots given back and not yet taken again.
    std::uint32_t free_symbols_ = 0;
    std::uint64_t carved_symbols_ = 0;
    SymbolBlocks syms_;
    Recency<true, 1, 4> contexts_;
    Recency<false, kOlder, kNewer> matches_;
    std::vector<Owner> owners_;
    WordArray shadow_;
    WordArray index_next_;  // by context slot number
    std::vector<std::uint32_t> node_heads_;
    std::vector<std::uint32_t> match_heads_;
    MatchLists lists_;
};

}  // namespace q9::ppm
