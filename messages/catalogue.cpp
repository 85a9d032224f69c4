/*
 * Turns a message id into text for display: the id picks a raw string from the table of the
 * selected language, and its "$(..)" escapes are rewritten for the selected character set. Both
 * choices sit in one shared TextSelection, which select_language_and_charset() fills from
 * environment variables and message_text() reads on every lookup. Until that selection has run,
 * lookups use the defaults, English and column 0. Tables are indexed directly by enum value or
 * column number, so their order has to match the declarations in the header.
 */
#include "messages/catalogue.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace q9 {
namespace {

#include "messages/lang/en.inc"

#include "messages/lang/de.inc"
#include "messages/lang/nl.inc"
#include "messages/lang/it.inc"
#include "messages/lang/pl.inc"
#include "messages/lang/es.inc"
#include "messages/lang/bar.inc"
#include "messages/lang/fr.inc"
#include "messages/lang/da.inc"
#include "messages/lang/hu.inc"
#include "messages/lang/fi.inc"
#include "messages/lang/cs.inc"

// Expands to the four members of LanguageTexts that follow the name. std::size needs the real
// arrays here; it does not accept pointers.
#define Q9_TEXTS(code) kTexts_##code, std::size(kTexts_##code), kHelp_##code, std::size(kHelp_##code)

// Indexed by the numeric value of Language, so the rows must stay in enum order.
const LanguageTexts kLanguages[kLanguageCount] = {
    {"English", Q9_TEXTS(en)},
    {"German", Q9_TEXTS(de)},
    {"Dutch", Q9_TEXTS(nl)},
    {"Italian", Q9_TEXTS(it)},
    {"Polish", Q9_TEXTS(pl)},
    {"Spanish", Q9_TEXTS(es)},
    {"Bavarian", Q9_TEXTS(bar)},
    {"French", Q9_TEXTS(fr)},
    {"Danish", Q9_TEXTS(da)},
    {"Hungarian", Q9_TEXTS(hu)},
    {"Finnish", Q9_TEXTS(fi)},
    {"Czech", Q9_TEXTS(cs)},
};

const EscapeRow kEscapeRows[] = {
#include "messages/escape_table.inc"
};
static_assert(std::size(kEscapeRows) == 113);
static_assert(std::size(kTexts_en) == kMsgCount, "one English text per message id");
// With every count equal to kMsgCount, a text added for one language alone stops the build instead
// of shifting or shortening a table.
static_assert(std::size(kTexts_de) == kMsgCount && std::size(kTexts_nl) == kMsgCount &&
              std::size(kTexts_it) == kMsgCount && std::size(kTexts_pl) == kMsgCount &&
              std::size(kTexts_es) == kMsgCount && std::size(kTexts_bar) == kMsgCount &&
              std::size(kTexts_fr) == kMsgCount && std::size(kTexts_da) == kMsgCount &&
              std::size(kTexts_hu) == kMsgCount && std::size(kTexts_fi) == kMsgCount &&
              std::size(kTexts_cs) == kMsgCount,
              "one text per message id in every language");

struct Country {
    unsigned long code;
    Language language;
};
// Several codes may lead to one language, as 42 and 421 do for Czech. The search takes the first
// match, so a code should appear once.
const Country kCountries[] = {
    {1, Language::english},    {44, Language::english}, {61, Language::english},
    {41, Language::english},   {49, Language::german},  {31, Language::dutch},
    {39, Language::italian},   {48, Language::polish},  {3, Language::spanish},
    {34, Language::spanish},   {1000, Language::bavarian}, {33, Language::french},
    {45, Language::danish},    {36, Language::hungarian}, {358, Language::finnish},
    {42, Language::czech},     {421, Language::czech},
};

// Character-set numbers in the column order of the conversion table, then UTF-8.
const unsigned long kCharsetNumbers[kCharsetCount + 1] = {
    1000, 1102, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008,
    437,  850,  852,  860,  863,  865,  869,  895,  1250, 65001,
};

}  // namespace

const LanguageTexts& language_texts(Language lang) {
    return kLanguages[static_cast<int>(lang)];
}

// An index past a language's table falls back to English, which has no bounds check of its own: id
// must be below Msg::count_.
std::string_view raw_text(Language lang, Msg id) {
    const LanguageTexts& t = language_texts(lang);
    auto i = static_cast<std::size_t>(id);
    return i < t.text_count ? t.texts[i] : kTexts_en[i];
}

TextSelection& text_selection() {
    static TextSelection sel;
    return sel;
}

std::span<const EscapeRow> escape_rows() { return kEscapeRows; }

// Scans left to right and copies everything that is not a complete escape. An escape takes five
// characters and yields at most two bytes, which keeps the result no longer than the input.
std::string convert_escapes(std::string_view text, const TextSelection& sel) {
    // Most texts hold no escape at all.
    if (text.find('$') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '(') {
            out += text[i++];
            continue;
        }
        // "$(x...)": the text up to the next ')' stands unchanged.
        if (i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X')) {
            std::size_t close = text.find(')', i + 3);
            // Without a closing parenthesis the rest of the text is taken; i then ends up past the
            // end and the loop stops.
            if (close == std::string_view::npos) close = text.size();
            out.append(text.substr(i + 3, close - (i + 3)));
            i = close + 1;
            continue;
        }
        // Only the '$' is copied here, so the characters after it are examined again and may begin
        // an escape themselves.
        if (i + 4 >= text.size() || text[i + 4] != ')') {  // not an escape: copy as is
            out += text[i++];
            continue;
        }
        char a = text[i + 2], b = text[i + 3];
        const EscapeRow* row = nullptr;
        for (const auto& r : kEscapeRows)
            if (r.mark == a && r.letter == b) {
                row = &r;
                break;
            }
        // UTF-8 is handled first because its number, 19, lies one past the last element of
        // codes[].
        if (row && sel.charset == kUtf8Charset) {
            out += row->utf8;
        } else if (row && sel.charset >= 0 && sel.charset < kCharsetCount &&
                   row->codes[sel.charset] != 0) {
            out += static_cast<char>(row->codes[sel.charset]);
        } else {
            // Reached for an unknown escape, a code of 0 or a charset out of range.
            out += sel.replacement ? '?' : b;
        }
        i += 5;
    }
    return out;
}

std::string message_text(Msg id) {
    return convert_escapes(raw_text(text_selection().language, id));
}

int language_for_country(unsigned long code) {
    for (const auto& c : kCountries)
        if (c.code == code) return static_cast<int>(c.language);
    return -1;
}

int charset_for_number(unsigned long number) {
    // The bound is inclusive so that the extra last entry, 65001, is found and returns
    // kUtf8Charset.
    for (int i = 0; i <= kCharsetCount; ++i)
        if (kCharsetNumbers[i] == number) return i;
    return -1;
}

// No range check: column must be from 0 to kCharsetCount inclusive.
unsigned long charset_number(int column) { return kCharsetNumbers[column]; }

namespace {

// The first variable that is set and not empty decides alone: LC_ALL=C gives false even when LANG
// names UTF-8.
bool locale_is_utf8(const char* (*getenv_fn)(const char*)) {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = getenv_fn(name);
        if (v && *v) {
            std::string s(v);
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
        }
    }
    return false;
}

// Advances the caller's pointer past all digits, so it can look for a comma next. Returns 0 when
// there is no digit.
unsigned long read_number(const char*& p) {
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are skipped once v has nine, so v stays at or below 999999999 and cannot
        // overflow 32 bits.
        if (v < 100000000ul) v = v * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    return v;
}

}  // namespace

// Example: "49,850" gives German and column 11, and the locale is not consulted; "49" alone gives
// German and leaves the character set to the locale.
void select_language_and_charset(const char* (*getenv_fn)(const char*)) {
    TextSelection& sel = text_selection();
    // Starts from the defaults so that nothing from an earlier call remains.
    sel = TextSelection{};
    // The first of the variables whose value starts with a digit: on Linux LANGUAGE often
    // holds a list like "en_GB:en" for other programs, which must not hide COUNTRY.
    const char* value = nullptr;
    for (const char* name : {"LANGUAGE", "language", "COUNTRY", "country"}) {
        const char* v = getenv_fn(name);
        if (v && *v >= '0' && *v <= '9') {
            value = v;
            break;
        }
    }
    if (value) {
        const char* p = value;
        unsigned long code = read_number(p);
        if (code != 0) {
            int lang = language_for_country(code);
            // An unknown country keeps English, yet a character set after the comma still counts.
            if (lang >= 0) sel.language = static_cast<Language>(lang);
            if (*p == ',') {
                ++p;
                unsigned long cs = read_number(p);
                int col = cs != 0 ? charset_for_number(cs) : -1;
                if (col >= 0) {
                    sel.charset = col;
                    sel.charset_given = true;
                }
            }
        }
    }
    // A set named explicitly wins over the locale. Without either, column 0 stays.
    if (!sel.charset_given && locale_is_utf8(getenv_fn)) sel.charset = kUtf8Charset;
}

void select_language_and_charset() {
    select_language_and_charset([](const char* n) -> const char* { return std::getenv(n); });
}

}  // namespace q9
