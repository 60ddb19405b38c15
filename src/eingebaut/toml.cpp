// toml++ compiled into the program from the headers of the Debian package
// its shared library comes from, with the same settings: one library fewer
// to map and bind at every start.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
