#include "codecs/own/ppm_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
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

}  // namespace

WordArray::WordArray(std::size_t words) : bytes_(words * 4) {
    words_ = static_cast<std::uint32_t*>(map_pages(bytes_));
}

WordArray::~WordArray() { ::munmap(words_, bytes_); }

ModelArena::ModelArena(std::size_t size) : size_((size + 3) & ~std::size_t{3}), shadow_(size_ / 4) {
    block_ = static_cast<std::uint8_t*>(map_pages(size_));
    low_ = kContextSlot;
    high_ = static_cast<std::uint32_t>(size_ - kMatchSlot);
    // The first and the last slot start the two recency lists; neither holds anything (their
    // neighbour links in the shadow read as kNone).
    at(0)[0] = kNone;
    contexts_.oldest = contexts_.newest = 0;
    at(high_)[1] = kNone;
    matches_.oldest = matches_.newest = high_;
    node_heads_.assign(chains_for(size_) * 2, kNone);
    match_heads_.assign(chains_for(size_) * 2, kNone);
    spare_context = take_context();
    spare_match = take_match();
}

ModelArena::~ModelArena() { ::munmap(block_, size_); }

void ModelArena::Recency::touch(ModelArena& a, std::uint32_t node) {
    if (node == newest) return;
    const std::uint32_t older = a.shadow(node, kOlder), newer = a.shadow(node, kNewer);
    if (older != kNone) a.set_shadow(older, kNewer, newer);
    else oldest = newer;
    if (newer != kNone) a.set_shadow(newer, kOlder, older);
    add(a, node);
}

void ModelArena::Recency::add(ModelArena& a, std::uint32_t node) {
    a.set_shadow(node, kOlder, newest);
    a.set_shadow(node, kNewer, kNone);
    if (newest != kNone) a.set_shadow(newest, kNewer, node);
    else oldest = node;
    newest = node;
}

void ModelArena::Recency::add_oldest(ModelArena& a, std::uint32_t node) {
    a.set_shadow(node, kOlder, kNone);
    a.set_shadow(node, kNewer, oldest);
    if (oldest != kNone) a.set_shadow(oldest, kOlder, node);
    else newest = node;
    oldest = node;
}

std::uint32_t ModelArena::Recency::pop_oldest(ModelArena& a) {
    const std::uint32_t node = oldest;
    if (node == kNone) throw CodingStop{"PPM model arena exhausted"};
    oldest = a.shadow(node, kNewer);
    if (oldest != kNone) a.set_shadow(oldest, kOlder, kNone);
    else newest = kNone;
    return node;
}

void ModelArena::link_node(std::uint32_t record, std::uint32_t node) {
    std::uint32_t* r = at(record);
    const std::uint32_t first = r[1];
    at(node)[2] = record;
    at(node)[1] = first;
    if (first != kNone) set_shadow(first, kNodePrev, node);
    r[1] = node;
    if (!owners_[r[2]].indexed) return;
    std::uint32_t& head = node_heads_[node_bucket(record, at(node)[5])];
    at(node)[4] = head;
    head = node;
}

void ModelArena::unindex_node(std::uint32_t node) {
    // Buckets are short.
    std::uint32_t* link = &node_heads_[node_bucket(at(node)[2], at(node)[5])];
    while (*link != kNone) {
        if (*link == node) {
            *link = at(node)[4];
            return;
        }
        link = &at(*link)[4];
    }
}

void ModelArena::link_match(std::uint32_t record, std::uint32_t node) {
    std::uint32_t* r = at(record);
    const std::uint32_t first = r[0];
    at(node)[1] = record;
    at(node)[0] = first;
    if (first != kNone) set_shadow(first, kMatchPrev, node);
    r[0] = node;
    std::uint32_t& head = match_heads_[match_bucket(record, match_tag(at(node)[6]))];
    if (head != kNone) set_shadow(head, kGroupPrev, node);
    at(node)[2] = head;
    set_shadow(node, kGroupPrev, kNone);
    head = node;
}

void ModelArena::unindex_match(std::uint32_t node) {
    const std::uint32_t next = at(node)[2], prev = shadow(node, kGroupPrev);
    if (next != kNone) set_shadow(next, kGroupPrev, prev);
    if (prev != kNone) at(prev)[2] = next;
    else match_heads_[match_bucket(at(node)[1], match_tag(at(node)[6]))] = next;
}

void ModelArena::unchain(std::uint32_t record, unsigned link_word) {
    std::uint32_t* r = at(record);
    std::vector<std::uint32_t>& chains = *owners_[r[2]].chains;
    std::uint32_t* link = &chains[chain_of(r[3], chains.size())];
    while (*link != record) {
        if (*link == kNone) return;  // not chained (cannot happen in a sound model)
        link = &at(*link)[link_word];
    }
    *link = r[link_word];
    r[link_word] = kNone;
}

void ModelArena::unlink(std::uint32_t node, std::uint32_t record, unsigned first_word, unsigned next_word,
                        unsigned prev_shadow, unsigned chain_word, Recency& list) {
    std::uint32_t* r = at(record);
    const std::uint32_t next = at(node)[next_word];
    if (r[first_word] == node) {
        if (next != kNone) {
            r[first_word] = next;
        } else {
            unchain(record, chain_word);
            list.add_oldest(*this, record);
        }
        return;
    }
    // Not the first: its previous node is in the shadow.
    const std::uint32_t prev = shadow(node, prev_shadow);
    if (prev == kNone) return;  // not linked (cannot happen in a sound model)
    at(prev)[next_word] = next;
    if (next != kNone) set_shadow(next, prev_shadow, prev);
}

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

std::uint32_t ModelArena::take_symbol() {
    if (!full_) {
        if (low_ < high_ - kSymbolSlot) {
            high_ -= kSymbolSlot;
            return high_;
        }
        full_ = true;
    }
    if (!free_lists_.empty()) {
        const std::uint32_t sym = free_lists_.back();
        const std::uint32_t next = at(sym)[0];
        if (next != kNone) free_lists_.back() = next;
        else free_lists_.pop_back();
        return sym;
    }
    return scan_symbols();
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

std::uint32_t ModelArena::recycle_context() {
    ++context_recycles_;
    const std::uint32_t slot = contexts_.pop_oldest(*this);
    std::uint32_t* n = at(slot);
    const std::uint32_t first_sym = n[0];
    if (first_sym == kNone || first_sym < high_) return slot;  // a record given back, or empty
    // Its symbols go in front of the free list, as they are linked.
    free_lists_.push_back(first_sym);
    n[0] = kNone;
    const std::uint32_t record = n[2];
    if (owners_[at(record)[2]].indexed) unindex_node(slot);
    unlink(slot, record, 1, 1, kNodePrev, 0, contexts_);
    return slot;
}

std::uint32_t ModelArena::scan_symbols() {
    // Looks for a context with two or more symbols, going on from where the last scan
    // stopped; its last symbol is taken. A full lap without one: nothing can be recycled.
    const std::uint32_t slots = low_ / kContextSlot + 1;
    for (std::uint32_t step = 0; step <= slots; ++step) {
        scan_ += kContextSlot;
        if (scan_ >= low_) scan_ = 0;
        const std::uint32_t first = at(scan_)[0];
        if (first == kNone || first < high_) continue;
        if (at(first)[0] == kNone) continue;
        std::uint32_t prev = first;
        std::uint32_t cur = at(first)[0];
        std::uint32_t largest = at(first)[1] & 0xFFFFu, symbols = 1;
        while (at(cur)[0] != kNone) {
            prev = cur;
            largest = std::max(largest, at(cur)[1] & 0xFFFFu);
            ++symbols;
            cur = at(cur)[0];
        }
        at(prev)[0] = kNone;
        set_node_counts(scan_, largest, symbols);
        return cur;
    }
    throw CodingStop{"PPMcoder_DecodeArray failed!"};
}

std::uint32_t ModelArena::recycle_match() {
    const std::uint32_t slot = matches_.pop_oldest(*this);
    const std::uint32_t record = at(slot)[1];
    if (record == kNone) return slot;  // a record given back, or the initial slot
    unindex_match(slot);
    unlink(slot, record, 0, 0, kMatchPrev, 1, matches_);
    return slot;
}

}  // namespace q9::ppm
