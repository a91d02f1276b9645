// Entry point only: the start-up flow lives in shell/app.
#include "shell/app.hpp"

int main(int argc, char** argv) { return ostrel::shell::main(argc, argv); }
