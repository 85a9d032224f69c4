/*
 * Turns packed bits into bytes in a circular window and hands them on in flushed stretches.
 * rar15_unpack finds or makes the State in the codec's persistent slot, starts it afresh or
 * continues it, then runs a Decoder over it for one member. Flag bits choose among a literal, a
 * long match and a short match, and each step adjusts averages, scores and rank tables that decide
 * how later codes are read. So bits must be consumed and tables updated in exactly this order, or
 * every later symbol shifts. The lookup tables are built on first use and shared by all decoders.
 */
#include "codecs/standard/rar15_decoder.hpp"

#include <array>
#include <memory>

#include "codecs/common/bit_reader.hpp"

namespace q9 {

namespace rar15 {

namespace {

// ---- fixed codes -----------------------------------------------------------------------

constexpr unsigned kLookupBits = 12;
using FixedTable = std::array<Code, 1u << kLookupBits>;

// Number of codes of each length 1..12, per fixed code.
constexpr std::uint16_t kCounts[7][12] = {
    {0, 2, 1, 2, 2, 4, 5, 4, 4, 8, 0, 224},       // length code A
    {0, 0, 5, 2, 2, 4, 5, 4, 4, 8, 2, 220},       // length code B
    {0, 0, 0, 8, 8, 8, 9, 0, 0, 0, 0, 224},       // place code 0
    {0, 0, 0, 0, 4, 40, 16, 16, 4, 0, 47, 130},   // place code 1
    {0, 0, 0, 0, 2, 5, 46, 64, 116, 24, 0, 0},    // place code 2
    {0, 0, 0, 0, 0, 2, 14, 202, 33, 6, 0, 0},     // place code 3
    {0, 0, 0, 0, 0, 0, 0, 255, 2, 0, 0, 0},       // place code 4
};

// Canonical codes from the counts: each code fills the lookup entries it is a prefix of.
// Entries no code reaches (none for these counts) read as value 0 of 12 bits.
FixedTable build_fixed(const std::uint16_t (&counts)[12]) {
    FixedTable t;
    t.fill({0, kLookupBits});
    unsigned code = 0, value = 0;
    // For length code A, two 2-bit codes take 00 and 01 and fill entries 0 to 1023 and 1024 to
    // 2047. The code then stands at 2, the shift below makes it 4, and the single 3-bit code 100
    // fills entries 2048 to 2559 with value 2.
    for (unsigned len = 1; len <= kLookupBits; ++len) {
        for (unsigned k = 0; k < counts[len - 1]; ++k, ++code, ++value) {
            const unsigned shift = kLookupBits - len;
            for (unsigned j = code << shift; j < ((code + 1) << shift) && j < t.size(); ++j)
                t[j] = {static_cast<std::uint16_t>(value), static_cast<std::uint8_t>(len)};
        }
        code <<= 1;
    }
    return t;
}

struct FixedTables {
    std::array<FixedTable, 7> codes;
    FixedTables() {
        for (unsigned i = 0; i < 7; ++i) codes[i] = build_fixed(kCounts[i]);
    }
};
const FixedTables& fixed_tables() {
    // A function-local static is built once, on the first call, and the language guards that
    // against concurrent first calls.
    static const FixedTables tables;
    return tables;
}

// The short-match codes as bit strings, by symbol; "" for a symbol the code lacks.
constexpr const char* kShortCodes[4][15] = {
    {"0", "101", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100",
     "1000", "10010", "100110", "100111", ""},
    {"00", "010", "011", "101", "1101", "1110", "11110", "111110", "111111", "1100", "1000",
     "10010", "100110", "100111", ""},
    {"0", "1010", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100",
     "1000", "10010", "100110", "100111", "1011"},
    {"00", "010", "011", "1010", "1101", "1110", "11110", "111110", "111111", "1100", "1000",
     "10010", "100110", "100111", "1011"},
};

using ShortTable = std::array<Code, 256>;
struct ShortTables {
    std::array<ShortTable, 4> codes;
    ShortTables() {
        for (unsigned c = 0; c < 4; ++c) {
            codes[c].fill({0, 8});
            for (unsigned s = 0; s < 15; ++s) {
                const std::string_view bits = kShortCodes[c][s];
                if (bits.empty()) continue;
                unsigned code = 0;
                for (char b : bits) code = (code << 1) | (b == '1' ? 1u : 0u);
                // The longest short code has 8 bits, hence 256 entries. For "1101" the code is 13
                // and the shift 4, so entries 208 to 223 all give that symbol with length 4.
                const unsigned shift = 8 - static_cast<unsigned>(bits.size());
                for (unsigned j = code << shift; j < ((code + 1) << shift); ++j)
                    codes[c][j] = {static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(bits.size())};
            }
        }
    }
};
const ShortTables& short_tables() {
    static const ShortTables tables;
    return tables;
}

// ---- decoder state -----------------------------------------------------------------------

constexpr unsigned kWindowSize = 65536;
// Must exceed the longest single step, a long match of 255 + 3 + 8 = 266 bytes, so that the write
// position cannot reach the flushed one within a step.
constexpr unsigned kFlushMargin = 272;
// Counter value at which the literal table is regrouped; the other tables run up to the full range
// of the low byte.
constexpr unsigned kLiteralLimit = 161;
constexpr unsigned kTableLimit = 255;
// The two values far_limit takes; matches at or beyond the limit get an extra byte of length.
constexpr std::uint16_t kNearFarLimit = 0x2001;
constexpr std::uint16_t kFarFarLimit = 0x7F00;
// Zero bytes read past the packed data after which the stream is taken as damaged (a sound
// stream needs at most the few bytes of its last code).
constexpr std::uint64_t kPaddingLimit = 32;

// One adaptive table: 16-bit entries (value in the high byte, use counter in the low byte)
// and the slot array that says where the next entry of each counter value goes.
struct RankTable {
    std::array<std::uint16_t, 256> entry{};
    std::array<std::uint8_t, 256> slot{};

    // Regroups the table in blocks of 32 by rank: entries 0 to 31 get counter 7, entries 224 to
    // 255 get counter 0. Each slot then points at the start of its block, so slot 0 is 224, slot 6
    // is 32 and slot 7 is 0 from the fill. The values in the high bytes stay where they are.
    void reset_counters() {
        for (unsigned i = 0; i < 256; ++i)
            entry[i] = static_cast<std::uint16_t>((entry[i] & 0xFF00u) | (7 - i / 32));
        slot.fill(0);
        for (unsigned c = 0; c < 7; ++c) slot[c] = static_cast<std::uint8_t>(224 - 32 * c);
    }
    // Raises the counter of entry i by one and moves it to the next place of its counter.
    void promote(unsigned i, unsigned limit) {
        // Swaps entry i with the one at its counter's slot and moves that slot on. Just after a
        // reset, promoting entry 230 exchanges it with entry 224, gives it counter 1 and leaves
        // slot 0 at 225.
        for (;;) {
            const std::uint16_t w = entry[i];
            const unsigned c = w & 0xFFu;
            const unsigned j = slot[c]++;
            // The limit keeps the increment below from carrying into the value byte. A reset
            // leaves counters of at most 7, so the entry is read again and the second pass
            // finishes; the slot step already taken is overwritten by the reset.
            if (c >= limit) {
                reset_counters();
                continue;
            }
            entry[i] = entry[j];
            entry[j] = static_cast<std::uint16_t>(w + 1);
            return;
        }
    }
};

class State : public CodecState {
public:
    // fresh_start leaves the window contents alone, so a copy that reaches back before a member's
    // start reads whatever was there.
    std::unique_ptr<std::uint8_t[]> window{new std::uint8_t[kWindowSize + 10]()};  // cleared once
    // Sixteen bits wrap at 65536, exactly the window size, so stepping past the end needs no mask.
    std::uint16_t write_pos = 0, flushed_pos = 0;
    RankTable literal, distance, flag;
    std::array<std::uint8_t, 256> short_distance{};
    std::uint16_t literal_average = 0, distance_average = 0, short_average = 0, long_average = 0,
                  zero_average = 0;
    unsigned literal_score = 0, match_score = 0;
    std::uint16_t far_limit = 0;
    std::uint8_t literal_run = 0;
    bool literal_mode = false, alternate_short = false;
    unsigned repeat_count = 0;
    std::array<std::uint16_t, 4> recent{};
    // Index in recent of the next distance to overwrite, which is also the oldest one.
    unsigned ring = 0;
    std::uint16_t last_distance = 0, last_length = 0;
    // Tells a used state from a newly made one, whose tables are still zero and cannot be
    // continued.
    bool ran = false;

    void fresh_start() {
        write_pos = flushed_pos = 0;
        for (unsigned i = 0; i < 256; ++i) {
            literal.entry[i] = static_cast<std::uint16_t>(i << 8);
            distance.entry[i] = static_cast<std::uint16_t>(i << 8);
            // Flag values run downwards from rank 1: entry 0 holds 0, entry 1 holds 255 and entry
            // 255 holds 1.
            flag.entry[i] = static_cast<std::uint16_t>(((256 - i) & 0xFFu) << 8);
            short_distance[i] = static_cast<std::uint8_t>(i);
        }
        literal.slot.fill(0);
        flag.slot.fill(0);
        // Only the distance table starts with grouped counters; literal and flag entries all start
        // at counter 0 with their slots at 0.
        distance.reset_counters();
        // This start value makes the first literal use place code 1, while the zero averages
        // select the lowest choice for lengths and distances.
        literal_average = 0x3500;
        distance_average = short_average = long_average = zero_average = 0;
        literal_score = match_score = 128;
        far_limit = kNearFarLimit;
        literal_run = 0;
        literal_mode = alternate_short = false;
        repeat_count = 0;
        ring = 0;
        last_distance = last_length = 0;
    }
    // Tables, averages, scores and recent distances carry over. Equal positions mean that nothing
    // waits to be handed on.
    void continue_member() {
        literal_mode = false;
        repeat_count = 0;
        write_pos = flushed_pos;
    }
};

// One member's run over the state.
class Decoder {
public:
    Decoder(CodecIo& io, State& s) : io_(io), s_(s), bits_(io) {}

    Status run() {
        // Signed, because the last copy may run past the member's size and take the count below
        // zero; limit_ separately caps what is handed on.
        remaining_ = static_cast<std::int64_t>(io_.member_unpacked);
        limit_ = io_.member_unpacked;
        if (remaining_ <= 0) return Status::ok;
        read_flag_byte();
        while (remaining_ > 0) {
            // Room left before the write position would catch up with unflushed bytes, modulo the
            // window. With flushed 0 and write 65300 it is 236, so a flush is due; 0 means nothing
            // is pending.
            const unsigned ahead = (s_.flushed_pos - s_.write_pos) & 0xFFFFu;
            if (ahead < kFlushMargin && ahead != 0) flush();
            if (bits_.padding_bytes() > kPaddingLimit) {
                flush();
                return Status::damaged;
            }
            if (s_.literal_mode) {
                literal_step();
                continue;
            }
            // A first bit of 1 picks the kind with the higher score, with a tie going to the
            // literal. Bits 01 pick the other kind, and 00 a short match.
            if (take_flag()) {
                if (s_.match_score > s_.literal_score) long_match();
                else literal_step();
            } else if (take_flag()) {
                if (s_.match_score > s_.literal_score) literal_step();
                else long_match();
            } else {
                short_match();
            }
        }
        flush();
        return Status::ok;
    }

private:
    CodecIo& io_;
    State& s_;
    MsbBitReader bits_;
    std::int64_t remaining_ = 0;
    std::uint64_t limit_ = 0;    // bytes this member may still hand on
    std::uint8_t flag_byte_ = 0;
    unsigned flag_used_ = 0;
    bool last_flag_of_byte_ = false;

    unsigned fixed(FixedCode code) {
        const Code c = fixed_tables().codes[code][bits_.peek(kLookupBits)];
        // Only the code's own bits are taken, though twelve were looked at. The mask below folds
        // value 256 of the place codes into 0, which literal_step has to tell apart.
        bits_.consume(c.length);
        return c.value & 0xFFu;
    }
    // Counts the zero bits before the first 1, so 0001 gives 3 and takes 4 bits. Eight zeros mean
    // that the next 8 bits hold the number itself.
    unsigned unary_length() {
        const unsigned first = bits_.peek(8);
        if (first == 0) {
            bits_.consume(8);
            return bits_.get(8);
        }
        unsigned n = 0;
        while (!(first & (0x80u >> n))) ++n;
        bits_.consume(n + 1);
        return n;
    }
    void read_flag_byte() {
        const unsigned v = fixed(kPlace2);
        // The value must be read before promote moves it to another rank.
        flag_byte_ = static_cast<std::uint8_t>(s_.flag.entry[v] >> 8);
        s_.flag.promote(v, kTableLimit);
        flag_used_ = 0;
    }
    bool take_flag() {
        // Refills only when a flag is actually wanted, since the flag byte's code sits in the
        // stream at that very point.
        if (flag_used_ == 8) read_flag_byte();
        const bool bit = (flag_byte_ >> (7 - flag_used_)) & 1u;
        ++flag_used_;
        last_flag_of_byte_ = flag_used_ == 8;
        return bit;
    }

    void copy(unsigned d, unsigned length) {
        remaining_ -= length;
        std::uint8_t* w = s_.window.get();
        // Goes byte by byte because source and target may overlap: distance 1 repeats the last
        // byte. The cast wraps the source, so position 2 with distance 5 reads from 65533.
        for (unsigned k = 0; k < length; ++k) {
            w[s_.write_pos] = w[static_cast<std::uint16_t>(s_.write_pos - d)];
            ++s_.write_pos;
        }
    }
    void push_distance(unsigned d) {
        s_.recent[s_.ring] = static_cast<std::uint16_t>(d);
        s_.ring = (s_.ring + 1) & 3u;
    }
    void set_last(unsigned d, unsigned length) {
        s_.last_distance = static_cast<std::uint16_t>(d);
        s_.last_length = static_cast<std::uint16_t>(length);
    }
    // Hands on the window from the flushed position up to the write position, never more
    // than the member's unpacked size in all.
    void emit(const std::uint8_t* p, std::size_t n) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit_));
        if (k == 0) return;
        limit_ -= k;
        io_.emit(p, k);
    }
    void flush() {
        const std::uint8_t* w = s_.window.get();
        // Pending bytes that wrap go out in two pieces: with flushed 65000 and write 100, first
        // 536 bytes, then 100.
        if (s_.write_pos < s_.flushed_pos) {
            emit(w + s_.flushed_pos, kWindowSize - s_.flushed_pos);
            emit(w, s_.write_pos);
        } else {
            emit(w + s_.flushed_pos, s_.write_pos - s_.flushed_pos);
        }
        s_.flushed_pos = s_.write_pos;
    }

    void literal_step() {
        static constexpr FixedCode kByAverage[] = {kPlace0, kPlace1, kPlace2, kPlace3, kPlace4};
        const unsigned a = s_.literal_average;
        const unsigned pick = a < 0x0E00 ? 0 : a < 0x3600 ? 1 : a < 0x5E00 ? 2 : a < 0x7600 ? 3 : 4;
        // Looked at before the code is consumed, as the test in literal mode needs the code's
        // leading bits.
        const unsigned in_view = bits_.peek(16);
        unsigned v = fixed(kByAverage[pick]);
        if (s_.literal_mode) {
            // Place codes have 257 values, and 256 has been masked to 0. A true 0 is coded with at
            // least four leading zero bits, so its 16 bits are below 4096, while 256 is coded all
            // ones. Literal mode uses 0 as the escape and shifts the rest down, so 1 to 256 become
            // ranks 0 to 255.
            if (v == 0 && in_view >= 4096) v = 256;
            if (v != 0) {
                --v;
            } else {
                escape();
                return;
            }
        } else {
            // The mode starts only on a byte's last flag, so no unread flags are left over for
            // when it ends. The run is tested before it is raised, so at least 16 literals must
            // precede this one.
            if (s_.literal_run >= 16 && last_flag_of_byte_) s_.literal_mode = true;
            ++s_.literal_run;
        }
        // A decaying average that settles near 256 times the rank: 0x3500 with rank 10 becomes
        // 0x350A, less 0x35, which is 0x34D5. Even 0xFF00 plus 255 still fits sixteen bits.
        s_.literal_average = static_cast<std::uint16_t>(s_.literal_average + v);
        s_.literal_average = static_cast<std::uint16_t>(s_.literal_average - (s_.literal_average >> 8));
        s_.literal_score += 16;
        // From 128, the eighth literal in a row reaches 256, so this score drops to 144 and the
        // match score is halved.
        if (s_.literal_score > 255) {
            s_.literal_score = 0x90;
            s_.match_score >>= 1;
        }
        s_.window[s_.write_pos++] = static_cast<std::uint8_t>(s_.literal.entry[v] >> 8);
        --remaining_;
        s_.literal.promote(v, kLiteralLimit);
    }
    // Literal mode's escape: leave the mode, or a short copy that touches no history.
    void escape() {
        const unsigned two = bits_.peek(2);
        if (two & 2u) {
            bits_.consume(1);
            s_.literal_mode = false;
            s_.literal_run = 0;
            return;
        }
        bits_.consume(2);
        // Bits 01 give length 4 and 00 length 3. Literal mode stays on, and neither the recent
        // distances nor the last match change.
        const unsigned length = (two & 1u) ? 4 : 3;
        const unsigned p = fixed(kPlace2);
        copy(p * 32 + bits_.get(5), length);
    }

    void long_match() {
        s_.literal_run = 0;
        s_.match_score += 16;
        if (s_.match_score > 255) {
            s_.match_score = 0x90;
            s_.literal_score >>= 1;
        }
        // Kept from before the update, because the choice of far_limit below also tests the old
        // average.
        const unsigned a2 = s_.long_average;
        const unsigned n = a2 >= 122 ? fixed(kLengthB) : a2 >= 64 ? fixed(kLengthA) : unary_length();
        s_.long_average = static_cast<std::uint16_t>(s_.long_average + n);
        s_.long_average = static_cast<std::uint16_t>(s_.long_average - (s_.long_average >> 5));
        const unsigned da = s_.distance_average;
        const unsigned q = fixed(da >= 0x2900 ? kPlace2 : da >= 0x0700 ? kPlace1 : kPlace0);
        s_.distance_average = static_cast<std::uint16_t>(s_.distance_average + q);
        s_.distance_average = static_cast<std::uint16_t>(s_.distance_average - (s_.distance_average >> 8));
        // Fetched before promote reorders the table. Value 3 with low bits 5 gives distance 389;
        // the largest possible is 32767.
        const std::uint16_t w = s_.distance.entry[q];
        s_.distance.promote(q, kTableLimit);
        const unsigned d = (w >> 8) * 128u + bits_.get(7);
        // Lengths 1 and 4 leave this average alone. Otherwise a near match with n of 0 raises it
        // and any other lowers it, stopping at 0; the decay holds it to 255 or less.
        if (n != 1 && n != 4) {
            if (n == 0 && d <= s_.far_limit) {
                ++s_.zero_average;
                s_.zero_average = static_cast<std::uint16_t>(s_.zero_average - (s_.zero_average >> 8));
            } else if (s_.zero_average > 0) {
                --s_.zero_average;
            }
        }
        // With n of 0, distance 100 gives 3 + 8 = 11 bytes, and distance 0x2001 under the lower
        // limit gives 4. The limit is replaced only afterwards, so the new one applies from the
        // next match.
        unsigned length = n + 3;
        if (d >= s_.far_limit) ++length;
        if (d <= 256) length += 8;
        s_.far_limit = (s_.zero_average > 176 || (s_.literal_average >= 0x2A00 && a2 < 64)) ? kFarFarLimit
                                                                                            : kNearFarLimit;
        push_distance(d);
        set_last(d, length);
        copy(d, length);
    }

    void short_match() {
        s_.literal_run = 0;
        // After two repeat symbols with no other short symbol between them, one bit stands for a
        // further repeat. The count stays at 2 while that bit is 1, so the next short match asks
        // again.
        if (s_.repeat_count == 2) {
            if (bits_.get(1)) {
                copy(s_.last_distance, s_.last_length);
                return;
            }
            s_.repeat_count = 0;
        }
        const Code c = short_tables().codes[(s_.alternate_short ? 2 : 0) + (s_.short_average >= 37 ? 1 : 0)]
                                           [bits_.peek(8)];
        bits_.consume(c.length);
        const unsigned sym = c.value;
        if (sym <= 8) {
            s_.repeat_count = 0;
            s_.short_average = static_cast<std::uint16_t>(s_.short_average + sym);
            s_.short_average = static_cast<std::uint16_t>(s_.short_average - (s_.short_average >> 4));
            const unsigned p = fixed(kPlace2);
            const std::uint8_t e = s_.short_distance[p];
            // The value used moves up one rank by swapping with its neighbour, a gentler step than
            // RankTable's.
            if (p > 0) {
                s_.short_distance[p] = s_.short_distance[p - 1];
                s_.short_distance[p - 1] = e;
            }
            const unsigned d = e + 1u, length = sym + 2;
            push_distance(d);
            set_last(d, length);
            copy(d, length);
        } else if (sym == 9) {
            ++s_.repeat_count;
            copy(s_.last_distance, s_.last_length);
        } else if (sym == 14) {
            s_.repeat_count = 0;
            const unsigned length = fixed(kLengthB) + 5;
            // Covers distances 0x8000 to 0xFFFF, which long matches cannot express. This distance
            // becomes the last one but does not enter the ring.
            const unsigned d = 0x8000u + bits_.get(15);
            set_last(d, length);
            copy(d, length);
        } else {
            s_.repeat_count = 0;
            // Symbol 10 takes the newest distance and 13 the oldest. With ring at 1, symbol 10
            // reads index 0 and symbol 13 index 1; the mask handles the unsigned wrap.
            const unsigned d = s_.recent[(s_.ring - (sym - 9)) & 3u];
            const unsigned n = fixed(kLengthA);
            // This pair is a switch between code sets, not a match, so it writes no bytes and
            // leaves the ring as it was.
            if (n == 255 && sym == 10) {
                s_.alternate_short = !s_.alternate_short;
                return;
            }
            unsigned length = n + 2;
            if (d > 256) ++length;
            if (d > s_.far_limit) ++length;
            push_distance(d);
            set_last(d, length);
            copy(d, length);
        }
    }
};

}  // namespace

Code decode_fixed(FixedCode code, unsigned twelve_bits) {
    // Returns the value unmasked, so a place code can give 256 here, unlike in the decoder.
    return fixed_tables().codes[code][twelve_bits & 0xFFFu];
}

Code decode_short(bool alternate, bool high_average, unsigned eight_bits) {
    return short_tables().codes[(alternate ? 2 : 0) + (high_average ? 1 : 0)][eight_bits & 0xFFu];
}

bool snapshot(const CodecIo& io, Snapshot& out) {
    // The cast gives null both for an empty slot and for a state of another type. The list below
    // is positional and must follow the field order of Snapshot.
    const auto* s = dynamic_cast<const State*>(io.persistent.get());
    if (!s) return false;
    out = {s->write_pos,      s->flushed_pos,  s->literal_average, s->distance_average,
           s->short_average,  s->long_average, s->zero_average,    s->far_limit,
           s->literal_mode,   s->alternate_short, s->repeat_count, s->literal.entry[0],
           s->flag.entry[0],  s->distance.entry[0]};
    return true;
}

}  // namespace rar15

Status rar15_unpack(CodecIo& io) {
    using rar15::State;
    auto* state = dynamic_cast<State*>(io.persistent.get());
    // Also taken when the slot holds another type of state, which is then replaced.
    if (!state) {
        auto fresh = std::make_unique<State>();
        state = fresh.get();
        io.persistent = std::move(fresh);
    }
    if ((io.method_flags & rar15::kContinues) && state->ran) state->continue_member();
    else state->fresh_start();
    // Set before the run, so a member that ends as damaged still counts as one that can be
    // continued.
    state->ran = true;
    return rar15::Decoder(io, *state).run();
}

}  // namespace q9
