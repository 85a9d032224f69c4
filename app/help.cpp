/*
 * Prints the help text of the selected language, with the bare program name put in for "%s". The
 * two limits let the same text serve as full help, short usage or a one-line banner. Paging needs
 * a page length and a terminal on both sides.
 */
#include "app/help.hpp"

#include <string>

#include "app/terminal.hpp"
#include "engine/console.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

std::string_view program_name(std::string_view path) {
    std::size_t p = path.find_last_of("\\/:");
    std::string_view name = p == std::string_view::npos ? path : path.substr(p + 1);
    // The first dot cuts, not the last: "/usr/bin/q9.1.bin" gives "q9".
    std::size_t dot = name.find('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

void print_help_text(std::string_view program_path, int max_lines, int stop_after,
                     std::uint16_t page_length) {
    const LanguageTexts& t = language_texts(text_selection().language);
    std::string name(program_name(program_path));
    // Counts the lines up to max_lines or the empty string that ends the text; this is the 100% of
    // the pager's figure.
    int base = 0;
    while (base < max_lines && static_cast<std::size_t>(base) < t.help_count && t.help[base][0] != 0)
        ++base;
    // The pager only waits where a key can come and the pause can be seen.
    bool paging = page_length != 0 && stdin_is_terminal() && stdout_is_terminal();
    int printed = 0, on_page = 0;
    for (int i = 0; i < max_lines && static_cast<std::size_t>(i) < t.help_count && t.help[i][0]; ++i) {
        std::string line = convert_escapes(t.help[i]);
        // Earlier breaks are printed like other lines, but the one that brings stop_after to zero
        // is not.
        if (line.size() == 1) {
            if (--stop_after == 0) break;
        }
        std::size_t s = line.find("%s");
        if (s != std::string::npos) line.replace(s, 2, name);
        put_out(line);
        put_out("\n");
        ++printed;
        if (paging && ++on_page >= page_length) {
            // With 24 of 60 lines printed this shows 40%. The carriage return lets the next line
            // overwrite the marker, and the flush makes it visible before the wait.
            print_out("<--%u%%-->\r", static_cast<unsigned>(printed * 100 / (base ? base : 1)));
            flush_out();
            wait_for_key();
            on_page = 0;
        }
    }
    flush_out();
}

}  // namespace q9
