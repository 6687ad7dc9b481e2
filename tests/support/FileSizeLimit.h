// Test helper: lowers the soft file-size limit (RLIMIT_FSIZE) for one scope, with SIGXFSZ ignored,
// so writes past the limit fail with EFBIG as on a full disk. Both are put back at the end.
#pragma once
#include <csignal>
#include <sys/resource.h>

class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &savedAction);
    getrlimit(RLIMIT_FSIZE, &savedLimit);
    rlimit limit = savedLimit;
    limit.rlim_cur = bytes;
    active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &savedLimit);
    sigaction(SIGXFSZ, &savedAction, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool active = false;

private:
  struct sigaction savedAction {};
  rlimit savedLimit{};
};
