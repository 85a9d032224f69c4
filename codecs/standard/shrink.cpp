#include "codecs/standard/shrink.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "codecs/common/bit_reader.hpp"

namespace q9 {

namespace {

constexpr unsigned kMinBits = 9;
constexpr unsigned kMaxBits = 13;
constexpr unsigned kCodes = 1u << kMaxBits;  // 8192
constexpr unsigned kControl = 256;
constexpr unsigned kFirstFree = 257;
constexpr unsigned kWiden = 1;
constexpr unsigned kPartialClear = 2;

// The string table both directions keep in step: every code above 256 is a known string
// (prefix code) plus one byte. A freed code keeps its old contents until it is given out
// again, which is what a stream that names a freed code's string as a prefix relies on.
class CodeTable {
public:
    CodeTable() {
        for (unsigned c = 0; c < 256; ++c) {
            prefix_[c] = 0;
            suffix_[c] = static_cast<std::uint8_t>(c);
        }
        std::fill(in_use_.begin(), in_use_.begin() + kFirstFree, true);
    }

    bool defined(unsigned code) const { return code < kCodes && in_use_[code]; }
    // The lowest free code, kCodes when the table is full.
    unsigned next_free() const { return next_free_; }
    unsigned prefix(unsigned code) const { return prefix_[code]; }
    std::uint8_t suffix(unsigned code) const { return suffix_[code]; }

    // Gives the next free code to (prefix, byte) and moves on to the following free one.
    unsigned add(unsigned prefix_code, std::uint8_t byte) {
        const unsigned code = next_free_;
        prefix_[code] = static_cast<std::uint16_t>(prefix_code);
        suffix_[code] = byte;
        in_use_[code] = true;
        do ++next_free_;
        while (next_free_ < kCodes && in_use_[next_free_]);
        return code;
    }

    // Frees every code above 256 that is no other code's prefix, judged on the table as it
    // stands before anything is freed.
    void partial_clear() {
        std::array<bool, kCodes> is_prefix{};
        for (unsigned c = kFirstFree; c < kCodes; ++c)
            if (in_use_[c]) is_prefix[prefix_[c]] = true;
        for (unsigned c = kFirstFree; c < kCodes; ++c)
            if (!is_prefix[c]) in_use_[c] = false;
        next_free_ = kFirstFree;
        while (next_free_ < kCodes && in_use_[next_free_]) ++next_free_;
    }

private:
    std::array<std::uint16_t, kCodes> prefix_{};
    std::array<std::uint8_t, kCodes> suffix_{};
    std::array<bool, kCodes> in_use_{};
    unsigned next_free_ = kFirstFree;
};

// ---- packing ------------------------------------------------------------------------------

// Codes go out least significant bit first, a byte at a time, into the main buffer.
class CodeWriter {
public:
    explicit CodeWriter(CodecIo& io) : io_(io) {}
    void put(unsigned code, unsigned bits) {
        acc_ |= std::uint32_t{code} << count_;
        count_ += bits;
        while (count_ >= 8) {
            io_.put_byte(static_cast<std::uint8_t>(acc_));
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    void flush() {
        if (count_ > 0) io_.put_byte(static_cast<std::uint8_t>(acc_));
        acc_ = 0;
        count_ = 0;
    }

private:
    CodecIo& io_;
    std::uint32_t acc_ = 0;
    unsigned count_ = 0;
};

// The packer's side of the table: finds the code of (string, byte) through a hash that is
// rebuilt after every partial clear, and counts each code's extensions so that it knows
// which codes a partial clear would free.
class ShrinkTable {
public:
    static constexpr unsigned kHashBits = 15;
    static constexpr unsigned kHashSize = 1u << kHashBits;

    ShrinkTable() { slots_.fill(0); }

    unsigned find(unsigned prefix_code, std::uint8_t byte) const {
        for (unsigned h = hash(prefix_code, byte);; h = (h + 1) & (kHashSize - 1)) {
            const unsigned code = slots_[h];
            if (code == 0) return 0;
            if (table_.prefix(code) == prefix_code && table_.suffix(code) == byte) return code;
        }
    }
    bool full() const { return table_.next_free() >= kCodes; }
    unsigned next_free() const { return table_.next_free(); }
    bool has_extensions(unsigned code) const { return children_[code] != 0; }
    unsigned prefix(unsigned code) const { return table_.prefix(code); }
    std::uint8_t suffix(unsigned code) const { return table_.suffix(code); }
    // The lowest code above 256 that no other code extends: the first one a partial clear
    // would free and hand out again.
    unsigned lowest_leaf() const {
        for (unsigned c = kFirstFree; c < kCodes; ++c)
            if (table_.defined(c) && children_[c] == 0) return c;
        return kCodes;
    }

    void add(unsigned prefix_code, std::uint8_t byte) {
        const unsigned code = table_.add(prefix_code, byte);
        ++children_[prefix_code];
        insert(code);
    }

    void partial_clear() {
        table_.partial_clear();
        slots_.fill(0);
        children_.fill(0);
        for (unsigned c = kFirstFree; c < kCodes; ++c) {
            if (!table_.defined(c)) continue;
            ++children_[table_.prefix(c)];
            insert(c);
        }
    }

private:
    static unsigned hash(unsigned prefix_code, std::uint8_t byte) {
        return ((prefix_code * 0x9E5u) ^ (unsigned{byte} << 5) ^ byte) & (kHashSize - 1);
    }
    void insert(unsigned code) {
        unsigned h = hash(table_.prefix(code), table_.suffix(code));
        while (slots_[h] != 0) h = (h + 1) & (kHashSize - 1);
        slots_[h] = static_cast<std::uint16_t>(code);
    }

    CodeTable table_;
    std::array<std::uint16_t, kHashSize> slots_{};   // 0: empty (no new string has code 0)
    std::array<std::uint16_t, kCodes> children_{};  // how many codes extend each code
};

// ---- unpacking ----------------------------------------------------------------------------

// Output through a buffer handed to io.emit(), never more than the member's size.
class Output {
public:
    explicit Output(CodecIo& io) : io_(io), left_(io.member_unpacked) {}
    bool done() const { return left_ == 0; }
    void put(const std::uint8_t* data, std::size_t len) {
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        left_ -= len;
        while (len > 0) {
            const std::size_t n = std::min(len, buf_.size() - fill_);
            std::copy_n(data, n, buf_.data() + fill_);
            fill_ += n;
            data += n;
            len -= n;
            if (fill_ == buf_.size()) flush();
        }
    }
    void flush() {
        if (fill_ > 0) io_.emit(buf_.data(), fill_);
        fill_ = 0;
    }

private:
    CodecIo& io_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kChunk);
    std::size_t fill_ = 0;
};

class Unshrinker {
public:
    explicit Unshrinker(CodecIo& io) : in_(io), out_(io) {}

    Status run() {
        const Status s = decode();
        out_.flush();
        return s;
    }

private:
    // The string of `code`, last byte first, into stack_; its length, or 0 when following
    // the prefixes does not reach a byte within as many steps as there are codes above 256
    // (a loop: damaged data). So a string is at most 7,936 bytes, and one more byte fits.
    std::size_t spell(unsigned code) {
        std::size_t n = 0;
        while (code >= kFirstFree) {
            if (n == kCodes - kFirstFree) return 0;
            stack_[n++] = table_.suffix(code);
            code = table_.prefix(code);
        }
        if (code == kControl) return 0;
        stack_[n++] = static_cast<std::uint8_t>(code);
        return n;
    }

    unsigned read_code() { return in_.get(bits_); }

    Status decode() {
        if (out_.done()) return Status::ok;
        unsigned prev = read_code();
        if (in_.past_end() || prev >= 256) return Status::damaged;
        std::uint8_t byte = static_cast<std::uint8_t>(prev);
        out_.put(&byte, 1);
        while (!out_.done()) {
            const unsigned code = read_code();
            if (in_.past_end()) return Status::damaged;
            if (code == kControl) {
                const unsigned what = read_code();
                if (in_.past_end()) return Status::damaged;
                if (what == kWiden) {
                    if (bits_ == kMaxBits) return Status::damaged;
                    ++bits_;
                } else if (what == kPartialClear) {
                    table_.partial_clear();
                } else {
                    return Status::damaged;
                }
                continue;
            }
            std::size_t n;
            const unsigned slot = table_.next_free();
            if (table_.defined(code)) {
                n = spell(code);
                if (n == 0) return Status::damaged;
                std::reverse(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(n));
                if (slot < kCodes) table_.add(prev, stack_[0]);
                out_.put(stack_.data(), n);
            } else if (code == slot) {
                // The code names the string being defined: the previous string followed by
                // its own first byte.
                n = spell(prev);
                if (n == 0) return Status::damaged;
                std::reverse(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(n));
                stack_[n] = stack_[0];
                table_.add(prev, stack_[0]);
                out_.put(stack_.data(), n + 1);
            } else {
                return Status::damaged;
            }
            prev = code;
        }
        return Status::ok;
    }

    LsbBitReader in_;
    Output out_;
    CodeTable table_;
    unsigned bits_ = kMinBits;
    std::array<std::uint8_t, kCodes + 1> stack_{};
};

}  // namespace

Status shrink_pack(CodecIo& io) {
    auto table = std::make_unique<ShrinkTable>();
    CodeWriter out(io);
    std::vector<std::uint8_t> in(kChunk);
    const bool unknown = io.member_unpacked == kUnknownSize;
    std::uint64_t left = io.member_unpacked;
    unsigned bits = kMinBits;
    unsigned cur = kCodes;  // no string yet
    while (unknown || left > 0) {
        const std::size_t want = unknown ? kChunk : static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
        const std::size_t got = io.read(in.data(), want);
        if (!unknown) left -= got;
        for (std::size_t i = 0; i < got; ++i) {
            const std::uint8_t b = in[i];
            if (cur == kCodes) {
                cur = b;
                continue;
            }
            if (const unsigned x = table->find(cur, b); x != 0) {
                cur = x;
                continue;
            }
            if (table->full()) {
                // Every code is in use: send the string, clear partially, and give its
                // extension by b one of the freed codes. When the string's own code is the
                // lowest code the clear frees, that extension would be given the very code
                // it extends; its shorter prefix is sent instead (a prefix always survives
                // the clear) and the last byte starts the next string.
                if (!table->has_extensions(cur) && table->lowest_leaf() == cur) {
                    const unsigned shorter = table->prefix(cur);
                    const std::uint8_t last = table->suffix(cur);
                    out.put(shorter, bits);
                    out.put(kControl, bits);
                    out.put(kPartialClear, bits);
                    table->partial_clear();
                    table->add(shorter, last);
                    cur = last;
                    if (const unsigned x = table->find(cur, b); x != 0) {
                        cur = x;
                        continue;
                    }
                    out.put(cur, bits);
                    table->add(cur, b);
                } else {
                    out.put(cur, bits);
                    out.put(kControl, bits);
                    out.put(kPartialClear, bits);
                    table->partial_clear();
                    table->add(cur, b);
                }
            } else {
                out.put(cur, bits);
                table->add(cur, b);
                if (table->next_free() >= (1u << bits) && bits < kMaxBits) {
                    out.put(kControl, bits);
                    out.put(kWiden, bits);
                    ++bits;
                }
            }
            cur = b;
        }
        if (got < want) break;
    }
    if (cur != kCodes) out.put(cur, bits);
    out.flush();
    return Status::ok;
}

Status unshrink(CodecIo& io) {
    auto u = std::make_unique<Unshrinker>(io);
    return u->run();
}

}  // namespace q9
