/*
 * Turns the argument list into an Options object. Leading "--" options are handled first, then the
 * command word is case-folded and its letters read one after another, and last come the archive
 * name and the file arguments. The command letter is stored before the option letters are read,
 * because some letters mean something else under another command. Help requests and usage errors
 * leave by throwing ExitRequest, other errors through fatal_exit, so a normal return means the
 * options are complete.
 */
#include "app/command_line.hpp"

#include <cstring>
#include <string>

#include "app/help.hpp"
#include "engine/add_settings.hpp"
#include "engine/case_fold.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/member_names.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

constexpr const char* kCommands = "?ADEFHLTXRUP";
// A letter's position here is its index in kFlagBits, so both lists must change together: 'R' at
// position 2 sets FLAG_R.
constexpr const char* kFlagLetters = "EXRYNUFT";
constexpr std::uint16_t kFlagBits[] = {FLAG_E, FLAG_X, FLAG_R, FLAG_Y, FLAG_N,
                                       FLAG_U, FLAG_F, FLAG_T};
// Longest archive name accepted; longer ones cannot be opened on Linux anyway.
constexpr std::size_t kMaxArchiveName = 4095;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal run at word[i]; no sign, no range check (the value wraps).
bool read_number(const std::string& word, std::size_t& i, std::uint32_t& value) {
    // On failure neither i nor value changes, so a caller can go on to try the same character with
    // another meaning.
    if (i >= word.size() || !is_digit(word[i])) return false;
    // Every digit is consumed even after the value wraps: 4294967297 reads as 1.
    std::uint32_t v = 0;
    while (i < word.size() && is_digit(word[i])) v = v * 10u + static_cast<std::uint32_t>(word[i++] - '0');
    value = v;
    return true;
}

// The line is left open after the dash so that the error text can follow on it.
[[noreturn]] void unknown_option(char c) {
    print_out("\n'%c' - ", c);
    fatal_exit(Exit::unknown_option);
}

// Printing ends at the second section break, so only the start of the help text appears. The
// status is 1 when there is no command word and 22 when its letter is unknown.
[[noreturn]] void exit_with_usage(const Options& opts, int status) {
    print_help_text(opts.program_path, 255, 2);
    throw ExitRequest{status};
}

bool has_lower(const std::string& s) {
    for (char c : s)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}

// The command word read letter by letter: each option letter has its own reader, which takes
// the letter's value (if any) from the word at `i` and moves `i` past it.
struct WordReader {
    const std::string& word;
    // Index of the next unread character; a reader may only move it forward, or read_options would
    // not end.
    std::size_t i;
    Options& opts;
    int& g_type;

    void read_model() {
        std::uint32_t n = 0;
        if (read_number(word, i, n)) opts.model = static_cast<std::int32_t>(n);
    }
    void read_type() {
        if (i >= word.size()) {
            print_out("\n'G' - ");
            fatal_exit(Exit::unknown_option);
        }
        char t = word[i++];
        // GD leaves g_type as it was, so on its own it equals giving no G at all.
        if (t == 'D') return;
        int d = type_by_letter(t);
        if (!is_known_type(d)) {
            print_out("\n'G%c' - ", t);
            fatal_exit(Exit::unknown_option);
        }
        g_type = d;
    }
    void read_level() {
        std::uint32_t n = 0;
        // Under the list command a bare L means level 0; under other commands it leaves the level
        // unchanged.
        if (opts.command == 'L') opts.level = 0;
        if (read_number(word, i, n)) opts.level = static_cast<std::int32_t>(n);
    }
    void read_method() {
        std::uint32_t n = 0;
        if (i < word.size() && word[i] == '#') {
            opts.method = kMethodTryList;
            ++i;
        } else if (read_number(word, i, n)) {
            opts.method = static_cast<std::uint16_t>(n);
        } else {
            print_out("\nM? - ");
            fatal_exit(Exit::command_not_supported);
        }
    }
    void read_order() {
        // The letter O has already been passed, so i - 1 hands the parser the text with its O in
        // front.
        if (parse_sort_keys(std::string_view(word).substr(i - 1), opts) != 0) unknown_option('O');
        opts.flag_set(FLAG_O);
        // Everything up to the next O belongs to the sort keys and is not read as options. In
        // "LOABOC" reading resumes at index 4, the second O.
        std::size_t next = word.find('O', i);
        i = next == std::string::npos ? word.size() : next;
    }
    void read_page_length() {
        std::uint32_t n = 0;
        opts.page_length = 24;
        // The test is made on the 16 bits that are kept, so P0 and P65536 both leave the default
        // of 24.
        if (read_number(word, i, n) && static_cast<std::uint16_t>(n) != 0)
            opts.page_length = static_cast<std::uint16_t>(n);
    }
    void read_volumes() {
        std::uint32_t n = 0;
        opts.flag_set(FLAG_V);
        if (read_number(word, i, n)) {
            // A volume must hold its 15-byte header and at least one byte.
            if (n <= kSmallestVolume) {
                // V15 ends here and V16 is the smallest size accepted; a number that wraps to a
                // small value is refused as well.
                print_out("\n'V%lu' - ", static_cast<unsigned long>(n));
                put_out(message_text(Msg::volume_size_too_small));
                print_out("\n");
                fatal_exit(Exit::unknown_option);
            }
            opts.volume_size = n;
        } else {
            opts.volume_size = 0xFFFFFFFFu;
        }
    }
    void read_exclusion() {
        std::uint32_t n = 0;
        if (read_number(word, i, n)) {
            opts.exclusion_count = static_cast<std::uint16_t>(n);
        } else if (i < word.size()) {
            // The character is taken as the prefix even if it is an option letter: ZE sets the
            // prefix to 'E' and does not set FLAG_E.
            opts.exclusion_prefix = word[i++];
        } else {
            opts.exclusion_prefix = '!';
        }
    }

    void read_options() {
        while (i < word.size()) {
            char c = word[i++];
            // Must come before the table lookup, because F is also in kFlagLetters and would set
            // FLAG_F.
            if (opts.command == 'T' && c == 'F') {
                opts.flag_set(FLAG_PACKED_CRC);
                continue;
            }
            // strchr also matches the terminating zero, so without the test of c a zero character
            // would index one past the end of kFlagBits.
            if (const char* p = std::strchr(kFlagLetters, c); p && c != 0) {
                opts.flag_set(kFlagBits[p - kFlagLetters]);
                continue;
            }
            switch (c) {
                case '$': opts.flag_set(FLAG_DOLLAR); break;
                case 'D': read_model(); break;
                case 'G': read_type(); break;
                case 'L': read_level(); break;
                case 'M': read_method(); break;
                case 'O': read_order(); break;
                case 'P': read_page_length(); break;
                case 'V': read_volumes(); break;
                case 'Z': read_exclusion(); break;
                default: unknown_option(c);
            }
        }
    }
};

}  // namespace

void parse_command_line(int argc, char** argv, Options& opts) {
    // Taken before argv is shifted below, after which argv[0] may be a "--" option.
    opts.program_path = argc > 0 && argv[0] ? argv[0] : "q9";
    // Arguments starting with "--" before the command word are options of the program; the
    // command word and what follows it keep the one-word grammar.
    int word_at = 1;
    for (; word_at < argc && argv[word_at] && std::strncmp(argv[word_at], "--", 2) == 0; ++word_at) {
        std::string_view arg = argv[word_at];
        if (arg == "--help") {
            print_help_text(opts.program_path, 255, 255);
            throw ExitRequest{0};
        }
        if (arg == "--version") {
            print_help_text(opts.program_path, 1, 1);
            print_out("%s %s\n", std::string(program_name(opts.program_path)).c_str(), Q9_VERSION);
            flush_out();
            throw ExitRequest{0};
        }
        // --names=MODE: how stored names are read (raw bytes, or a code page for names
        // that are not UTF-8). An unknown mode is an unknown option.
        if (arg.starts_with("--names=") && set_names_mode(arg.substr(8))) continue;
        print_out("\n'%s' - ", argv[word_at]);
        fatal_exit(Exit::unknown_option);
    }
    // Moves the arguments so that argv[1] is the command word again. After one "--" option word_at
    // is 2, and an argc of 4 becomes 3.
    argc -= word_at - 1;
    argv += word_at - 1;
    if (argc < 2) exit_with_usage(opts, 1);

    opts.flags = 0;
    opts.archive_name.clear();
    opts.method = kMethodNotGiven;
    int g_type = kTypeNotGiven;

    std::string word = argv[1];
    fold_case_in_place(word);
    char cmd = word.empty() ? 0 : word[0];
    // The zero test covers an empty argument, for which strchr would find the terminator and
    // report a match.
    if (cmd == 0 || std::strchr(kCommands, cmd) == nullptr) {
        std::string first = word.substr(0, 1);
        put_out(format_text(message_text(Msg::unknown_command).c_str(), first.c_str()));
        print_out("\n");
        exit_with_usage(opts, 22);
    }
    opts.command = cmd;
    WordReader{word, 1, opts, g_type}.read_options();

    // E is carried out as X with FLAG_E, the same as the word XE. This must precede the test for X
    // so that FLAG_UNPACKING is set too.
    if (cmd == 'E') {
        opts.flag_set(FLAG_E);
        cmd = opts.command = 'X';
    }
    if (cmd == 'T') opts.flag_set(FLAG_TEST);
    if (cmd == 'X') opts.flag_set(FLAG_UNPACKING);
    // Checked after the option letters so that a page length counts: HP20 pauses every 20 lines.
    if (cmd == 'H' || cmd == '?') {
        print_help_text(opts.program_path, 255, 255, opts.page_length);
        throw ExitRequest{0};
    }

    if (argc < 3) {
        if (cmd == 'L' || cmd == 'T') {
            opts.archive_name = "*.*";
        } else {
            print_out("\n .??? - ");
            fatal_exit(Exit::type_not_supported);
        }
    } else {
        opts.archive_name = argv[2];
        if (opts.archive_name.size() > kMaxArchiveName) {
            opts.archive_name.resize(60);
            opts.archive_name += "...";
            fatal_exit(Exit::path_too_long);
        }
        if (cmd != 'P' && cmd != 'R' && cmd != 'U') {
            const std::string& name = opts.archive_name;
            // A dot counts as the start of an extension only if no separator follows it: in
            // "a.b/c" the last match is '/', so the name has none.
            std::size_t p = name.find_last_of(".\\/:");
            if (p != std::string::npos && name[p] == '.') {
                // A name ending in a dot tells nothing about the type, so it is accepted only when
                // G has given one.
                if (p + 1 == name.size() && g_type == kTypeNotGiven) {
                    print_out("\n .??? - ");
                    fatal_exit(Exit::type_not_supported);
                }
            } else if (cmd == 'A') {
                // The whole path is examined: "backup" gains ".zip" and "BACKUP" gains ".ZIP", as
                // does a name without letters.
                opts.archive_name += has_lower(name) ? ".zip" : ".ZIP";
            } else {
                opts.archive_name += ".*";
            }
        }
    }
    for (int a = 3; a < argc; ++a) opts.file_args.emplace_back(argv[a]);

    opts.archive_type = static_cast<std::uint8_t>(g_type);
    // Worked out from the int, since archive_type keeps only 8 bits of it.
    opts.type_from_g = g_type != kTypeNotGiven;

    if (cmd == 'A') {
        // Relies on the default extension added above, and must run before settle_add, which is
        // given the options with the type filled in.
        if (!opts.type_from_g) opts.archive_type = static_cast<std::uint8_t>(type_by_extension(opts.archive_name));
        const AddSettings add = settle_add(opts);
        opts.method = add.method;
        if (!add.solid) opts.flag_clear(FLAG_U);
    }
    // Only families that keep a check value of the packed data can be tested by it.
    const FormatDescriptor* d = format_descriptor(opts.archive_type);
    if (d == nullptr || !d->traits.packed_check) opts.flag_clear(FLAG_PACKED_CRC);
}

}  // namespace q9
