#include "codecs/standard/lha_engine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "codecs/common/bit_reader.hpp"
#include "codecs/common/huffman.hpp"

namespace q9::lha {
namespace {

constexpr unsigned kMaxNP = 18;  // position codes of the largest alphabet in use (17) and one spare
constexpr unsigned kMaxCodeLength = huffman::kMaxCodeLength;

// =======================================================================================
// Parser
// =======================================================================================

constexpr std::size_t kWindowMax = 65535;
constexpr std::size_t kWindowSlack = 8;  // lets the match compare read 4 bytes at a time
constexpr std::uint32_t kHashSize = 32768;
constexpr std::uint32_t kHashMask = kHashSize - 1;
constexpr std::size_t kSlide = 32768;    // a multiple of the chain size keeps link slots valid
constexpr unsigned kLongMatch = 32;
constexpr unsigned kFarThreeDistance = 4096;

class Parser {
public:
    Parser(CodecIo& io, ParserParams params) : io_(io), params_(params) {
        std::uint64_t want = io.member_unpacked == kUnknownSize
                                 ? kWindowMax
                                 : std::min<std::uint64_t>(io.member_unpacked + kLookahead, kWindowMax);
        size_ = static_cast<std::size_t>(want);
        window_ = std::make_unique<std::uint8_t[]>(size_ + kWindowSlack);
        head_ = std::make_unique<std::uint16_t[]>(kHashSize);
        link_ = std::make_unique<std::uint16_t[]>(kHashSize);
    }

    template <class Sink>
    void run(Sink& sink);

private:
    struct Match {
        unsigned length = 0;  // below kMinMatch: none
        unsigned distance = 0;
    };

    std::uint32_t hash_at(std::size_t p) const {
        const std::uint8_t* w = window_.get();
        return ((std::uint32_t{w[p]} << 10) ^ (std::uint32_t{w[p + 1]} << 5) ^ w[p + 2]) & kHashMask;
    }

    // Links position p into the chain of its three bytes (needs three bytes at p).
    void insert(std::size_t p) {
        if (end_ - p < kMinMatch) return;
        std::uint32_t h = hash_at(p);
        link_[p & kHashMask] = head_[h];
        head_[h] = static_cast<std::uint16_t>(p);
    }

    unsigned longest_at(std::size_t p) const {
        return static_cast<unsigned>(std::min<std::size_t>(params_.max_match, end_ - p));
    }

    unsigned common_length(std::size_t a, std::size_t b, unsigned limit) const;
    Match insert_and_search(std::size_t p, unsigned start_length, unsigned previous_length);
    void fill();
    void slide_if_needed(std::size_t& p);

    CodecIo& io_;
    ParserParams params_;
    std::size_t size_ = 0;  // window bytes in use; data starts at index 1
    std::size_t end_ = 1;   // one past the last byte read
    bool input_left_ = false;
    std::unique_ptr<std::uint8_t[]> window_;
    std::unique_ptr<std::uint16_t[]> head_;
    std::unique_ptr<std::uint16_t[]> link_;
};

unsigned Parser::common_length(std::size_t a, std::size_t b, unsigned limit) const {
    const std::uint8_t* w = window_.get();
    unsigned n = 0;
    while (n + 4 <= limit) {
        std::uint32_t x, y;
        std::memcpy(&x, w + a + n, 4);
        std::memcpy(&y, w + b + n, 4);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
            else
                return n + static_cast<unsigned>(std::countl_zero(x ^ y)) / 8;
        }
        n += 4;
    }
    while (n < limit && w[a + n] == w[b + n]) ++n;
    return n;
}

// Inserts p, then walks its chain for a match strictly longer than start_length. Returns a
// match of length 0 when there is none.
Parser::Match Parser::insert_and_search(std::size_t p, unsigned start_length,
                                        unsigned previous_length) {
    std::uint32_t h = hash_at(p);
    std::size_t candidate = head_[h];
    link_[p & kHashMask] = head_[h];
    head_[h] = static_cast<std::uint16_t>(p);

    Match best;
    unsigned best_length = std::max(start_length, kMinMatch - 1);
    const unsigned longest = longest_at(p);
    const std::size_t floor = p > params_.dict_size ? p - params_.dict_size : 0;
    if (best_length >= longest || candidate <= floor) return best;
    unsigned budget = previous_length >= kLongMatch ? params_.long_match_candidates
                                                    : params_.max_candidates;
    const std::uint8_t* w = window_.get();

    // A candidate can only be longer if it agrees on the two bytes ending at the current
    // best length and on the first two bytes; those are tested first. While no match is
    // known (best length 2) the two tests together cover the three bytes a match needs.
    auto load16 = [](const std::uint8_t* q) {
        std::uint16_t v;
        std::memcpy(&v, q, 2);
        return v;
    };
    const std::uint16_t* link = link_.get();
    const std::uint16_t head2 = load16(w + p);
    std::uint16_t tail2 = load16(w + p + best_length - 1);

    // Once a candidate matches L bytes, a longer one must also share each of the three-byte
    // strings at offsets 0..L-3 of that match, so it lies `shift` bytes before an older
    // entry of the chain of any such string. The walk moves to the chain whose next entry
    // lies furthest back (a rare string here): the same candidates that can win come up,
    // nearest first, with far fewer visits in between. Links always run backwards: a
    // position's link slot is only reused 32,768 positions later, beyond any dictionary.
    std::size_t chain = candidate;  // the chain entry walked: candidate + shift
    std::size_t shift = 0;
    for (;;) {
        const std::uint8_t* c = w + candidate;
        if (load16(c + best_length - 1) == tail2 && load16(c) == head2) {
            unsigned len = common_length(candidate, p, longest);
            if (len > best_length) {
                best_length = len;
                best.length = len;
                best.distance = static_cast<unsigned>(p - candidate);
                if (len >= longest) break;
                tail2 = load16(w + p + best_length - 1);
                // Offsets past p - candidate would reach positions not yet in the chains.
                const std::size_t last = std::min<std::size_t>(len - kMinMatch, p - candidate);
                std::size_t widest = chain - link[chain & kHashMask];
                for (std::size_t k = 0; k <= last; ++k) {
                    const std::size_t at = candidate + k;
                    const std::size_t gap = at - link[at & kHashMask];
                    if (gap > widest) widest = gap, shift = k;
                }
                chain = candidate + shift;
            }
        }
        if (--budget == 0) break;
        chain = link[chain & kHashMask];
        if (chain <= floor + shift) break;
        candidate = chain - shift;
    }
    if (best.length == kMinMatch && best.distance > kFarThreeDistance) best = Match{};
    return best;
}

void Parser::fill() {
    std::size_t want = size_ - end_;
    std::size_t got = want ? io_.read(window_.get() + end_, want) : 0;
    end_ += got;
    // Only a full-size window slides; a smaller one was sized for the whole member.
    input_left_ = got == want && size_ == kWindowMax;
}

void Parser::slide_if_needed(std::size_t& p) {
    if (!input_left_ || end_ - p >= kLookahead) return;
    std::memmove(window_.get(), window_.get() + kSlide, end_ - kSlide);
    end_ -= kSlide;
    p -= kSlide;
    auto shift = [](std::uint16_t& v) {
        v = v > kSlide ? static_cast<std::uint16_t>(v - kSlide) : std::uint16_t{0};
    };
    std::for_each(head_.get(), head_.get() + kHashSize, shift);
    std::for_each(link_.get(), link_.get() + kHashSize, shift);
    fill();
}

template <class Sink>
void Parser::run(Sink& sink) {
    fill();
    std::size_t p = 1;
    auto tail_literals = [&] {
        for (; p < end_; ++p) sink.literal(window_[p]);
    };
    if (end_ - p < kMinMatch) return tail_literals();

    Match m = insert_and_search(p, 0, 0);
    for (;;) {
        unsigned previous = 0;
        if (m.length < kMinMatch) {
            sink.literal(window_[p]);
            ++p;
        } else {
            const unsigned len = m.length;
            if (len >= longest_at(p)) {
                insert(p + 1);
            } else {
                Match next = insert_and_search(p + 1, len, len);
                if (next.length > len) {
                    sink.literal(window_[p]);
                    ++p;
                    slide_if_needed(p);
                    m = next;
                    continue;
                }
            }
            sink.match(len, m.distance - 1);
            for (std::size_t q = p + 2; q < p + len; ++q) insert(q);
            p += len;
            previous = len;
        }
        slide_if_needed(p);
        if (end_ - p < kMinMatch) return tail_literals();
        m = insert_and_search(p, 0, previous);
    }
}

}  // namespace

// =======================================================================================
// Block encoder
// =======================================================================================

struct BlockEncoder::State {
    State(CodecIo& io_, BlockParams params_) : io(io_), params(params_) {
        params.np = std::min(params.np, kMaxNP);
        start_fill = io.main_fill;
    }

    CodecIo& io;
    BlockParams params;

    // Items of the current block.
    std::uint8_t chars[kBlockItems];       // literal, or match length - 3
    std::uint16_t positions[kBlockItems];  // position value of each match, in order
    std::uint8_t flags[kBlockItems / 8 + 1] = {};
    std::size_t items = 0;
    std::size_t matches = 0;

    std::uint32_t c_freq[kNC] = {};
    std::uint32_t p_freq[kMaxNP] = {};
    std::uint32_t t_freq[kNT] = {};
    std::uint8_t c_len[kNC] = {};
    std::uint16_t c_code[kNC] = {};
    std::uint8_t pt_len[kMaxNP + kNT] = {};
    std::uint16_t pt_code[kMaxNP + kNT] = {};

    // 32-bit accumulator, bits taken from its top.
    std::uint32_t acc = 0;
    unsigned acc_bits = 0;
    std::uint64_t bytes_out = 0;
    std::size_t start_fill = 0;

    void put_byte(std::uint8_t b) {
        io.put_byte(b);
        ++bytes_out;
    }

    void put_bits(unsigned n, std::uint32_t v) {
        if (n == 0) return;
        acc |= (v & ((std::uint32_t{1} << n) - 1)) << (32 - acc_bits - n);
        acc_bits += n;
        while (acc_bits >= 16) {
            put_byte(static_cast<std::uint8_t>(acc >> 24));
            put_byte(static_cast<std::uint8_t>(acc >> 16));
            acc <<= 16;
            acc_bits -= 16;
        }
    }

    void flush_bits() {
        while (acc_bits > 0) {
            put_byte(static_cast<std::uint8_t>(acc >> 24));
            acc <<= 8;
            acc_bits = acc_bits > 8 ? acc_bits - 8 : 0;
        }
        acc = 0;
    }

    void add_item() {
        if (++items == kBlockItems) send_block();
    }

    // A code over freq, at most 16 bits long, into len / code.
    static huffman::BuiltCode make_code(std::span<const std::uint32_t> freq, std::uint8_t* len,
                                        std::uint16_t* code) {
        return huffman::build_limited_code(freq, kMaxCodeLength, std::span(len, freq.size()),
                                           std::span(code, freq.size()));
    }

    void count_t_freq();
    void write_pt_len(unsigned n, unsigned nbit, int special);
    void write_c_len();
    void send_block();
};

void BlockEncoder::State::count_t_freq() {
    std::fill(std::begin(t_freq), std::end(t_freq), 0u);
    unsigned n = kNC;
    while (n > 0 && c_len[n - 1] == 0) --n;
    for (unsigned i = 0; i < n;) {
        unsigned k = c_len[i++];
        if (k != 0) {
            ++t_freq[k + 2];
            continue;
        }
        unsigned run = 1;
        while (i < n && c_len[i] == 0) ++i, ++run;
        if (run <= 2) {
            t_freq[0] += run;
        } else if (run <= 18) {
            ++t_freq[1];
        } else if (run == 19) {
            ++t_freq[0];
            ++t_freq[1];
        } else {
            ++t_freq[2];
        }
    }
}

// Writes the lengths pt_len[0..n) of a code-length or position tree: the count up to the
// last non-zero length, then each length (0..6 in three bits, longer ones as a unary
// extension); after entry `special`, a 2-bit count of the zero lengths before entry 6.
void BlockEncoder::State::write_pt_len(unsigned n, unsigned nbit, int special) {
    while (n > 0 && pt_len[n - 1] == 0) --n;
    put_bits(nbit, n);
    for (unsigned i = 0; i < n;) {
        unsigned k = pt_len[i++];
        if (k <= 6)
            put_bits(3, k);
        else
            put_bits(k - 3, (1u << (k - 3)) - 2);
        if (static_cast<int>(i) == special) {
            while (i < 6 && pt_len[i] == 0) ++i;
            put_bits(2, (i - 3) & 3);
        }
    }
}

void BlockEncoder::State::write_c_len() {
    unsigned n = kNC;
    while (n > 0 && c_len[n - 1] == 0) --n;
    put_bits(kCBits, n);
    auto put_t = [this](unsigned t) { put_bits(pt_len[t], pt_code[t]); };
    for (unsigned i = 0; i < n;) {
        unsigned k = c_len[i++];
        if (k != 0) {
            put_t(k + 2);
            continue;
        }
        unsigned run = 1;
        while (i < n && c_len[i] == 0) ++i, ++run;
        if (run <= 2) {
            for (unsigned r = 0; r < run; ++r) put_t(0);
        } else if (run <= 18) {
            put_t(1);
            put_bits(4, run - 3);
        } else if (run == 19) {
            put_t(0);
            put_t(1);
            put_bits(4, 15);
        } else {
            put_t(2);
            put_bits(kCBits, run - 20);
        }
    }
}

void BlockEncoder::State::send_block() {
    if (items == 0) return;
    const huffman::BuiltCode cc = make_code(std::span(c_freq), c_len, c_code);
    put_bits(16, static_cast<std::uint32_t>(items));
    if (!cc.single) {
        count_t_freq();
        const huffman::BuiltCode tc = make_code(std::span(t_freq), pt_len, pt_code);
        if (!tc.single) {
            write_pt_len(kNT, kTBits, 3);
        } else {
            put_bits(kTBits, 0);
            put_bits(kTBits, tc.symbol);
        }
        write_c_len();
    } else {
        put_bits(kTBits, 0);
        put_bits(kTBits, 0);
        put_bits(kCBits, 0);
        put_bits(kCBits, cc.symbol);
    }
    const huffman::BuiltCode pcode = make_code(std::span(p_freq, params.np), pt_len, pt_code);
    if (!pcode.single) {
        write_pt_len(params.np, params.pbit, -1);
    } else {
        put_bits(params.pbit, 0);
        put_bits(params.pbit, pcode.symbol);
    }

    std::size_t m = 0;
    for (std::size_t i = 0; i < items; ++i) {
        if (flags[i >> 3] & (0x80u >> (i & 7))) {
            unsigned code = 256u + chars[i];
            put_bits(c_len[code], c_code[code]);
            unsigned v = positions[m++];
            unsigned pc = bit_length(v);
            put_bits(pt_len[pc], pt_code[pc]);
            if (pc > 1) put_bits(pc - 1, v);
        } else {
            put_bits(c_len[chars[i]], c_code[chars[i]]);
        }
    }

    items = 0;
    matches = 0;
    std::fill(std::begin(flags), std::end(flags), std::uint8_t{0});
    std::fill(std::begin(c_freq), std::end(c_freq), 0u);
    std::fill(std::begin(p_freq), std::end(p_freq), 0u);
}

BlockEncoder::BlockEncoder(CodecIo& io, BlockParams params)
    : s_(std::make_unique<State>(io, params)) {}

BlockEncoder::~BlockEncoder() = default;

void BlockEncoder::literal(std::uint8_t byte) {
    State& s = *s_;
    s.chars[s.items] = byte;
    ++s.c_freq[byte];
    s.add_item();
}

void BlockEncoder::match(unsigned length, unsigned position) {
    State& s = *s_;
    s.chars[s.items] = static_cast<std::uint8_t>(length - kMinMatch);
    s.flags[s.items >> 3] |= static_cast<std::uint8_t>(0x80u >> (s.items & 7));
    s.positions[s.matches++] = static_cast<std::uint16_t>(position);
    ++s.c_freq[256 + length - kMinMatch];
    ++s.p_freq[bit_length(position)];
    s.add_item();
}

void BlockEncoder::finish(StreamEnd end) {
    State& s = *s_;
    s.send_block();
    if (end == StreamEnd::zoo_marker) s.put_bits(16, 0);
    s.flush_bits();
    if (end != StreamEnd::trim_zeros) return;
    // Trailing zero bytes still in the main buffer are dropped: the unpacker's input
    // routine supplies zeros past the end. Bytes in front of this stream stay.
    CodecIo& io = s.io;
    std::size_t floor = io.main_fill == s.start_fill + s.bytes_out ? s.start_fill : 0;
    while (io.main_fill > floor && io.main_buf()[io.main_fill - 1] == 0) --io.main_fill;
}

// =======================================================================================
// Block decoder
// =======================================================================================

namespace {

using CTable = huffman::DecodeTable<kNC, 12>;
using TTable = huffman::DecodeTable<kNT, 8>;
using PTable = huffman::DecodeTable<kMaxNP, 8>;

}  // namespace

struct BlockDecoder::State {
    State(CodecIo& io_, BlockParams params_)
        : io(io_), params(params_), in(io_), p_tree(std::min(params_.np, kMaxNP)) {
        params.np = p_tree.symbols();
    }

    CodecIo& io;
    BlockParams params;
    MsbBitReader in;
    unsigned items_left = 0;
    CTable c_tree;
    TTable t_tree;
    PTable p_tree;

    // A table read from the stream: a bad length set is noted as the member's reason; an
    // older table of this member, if any, goes on serving.
    template <class Table>
    bool finish_tree(Table& tree, std::span<const std::uint8_t> lengths) {
        if (tree.build(lengths) == huffman::LengthCheck::complete) return true;
        io.reason = CodecReason::bad_table;
        return tree.ready();
    }

    template <class Table>
    bool read_pt_len(Table& tree, unsigned nbit, int special);
    bool read_c_len();
    Result read_block_header();
};

// Lengths of a code-length or position tree: 0..6 in three bits, longer ones as 7 followed
// by a unary extension (one 1 bit per step, a 0 bit at the end); after entry `special`, a
// 2-bit count of zero lengths.
template <class Table>
bool BlockDecoder::State::read_pt_len(Table& tree, unsigned nbit, int special) {
    const unsigned size = tree.symbols();
    unsigned n = in.get(nbit);
    if (n == 0) return tree.set_single(in.get(nbit));
    if (n > size) return false;
    std::uint8_t len[std::max(kNT, kMaxNP)] = {};
    unsigned i = 0;
    while (i < n) {
        const std::uint32_t window = in.peek(16);
        unsigned c = window >> 13;
        if (c == 7) {
            std::uint32_t mask = 1u << 12;
            while (window & mask) {
                mask >>= 1;
                if (++c > kMaxCodeLength) return false;
            }
        }
        in.skip(c < 7 ? 3 : c - 3);
        len[i++] = static_cast<std::uint8_t>(c);
        if (static_cast<int>(i) == special) {
            unsigned zeros = in.get(2);
            while (zeros-- > 0 && i < size) len[i++] = 0;
        }
    }
    return finish_tree(tree, std::span<const std::uint8_t>(len, size));
}

bool BlockDecoder::State::read_c_len() {
    unsigned n = in.get(kCBits);
    if (n == 0) return c_tree.set_single(in.get(kCBits));
    if (n > kNC) return false;
    std::uint8_t len[kNC] = {};
    unsigned i = 0;
    while (i < n) {
        unsigned c = t_tree.decode(in);
        if (c > 2) {
            len[i++] = static_cast<std::uint8_t>(c - 2);
            continue;
        }
        unsigned run = c == 0 ? 1 : c == 1 ? in.get(4) + 3 : in.get(kCBits) + 20;
        if (i + run > kNC) return false;
        i += run;  // zero lengths
    }
    return finish_tree(c_tree, std::span<const std::uint8_t>(len));
}

BlockDecoder::Result BlockDecoder::State::read_block_header() {
    items_left = in.get(16);
    if (items_left == 0) return Result::end;
    if (!read_pt_len(t_tree, kTBits, 3)) return Result::damaged;
    if (!read_c_len()) return Result::damaged;
    if (!read_pt_len(p_tree, params.pbit, -1)) return Result::damaged;
    return Result::item;
}

BlockDecoder::BlockDecoder(CodecIo& io, BlockParams params)
    : s_(std::make_unique<State>(io, params)) {}

BlockDecoder::~BlockDecoder() = default;

BlockDecoder::Result BlockDecoder::next(Item& item) {
    State& s = *s_;
    if (s.items_left == 0) {
        Result r = s.read_block_header();
        if (r != Result::item) {
            s.items_left = 0;
            return r;
        }
    }
    --s.items_left;
    unsigned c = s.c_tree.decode(s.in);
    item.code = c;
    item.position = 0;
    if (c >= 256) {
        unsigned k = s.p_tree.decode(s.in);
        item.position = k < 2 ? k : (std::uint32_t{1} << (k - 1)) + s.in.get(k - 1);
    }
    return Result::item;
}

// =======================================================================================
// Parser entry points and method routines
// =======================================================================================

void parse(CodecIo& io, ParserParams params, TokenSink& sink) {
    auto parser = std::make_unique<Parser>(io, params);
    parser->run(sink);
}

namespace {

// Output through a circular window of `size` bytes, written out each time it fills.
class CircularOutput {
public:
    CircularOutput(CodecIo& io, std::size_t size)
        : io_(io), size_(size), window_(std::make_unique<std::uint8_t[]>(size)) {}

    bool reaches(std::uint32_t distance) const {
        return distance <= size_ && distance <= produced_;
    }
    void literal(std::uint8_t b) {
        window_[pos_++] = b;
        ++produced_;
        if (pos_ == size_) drain();
    }
    void copy(std::uint32_t distance, unsigned length) {
        std::uint8_t* w = window_.get();
        std::size_t src = (pos_ + size_ - distance) % size_;
        produced_ += length;
        if (src + length <= size_ && pos_ + length < size_) {
            for (unsigned i = 0; i < length; ++i) w[pos_ + i] = w[src + i];
            pos_ += length;
            return;
        }
        for (unsigned i = 0; i < length; ++i) {
            w[pos_] = w[src];
            if (++src == size_) src = 0;
            if (++pos_ == size_) drain();
        }
    }
    void finish() { drain(); }

private:
    void drain() {
        io_.emit(window_.get(), pos_);
        pos_ = 0;
    }
    CodecIo& io_;
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t pos_ = 0;
    std::uint64_t produced_ = 0;
};

// Output through a linear buffer of min(size, 64735) + 800 bytes; when the write position
// passes the working length, all but the last `dict` bytes are written out.
class LinearOutput {
public:
    LinearOutput(CodecIo& io, std::uint32_t dict, std::uint64_t unpacked)
        : io_(io), dict_(dict) {
        working_ = static_cast<std::size_t>(std::min<std::uint64_t>(unpacked, kWorkingMax));
        buf_ = std::make_unique<std::uint8_t[]>(working_ + kMargin);
    }

    bool reaches(std::uint32_t distance) const {
        return distance <= dict_ && distance <= produced_;
    }
    void literal(std::uint8_t b) {
        buf_[pos_++] = b;
        ++produced_;
        if (pos_ > working_) shift();
    }
    void copy(std::uint32_t distance, unsigned length) {
        std::uint8_t* b = buf_.get();
        for (std::size_t src = pos_ - distance, end = pos_ + length; pos_ < end;) b[pos_++] = b[src++];
        produced_ += length;
        if (pos_ > working_) shift();
    }
    void finish() {
        io_.emit(buf_.get(), pos_);
        pos_ = 0;
    }

private:
    static constexpr std::size_t kWorkingMax = 64735;
    static constexpr std::size_t kMargin = 800;

    void shift() {
        std::size_t out = pos_ - dict_;
        io_.emit(buf_.get(), out);
        std::memmove(buf_.get(), buf_.get() + out, dict_);
        pos_ = dict_;
    }
    CodecIo& io_;
    std::size_t dict_;
    std::size_t working_ = 0;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t pos_ = 0;
    std::uint64_t produced_ = 0;
};

// Decodes items until exactly io.member_unpacked bytes are produced.
template <class Output>
Status decode_member(CodecIo& io, BlockParams params, Output& out) {
    std::uint64_t left = io.member_unpacked;
    if (left == 0) return Status::ok;
    BlockDecoder decoder(io, params);
    Status status = Status::ok;
    Item item;
    while (left > 0) {
        if (decoder.next(item) != BlockDecoder::Result::item) {
            status = Status::damaged;
            break;
        }
        if (item.code < 256) {
            out.literal(static_cast<std::uint8_t>(item.code));
            --left;
            continue;
        }
        unsigned length = item.code - (256 - kMinMatch);
        std::uint32_t distance = item.position + 1;
        if (!out.reaches(distance)) {
            status = Status::damaged;
            break;
        }
        if (length > left) {
            out.copy(distance, static_cast<unsigned>(left));
            status = Status::damaged;
            break;
        }
        out.copy(distance, length);
        left -= length;
    }
    out.finish();
    return status;
}

Status pack_member(CodecIo& io, ParserParams search, StreamEnd end) {
    const std::uint32_t dict = search.dict_size;
    BlockEncoder encoder(io, BlockParams::for_dictionary(dict));
    auto parser = std::make_unique<Parser>(io, search);
    parser->run(encoder);
    parser.reset();
    encoder.finish(end);
    return Status::ok;
}

Status unpack_circular(CodecIo& io) {
    CircularOutput out(io, kLh5Dictionary);
    return decode_member(io, kLh5Params, out);
}

}  // namespace
}  // namespace q9::lha

namespace q9 {

// -lh5- and ARJ streams keep their trailing zero bytes: other readers of these formats
// stop with a data error when the bit stream ends before the last code they read.
Status lh5_pack(CodecIo& io) {
    return lha::pack_member(io, {lha::kLh5Dictionary, lha::kMaxMatch}, lha::StreamEnd::keep_zeros);
}
Status lh5_unpack(CodecIo& io) { return lha::unpack_circular(io); }

Status arj_pack(CodecIo& io) {
    // ARJ's dictionary is three times -lh5-'s: a full walk of its chains would cost far
    // more than the few bytes it saves, so the search stops after fewer candidates.
    lha::ParserParams search{lha::kArjDictionary, lha::kMaxMatch};
    search.max_candidates = 128;
    search.long_match_candidates = 64;
    return lha::pack_member(io, search, lha::StreamEnd::keep_zeros);
}
Status arj_unpack(CodecIo& io) {
    lha::LinearOutput out(io, lha::kArjDictionary, io.member_unpacked);
    return lha::decode_member(io, lha::kArjParams, out);
}

Status zoo_lh_pack(CodecIo& io) {
    return lha::pack_member(io, {lha::kLh5Dictionary, lha::kMaxMatch}, lha::StreamEnd::zoo_marker);
}
Status zoo_lh_unpack(CodecIo& io) { return lha::unpack_circular(io); }

}  // namespace q9
