// A sanitizer finding ends the test's process. Many tests capture standard
// error to read the miner's log, and a report written into the capture file
// dies with it, leaving ctest a failure with no reason: the reports go to a
// copy of the standard error the process started with, taken before any
// test runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>

namespace {

const bool reports_to_original_stderr = [] {
  const int fd = ::dup(STDERR_FILENO);
  if (fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return fd >= 0;
}();

}  // namespace
#endif
