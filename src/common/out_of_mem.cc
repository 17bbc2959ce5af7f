#include "common/out_of_mem.h"

#include <unistd.h>
#include <cerrno>

#include <new>

void HandleOutOfMemFromNew() {
  int err = errno;
  // Logging formats and allocates, which would call this handler again;
  // only fixed texts and a hand-made number go out.
  std::set_new_handler(nullptr);
  static const char kText[] =
      "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
      "throw a bad_alloc exception...\nLast errno value: ";
  (void)!write(STDERR_FILENO, kText, sizeof(kText) - 1);  // nothing left to tell
  char num[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(err < 0 ? 0 : err);
  do {
    num[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  char out[18];
  int k = 0;
  while (n > 0) out[k++] = num[--n];
  out[k++] = '\n';
  (void)!write(STDERR_FILENO, out, static_cast<size_t>(k));  // nothing left to tell
  std::set_new_handler(&HandleOutOfMemFromNew);
  throw std::bad_alloc();
}
