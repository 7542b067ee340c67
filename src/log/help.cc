// Help texts of the command-line tools.
#include <cstdio>

#include "base/help_line.h"
#include "zarvane.h"

namespace {

using zv::print_help_option;

} // namespace

// Writes the text to standard output and returns, leaving any exit to the caller. The count is
// ignored and argv[0] goes straight to a %s, so argv must hold a non-null program name.
extern "C" ZV_API void lg_zvpkg_help(int /*argc*/, char **argv)
{
    std::printf("%s: Install, update, and remove packages\n", argv[0]);
    std::printf("usage: %s [-hvVn] {-f | -u} PKG... | -x NAME...\n", argv[0]);
    std::printf("\n");
    // Option and description are passed apart, so print_help_option settles the layout of each
    // line; lg_zvsys_help fixes its own with tabs.
    print_help_option("{-h --help}", "Show this message");
    print_help_option("{-v --version}", "Show the current version");
    print_help_option("{-f --merge} PKG...", "Merge a package into the index and store");
    print_help_option("{-u --update} PKG...", "Upgrade a merged package");
    print_help_option("{-x --remove} NAME...", "Remove a package from the index and store");
    print_help_option("{-V --verbose}", "Log events more verbosely");
    std::printf("\n\n\n");
}

// Needs argv[0] as lg_zvpkg_help does, and prints in the same order: purpose, usage, a blank line,
// the options, then empty lines to close.
extern "C" ZV_API void lg_zvstore_help(int /*argc*/, char **argv)
{
    std::printf("%s: Manage Zarvane packages indexes/stores\n", argv[0]);
    std::printf("usage: %s [-hv] [-snbx UID] [-V]\n", argv[0]);
    std::printf("\n");
    print_help_option("{-h --help}", "Show this message");
    print_help_option("{-v --version}", "Show the current version");
    print_help_option("{-s --sync} UID", "Sync UID's store with their index");
    print_help_option("{-n --new} UID", "Create new store and index for UID");
    print_help_option("{-b --backup} UID OUTFILE", "Create tar backup of UID's index and store at OUTFILE");
    print_help_option("{-x --delete} UID", "Delete UID's store and index");
    print_help_option("{-V --verbose}", "Log events more verbosely");
    std::printf("\n\n\n");
}

// The options go out as one string literal through puts, which adds a newline of its own: with the
// two empty lines in the literal, three blank lines end the text.
extern "C" ZV_API void lg_zvsys_help(int /*argc*/, char **argv)
{
    std::printf("%s: Manage the system package index\n", argv[0]);
    std::printf("usage: %s [-hv] [-fux PKG]\n", argv[0]);
    std::printf("\n");
    // One block, unpadded: option, a tab, description.
    std::puts("{-h}\tShow this message\n"
              "{-v}\tShow the current version\n"
              "{-f} PKG...\tMerge a package into the system index\n"
              "{-u} PKG...\tUpgrade a merged package\n"
              "{-x} PKG...\tRemove a merged package\n"
              "\n"
              "\n");
}
