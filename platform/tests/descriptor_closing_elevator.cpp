// Stands in for pkexec in tests, with the parts of its behaviour that decide which bytes run:
// the program path must exist when checked, every descriptor but the standard three is marked
// close-on-exec, and the path is then executed as given, resolved anew by the kernel. Its own
// failures exit with 127, as pkexec's do.
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || ::access(argv[1], F_OK) != 0) {
    return 127;
  }
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return 127;
  }
  ::execv(argv[1], argv + 1);
  return 127;
}
