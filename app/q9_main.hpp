#pragma once
namespace q9 {
// The whole program: environment, command line, banner, dispatch, error exit.
int q9_main(int argc, char** argv);
}  // namespace q9
