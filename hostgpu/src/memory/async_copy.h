#pragma once
// One thread's queue of asynchronous copies: the uncommitted copies and the
// committed groups, oldest first. Each copy holds the source bytes read when
// it was issued.
#include <deque>
#include <string>
#include <vector>

namespace hostgpu::detail {

struct QueuedCopy {
  unsigned char* destination;
  unsigned bytes;
  unsigned char data[16];
};

// Writes the copies' bytes into shared memory (the caller shows the real bytes).
void land_copies(const std::vector<QueuedCopy>& copies);

class AsyncCopyQueue {
 public:
  // Returns an empty string, or why the copy is refused.
  std::string enqueue(void* destination, const void* source, unsigned total_bytes, unsigned source_bytes);
  void commit();
  void wait(unsigned pending_groups);
  void complete_all();
  // Takes every copy still queued, committed or not, for an arrival that
  // lands them; the groups stay, so that wait_group counts them as before.
  std::vector<QueuedCopy> take_in_flight();

 private:
  std::vector<QueuedCopy> uncommitted_;
  std::deque<std::vector<QueuedCopy>> committed_;
};

}  // namespace hostgpu::detail
