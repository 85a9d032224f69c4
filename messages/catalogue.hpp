// The message catalogue: every text the program shows, in twelve languages, stored in a
// 7-bit notation where accented letters are escapes "$(" + mark + letter + ")", converted
// to the chosen character set when looked up.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace q9 {

enum class Language : std::uint8_t {
    english, german, dutch, italian, polish, spanish, bavarian, french, danish, hungarian,
    finnish, czech
};
inline constexpr int kLanguageCount = 12;

// One id per message group, in catalogue order. Each language file holds one text per id, in
// this order. Groups that hold a pair of texts per language have two ids.
enum class Msg : std::uint16_t {
    // Error-message list: the error exit with code c shows error_first + c - 1.
    err_internal, err_out_of_memory, err_disk_full, err_cannot_open_archive,
    err_cannot_open_temp, err_no_matching_archives, err_path_not_found, err_base_directory,
    err_cannot_create_directory, err_stopped, err_file_error, err_header_corrupted,
    err_type_not_supported, err_not_an_archive, err_too_many_arguments, err_path_too_long,
    err_override_base_path, err_nesting, err_script_errors, err_no_matching_files_on_disk,
    err_command_not_supported, err_unknown_command, err_unknown_option,
    err_unknown_directory_option, err_unknown_overwrite_option, err_unknown_view_option,
    err_invalid_wildcard, err_wildcards_in_external_path, err_wildcard_too_complex,
    err_write_protected, err_deleted_archive, err_unit_compressed, err_multipart,
    err_encrypted_archive, err_unencrypted_archive, err_bad_keyfile, err_missing_userid,
    err_passwords_differ, err_both_encryptions, err_cannot_process_encrypted,
    // Further error groups (shown by no command).
    no_secret_key, no_secret_key_for_user, no_public_key_for_user, no_random_seed,
    // Other groups, in catalogue order.
    size, size_compressed_uncompressed, gzip_error, unknown_method, command_not_supported,
    type_not_supported, out_of_memory, no_matching_archives, no_matching_files, unknown_option,
    unknown_command, cannot_open_temp, cannot_open_data_file, bad_huffman_table,
    unable_to_proceed, appears_ok, done, zip_header_mismatch, no_ecc_protection,
    uncorrectable_errors, errors_corrected, ecc_panic, up_to_date, creating, updating,
    testing_files_in, extracting_files_from, listing_contents_of, deleting_files_from,
    freshening, commenting, all_files_deleted, add, replace, no_matching_files_in_archive,
    header_corrupted_entry, already_exists_overwrite, create_directory, question,
    answer_letters, skipped, data_encrypted, crc_ok, crc_error, deleted_from_archive,
    description, listing_header, totals_line,
    volume_missing, volume_short, volume_size_too_small, reason_permission_denied,
    reason_parent_not_directory, reason_existing_kept, reason_unsafe_name,
    name_held_by_other_file,
    count_
};
inline constexpr int kMsgCount = static_cast<int>(Msg::count_);
inline constexpr Msg kErrorFirst = Msg::err_internal;

struct LanguageTexts {
    const char* name;                       // English name of the language
    const char* const* texts;               // kMsgCount texts, in Msg order
    std::size_t text_count;
    const char* const* help;                // help lines, ended by an empty line
    std::size_t help_count;                 // including the empty end line
};

// The raw (escaped) texts of one language.
const LanguageTexts& language_texts(Language lang);
std::string_view raw_text(Language lang, Msg id);

// Selection state, set once at start-up.
struct TextSelection {
    Language language = Language::english;
    int charset = 0;          // column of the conversion table; kUtf8Charset for UTF-8
    bool replacement = true;  // an escape with no code becomes '?' (else its second character)
    bool charset_given = false;  // the set was named (LANGUAGE and the like), not defaulted
};
inline constexpr int kCharsetCount = 19;   // columns of the conversion table
inline constexpr int kUtf8Charset = 19;    // the extra UTF-8 output set (number 65001)

TextSelection& text_selection();

// Converts the escape notation to the chosen character set. The result is never longer.
std::string convert_escapes(std::string_view text, const TextSelection& sel = text_selection());

// group[language] converted to the chosen character set.
std::string message_text(Msg id);
inline std::string error_text(int code) {
    return message_text(static_cast<Msg>(static_cast<int>(kErrorFirst) + code - 1));
}

// Country code -> language (-1 when not in the table); character-set number -> column (-1).
int language_for_country(unsigned long code);
int charset_for_number(unsigned long number);
unsigned long charset_number(int column);

// Reads LANGUAGE, language, COUNTRY, country (the first whose value starts with a digit)
// and the locale, and sets text_selection(). `getenv` is a parameter so tests can feed it.
void select_language_and_charset(const char* (*getenv_fn)(const char*));
void select_language_and_charset();

// The conversion table: 113 rows of the escape's two characters and one code per set.
struct EscapeRow {
    char mark;
    char letter;
    std::uint8_t codes[kCharsetCount];
    const char* utf8;  // the letter in UTF-8 (at most two bytes)
};
std::span<const EscapeRow> escape_rows();

}  // namespace q9
