/* A program of a test package that links the package's own library
 * (without a run path): it prints the library's greeting and the file the
 * library was mapped from. */
#include <stdio.h>
#include <string.h>

const char *zvenv_hello(void);

int main(void)
{
    char line[4096];
    FILE *maps = fopen("/proc/self/maps", "r");
    puts(zvenv_hello());
    while (maps && fgets(line, sizeof line, maps)) {
        char *path = strchr(line, '/');
        if (path && strstr(path, "libzvenv")) {
            fputs(path, stdout);
            break;
        }
    }
    if (maps)
        fclose(maps);
    return 0;
}
