// tarnel-cli: everything happens in TNCLIMain (cli/entry.h), which the tests reach directly.
#include "cli/entry.h"

int main(int argc, char** argv) { return TNCLIMain(argc, argv); }
