// Help texts of the three tools, byte for byte.
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "zarvane.h"

namespace {

// Runs one help function with nothing but a program name in argv and returns what capture
// collected as its output. Three tests compare that text with a whole literal, so a changed space
// or newline fails them; the last measures the columns of the two padded texts instead.
std::string help(void (*fn)(int, char **), const char *program)
{
    // Shaped like main's argv: one name, then a null pointer that the count of 1 leaves out. The
    // cast is needed because fn takes char **.
    char *argv[] = {const_cast<char *>(program), nullptr};
    return zvtest::capture([&] { fn(1, argv); }).out;
}

} // namespace

TEST(HelpText, Zvpkg)
{
    // The name is expected as given, directory included, in both the title and the usage line.
    EXPECT_EQ(help(lg_zvpkg_help, "./bin/zvpkg"),
              "./bin/zvpkg: Install, update, and remove packages\n"
              "usage: ./bin/zvpkg [-hvVn] {-f | -u} PKG... | -x NAME...\n"
              "\n"
              "{-h --help}               Show this message\n"
              "{-v --version}            Show the current version\n"
              "{-f --merge} PKG...       Merge a package into the index and store\n"
              "{-u --update} PKG...      Upgrade a merged package\n"
              "{-x --remove} NAME...     Remove a package from the index and store\n"
              "{-V --verbose}            Log events more verbosely\n"
              "\n\n\n");
}

TEST(HelpText, Zvstore)
{
    EXPECT_EQ(help(lg_zvstore_help, "zvstore"),
              "zvstore: Manage Zarvane packages indexes/stores\n"
              "usage: zvstore [-hv] [-snbx UID] [-V]\n"
              "\n"
              "{-h --help}               Show this message\n"
              "{-v --version}            Show the current version\n"
              "{-s --sync} UID           Sync UID's store with their index\n"
              "{-n --new} UID            Create new store and index for UID\n"
              "{-b --backup} UID OUTFILE Create tar backup of UID's index and store at OUTFILE\n"
              "{-x --delete} UID         Delete UID's store and index\n"
              "{-V --verbose}            Log events more verbosely\n"
              "\n\n\n");
}

TEST(HelpText, ZvsysUsesTabsAndNoLongOptions)
{
    EXPECT_EQ(help(lg_zvsys_help, "/usr/sbin/zvsys"),
              "/usr/sbin/zvsys: Manage the system package index\n"
              "usage: /usr/sbin/zvsys [-hv] [-fux PKG]\n"
              "\n"
              "{-h}\tShow this message\n"
              "{-v}\tShow the current version\n"
              "{-f} PKG...\tMerge a package into the system index\n"
              "{-u} PKG...\tUpgrade a merged package\n"
              "{-x} PKG...\tRemove a merged package\n"
              "\n\n\n");
}

TEST(HelpText, PaddedDescriptionsStartInColumn27)
{
    // zvsys is left out because its descriptions follow a tab, not padding.
    for (auto fn : {lg_zvpkg_help, lg_zvstore_help}) {
        std::string text = help(fn, "p");
        size_t pos = 0;
        int options = 0;
        while ((pos = text.find("\n{", pos)) != std::string::npos) {
            // Steps from the newline to the brace. The next search then starts past this match,
            // yet still finds the newline that ends this line, so adjacent options are all
            // visited.
            ++pos;
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            // Index 25 is column 26. "{-b --backup} UID OUTFILE" fills 25 characters, so its
            // single space lands here and its description starts at index 26.
            EXPECT_EQ(line[25], ' ') << line;
            EXPECT_NE(line[26], ' ') << line;
            ++options;
        }
        // Keeps the test from passing when no option line is found; zvpkg lists 6 and zvstore 7.
        EXPECT_GE(options, 6);
    }
}
