// The terminal: the single-key question, the running percentage and the help pager's key.
// The engine reaches the first two through the routines installed by install_terminal().
#pragma once
#include <string_view>

#include "engine/engine.hpp"

namespace q9 {

// Asks the Yes/No/Always/Never/Abort question (the caller has printed what is asked).
// Returns true for Yes; Always and Never set the standing answer; Abort ends the program
// with status 10. With no terminal, answer letters are read from standard input and other
// bytes skipped; at the end of input the answer is Never (and the letter is printed).
bool ask_yes_no(Answers& answers);

// Gives the engine the question and the progress display of this terminal.
void install_terminal(Engine& eng);

// Waits for one key press (the help pager). Only called when input and output are terminals.
void wait_for_key();

bool stdin_is_terminal();
bool stdout_is_terminal();

// "%" + percentage right-aligned in two characters + " \r" + the padded output name, on
// standard error.
void show_progress(unsigned percent, std::string_view name);

}  // namespace q9
