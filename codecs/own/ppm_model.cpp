#include "codecs/own/ppm_model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace q9::ppm {

namespace {

// Field access for the slot layouts of ppm_arena.hpp.
inline std::uint32_t lo16(std::uint32_t w) { return w & 0xFFFFu; }
inline std::uint32_t hi16(std::uint32_t w) { return w >> 16; }
inline std::uint32_t pack16(std::uint32_t lo, std::uint32_t hi) { return (lo & 0xFFFFu) | (hi << 16); }

constexpr std::uint32_t kHalveAt = 32256;
constexpr std::uint32_t kRescaleAt = 32768;
constexpr unsigned kMatchMin = 7;         // best length before a candidate is measured
constexpr unsigned kMatchCompare = 896;   // bytes compared per candidate at most
constexpr unsigned kMatchLongest = 900;   // with the four key bytes
constexpr unsigned kMatchCandidates = 16;
constexpr std::uint32_t kPlaceholder = 0;  // symbol of a node whose byte is not decoded yet

// A match node keeps in word 3 the history bytes 0 to 3 places before its position (lowest
// byte: 0). Most candidates differ there, so they are measured without a visit to a far part
// of the history.
inline std::uint32_t near_bytes(const std::uint8_t* x, std::size_t pos) {
    return std::uint32_t{x[pos]} | (std::uint32_t{x[pos - 1]} << 8) | (std::uint32_t{x[pos - 2]} << 16) |
           (std::uint32_t{x[pos - 3]} << 24);
}
// The number of equal bytes going backwards from a node's position and from `hist` (whose
// bytes of word 3 are `near` and `here`), at most kMatchCompare. Most candidates differ
// within a few bytes, which are compared one by one; a longer match goes on eight bytes at a
// time. Both positions are at least kMatchCompare bytes into the history.
inline unsigned match_length(std::uint32_t near, std::uint32_t here, std::uint32_t pos, const std::uint8_t* x,
                             std::size_t hist) {
    if (const std::uint32_t diff = near ^ here) return static_cast<unsigned>(__builtin_ctz(diff)) / 8;
    constexpr unsigned kBytewise = 16;
    static_assert((kMatchCompare - kBytewise) % 8 == 0);
    unsigned j = 4;
    for (; j < kBytewise; ++j)
        if (x[pos - j] != x[hist - j]) return j;
    for (; j < kMatchCompare; j += 8) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, x + pos - j - 7, 8);
        std::memcpy(&b, x + hist - j - 7, 8);
        if (const std::uint64_t diff = a ^ b) {
            // The byte nearest the positions is the last of the eight in memory.
            const int top = std::endian::native == std::endian::little ? __builtin_clzll(diff) : __builtin_ctzll(diff);
            return j + static_cast<unsigned>(top) / 8;
        }
    }
    return kMatchCompare;
}

struct OrderSetup {
    unsigned order;
    int see;  // 0 plain, 1 one-symbol SEE, 2 one-symbol and escape SEE
};

// Orders of each model, highest first, and whether it has the match stage.
struct ModelSetup {
    bool match;
    std::vector<OrderSetup> orders;
};

// In each set that has orders, the highest gets both kinds of SEE, and orders 4 and 5 below it get
// the one-symbol kind. Numbers outside 1 to 8 share the full set, including those from 9 up, for
// which step() chooses a starting order.
ModelSetup setup_of(unsigned model) {
    const std::vector<OrderSetup> full = {{8, 2}, {5, 1}, {4, 1}, {3, 0}, {2, 0}, {1, 0}};
    switch (model) {
    case 1: return {true, {{5, 2}, {4, 1}, {3, 0}, {2, 0}, {1, 0}}};
    case 2: return {true, {{4, 2}, {3, 0}, {2, 0}, {1, 0}}};
    case 3: return {false, {{3, 2}, {2, 0}, {1, 0}}};
    case 4: return {false, {{2, 2}, {1, 0}}};
    case 5: return {false, {{1, 2}}};
    case 6: return {false, {}};
    case 7: return {true, {{7, 2}, {5, 1}, {4, 1}, {3, 0}, {2, 0}, {1, 0}}};
    case 8: return {true, {{6, 2}, {5, 1}, {4, 1}, {3, 0}, {2, 0}, {1, 0}}};
    default: return {true, full};
    }
}

}  // namespace

struct PpmModel::Order {
    unsigned order = 0;
    bool see1 = false, see2 = false;
    std::uint32_t owner = 0;
    KeyIndex* keys = nullptr;  // its records (up to order 4: their one node) by key
    unsigned field = 0;
    // One-symbol SEE, by the low five key bits and then the count class (see see1_index), so
    // that the classes the estimate goes through lie side by side.
    std::array<std::uint16_t, 512> be{}, bt{};  // escapes, totals
    std::array<std::uint32_t, 512> ratio{};     // bt / be where bt > 10, else 0
    std::array<std::uint16_t, 128> en{}, es{};  // escape SEE: escapes, totals
    int error = 0;
    std::uint32_t pending = kNone;  // unpacking: the node given a symbol (its newest) in this byte
    bool escaped = false;           // tried in this byte without coding it
    // The record and node that the starting-order choice found in this byte (kNone: absent),
    // kept for the coding or update step while no context slot has been recycled since.
    bool found = false;
    std::uint32_t found_record = kNone, found_node = kNone;
    std::uint64_t found_at = 0;
    // The node index bucket of this byte's context (orders above 4), worked out once a byte.
    unsigned bucket = 0;

    void set_error(int code) {
        if (error == 0) error = code;
    }
    // The bytes of key and extra that the order's context takes, set with the order.
    std::uint32_t key_mask = ~0u, extra_mask = 0;
    void set_order(unsigned k) {
        order = k;
        key_mask = k >= 4 ? ~0u : (1u << (8 * k)) - 1;
        extra_mask = k <= 4 ? 0 : k == 8 ? ~0u : (1u << (8 * (k - 4))) - 1;
    }
    std::uint32_t record_key(std::uint32_t key) const { return key & key_mask; }
    std::uint32_t extra_value(std::uint32_t extra) const { return extra & extra_mask; }
    void refresh_ratio(unsigned index) { ratio[index] = bt[index] > 10 ? bt[index] / be[index] : 0; }
    // A one-symbol SEE entry whose total passed kHalveAt halves; its escapes stay at least 1.
    void halve_see1(unsigned index) {
        if (bt[index] <= kHalveAt) return;
        bt[index] = static_cast<std::uint16_t>(bt[index] >> 1);
        be[index] = static_cast<std::uint16_t>(be[index] >> 1);
        if (be[index] == 0) {
            be[index] = 1;
            ++bt[index];
        }
    }
    // The one-symbol SEE entry of a context whose symbol has count c: class min(c, 15).
    static unsigned see1_index(std::uint32_t c, std::uint32_t rkey) {
        return (rkey & 31) * 16 + std::min<std::uint32_t>(c, 15);
    }
    // (A total is never 0; the mask keeps even that inside the table.)
    static unsigned see_index(std::uint32_t total, std::uint32_t rkey) {
        return ((std::min<std::uint32_t>(total, 16) - 1) * 8 + (rkey & 7)) & 127;
    }
    // Up to order 4 the extra value is always 0, so a record holds at most one node and the
    // key index refers to that node.
    bool single_node() const { return order <= 4; }
};

struct PpmModel::Match {
    std::uint32_t owner = 0;
    KeyIndex* keys = nullptr;
    unsigned field = 0;
    std::array<std::uint16_t, 512> h{}, t{};  // misses, totals
    int error = 0;
    // This byte's state between the two phases.
    std::uint32_t record = kNone;
    std::uint32_t best = kNone;
    std::uint32_t created = kNone;
    unsigned bucket = 0;  // the group bucket of the record's key and this byte's tag
    unsigned length = 0;
    bool coded = false;
};

PpmModel::PpmModel(unsigned model, std::size_t arena_size, RangeEncoder* enc, RangeDecoder* dec,
                   std::size_t member)
    : model_(model), enc_(enc), dec_(dec) {
    arena_ = std::make_unique<ModelArena>(arena_size, member);
    if (model >= 9) logs_ = std::make_unique<LogCache>();
    const ModelSetup setup = setup_of(model);
    // Orders 1 and 2 find their records in plain tables, order 3 in its own index; the orders
    // from 4 up and the match stage share one index of the whole four-byte key, so that one
    // probe finds all their records.
    unsigned whole_key = setup.match ? 1 : 0;
    for (const OrderSetup& os : setup.orders) whole_key += os.order >= 4;
    KeyIndex* shared = nullptr;
    unsigned shared_fields = 0;
    if (whole_key > 0) {
        keys_.push_back(std::make_unique<KeyIndex>(whole_key, 0));
        shared = keys_.back().get();
    }
    whole_key_ = shared;
    for (auto it = setup.orders.rbegin(); it != setup.orders.rend(); ++it) {
        auto o = std::make_unique<Order>();
        o->set_order(it->order);
        o->see1 = it->see >= 1;
        o->see2 = it->see >= 2;
        if (o->order >= 4) {
            o->keys = shared;
            o->field = shared_fields++;
        } else {
            keys_.push_back(std::make_unique<KeyIndex>(1, o->order == 3 ? 0 : 8 * o->order));
            o->keys = keys_.back().get();
        }
        o->owner = arena_->add_owner(o->keys, o->field, !o->single_node());
        for (unsigned i = 0; i < 512; ++i) {
            const unsigned cls = i % 16;
            o->be[i] = 1;
            o->bt[i] = static_cast<std::uint16_t>(cls <= 1 ? 2 : cls == 2 ? 7 : cls == 3 ? 20 : 61);
            o->refresh_ratio(i);
        }
        for (unsigned i = 0; i < 128; ++i) {
            o->en[i] = 1;
            o->es[i] = static_cast<std::uint16_t>(i / 8 + 2);
        }
        orders_.insert(orders_.begin(), std::move(o));
    }
    if (setup.match) {
        match_ = std::make_unique<Match>();
        match_->keys = shared;
        match_->field = shared_fields++;
        match_->owner = arena_->add_owner(match_->keys, match_->field, true);
        for (unsigned i = 0; i < 512; ++i) {
            match_->h[i] = 1;
            match_->t[i] = static_cast<std::uint16_t>(i < 32 ? 7 : 100);
        }
    }
}

PpmModel::~PpmModel() = default;

int PpmModel::error() const {
    for (const auto& o : orders_)
        if (o->error != 0) return o->error;
    return match_ ? match_->error : 0;
}

// ---- contexts -----------------------------------------------------------------------

namespace {

// A new symbol with count 1 at the newest end of the context's symbols; returns the node.
std::uint32_t add_symbol(ModelArena& a, std::uint32_t node, std::uint32_t symbol) {
    a.append_symbol(node, pack16(1, symbol));
    const std::uint32_t counts = a.node_counts(node);
    a.set_node_counts(node, std::max<std::uint32_t>(lo16(counts), 1), hi16(counts) + 1);
    return node;
}

// A count of the context's symbols has grown to c.
void count_grew(ModelArena& a, std::uint32_t node, std::uint32_t c) {
    const std::uint32_t counts = a.node_counts(node);
    if (c > lo16(counts)) a.set_node_counts(node, c, hi16(counts));
}

void rescale(ModelArena& a, std::uint32_t node) {
    std::uint32_t* n = a.at(node);
    const std::uint32_t esc = (hi16(n[6]) >> 1) + 1;
    std::uint32_t total = esc, largest = 0, symbols = 0;
    const std::uint32_t had = hi16(n[3]);
    if (had != 0) {
        std::uint32_t* e = a.symbols(node, had);
        for (std::uint32_t i = 0; i < had; ++i) {
            const std::uint32_t c = lo16(e[i]);
            if (c <= 1) continue;
            e[symbols++] = pack16(c >> 1, hi16(e[i]));
            total += c >> 1;
            largest = std::max(largest, c >> 1);
        }
        a.free_symbols(had - symbols);
        a.shrink_symbols(node, had, symbols);
        if (symbols == 0) n[0] = kNone;
    }
    n[6] = pack16(total, esc);
    a.set_node_counts(node, largest, symbols);
}

// The widened one-symbol estimate (e escapes in t) of a context whose symbol has count c. A
// lower class g is added when t / e < bt[g] / be[g] (integer quotients) and bt[g] > 10; its
// quotient is kept in `ratio` (0 when bt[g] <= 10, which no quotient of t / e is below).
void binary_estimate(const PpmModel::Order& o, unsigned index, std::uint32_t c, std::uint32_t& e, std::uint32_t& t) {
    if (o.bt[index] >= 10) {
        e = o.be[index];
        t = o.bt[index];
    } else {
        e = 1;
        t = c + 1;
    }
    std::uint32_t q = t / e;
    // The classes below, down to class 1.
    const unsigned base = index & ~15u;
    for (unsigned k = index & 15u; k > 1;) {
        const unsigned g = base + --k;
        if (q < o.ratio[g]) {
            t += o.bt[g];
            e += o.be[g];
            q = t / e;
        }
    }
}

}  // namespace

// The record and the node of this byte's context of order o (kNone when absent), from what
// the key index holds for its record key.
[[gnu::always_inline]] static inline void context_of(const ModelArena& a, const PpmModel::Order& o, std::uint32_t ref,
                                                     std::uint32_t xv, std::uint32_t& rec, std::uint32_t& node) {
    if (o.single_node()) {
        node = ref;
        rec = node == kNone ? kNone : a.at(node)[2];
    } else {
        rec = ref;
        node = rec == kNone ? kNone : a.find_node_in(o.bucket, rec, xv);
    }
}

// Finds or makes the context of order o; a new one holds the byte (or a pending symbol)
// and codes nothing: `node` is then kNone. The lookup is inlined; the making is not.
static void make_context(ModelArena& a, PpmModel::Order& o, std::uint32_t rkey, std::uint32_t xv, std::uint32_t rec,
                         std::uint32_t symbol, bool decoding);

[[gnu::always_inline]] static inline std::uint32_t lookup_context(ModelArena& a, PpmModel::Order& o, std::uint32_t rkey,
                                                                  std::uint32_t xv, std::uint32_t symbol,
                                                                  bool decoding) {
    std::uint32_t rec = kNone, node = kNone;
    if (o.found && o.found_at == a.context_recycles()) {
        rec = o.found_record;
        node = o.found_node;
    } else {
        context_of(a, o, o.keys->get(rkey, o.field), xv, rec, node);
    }
    if (node != kNone) {
        a.touch_context(node);
        return node;
    }
    make_context(a, o, rkey, xv, rec, symbol, decoding);
    return kNone;
}

void make_context(ModelArena& a, PpmModel::Order& o, std::uint32_t rkey, std::uint32_t xv, std::uint32_t rec,
                  std::uint32_t symbol, bool decoding) {
    std::uint32_t node = kNone;
    if (rec == kNone) {
        rec = a.take_context();
        std::uint32_t* r = a.at(rec);
        r[0] = kNone;
        r[1] = kNone;
        r[2] = o.owner;
        r[3] = rkey;
        r[4] = 0;
        if (!o.single_node()) o.keys->set(rkey, o.field, rec);
    }
    node = a.spare_context;
    a.at(node)[0] = kNone;
    a.at(node)[2] = rec;
    a.add_context(node);
    a.set_node_counts(node, 0, 0);
    const std::uint32_t sym = add_symbol(a, node, decoding ? kPlaceholder : symbol);
    if (decoding) o.pending = sym;
    std::uint32_t* n = a.at(node);
    n[6] = pack16(2, 1);
    n[5] = xv;
    if (o.single_node()) a.link_node(rec, node);
    else a.link_node_in(o.bucket, rec, node);
    if (o.single_node()) o.keys->set(rkey, o.field, node);
    a.spare_context = a.take_context();
}

bool PpmModel::code_order(Order& o, unsigned& byte, std::uint32_t key, std::uint32_t extra) {
    ModelArena& a = *arena_;
    const std::uint32_t rkey = o.record_key(key);
    const std::uint32_t node = lookup_context(a, o, rkey, o.extra_value(extra), byte, decoding());
    o.escaped = true;
    if (node == kNone) return false;
    const std::uint32_t count = hi16(a.node_counts(node));
    std::uint32_t* const syms = a.symbols(node, count);

    if (o.see1 && count == 1) {
        // One symbol: a yes/no decision with the one-symbol SEE.
        std::uint32_t* const first = syms;
        std::uint32_t c = lo16(*first);
        const std::uint32_t sym = hi16(*first);
        const unsigned index = Order::see1_index(c, rkey);
        o.halve_see1(index);
        std::uint32_t e = 0, t = 0;
        binary_estimate(o, index, c, e, t);
        while (t >= 32768) {
            t >>= 1;
            e >>= 1;
            if (e == 0) {
                e = 1;
                ++t;
            }
        }
        std::uint32_t total = lo16(a.at(node)[6]);
        std::uint32_t esc = hi16(a.at(node)[6]);
        if (total > kHalveAt) {
            c >>= 1;
            total = c + 1;
        }
        const bool excluded = is_excluded(sym);
        bool hit;
        if (decoding()) hit = !excluded && dec_->count(t) >= e;
        else hit = byte == sym;
        if (hit) {
            code(e, t, t);
            *first = pack16(c + 1, sym);
            a.set_node_counts(node, c + 1, 1);
            a.at(node)[6] = pack16(total + 1, esc);
            o.bt[index] = static_cast<std::uint16_t>(o.bt[index] + 20);
            o.refresh_ratio(index);
            byte = sym;
            o.escaped = false;
            return true;
        }
        if (!excluded) {
            code(0, e, t);
            exclude(sym);
        }
        *first = pack16(c, sym);
        a.set_node_counts(node, c, 1);
        o.be[index] = static_cast<std::uint16_t>(o.be[index] + 18);
        o.bt[index] = static_cast<std::uint16_t>(o.bt[index] + 20);
        o.refresh_ratio(index);
        a.at(node)[6] = pack16(total + 2, esc + 1);
        const std::uint32_t s = add_symbol(a, node, decoding() ? kPlaceholder : byte);
        if (decoding()) o.pending = s;
        return false;
    }

    // General case: the byte among the symbols not excluded, after the escape decision.
    const std::uint32_t w = hi16(a.at(node)[6]);
    std::uint32_t cum = w, lo = 0, hi = 0, n = 0;
    std::uint32_t found = kNone;
    // Newest first.
    for (std::uint32_t s = count; s-- > 0;) {
        const std::uint32_t sv = hi16(syms[s]);
        const std::uint32_t c = lo16(syms[s]);
        if (!decoding() && sv == byte) {
            lo = cum;
            hi = cum + c;
            found = s;
        } else if (is_excluded(sv)) {
            continue;
        }
        cum += c;
        ++n;
    }
    const std::uint32_t total = cum;
    bool escape = found == kNone;
    escape = escape_step(o, w, total, n, rkey, escape);
    if (!escape) {
        if (decoding()) {
            const std::uint32_t t = dec_->count(total - w);
            std::uint32_t q = 0;
            for (std::uint32_t s = count; s-- > 0;) {
                const std::uint32_t sv = hi16(syms[s]);
                if (is_excluded(sv)) continue;
                const std::uint32_t c = lo16(syms[s]);
                if (t < q + c) {
                    found = s;
                    lo = q + w;
                    hi = q + w + c;
                    break;
                }
                q += c;
            }
            if (found == kNone) {
                o.set_error(3);
                throw CodingStop{"PPMcoder_DecodeArray failed!"};
            }
            byte = hi16(syms[found]);
        }
        code(lo - w, hi - w, total - w);
        std::uint32_t c = lo16(syms[found]);
        std::uint32_t esc = w;
        std::uint32_t ctotal = lo16(a.at(node)[6]);
        if (c == 1 && esc > 1) {
            --esc;
            --ctotal;
        }
        syms[found] = pack16(c + 1, byte);
        count_grew(a, node, c + 1);
        a.at(node)[6] = pack16(ctotal + 1, esc);
        if (ctotal + 1 >= kRescaleAt) rescale(a, node);
        o.escaped = false;
        return true;
    }
    for (std::uint32_t s = count; s-- > 0;) exclude(hi16(syms[s]));
    const std::uint32_t ctotal = lo16(a.at(node)[6]) + 1;
    a.at(node)[6] = pack16(ctotal, w + 1);
    if (ctotal >= kRescaleAt) rescale(a, node);
    const std::uint32_t s = add_symbol(a, node, decoding() ? kPlaceholder : byte);
    if (decoding()) o.pending = s;
    a.at(node)[6] = pack16(lo16(a.at(node)[6]) + 1, hi16(a.at(node)[6]));
    return false;
}

// Codes whether the order escapes and returns the decision; `n` is the number of symbols still
// possible. With no symbol left the escape is certain, and with no escape weight the symbol is, so
// neither case costs bits.
bool PpmModel::escape_step(Order& o, std::uint32_t w, std::uint32_t total, std::uint32_t n, std::uint32_t rkey,
                           bool escape) {
    if (w == total || n == 0) {
        if (!decoding() && !escape) o.set_error(1);
        return true;
    }
    if (w == 0) {
        if (!decoding() && escape) o.set_error(2);
        return false;
    }
    std::uint32_t a = w, b = total;
    const bool see = o.see2 && n <= 2;
    const unsigned index = Order::see_index(total, rkey);
    // The learned rate replaces w / total after enough cases, for contexts with one or two
    // possible symbols.
    if (see && o.es[index] > 10) {
        a = o.en[index];
        b = o.es[index];
        if (b > kHalveAt) {
            a >>= 1;
            b >>= 1;
        }
        // Keeps 0 < a < b so that both answers can be coded: 12 of 12 becomes 13 of 14.
        if (a == 0 || a >= b) {
            ++a;
            b += 2;
        }
        o.en[index] = static_cast<std::uint16_t>(a);
        o.es[index] = static_cast<std::uint16_t>(b);
    }
    if (decoding()) escape = dec_->count(b) < a;
    if (escape) code(0, a, b);
    else code(a, b, b);
    // Cases are counted even while the plain weights were used; this is how a low class gets past
    // the threshold of 10.
    if (see) {
        if (escape) o.en[index] = static_cast<std::uint16_t>(o.en[index] + 5);
        o.es[index] = static_cast<std::uint16_t>(o.es[index] + 5);
    }
    return escape;
}

// The counterpart of escape_step for an order that is updated without coding. It halves, repairs
// and raises the same entries by the same amounts, so the escape rates also learn from bytes coded
// elsewhere.
void PpmModel::escape_stats(Order& o, std::uint32_t w, std::uint32_t total, std::uint32_t n, std::uint32_t rkey,
                            bool escape) {
    if (w == total || n == 0) {
        if (!escape) o.set_error(1);
        return;
    }
    if (w == 0) {
        if (escape) o.set_error(2);
        return;
    }
    if (!o.see2 || n > 2) return;
    const unsigned index = Order::see_index(total, rkey);
    if (o.es[index] > 10) {
        if (o.es[index] > kHalveAt) {
            o.en[index] = static_cast<std::uint16_t>(o.en[index] >> 1);
            o.es[index] = static_cast<std::uint16_t>(o.es[index] >> 1);
        }
        if (o.en[index] == 0 || o.en[index] >= o.es[index]) {
            ++o.en[index];
            o.es[index] = static_cast<std::uint16_t>(o.es[index] + 2);
        }
    }
    if (escape) o.en[index] = static_cast<std::uint16_t>(o.en[index] + 5);
    o.es[index] = static_cast<std::uint16_t>(o.es[index] + 5);
}

void PpmModel::update_order(Order& o, unsigned byte, std::uint32_t key, std::uint32_t extra) {
    ModelArena& a = *arena_;
    const std::uint32_t rkey = o.record_key(key);
    const std::uint32_t node = lookup_context(a, o, rkey, o.extra_value(extra), byte, false);
    if (node == kNone) return;
    const std::uint32_t count = hi16(a.node_counts(node));
    std::uint32_t* const syms = a.symbols(node, count);
    std::uint32_t total = lo16(a.at(node)[6]);
    std::uint32_t esc = hi16(a.at(node)[6]);
    if (o.see1 && count == 1) {
        std::uint32_t* const first = syms;
        std::uint32_t c = lo16(*first);
        const std::uint32_t sym = hi16(*first);
        const unsigned index = Order::see1_index(c, rkey);
        o.halve_see1(index);
        if (total > kHalveAt) {
            c >>= 1;
            total >>= 1;
        }
        o.bt[index] = static_cast<std::uint16_t>(o.bt[index] + 20);
        if (byte == sym) {
            o.refresh_ratio(index);
            *first = pack16(c + 1, sym);
            a.set_node_counts(node, c + 1, 1);
            a.at(node)[6] = pack16(total + 1, esc);
            return;
        }
        *first = pack16(c, sym);
        a.set_node_counts(node, c, 1);
        o.be[index] = static_cast<std::uint16_t>(o.be[index] + 18);
        o.refresh_ratio(index);
        a.at(node)[6] = pack16(total + 2, esc + 1);
        add_symbol(a, node, byte);
        return;
    }
    std::uint32_t found = kNone;
    for (std::uint32_t s = count; s-- > 0;)
        if (hi16(syms[s]) == byte) {
            found = s;
            break;
        }
    // The escape statistics take the escape weight plus all counts. Only the escape SEE of a
    // context with two symbols at most reads that sum; otherwise it matters only whether it
    // equals the escape weight (all counts 0), which the largest count tells.
    const std::uint32_t counts = a.node_counts(node);
    const std::uint32_t n = hi16(counts);
    std::uint32_t all = esc + lo16(counts);
    if (o.see2 && n <= 2) {
        all = esc;
        for (std::uint32_t s = 0; s < count; ++s) all += lo16(syms[s]);
    }
    escape_stats(o, esc, all, n, rkey, found == kNone);
    if (found != kNone) {
        const std::uint32_t c = lo16(syms[found]);
        if (c == 1 && esc > 1) {
            --esc;
            --total;
        }
        syms[found] = pack16(c + 1, byte);
        count_grew(a, node, c + 1);
        a.at(node)[6] = pack16(total + 1, esc);
        if (total + 1 >= kRescaleAt) rescale(a, node);
        return;
    }
    a.at(node)[6] = pack16(total + 1, esc + 1);
    if (total + 1 >= kRescaleAt) rescale(a, node);
    add_symbol(a, node, byte);
    a.at(node)[6] = pack16(lo16(a.at(node)[6]) + 1, hi16(a.at(node)[6]));
}

// ---- order 0 --------------------------------------------------------------------------

void PpmModel::code_order0(unsigned& byte) {
    unsigned s = byte;
    bool escaped = false;
    if (!decoding()) {
        std::uint32_t lo = static_cast<std::uint32_t>(escape0_);
        for (unsigned c = 0; c < s; ++c)
            if (!is_excluded(c) && counts0_[c] > 0) {
                lo += static_cast<std::uint32_t>(counts0_[c]);
                exclude(c);
            }
        std::uint32_t ilo = 0, ihi = static_cast<std::uint32_t>(escape0_), run = lo;
        if (counts0_[s] > 0) {
            ilo = lo;
            ihi = run = lo + static_cast<std::uint32_t>(counts0_[s]);
        } else {
            escaped = true;
        }
        for (unsigned c = s + 1; c < 256; ++c)
            if (!is_excluded(c) && counts0_[c] > 0) {
                run += static_cast<std::uint32_t>(counts0_[c]);
                exclude(c);
            }
        enc_->encode(ilo, ihi, run);
    } else {
        std::uint32_t total = static_cast<std::uint32_t>(escape0_);
        for (unsigned c = 0; c < 256; ++c)
            if (!is_excluded(c) && counts0_[c] > 0) total += static_cast<std::uint32_t>(counts0_[c]);
        const std::uint32_t t = dec_->count(total);
        const std::uint32_t esc = static_cast<std::uint32_t>(escape0_);
        if (t < esc) {
            dec_->remove(0, esc, total);
            escaped = true;
        } else {
            std::uint32_t q = esc;
            s = 256;
            for (unsigned c = 0; c < 256; ++c) {
                if (is_excluded(c) || counts0_[c] <= 0) continue;
                const std::uint32_t n = static_cast<std::uint32_t>(counts0_[c]);
                if (t < q + n) {
                    s = c;
                    break;
                }
                q += n;
            }
            if (s == 256) throw CodingStop{"Error : Symbol not found in Order0!"};
            dec_->remove(q, q + static_cast<std::uint32_t>(counts0_[s]), total);
        }
        if (escaped) {
            for (unsigned c = 0; c < 256; ++c)
                if (counts0_[c] > 0) exclude(c);
            std::uint32_t left = 0;
            for (unsigned c = 0; c < 256; ++c) left += !is_excluded(c);
            const std::uint32_t t2 = dec_->count(left);
            s = 256;
            for (unsigned c = 0, k = 0; c < 256; ++c) {
                if (is_excluded(c)) continue;
                if (k++ == t2) {
                    s = c;
                    break;
                }
            }
            if (s == 256 || counts0_[s] != 0) throw CodingStop{" Escaped when CharCounts[Symbol] != 0 "};
            dec_->remove(t2, t2 + 1, left);
        }
        byte = s;
    }
    // Update.
    if (counts0_[s] == 0) {
        counts0_[s] = 1;
        ++escape0_;
    } else if (counts0_[s] == 1) {
        counts0_[s] = 2;
        if (escape0_ > 1) --escape0_;
    } else {
        ++counts0_[s];
    }
    if (++steps0_ > static_cast<std::int32_t>(kHalveAt)) {
        steps0_ = 0;
        for (auto& c : counts0_) steps0_ += (c >>= 1);
    }
    if (escaped && !decoding()) {
        std::uint32_t u = 0, all = 0;
        for (unsigned c = 0; c < 256; ++c)
            if (!is_excluded(c)) {
                ++all;
                if (c < s) ++u;
            }
        enc_->encode(u, u + 1, all);
    }
}

// ---- match stage ----------------------------------------------------------------------

bool PpmModel::match_first(unsigned& byte, std::uint32_t key, std::uint32_t rec, const std::uint8_t* x,
                           std::size_t hist) {
    ModelArena& a = *arena_;
    Match& m = *match_;
    m.best = m.created = kNone;
    m.coded = false;
    if (rec == kNone) {
        rec = a.take_match();
        std::uint32_t* r = a.at(rec);
        r[0] = kNone;
        r[1] = kNone;
        r[2] = m.owner;
        r[3] = key;
        m.keys->set(key, m.field, rec);
    }
    m.record = rec;
    // A node whose byte best_len places back differs from the current one is skipped without
    // being counted; one that passes is measured, and chosen when it matches longer than the
    // best length and its len.
    unsigned best_len = kMatchMin, examined = 0;
    const std::uint32_t here = near_bytes(x, hist);
    const auto measure = [&](std::uint32_t node, unsigned j) {
        ++examined;
        if (j > best_len && j > lo16(a.at(node)[5])) {
            m.best = node;
            best_len = j;
        }
    };
    // Until a candidate is chosen, best_len is kMatchMin and the group index lists just the
    // nodes that pass, in list order. The walk goes on to the next node (a visit to another
    // slot) only when it needs one.
    for (std::uint32_t cand = a.first_match_in(m.bucket, rec); cand != kNone;) {
        measure(cand, match_length(a.at(cand)[3], here, a.at(cand)[4], x, hist));
        if (m.best != kNone || examined == kMatchCandidates) break;
        cand = a.next_match(cand);
    }
    // From the chosen node on, through the rest of the record's list (its older nodes), whose
    // entries hold the positions that the test reads from; the history bytes it will read are
    // asked for a few entries ahead. Every position read here is the history position of an
    // earlier byte, whatever state the model is in: list entries get theirs when a node is
    // linked, and a slot that passes the group walk's test of its record is a match node (a
    // match record holds kNone there), whose position was set when it was made.
    if (m.best != kNone) {
        const std::uint32_t* list = a.match_list(rec);
        constexpr std::uint32_t kAhead = 8;
        const std::uint32_t from = a.at(m.best)[0];
        if (list == nullptr || from >= a.match_list_size(rec)) model_broken();
        // Each round skips, in a tight loop, the entries that cannot pass (recycled, or whose
        // byte best_len places back differs) and measures the one that does.
        std::uint32_t k = from;
        while (examined < kMatchCandidates && best_len < kMatchCompare) {
            const std::uint8_t want = x[hist - best_len];
            const std::uint32_t* e = nullptr;
            while (k > kAhead) {
                --k;
                __builtin_prefetch(x + list[MatchLists::kEntry * (k - kAhead)] - best_len);
                const std::uint32_t* f = list + MatchLists::kEntry * k;
                if (x[f[0] - best_len] == want && f[1] != kNone) {
                    e = f;
                    break;
                }
            }
            if (e == nullptr) {
                while (k > 0) {
                    --k;
                    const std::uint32_t* f = list + MatchLists::kEntry * k;
                    if (x[f[0] - best_len] == want && f[1] != kNone) {
                        e = f;
                        break;
                    }
                }
                if (e == nullptr) break;
            }
            measure(e[1], match_length(a.at(e[1])[3], here, e[0], x, hist));
        }
    }
    if (m.best == kNone) {
        const std::uint32_t node = a.spare_match;
        a.add_match(node);
        std::uint32_t* n = a.at(node);
        n[5] = pack16(0, 1);
        n[6] = decoding() ? kPlaceholder : byte;
        n[3] = near_bytes(x, hist);
        n[4] = static_cast<std::uint32_t>(hist);
        a.link_match_in(m.bucket, rec, node, x[hist - kMatchMin]);
        a.spare_match = a.take_match();
        m.created = node;
        return false;
    }
    m.length = best_len + 4;
    a.touch_match(m.best);
    std::uint32_t* n = a.at(m.best);
    const std::uint32_t sym = n[6] & 0xFFu;
    const std::uint32_t count = hi16(n[5]);
    if (is_excluded(sym) || count < 2) return false;
    const unsigned index = std::min<std::uint32_t>(count - 1, 15) * 32 + (key & 31);
    if (m.t[index] > kHalveAt) {
        m.h[index] = static_cast<std::uint16_t>(m.h[index] >> 1);
        m.t[index] = static_cast<std::uint16_t>(m.t[index] >> 1);
    }
    if (m.h[index] == 0 || m.h[index] >= m.t[index]) {
        ++m.h[index];
        m.t[index] = static_cast<std::uint16_t>(m.t[index] + 2);
    }
    const std::uint32_t h = m.h[index], t = m.t[index];
    const bool hit = decoding() ? dec_->count(t) >= h : byte == sym;
    if (hit) {
        code(h, t, t);
        m.t[index] = static_cast<std::uint16_t>(t + 20);
        n[5] = pack16(lo16(n[5]), count + 1);
        byte = sym;
        m.coded = true;
        return true;
    }
    code(0, h, t);
    m.h[index] = static_cast<std::uint16_t>(h + 18);
    m.t[index] = static_cast<std::uint16_t>(t + 20);
    exclude(sym);
    return false;
}

void PpmModel::match_second(unsigned byte, const std::uint8_t* x, std::size_t hist) {
    ModelArena& a = *arena_;
    Match& m = *match_;
    if (m.created != kNone && decoding()) a.at(m.created)[6] = (a.at(m.created)[6] & ~0xFFu) | byte;
    if (m.best == kNone || m.coded || m.length >= kMatchLongest) return;
    std::uint32_t* b = a.at(m.best);
    if ((b[6] & 0xFFu) == byte) {
        b[5] = pack16(lo16(b[5]), hi16(b[5]) + 1);
        return;
    }
    b[5] = pack16(m.length + 1, hi16(b[5]));
    const std::uint32_t node = a.spare_match;
    a.add_match(node);
    std::uint32_t* n = a.at(node);
    n[5] = pack16(m.length + 1, 1);
    n[6] = byte;
    n[3] = near_bytes(x, hist);
    n[4] = static_cast<std::uint32_t>(hist);
    a.link_match_in(m.bucket, m.record, node, x[hist - kMatchMin]);
    a.spare_match = a.take_match();
}

// ---- starting-order choice --------------------------------------------------------------

[[gnu::always_inline]] inline void PpmModel::estimate(Order& o, std::uint32_t key, std::uint32_t extra, std::uint32_t ref, double& p, double& e) {
    ModelArena& a = *arena_;
    const std::uint32_t rkey = o.record_key(key);
    std::uint32_t rec = kNone, node = kNone;
    context_of(a, o, ref, o.extra_value(extra), rec, node);
    o.found = true;
    o.found_record = rec;
    o.found_node = node;
    o.found_at = a.context_recycles();
    if (node == kNone) {
        p = 0.0078125;
        e = 0.5;
        return;
    }
    // The coding or update step of this order reads the symbols next.
    const std::uint32_t counts = a.node_counts(node);
    const std::uint32_t most = lo16(counts), n = hi16(counts);
    a.prefetch_symbols(node, n);
    if (o.see1 && n == 1) {
        // One symbol: its count is the largest.
        const std::uint32_t c = most;
        const unsigned index = Order::see1_index(c, rkey);
        std::uint32_t be = 0, bt = 0;
        binary_estimate(o, index, c, be, bt);
        e = static_cast<double>(static_cast<long double>(be) / static_cast<long double>(bt));
        p = static_cast<double>(1.0L - static_cast<long double>(e));
        return;
    }
    const std::uint32_t total = lo16(a.at(node)[6]);
    const std::uint32_t w = hi16(a.at(node)[6]);
    const unsigned index = Order::see_index(total + w, rkey);
    if (o.see2 && n <= 2 && o.es[index] > 10)
        e = static_cast<double>(static_cast<long double>(o.en[index]) / static_cast<long double>(o.es[index]));
    else
        e = static_cast<double>(static_cast<long double>(w) / static_cast<long double>(total + w));
    const double b = static_cast<double>(static_cast<long double>(most) / static_cast<long double>(total));
    p = static_cast<double>((1.0L - static_cast<long double>(e)) * static_cast<long double>(b));
}

// ---- one byte -----------------------------------------------------------------------------

unsigned PpmModel::step(unsigned byte, std::uint32_t key, std::uint32_t extra, const std::uint8_t* x,
                        std::size_t hist) {
    if (++exclusion_stamp_ == 0) {
        excluded_.fill(0);
        exclusion_stamp_ = 1;
    }
    for (auto& o : orders_) {
        o->pending = kNone;
        o->escaped = false;
        o->found = false;
        if (!o->single_node()) o->bucket = arena_->node_bucket(o->record_key(key), o->owner, o->extra_value(extra));
    }
    const bool choose = model_ >= 9;
    const std::size_t count = orders_.size();
    std::uint32_t ref[8];
    const std::uint32_t* whole = whole_key_ ? whole_key_->find(key) : nullptr;
    // The first node of the match group's bucket is asked for now, to arrive by the search.
    if (match_) {
        match_->bucket = arena_->match_bucket(key, x[hist - kMatchMin]);
        if (whole && whole[match_->field] != kNone) arena_->prefetch_group_head(match_->bucket);
    }
    if (choose) {
        // What the key indexes hold for this byte's contexts, and a request for the contexts'
        // slots, which then arrive while the match stage works. The match stage changes
        // only its own records, so the references stay good until the estimates.
        for (std::size_t k = 0; k < count; ++k) {
            Order& o = *orders_[k];
            ref[k] = o.keys != whole_key_ ? o.keys->get(o.record_key(key), o.field)
                     : whole                ? whole[o.field]
                                            : kNone;
            if (ref[k] == kNone) continue;
            if (o.single_node()) arena_->prefetch(ref[k]);
            else arena_->prefetch_bucket_head(o.bucket);
        }
    }
    if (!match_ || !match_first(byte, key, whole ? whole[match_->field] : kNone, x, hist)) {
        std::size_t start = 0;
        if (choose) {
            double p[8], e[8];
            for (std::size_t k = 0; k < count; ++k) estimate(*orders_[k], key, extra, ref[k], p[k], e[k]);
            p[count] = e[count] = 0.0078125;
            start = model_ == 9 ? first_winner(p, count + 1) : choose_order(model_, p, e, count + 1, *logs_);
        }
        bool coded = false;
        for (std::size_t k = start; k < orders_.size() && !coded; ++k) coded = code_order(*orders_[k], byte, key, extra);
        if (!coded) code_order0(byte);
        if (decoding()) {
            for (auto& o : orders_) {
                if (!o->escaped) continue;
                if (o->pending == kNone) o->set_error(4);
                else arena_->set_newest_symbol(o->pending, byte);
            }
        }
        for (std::size_t k = start; k-- > 0;) update_order(*orders_[k], byte, key, extra);
    }
    if (match_) match_second(byte, x, hist);
    return byte;
}

void PpmModel::encode(unsigned byte, std::uint32_t key, std::uint32_t extra, const std::uint8_t* x,
                      std::size_t hist) {
    step(byte, key, extra, x, hist);
}

// kNoSymbol fills the byte's place; when unpacking, the stages set the byte from the stream before
// it is used.
unsigned PpmModel::decode(std::uint32_t key, std::uint32_t extra, const std::uint8_t* x, std::size_t hist) {
    return step(kNoSymbol, key, extra, x, hist);
}

}  // namespace q9::ppm
