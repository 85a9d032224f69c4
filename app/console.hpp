// The console: the single-key question, the running percentage and the help pager's key.
#pragma once
#include <string_view>

#include "app/options.hpp"

namespace q9 {

// Asks the Yes/No/Always/Never/Abort question (the caller has printed what is asked).
// Returns 1 for yes, 0 for no; Always and Never set flag Y or N; Abort ends the program
// with code 10. With no terminal, answer letters are read from standard input and other
// bytes skipped; at the end of input the answer is Never (and the letter is printed).
int ask_yes_no(Options& opts);

// Waits for one key press (the help pager). Only called when input and output are terminals.
void wait_for_key();

bool stdin_is_terminal();
bool stdout_is_terminal();

// "%" + percentage right-aligned in two characters + " \r" + the padded output name, on
// standard error.
void show_progress(unsigned percent, std::string_view name);

}  // namespace q9
