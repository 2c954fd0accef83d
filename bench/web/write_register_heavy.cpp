// Writes the register-heavy module for the web binding's benchmark (binding.js):
//   write_register_heavy OUT.mdl
#include <cstdio>

#include "bench/register_heavy.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_register_heavy OUT.mdl\n");
        return 2;
    }
    return benchmodules::RegisterHeavyModule().WriteFile(argv[1]) ? 0 : 1;
}
