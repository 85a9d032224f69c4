/*
 * Hands out slots from one mapped block and takes them back once it is used up. Context slots are
 * carved upward from low_, symbol and match slots downward from high_; the first request that does
 * not fit sets full_, and from then on requests recycle, even a small one that would still fit.
 * The oldest context or match is taken out of its index and its record's node list before reuse; a
 * record left empty goes to the oldest end of the list, next in line. A slot just taken is on no
 * recency list: the caller fills it and adds it.
 */
#include "codecs/own/ppm_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "codecs/own/ppm_coder.hpp"

namespace q9::ppm {

ModelArena::ModelArena(std::size_t size) : size_((size + 3) & ~std::size_t{3}) {
    // Anonymous pages read as zeros and cost nothing until they are written: a small
    // member at a high level touches only what it uses.
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    block_ = static_cast<std::uint8_t*>(p);
    low_ = kContextSlot;
    high_ = static_cast<std::uint32_t>(size_ - kMatchSlot);
    // The first and the last slot start the two recency lists; neither holds anything.
    at(0)[0] = kNone;
    at(0)[3] = at(0)[4] = kNone;
    contexts_.oldest = contexts_.newest = 0;
    at(high_)[1] = kNone;
    at(high_)[2] = at(high_)[3] = kNone;
    matches_.oldest = matches_.newest = high_;
    // The tables have twice the chain count, still a power of two because the bucket functions
    // mask with size - 1. A 16 MiB arena gives 131072 chains and so 262144 heads in each table.
    node_heads_.assign(chains_for(size_) * 2, kNone);
    match_heads_.assign(chains_for(size_) * 2, kNone);
    // One slot of each kind is held ready, outside the recency lists. The model builds a new node
    // in the spare and refills it afterwards, so no recycling comes between finding a record and
    // linking the node under it.
    spare_context = take_context();
    spare_match = take_match();
}

ModelArena::~ModelArena() { ::munmap(block_, size_); }

void ModelArena::Recency::touch(ModelArena& a, std::uint32_t node) {
    if (node == newest) return;
    std::uint32_t* n = a.at(node);
    const std::uint32_t older = n[older_word], newer = n[newer_word];
    if (older != kNone) a.at(older)[newer_word] = newer;
    else oldest = newer;
    if (newer != kNone) a.at(newer)[older_word] = older;
    add(a, node);
}

void ModelArena::Recency::add(ModelArena& a, std::uint32_t node) {
    std::uint32_t* n = a.at(node);
    n[older_word] = newest;
    n[newer_word] = kNone;
    if (newest != kNone) a.at(newest)[newer_word] = node;
    else oldest = node;
    newest = node;
}

void ModelArena::Recency::add_oldest(ModelArena& a, std::uint32_t node) {
    std::uint32_t* n = a.at(node);
    n[older_word] = kNone;
    n[newer_word] = oldest;
    if (oldest != kNone) a.at(oldest)[older_word] = node;
    else newest = node;
    oldest = node;
}

std::uint32_t ModelArena::Recency::pop_oldest(ModelArena& a) {
    const std::uint32_t node = oldest;
    if (node == kNone) throw CodingStop{"PPM model arena exhausted"};
    oldest = a.at(node)[newer_word];
    if (oldest != kNone) a.at(oldest)[older_word] = kNone;
    else newest = kNone;
    return node;
}

void ModelArena::index_node(std::uint32_t node) {
    const std::size_t slot = node / kContextSlot;
    if (slot >= node_next_.size()) node_next_.resize(std::max(slot + 1, node_next_.size() * 2), kNone);
    std::uint32_t& head = node_heads_[node_bucket(at(node)[2], at(node)[5])];
    node_next_[slot] = head;
    head = node;
}

void ModelArena::index_match(std::uint32_t node) {
    const std::size_t ord = match_ord(node);
    if (ord >= match_link_.size()) match_link_.resize(std::max(ord + 1, match_link_.size() * 2), kNone);
    std::uint32_t& head = match_heads_[match_bucket(at(node)[1], match_tag(at(node)[6]))];
    match_link_[ord] = head;
    head = node;
}

// Follows a pointer to the link rather than the node, so a head and an inner link are cut the same
// way. It must run while words 1 and 6 still hold the values the node was indexed under, since
// they pick the bucket.
void ModelArena::unindex_match(std::uint32_t node) {
    std::uint32_t* link = &match_heads_[match_bucket(at(node)[1], match_tag(at(node)[6]))];
    while (*link != kNone) {
        if (*link == node) {
            *link = match_link_[match_ord(node)];
            return;
        }
        link = &match_link_[match_ord(*link)];
    }
}

// As unindex_match, but here words 2 and 5 pick the bucket and must still be intact.
void ModelArena::unindex_node(std::uint32_t node) {
    std::uint32_t* link = &node_heads_[node_bucket(at(node)[2], at(node)[5])];
    while (*link != kNone) {
        if (*link == node) {
            *link = node_next_[node / kContextSlot];
            return;
        }
        link = &node_next_[*link / kContextSlot];
    }
}

// Finds the chain through the owner and key in words 2 and 3, so it has to run before add_oldest,
// which writes its links over the key of a context record and over both words of a match record.
void ModelArena::unchain(std::uint32_t record, unsigned link_word) {
    std::uint32_t* r = at(record);
    std::vector<std::uint32_t>& chains = *owners_[r[2]];
    std::uint32_t* link = &chains[chain_of(r[3], chains.size())];
    while (*link != record) {
        if (*link == kNone) return;  // not chained (cannot happen in a sound model)
        link = &at(*link)[link_word];
    }
    *link = r[link_word];
    r[link_word] = kNone;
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
    // Symbols freed before the block was full have waited here: until then new ones are carved
    // instead.
    if (free_symbols_ != kNone) {
        const std::uint32_t sym = free_symbols_;
        free_symbols_ = at(sym)[0];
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
    // Counted first, even for a slot that turns out to be empty, so that offsets remembered from
    // before are no longer taken as current by the model.
    ++context_recycles_;
    const std::uint32_t slot = contexts_.pop_oldest(*this);
    std::uint32_t* n = at(slot);
    const std::uint32_t first_sym = n[0];
    if (first_sym == kNone || first_sym < high_) return slot;  // a record given back, or empty
    // Its symbols go in front of the free list.
    std::uint32_t last = first_sym;
    while (at(last)[0] != kNone) last = at(last)[0];
    at(last)[0] = free_symbols_;
    free_symbols_ = first_sym;
    n[0] = kNone;
    unindex_node(slot);
    // Unlink it from its record; a record left without nodes is recycled next.
    const std::uint32_t record = n[2];
    std::uint32_t* r = at(record);
    if (r[1] == slot) {
        if (n[1] != kNone) {
            r[1] = n[1];
        } else {
            unchain(record, 0);
            contexts_.add_oldest(*this, record);
        }
    } else {
        std::uint32_t prev = r[1];
        while (prev != kNone && at(prev)[1] != slot) prev = at(prev)[1];
        if (prev != kNone) at(prev)[1] = n[1];
    }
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
        // Word 0 of a context record is a chain link, an offset below high_, so records are passed
        // over here. Contexts with one symbol are passed over next, so the scan does not empty a
        // context.
        if (first == kNone || first < high_) continue;
        if (at(first)[0] == kNone) continue;
        std::uint32_t prev = first;
        std::uint32_t cur = at(first)[0];
        // New symbols go in at the head, so the last one is the one that has been in the list
        // longest.
        while (at(cur)[0] != kNone) {
            prev = cur;
            cur = at(cur)[0];
        }
        at(prev)[0] = kNone;
        return cur;
    }
    throw CodingStop{"PPMcoder_DecodeArray failed!"};
}

std::uint32_t ModelArena::recycle_match() {
    const std::uint32_t slot = matches_.pop_oldest(*this);
    std::uint32_t* n = at(slot);
    const std::uint32_t record = n[1];
    if (record == kNone) return slot;  // a record given back, or the initial slot
    // Needs the record and history byte in words 1 and 6, which the next user of the slot
    // overwrites.
    unindex_match(slot);
    std::uint32_t* r = at(record);
    if (r[0] == slot) {
        if (n[0] != kNone) {
            r[0] = n[0];
        } else {
            unchain(record, 1);
            matches_.add_oldest(*this, record);
        }
    } else {
        std::uint32_t prev = r[0];
        while (prev != kNone && at(prev)[0] != slot) prev = at(prev)[0];
        if (prev != kNone) at(prev)[0] = n[0];
    }
    return slot;
}

}  // namespace q9::ppm
