/* A shared library that a test package carries, so that the test sees
 * which copy of it a program from the links tree loads. */
const char *zvenv_hello(void);
const char *zvenv_hello(void)
{
    return "hello from libzvenv";
}
