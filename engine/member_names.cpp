#include "engine/member_names.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>

#include "engine/archive_set.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// One iconv conversion, opened once per pair of character sets and kept for the run.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `in`; a byte or character that cannot be converted becomes '?'.
    std::string convert(std::string_view in) {
        std::string out;
        out.reserve(in.size() * 2);
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char buf[256];
        while (src_left > 0) {
            char* dst = buf;
            std::size_t dst_left = sizeof buf;
            const std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r != static_cast<std::size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // An invalid or incomplete sequence, or a character the target lacks: skip one
            // character (all of a UTF-8 sequence) and show '?'.
            std::size_t skip = 1;
            const auto lead = static_cast<unsigned char>(*src);
            if (lead >= 0xC0) {
                while (skip < src_left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
            }
            src += skip;
            src_left -= skip;
            out += '?';
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t cd_;
};

// A single-byte code page as a table: the UTF-8 form of each byte, made once through iconv,
// so that a name converts with one look-up a byte (listings of many thousands of names).
// The code pages of East Asian DOS and Windows, whose characters take two bytes, go through
// iconv whole.
class ByteTable {
public:
    ByteTable(Converter& c, std::string_view codepage) {
        for (std::string_view wide : {"932", "936", "949", "950", "1361"})
            if (codepage.ends_with(wide) && codepage.size() == wide.size() + (codepage[0] == 'I' ? 3 : 2))
                single_byte_ = false;
        if (!single_byte_) return;
        for (unsigned b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            utf8_[b] = b < 0x80 ? std::string(1, byte) : c.convert(std::string_view(&byte, 1));
        }
    }
    bool usable() const { return single_byte_; }
    std::string convert(std::string_view in) const {
        std::string out;
        out.reserve(in.size() + 8);
        for (char ch : in) out += utf8_[static_cast<unsigned char>(ch)];
        return out;
    }

private:
    std::array<std::string, 256> utf8_;
    bool single_byte_ = true;
};

Converter& converter(const std::string& to, const std::string& from) {
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<Converter>> open;
    auto& slot = open[{to, from}];
    if (!slot) slot = std::make_unique<Converter>(to, from);
    return *slot;
}

// UTF-8 text with every byte that is not part of a valid sequence shown as '?'.
std::string utf8_or_marks(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (n <= 4 && i + n <= s.size() && !is_valid_utf8(s.substr(i, n))) ++n;
        if (n <= 4 && i + n <= s.size()) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// The iconv name of an output character set the C library can convert into; empty for the
// program's own sets, which hold ASCII only as far as names go.
std::string iconv_name_of_set(unsigned long number) {
    switch (number) {
        case 437: case 850: case 852: case 860: case 863: case 865: case 869:
            return "IBM" + std::to_string(number);
        case 1250: return "CP1250";
        default: return {};
    }
}

// C1 control characters (U+0080 to U+009F) of a readable name as '?', as printable_name
// does for C0 and DEL. Raw names are bytes, not characters, and stay as they are.
std::string mark_c1(std::string text) {
    if (name_settings().mode == NameMode::raw) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

NameSettings& name_settings() {
    static NameSettings settings;
    return settings;
}

bool set_names_mode(std::string_view value) {
    NameSettings& s = name_settings();
    if (value == "raw") {
        s.mode = NameMode::raw;
        return true;
    }
    if (value == "auto") {
        s.mode = NameMode::automatic;
        return true;
    }
    if (value.size() < 3 || value.size() > 7 || (value.substr(0, 2) != "cp" && value.substr(0, 2) != "CP"))
        return false;
    for (char c : value.substr(2))
        if (c < '0' || c > '9') return false;
    // The DOS code pages are known to the C library as IBMnnn, the Windows ones as CPnnn.
    for (const std::string& name : {"IBM" + std::string(value.substr(2)), "CP" + std::string(value.substr(2))}) {
        if (converter("UTF-8", name).ok()) {
            s.mode = NameMode::automatic;
            s.codepage = name;
            s.codepage_given = true;
            return true;
        }
    }
    return false;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1Fu;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0Fu;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07u;
        else return false;
        if (s.size() - i - 1 < n) return false;  // cut short
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string readable_name(std::string_view stored, bool utf8) {
    const NameSettings& s = name_settings();
    if (s.mode == NameMode::raw || all_ascii(stored)) return std::string(stored);
    if (utf8) return utf8_or_marks(stored);
    if (is_valid_utf8(stored)) return std::string(stored);
    Converter& c = converter("UTF-8", s.codepage);
    if (!c.ok()) return utf8_or_marks(stored);
    static std::map<std::string, std::unique_ptr<ByteTable>> tables;
    auto& table = tables[s.codepage];
    if (!table) table = std::make_unique<ByteTable>(c, s.codepage);
    return table->usable() ? table->convert(stored) : c.convert(stored);
}

std::string readable_path(const ArchiveEntry& e) {
    const NameSettings& s = name_settings();
    if (!e.unicode_path.empty() && s.mode != NameMode::raw && !s.codepage_given) return e.unicode_path;
    return readable_name(e.path, e.has(ENTRY_UTF8_NAME));
}

std::string readable_stored_name(const ArchiveEntry& e) {
    if (e.stored_name_offset == 0) return readable_path(e);
    return readable_name(e.stored_name(), e.has(ENTRY_UTF8_NAME));
}

std::string in_output_set(std::string_view text) {
    const TextSelection& sel = text_selection();
    if (name_settings().mode == NameMode::raw || !sel.charset_given || sel.charset == kUtf8Charset ||
        all_ascii(text))
        return std::string(text);
    const std::string set = iconv_name_of_set(charset_number(sel.charset));
    if (!set.empty()) {
        Converter& c = converter(set, "UTF-8");
        if (c.ok()) return c.convert(text);
    }
    // A set of the program's own: every character outside ASCII becomes '?' (the text is
    // UTF-8: one mark for a lead byte, nothing for the bytes that continue it).
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) out += ch;
        else if (c >= 0xC0) out += '?';
    }
    return out;
}

std::string display_path(const ArchiveEntry& e) { return in_output_set(printable_name(mark_c1(readable_path(e)))); }

std::string display_stored_name(const ArchiveEntry& e) {
    return in_output_set(printable_name(mark_c1(readable_stored_name(e))));
}

bool shown_as_stored(const ArchiveEntry& e) {
    // An ASCII name comes through every step unchanged in length: it is read as stored (a
    // vouched-for Unicode path aside), has no C1 characters, keeps its length when made
    // printable, and is ASCII in any output set.
    return e.unicode_path.empty() && all_ascii(e.stored_name());
}

}  // namespace q9
