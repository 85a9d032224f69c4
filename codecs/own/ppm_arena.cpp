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

// Buckets of the node index and of the match groups: a power of two, about one for every
// 64 bytes of arena, or for every byte of a member that fills less of it.
std::size_t buckets_for(std::size_t arena_size, std::size_t member) {
    std::size_t n = std::size_t{1} << 15;
    while (n < (std::size_t{1} << 20) && n * 64 < arena_size && (member == 0 || n < member)) n *= 2;
    return n;
}

}  // namespace

KeyIndex::KeyIndex(unsigned fields, unsigned direct_bits)
    : fields_(fields), stride_(fields + 2), direct_(direct_bits != 0) {
    if (direct_) {
        words_.assign((std::size_t{1} << direct_bits) * fields_, kNone);
        direct_mask_ = (1u << direct_bits) - 1;
    } else {
        mask_ = 1023;
        shift_ = 32 - 10;
        blank(words_, mask_ + 1);
    }
}

void KeyIndex::blank(std::vector<std::uint32_t>& words, std::size_t entries) const {
    words.assign(entries * stride_, kNone);
    for (std::size_t i = 0; i < entries; ++i) words[i * stride_ + 1] = 0;
}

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
        if (((j - h) & mask_) >= ((j - i) & mask_)) {
            std::copy(later, later + stride_, &words_[i * stride_]);
            later[1] = 0;
            for (unsigned f = 0; f < fields_; ++f) later[2 + f] = kNone;
            i = j;
        }
    }
}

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
    if (words_ == nullptr) {
        words_ = static_cast<std::uint32_t*>(map_pages(words * 4));
    } else {
        void* p = ::mremap(words_, reserved_ * 4, words * 4, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        words_ = static_cast<std::uint32_t*>(p);
    }
    reserved_ = words;
}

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

void MatchLists::give_back(std::uint32_t block) {
    words_[block] = kNone;
    left_ += 2 + std::size_t{kEntry} * words_[block + 1];
}

WordArray::WordArray(std::size_t words) : bytes_(words * 4) {
    words_ = static_cast<std::uint32_t*>(map_pages(bytes_));
}

WordArray::~WordArray() { ::munmap(words_, bytes_); }

ModelArena::ModelArena(std::size_t size, std::size_t member)
    : size_((size + 3) & ~std::size_t{3}), shadow_(size_ / 8 + 4), index_next_(size_ / kContextSlot + 1) {
    block_ = static_cast<std::uint8_t*>(map_pages(size_));
    low_ = kContextSlot;
    high_ = static_cast<std::uint32_t>(size_ - kMatchSlot);
    // The first and the last slot start the two recency lists; neither holds anything (the
    // match slot's neighbour links in the shadow read as kNone).
    at(0)[0] = kNone;
    at(0)[1] = at(0)[4] = kNone;
    contexts_.oldest = contexts_.newest = 0;
    at(high_)[1] = kNone;
    matches_.oldest = matches_.newest = high_;
    node_heads_.assign(buckets_for(size_, member), kNone);
    match_heads_.assign(buckets_for(size_, member), kNone);
    spare_context = take_context();
    spare_match = take_match();
}

ModelArena::~ModelArena() { ::munmap(block_, size_); }

void ModelArena::Recency::touch(ModelArena& a, std::uint32_t node) {
    if (node == newest) return;
    const std::uint32_t older = link(a, node, older_word), newer = link(a, node, newer_word);
    if (older != kNone) set_link(a, older, newer_word, newer);
    else oldest = newer;
    if (newer != kNone) set_link(a, newer, older_word, older);
    add(a, node);
}

void ModelArena::Recency::add(ModelArena& a, std::uint32_t node) {
    set_link(a, node, older_word, newest);
    set_link(a, node, newer_word, kNone);
    if (newest != kNone) set_link(a, newest, newer_word, node);
    else oldest = node;
    newest = node;
}

void ModelArena::Recency::add_oldest(ModelArena& a, std::uint32_t node) {
    set_link(a, node, older_word, kNone);
    set_link(a, node, newer_word, oldest);
    if (oldest != kNone) set_link(a, oldest, older_word, node);
    else newest = node;
    oldest = node;
}

std::uint32_t ModelArena::Recency::pop_oldest(ModelArena& a) {
    const std::uint32_t node = oldest;
    if (node == kNone) throw CodingStop{"PPM model arena exhausted"};
    oldest = link(a, node, newer_word);
    if (oldest != kNone) set_link(a, oldest, older_word, kNone);
    else newest = kNone;
    return node;
}

void ModelArena::link_node(std::uint32_t record, std::uint32_t node) {
    std::uint32_t* r = at(record);
    at(node)[2] = record;
    r[1] = node;
    ++r[4];
    if (!owners_[r[2]].indexed) return;
    std::uint32_t& head = node_heads_[node_bucket(record, at(node)[5])];
    index_next_.set(node / kContextSlot, head);
    head = node;
}

void ModelArena::unindex_node(std::uint32_t node) {
    // Buckets are short.
    std::uint32_t* head = &node_heads_[node_bucket(at(node)[2], at(node)[5])];
    const std::uint32_t after = index_next_.get(node / kContextSlot);
    if (*head == node) {
        *head = after;
        return;
    }
    for (std::uint32_t cur = *head; cur != kNone;) {
        const std::uint32_t next = index_next_.get(cur / kContextSlot);
        if (next == node) {
            index_next_.set(cur / kContextSlot, after);
            return;
        }
        cur = next;
    }
}

void ModelArena::link_match(std::uint32_t record, std::uint32_t node, std::uint32_t tag) {
    std::uint32_t* r = at(record);
    if (r[0] == kNone) {
        r[0] = lists_.take(record, 1);
        r[4] = r[5] = 0;
    } else if (r[4] == lists_.capacity(r[0])) {
        // Full: a list that holds mostly recycled entries moves to a block as large, others to
        // one twice as large.
        const std::uint32_t cap = lists_.capacity(r[0]);
        move_list(record, r[5] * 2 <= cap ? cap : cap * 2);
    }
    std::uint32_t* e = lists_.entries(r[0]) + std::size_t{MatchLists::kEntry} * r[4];
    e[0] = at(node)[4];
    e[1] = node;
    at(node)[0] = r[4]++;
    ++r[5];
    at(node)[1] = record;
    std::uint32_t& head = match_heads_[match_bucket(record, tag)];
    if (head != kNone) set_shadow(head, kGroupPrev, node);
    at(node)[2] = head;
    set_shadow(node, kGroupPrev, kNone);
    at(node)[6] = (at(node)[6] & 0xFFu) | (tag << 8);
    head = node;
}

void ModelArena::unindex_match(std::uint32_t node) {
    const std::uint32_t next = at(node)[2], prev = shadow(node, kGroupPrev);
    if (next != kNone) set_shadow(next, kGroupPrev, prev);
    if (prev != kNone) at(prev)[2] = next;
    else match_heads_[match_bucket(at(node)[1], (at(node)[6] >> 8) & 0xFFu)] = next;
}

void ModelArena::unlink(std::uint32_t record) {
    std::uint32_t* r = at(record);
    if (r[4] == 0 || --r[4] != 0) return;
    const Owner& owner = owners_[r[2]];
    owner.keys->erase(r[3], owner.field);
    contexts_.add_oldest(*this, record);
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
    unlink(record);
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
    std::uint32_t* r = at(record);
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
    lists_.give_back(old);
    r[0] = block;
    r[4] = n;
    squeeze_lists();
}

}  // namespace q9::ppm
