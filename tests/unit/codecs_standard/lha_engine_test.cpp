#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/standard/lha_engine.hpp"
#include "engine/byte_order.hpp"
#include "engine/codec_reason.hpp"
#include "engine/crc.hpp"
#include "messages/catalogue.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::pack_with;
using test::unpack_with;
using test::random_bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text-like data with plenty of matches at all distances.
Bytes words(std::size_t n, unsigned seed) {
    static const char* const kWords[] = {"the ", "archive ", "member ", "of ", "packed ", "bytes ",
                                         "window ", "tree ", "code ", "length ", "\n", "data "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = kWords[rng() % std::size(kWords)];
        b.insert(b.end(), w, w + std::strlen(w));
        if (rng() % 7 == 0) b.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    b.resize(n);
    return b;
}

// Big-endian 16-bit counter values: no three-byte string occurs twice, so every byte
// becomes a literal item.
Bytes counter_bytes(std::size_t values) {
    Bytes b;
    for (std::size_t i = 0; i < values; ++i) {
        b.push_back(static_cast<std::uint8_t>(i >> 8));
        b.push_back(static_cast<std::uint8_t>(i));
    }
    return b;
}

// A segment of random bytes repeated: every match lies exactly `period` bytes back.
Bytes periodic(std::size_t n, std::size_t period, unsigned seed) {
    Bytes seg = random_bytes(period, seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = seg[i % period];
    return b;
}

struct Method {
    const char* name;
    MethodFn pack;
    MethodFn unpack;
};
const Method kMethods[] = {
    {"lh5", lh5_pack, lh5_unpack},
    {"arj", arj_pack, arj_unpack},
    {"zoo", zoo_lh_pack, zoo_lh_unpack},
};

void expect_round_trip(const Bytes& data, const std::string& what) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(what + " with " + m.name);
        Bytes packed = pack_with(m.pack, data);
        Status st = Status::damaged;
        Bytes out = unpack_with(m.unpack, packed, data.size(), &st);
        EXPECT_EQ(st, Status::ok);
        ASSERT_EQ(out.size(), data.size());
        EXPECT_TRUE(out == data) << "contents differ";
        if (data.size() > 4096 && m.pack == lh5_pack) {
            EXPECT_LT(packed.size(), data.size() + data.size() / 8 + 64);
        }
    }
}

// ---- parser ---------------------------------------------------------------------------

struct Token {
    unsigned length;  // 0: literal
    unsigned value;   // the byte, or the position value
    bool operator==(const Token&) const = default;
};

class Recorder final : public lha::TokenSink {
public:
    std::vector<Token> tokens;
    void literal(std::uint8_t b) override { tokens.push_back({0, b}); }
    void match(unsigned length, unsigned position) override { tokens.push_back({length, position}); }
};

std::vector<Token> parse_tokens(const Bytes& data, lha::ParserParams params) {
    test::MemoryIo m;
    m.setup_pack(data);
    Recorder r;
    lha::parse(m.io, params, r);
    return r.tokens;
}

Token lit(char c) { return {0, static_cast<std::uint8_t>(c)}; }

TEST(LhaParser, LazyLongestNearestMatchesOnSmallInputs) {
    const lha::ParserParams p{lha::kLh5Dictionary, lha::kMaxMatch};
    struct Case {
        const char* what;
        Bytes input;
        std::vector<Token> expected;
    } cases[] = {
        {"short input is literals", bytes_of("aa"), {lit('a'), lit('a')}},
        // The match runs to the very last byte of the member.
        {"match to the end", bytes_of("abcabcabcabc"), {lit('a'), lit('b'), lit('c'), {9, 2}}},
        {"run at distance one", Bytes(300, 'z'), {lit('z'), {256, 0}, {43, 0}}},
        // At "abcdefg" the 3-byte match "abc" loses to the 6-byte "bcdefg" one position later.
        {"lazy match",
         bytes_of("abcX.bcdefg.abcdefg"),
         {lit('a'), lit('b'), lit('c'), lit('X'), lit('.'), lit('b'), lit('c'), lit('d'), lit('e'),
          lit('f'), lit('g'), lit('.'), lit('a'), {6, 7}}},
        // Among equal lengths the nearest candidate wins.
        {"nearest of equal matches", bytes_of("wxyz1wxyz2wxyz"), {lit('w'), lit('x'), lit('y'), lit('z'), lit('1'), {4, 4}, lit('2'), {4, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_tokens(c.input, p), c.expected);
    }
}

TEST(LhaParser, FarThreeByteMatchesBecomeLiteralsAndDictionaryIsRespected) {
    // "QRS" recurs 5000 bytes later: a 3-byte match that far is not taken; a 4-byte one is.
    Bytes filler = counter_bytes(2500);
    for (auto& b : filler) b |= 0x80;  // no byte of the filler equals the marker bytes
    auto with_marker = [&](std::string_view m) {
        Bytes d = bytes_of(m);
        d.insert(d.end(), filler.begin(), filler.end());
        d.insert(d.end(), m.begin(), m.end());
        return d;
    };
    auto far3 = parse_tokens(with_marker("QRS"), {lha::kLh5Dictionary, lha::kMaxMatch});
    EXPECT_EQ(far3.back(), lit('S'));
    auto far4 = parse_tokens(with_marker("QRST"), {lha::kLh5Dictionary, lha::kMaxMatch});
    EXPECT_EQ(far4.back(), (Token{4, 5003}));
    // With a 4096-byte dictionary the same match is out of reach.
    auto small = parse_tokens(with_marker("QRST"), {4096, lha::kMaxMatch});
    EXPECT_EQ(small.back(), lit('T'));
}

TEST(LhaParser, LongMatchIsFoundBeyondTheCandidateLimit) {
    // "the KEY_..." occurs far back, then 400 phrases that share only "the " with it, then
    // a short "the KEY!". Searching the final copy, the near one matches 7 bytes; the long
    // match lies 400 entries down the chain of "the", past a limit of 64 candidates, yet
    // only one entry down the chain of " KE".
    const std::string tail = "the KEY_LONGER_TAIL_1234567890";
    std::string text = tail;
    for (int i = 0; i < 400; ++i) text += std::string("the ") + char('a' + i % 26) + char('a' + i / 26) + '.';
    text += "the KEY!";
    const std::size_t far = text.size();
    text += tail;
    lha::ParserParams params{lha::kArjDictionary, lha::kMaxMatch};
    params.max_candidates = 64;
    params.long_match_candidates = 64;
    auto tokens = parse_tokens(bytes_of(text), params);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back(), (Token{static_cast<unsigned>(tail.size()), static_cast<unsigned>(far - 1)}));
}

// Replays the tokens of long inputs (which slide the window several times) and checks the
// limits of every token, for the parameters of the formats and of HA method 3.
TEST(LhaParser, TokensRebuildTheInputWithinTheLimits) {
    const Bytes alice = test::read_bytes(test::shared_path("corpus/alice29.txt"));
    const Bytes rep = periodic(300000, 20000, 7);
    struct Case {
        lha::ParserParams params;
        const Bytes* data;
    } cases[] = {{{8192, 256}, &alice}, {{26624, 256}, &alice}, {{26624, 256, 128, 64}, &alice},
                 {{31200, 784}, &alice}, {{26624, 256}, &rep}, {{31200, 784}, &rep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dict_size);
        auto tokens = parse_tokens(*c.data, c.params);
        Bytes out;
        unsigned longest = 0;
        for (const Token& t : tokens) {
            if (t.length == 0) {
                out.push_back(static_cast<std::uint8_t>(t.value));
                continue;
            }
            ASSERT_GE(t.length, 3u);
            ASSERT_LE(t.length, c.params.max_match);
            ASSERT_LT(t.value + 1, c.params.dict_size);
            ASSERT_LE(t.value + 1, out.size());
            longest = std::max(longest, t.length);
            for (unsigned i = 0; i < t.length; ++i) out.push_back(out[out.size() - t.value - 1]);
        }
        EXPECT_TRUE(out == *c.data);
        if (c.data == &rep) {
            EXPECT_EQ(longest, c.params.max_match);  // matches span the slides
        }
    }
}

// ---- block coder ----------------------------------------------------------------------

TEST(LhaBlockCoder, SingleCodeBlockHasTheShortForm) {
    // One literal: count 1; the short forms of the literal/length and position trees; the
    // item takes no bits. ZOO adds its empty block header.
    Bytes data = bytes_of("A");
    const Bytes one_literal = {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00};
    EXPECT_EQ(pack_with(lh5_pack, data), one_literal);
    EXPECT_EQ(pack_with(arj_pack, data), one_literal);  // the wider position count still fits
    EXPECT_EQ(pack_with(zoo_lh_pack, data), (Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(pack_with(lh5_pack, {}).empty());
    EXPECT_EQ(pack_with(zoo_lh_pack, {}), (Bytes{0x00, 0x00}));

    // With the trailing zero byte dropped, our decoder reads the missing bits as zeros.
    test::MemoryIo m;
    m.setup_pack(data);
    {
        lha::BlockEncoder enc(m.io, lha::kLh5Params);
        enc.literal('A');
        enc.finish(lha::StreamEnd::trim_zeros);
    }
    m.io.flush_output();
    EXPECT_EQ(m.output, Bytes(one_literal.begin(), one_literal.end() - 1));
    Status st = Status::damaged;
    EXPECT_EQ(unpack_with(lh5_unpack, m.output, 1, &st), data);
    EXPECT_EQ(st, Status::ok);

    for (const Method& method : kMethods) {
        st = Status::damaged;
        EXPECT_EQ(unpack_with(method.unpack, pack_with(method.pack, bytes_of("zzzz")), 4, &st),
                  bytes_of("zzzz"));
        EXPECT_EQ(st, Status::ok);
    }
}

// Feeds tokens straight into the encoder (as the ranked-context method does) with skewed
// frequencies that need the 16-bit length limit, and reads them back item by item.
TEST(LhaBlockCoder, EncoderAndDecoderAgreeOnItems) {
    std::vector<Token> tokens;
    std::mt19937 rng(3);
    // The first block: Fibonacci counts for 19 literals (whose unlimited Huffman tree is
    // 19 levels deep) and one frequent literal filling it up.
    std::uint32_t a = 1, b = 1;
    for (unsigned sym = 0; sym < 19; ++sym) {
        for (std::uint32_t k = 0; k < a; ++k) tokens.push_back({0, sym});
        std::uint32_t c = a + b;
        a = b;
        b = c;
    }
    tokens.resize(lha::kBlockItems, Token{0, 200});
    // Then random literals and matches with positions over 17 position codes.
    for (int i = 0; i < 30000; ++i) {
        if (rng() % 3 == 0)
            tokens.push_back({3 + static_cast<unsigned>(rng() % 254), static_cast<unsigned>(rng() % 32767)});
        else
            tokens.push_back({0, static_cast<unsigned>(rng() % 256)});
    }

    const lha::BlockParams params{17, 5};
    test::MemoryIo m;
    m.setup_pack({});
    {
        lha::BlockEncoder enc(m.io, params);
        for (const Token& t : tokens) t.length ? enc.match(t.length, t.value) : enc.literal(static_cast<std::uint8_t>(t.value));
        enc.finish(lha::StreamEnd::zoo_marker);
    }
    m.io.flush_output();
    Bytes packed = m.output;

    test::MemoryIo u;
    u.setup_unpack(packed, 0);
    lha::BlockDecoder dec(u.io, params);
    lha::Item item;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(dec.next(item), lha::BlockDecoder::Result::item) << i;
        Token got = item.code < 256 ? Token{0, item.code} : Token{item.code - 253, item.position};
        ASSERT_EQ(got, tokens[i]) << i;
    }
    EXPECT_EQ(dec.next(item), lha::BlockDecoder::Result::end);
}

// ---- round trips ----------------------------------------------------------------------

TEST(LhaRoundTrip, Corpus) {
    for (const char* name : {"alice29.txt", "asyoulik.txt", "fireworks.jpeg", "geo.protodata", "html",
                             "kppkn.gtb", "lcet10.txt", "paper-100k.pdf", "plrabn12.txt", "urls.10K"}) {
        expect_round_trip(test::read_bytes(test::shared_path(std::string("corpus/") + name)), name);
    }
}

TEST(LhaRoundTrip, EdgeSizesAndContents) {
    struct Case {
        std::string what;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"1 byte", bytes_of("x")},
        {"2 bytes", bytes_of("xy")},
        {"3 bytes", bytes_of("xyx")},
        {"1 MB zeros", Bytes(1 << 20, 0)},
        {"1 MB random", random_bytes(1 << 20, 12345)},
        {"periodic 200000 / 9000", periodic(200000, 9000, 1)},    // across the window slides
        {"periodic 200000 / 26000", periodic(200000, 26000, 2)},  // beyond the -lh5- dictionary
        {"one full block of literals", counter_bytes(8188)},
        {"two full blocks of literals", counter_bytes(16376)},
    };
    for (std::size_t n : {8191u, 8192u, 8193u, 26623u, 26624u, 26625u, 64511u, 64512u, 64513u, 65535u, 65536u})
        cases.push_back({"words " + std::to_string(n), words(n, static_cast<unsigned>(n))});
    for (const auto& c : cases) expect_round_trip(c.data, c.what);

    // The literal-only inputs above really fill whole blocks.
    auto tokens = parse_tokens(counter_bytes(16376), {lha::kLh5Dictionary, lha::kMaxMatch});
    EXPECT_EQ(tokens.size(), 2 * lha::kBlockItems);
}

// ---- damage ---------------------------------------------------------------------------

TEST(LhaDamage, BrokenStreamsEndCleanly) {
    const Bytes data = words(40000, 9);
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        const Bytes packed = pack_with(m.pack, data);
        std::mt19937 rng(11);
        for (int trial = 0; trial < 200; ++trial) {
            Bytes bad = packed;
            if (trial % 4 == 0) {
                bad.resize(rng() % bad.size());
            } else {
                for (int k = 0; k < 1 + trial % 3; ++k) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            }
            Status st = Status::ok;
            Bytes out = unpack_with(m.unpack, bad, data.size(), &st);
            EXPECT_LE(out.size(), data.size());
            if (st == Status::ok) {
                EXPECT_EQ(out.size(), data.size());
            }
        }
    }
    // Specific damage: a literal/length tree count above 510, a match before the start.
    const Bytes too_many_codes = {0x00, 0x01, 0x00, 0x3F, 0xE0};  // block of 1, CBIT count 511
    Status st = Status::ok;
    EXPECT_TRUE(unpack_with(lh5_unpack, too_many_codes, 10, &st).empty());
    EXPECT_EQ(st, Status::damaged);
    // One item, single literal/length code 256 (a 3-byte match), single position code 0:
    // a copy from one byte back with nothing produced yet.
    const Bytes match_first = {0x00, 0x01, 0x00, 0x00, 0x10};
    EXPECT_TRUE(unpack_with(lh5_unpack, match_first, 3, &st).empty());
    EXPECT_EQ(st, Status::damaged);
    // A member of size 0 reads nothing and produces nothing, whatever the data.
    EXPECT_TRUE(unpack_with(arj_unpack, too_many_codes, 0, &st).empty());
    EXPECT_EQ(st, Status::ok);
}

// MSB-first bit string builder for hand-made streams.
struct Bits {
    Bytes out;
    unsigned used = 0;
    Bits& put(unsigned n, std::uint32_t v) {
        for (unsigned i = n; i-- > 0;) {
            if (used % 8 == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (used % 8));
            ++used;
        }
        return *this;
    }
    // A block of one literal in the single-code forms; the position tree as given.
    Bits& literal_block(char c, bool complete_positions) {
        put(16, 1).put(5, 0).put(5, 0).put(9, 0).put(9, static_cast<std::uint8_t>(c));
        if (complete_positions) return put(4, 0).put(4, 0);
        return put(4, 1).put(3, 1);  // one position code of length 1: half the code space
    }
};

TEST(LhaDamage, IncompleteTreeKeepsTheOlderTable) {
    struct Case {
        const char* what;
        Bytes stream;
        Bytes expected;
        Status status;
    } cases[] = {
        {"in a later block: reported, decoding goes on",
         Bits().literal_block('A', true).literal_block('B', false).out, bytes_of("AB"), Status::ok},
        {"in the first block: no table to fall back on", Bits().literal_block('A', false).out, {},
         Status::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::MemoryIo m;
        m.setup_unpack(c.stream, c.expected.empty() ? 1 : c.expected.size());
        testing::internal::CaptureStdout();
        Status st = lh5_unpack(m.io);
        m.io.flush_output();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the codec prints nothing";
        EXPECT_EQ(m.io.reason, CodecReason::bad_table) << "the engine reports the bad table";
        EXPECT_EQ(m.output, c.expected);
        EXPECT_EQ(st, c.status);
    }
    // ZOO's end marker before the member is complete.
    Status st = Status::ok;
    EXPECT_EQ(unpack_with(zoo_lh_unpack, pack_with(zoo_lh_pack, bytes_of("A")), 2, &st), bytes_of("A"));
    EXPECT_EQ(st, Status::damaged);
}

// The engine shows a codec's reason in the user's language: the text of the catalogue, not
// an English text of the codec.
TEST(LhaDamage, BadTableIsShownInTheUsersLanguage) {
    test::MemoryIo m;
    m.setup_unpack(Bits().literal_block('A', false).out, 1);
    ASSERT_EQ(lh5_unpack(m.io), Status::damaged);
    ASSERT_EQ(m.io.reason, CodecReason::bad_table);

    const TextSelection saved = text_selection();
    struct Case {
        Language language;
        const char* shown;  // in UTF-8
    } cases[] = {
        {Language::english, "\nBad table: incomplete Huffman tree"},
        {Language::german, "\nFehlerhafte Tabelle: unvollst\u00e4ndiger Huffman-Baum"},
        {Language::finnish, "\nVirheellinen taulukko: Huffman-puu on vajaa"},
        {Language::czech, "\nChybn\u00e1 tabulka: ne\u00fapln\u00fd Huffman\u016fv strom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(language_texts(c.language).name);
        text_selection().language = c.language;
        text_selection().charset = kUtf8Charset;
        testing::internal::CaptureStdout();
        report_reason(m.io.reason);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown);
    }
    text_selection() = saved;
    testing::internal::CaptureStdout();
    report_reason(CodecReason::none);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no reason, no line";
}

// ---- real members from other archivers --------------------------------------------------

std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    (void)b.at(at + static_cast<std::size_t>(n) - 1);  // inside the archive
    return get_le(b.data() + at, static_cast<std::size_t>(n));
}

struct Member {
    std::string name;
    Bytes packed;
    std::uint32_t size;
    std::uint32_t crc;
};

// The first member of an LZH archive of header level 0, 1 or 2.
Member first_lzh_member(const Bytes& a) {
    Member m;
    unsigned level = a.at(20);
    std::size_t data = 0;
    std::uint32_t packed = le(a, 7, 4);
    m.size = le(a, 11, 4);
    if (level == 2) {
        data = le(a, 0, 2);
        m.crc = le(a, 21, 2);
    } else {
        std::size_t name_len = a.at(21);
        m.name.assign(a.begin() + 22, a.begin() + 22 + static_cast<std::ptrdiff_t>(name_len));
        m.crc = le(a, 22 + name_len, 2);
        data = 2 + a.at(0);
        if (level == 1) {  // extended headers sit between the header and the data
            for (std::uint32_t next = le(a, data - 2, 2); next != 0; next = le(a, data - 2, 2)) {
                data += next;
                packed -= next;
            }
        }
    }
    m.packed.assign(a.begin() + static_cast<std::ptrdiff_t>(data), a.begin() + static_cast<std::ptrdiff_t>(data + packed));
    return m;
}

TEST(LhaForeign, LzhMembersDecode) {
    for (const char* f : {"lhasa_lha213_lh5.lzh", "lhasa_explzh_723_h0_lh5.lzh", "lhasa_explzh_723_h1_lh5.lzh",
                          "lhasa_explzh_723_h2_lh5.lzh", "lhasa_lha_unix114i_h1_lh5.lzh"}) {
        SCOPED_TRACE(f);
        Member m = first_lzh_member(test::read_bytes(test::shared_path(std::string("fixtures/lzh/") + f)));
        Status st = Status::damaged;
        Bytes out = unpack_with(lh5_unpack, m.packed, m.size, &st);
        EXPECT_EQ(st, Status::ok);
        EXPECT_EQ(out.size(), m.size);
        EXPECT_EQ(crc16_of(out), m.crc);
    }
}

TEST(LhaForeign, ArjMembersDecode) {
    int decoded = 0;
    for (const char* f : {"sharpcompress_Arj.method1.arj", "sharpcompress_Arj.method2.arj", "sharpcompress_Arj.method3.arj"}) {
        SCOPED_TRACE(f);
        Bytes a = test::read_bytes(test::shared_path(std::string("fixtures/arj/") + f));
        // Blocks: 0x60 0xEA, basic header size, basic header, its CRC-32, extended headers.
        std::size_t pos = 0;
        bool main_header = true;
        while (pos + 4 <= a.size()) {
            ASSERT_EQ(le(a, pos, 2), 0xEA60u);
            std::size_t basic = le(a, pos + 2, 2);
            if (basic == 0) break;
            std::size_t h = pos + 4;
            std::size_t next = h + basic + 4;
            for (std::uint32_t ext = le(a, next, 2); ext != 0; ext = le(a, next, 2)) next += 2 + ext + 4;
            next += 2;
            if (main_header) {
                main_header = false;
                pos = next;
                continue;
            }
            unsigned method = a.at(h + 5);
            std::uint32_t packed = le(a, h + 12, 4);
            std::uint32_t size = le(a, h + 16, 4);
            std::uint32_t crc = le(a, h + 20, 4);
            if (method >= 1 && method <= 3) {
                Bytes data(a.begin() + static_cast<std::ptrdiff_t>(next),
                           a.begin() + static_cast<std::ptrdiff_t>(next + packed));
                Status st = Status::damaged;
                Bytes out = unpack_with(arj_unpack, data, size, &st);
                EXPECT_EQ(st, Status::ok);
                EXPECT_EQ(crc32_of(out), crc);
                ++decoded;
            }
            pos = next + packed;
        }
    }
    EXPECT_EQ(decoded, 9);
}

TEST(LhaForeign, ZooMembersDecode) {
    Bytes a = test::read_bytes(test::shared_path("fixtures/zoo/pascalvault_lh5.ZOO"));
    int decoded = 0;
    for (std::uint32_t pos = le(a, 24, 4); pos != 0 && pos + 28 <= a.size();) {
        std::uint32_t next = le(a, pos + 6, 4);
        if (next == 0) break;
        if (a.at(pos + 5) == 2) {
            std::uint32_t off = le(a, pos + 10, 4);
            std::uint32_t size = le(a, pos + 20, 4);
            std::uint32_t packed = le(a, pos + 24, 4);
            Bytes data(a.begin() + off, a.begin() + off + packed);
            Status st = Status::damaged;
            Bytes out = unpack_with(zoo_lh_unpack, data, size, &st);
            EXPECT_EQ(st, Status::ok);
            EXPECT_EQ(crc16_of(out), le(a, pos + 18, 2));
            ++decoded;
        }
        pos = next;
    }
    EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace q9
