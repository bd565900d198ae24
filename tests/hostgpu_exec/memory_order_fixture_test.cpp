// Fences and atomics by the memory model: a fence followed by an atomic (or a
// release store) publishes what its thread and the threads ordered before it
// wrote, to a thread that reads the atomic and then fences (or reads it with
// an acquire load), when each one's scope includes the other's thread. A
// relaxed atomic alone orders nothing but itself. What a publication orders
// shows whatever the schedule: in a peer's shared memory read through mapa
// (poison until the reader is ordered after the stores), and across clusters
// through the stand-in's order probe. Each faulty kernel is caught ordered
// and under twelve hostile seeds, and its legal twin passes the same ways.
#include <cstdint>
#include <memory>

#include "core/device_instructions.h"
#include "fixture_runner.h"
#include "hostgpu/inspect.h"

namespace {

using namespace device_instructions;
using fixtures::Fixture;

constexpr unsigned kThreads = 64;

int stored_value(unsigned t) { return static_cast<int>(1000 + 7 * t); }

// ---- block 1 of a cluster publishes its shared memory to block 0 -------------

enum class Publish {
  fence_and_atomic,      // __threadfence, atomicExch / atomicAdd(0) polls, __threadfence
  release_and_acquire,   // st.release.cluster / ld.acquire.cluster polls
  counted_fences,        // every thread: __threadfence, atomicAdd; the reader polls the count, __threadfence
  relaxed_flag,          // the atomics with no fence on either side
  writer_fence_only,     // the reader polls with no fence after
  reader_fence_only,     // the writer raises the flag with no fence before
  fence_after_flag,      // the writer fences after raising the flag
  block_scope_fences,    // __threadfence_block on both sides: their scope holds one block only
  counted_relaxed,       // every thread counts itself in with no fence
};

bool counted(Publish how) { return how == Publish::counted_fences || how == Publish::counted_relaxed; }

__device__ void raise_flag(Publish how, uint32_t* flag) {
  switch (how) {
    case Publish::fence_and_atomic:
    case Publish::writer_fence_only:
      __threadfence();
      atomicExch(flag, 1u);
      break;
    case Publish::release_and_acquire: store_release<MemoryScope::cluster>(flag, 1u); break;
    case Publish::relaxed_flag:
    case Publish::reader_fence_only: atomicExch(flag, 1u); break;
    case Publish::fence_after_flag:
      atomicExch(flag, 1u);
      __threadfence();
      break;
    case Publish::block_scope_fences:
      __threadfence_block();
      atomicExch(flag, 1u);
      break;
    case Publish::counted_fences:
      __threadfence();
      atomicAdd(flag, 1u);
      break;
    case Publish::counted_relaxed: atomicAdd(flag, 1u); break;
  }
}

__device__ void await_flag(Publish how, uint32_t* flag) {
  const uint32_t raised = counted(how) ? kThreads : 1u;
  if (how == Publish::release_and_acquire) {
    while (load_acquire<MemoryScope::cluster>(flag) != raised) {
    }
    return;
  }
  while (atomicAdd(flag, 0u) != raised) {
  }
  switch (how) {
    case Publish::fence_and_atomic:
    case Publish::reader_fence_only:
    case Publish::fence_after_flag:
    case Publish::counted_fences: __threadfence(); break;
    case Publish::block_scope_fences: __threadfence_block(); break;
    default: break;
  }
}

// Block 1's threads store their words; thread 0 raises the flag for all of
// them after a block barrier (or each thread counts itself in). Block 0's
// threads wait for the flag through mapa and read block 1's words there.
__global__ void publish_kernel(Publish how, int* out) {
  __shared__ uint32_t flag;
  int* words = korvath_dynamic_shared<int>();
  const unsigned rank = cluster_block_rank();
  const unsigned t = threadIdx.x;
  if (t == 0) flag = 0;
  cluster_sync();  // every flag clear before any thread raises or polls one
  if (rank == 1) {
    words[t] = stored_value(t);
    if (!counted(how)) __syncthreads();
    if (counted(how) || t == 0) raise_flag(how, &flag);
  } else {
    await_flag(how, map_shared_rank(&flag, 1));
    out[t] = map_shared_rank(words, 1)[t];
  }
  cluster_sync();  // block 1 stays until block 0 has read its words
}

Fixture publication(const char* fault, Publish faulty, Publish legal) {
  return Fixture{fault,
                 dim3(2),
                 dim3(kThreads),
                 [faulty, legal](bool mended, int* out) { publish_kernel(mended ? legal : faulty, out); },
                 [](unsigned t) { return stored_value(t); },
                 kThreads,
                 nullptr,
                 kThreads * sizeof(int),
                 dim3(2)};
}

// The faulty forms read poison: nothing orders the reader after the stores.
TEST(MemoryOrderFixtureTest, APublicationThroughAFlagOrdersOnlyByAReleaseAndAnAcquireOfScopesThatMeet) {
  for (const Fixture& f : {
           publication("a relaxed flag, with no fence on either side", Publish::relaxed_flag,
                       Publish::fence_and_atomic),
           publication("a relaxed flag where a release store and an acquire load belong", Publish::relaxed_flag,
                       Publish::release_and_acquire),
           publication("the reader reads the flag with no fence after it", Publish::writer_fence_only,
                       Publish::fence_and_atomic),
           publication("the writer raises the flag with no fence before it", Publish::reader_fence_only,
                       Publish::fence_and_atomic),
           publication("the writer's fence after the flag, not before it", Publish::fence_after_flag,
                       Publish::fence_and_atomic),
           publication("fences of block scope between the blocks of a cluster", Publish::block_scope_fences,
                       Publish::fence_and_atomic),
           publication("each thread counts itself in with no fence", Publish::counted_relaxed,
                       Publish::counted_fences),
       }) {
    fixtures::check_everywhere(f);
  }
}

// ---- across clusters: the order probe ----------------------------------------

struct Mailbox {
  uint32_t flag;
  uint32_t relayed;
  hostgpu::inspect::OrderPoint point;
};

enum class Across {
  gpu_fences,       // __threadfence, atomicExch / atomicAdd(0) polls, __threadfence
  relaxed_flag,     // no fence on either side
  gpu_release,      // st.release.gpu / ld.acquire.gpu
  cluster_release,  // st.release.cluster / ld.acquire.cluster: each one's scope holds its own cluster only
  relay_fenced,     // block 1 passes the flag on to block 2, fenced throughout
  relay_unfenced,   // block 1 passes it on with no fence between
};

__device__ void raise_across(Across how, uint32_t* flag) {
  if (how == Across::gpu_release) {
    store_release<MemoryScope::gpu>(flag, 1u);
  } else if (how == Across::cluster_release) {
    store_release<MemoryScope::cluster>(flag, 1u);
  } else {
    if (how != Across::relaxed_flag) __threadfence();
    atomicExch(flag, 1u);
  }
}

__device__ void await_across(Across how, uint32_t* flag) {
  if (how == Across::gpu_release) {
    while (load_acquire<MemoryScope::gpu>(flag) != 1u) {
    }
  } else if (how == Across::cluster_release) {
    while (load_acquire<MemoryScope::cluster>(flag) != 1u) {
    }
  } else {
    while (atomicAdd(flag, 0u) != 1u) {
    }
    if (how != Across::relaxed_flag) __threadfence();
  }
}

// Thread 0 of block 0, a cluster of its own, takes its point and publishes
// it to block 1 (which passes it on to block 2 in the relays); the last one
// says whether it is ordered after that point.
__global__ void across_kernel(Across how, Mailbox* box, int* out) {
  if (threadIdx.x != 0) return;
  const bool relay = how == Across::relay_fenced || how == Across::relay_unfenced;
  if (blockIdx.x == 0) {
    box->point = hostgpu::inspect::order_point();
    raise_across(relay ? Across::gpu_fences : how, &box->flag);
  } else if (blockIdx.x == 1 && relay) {
    const Across passing = how == Across::relay_fenced ? Across::gpu_fences : Across::relaxed_flag;
    await_across(passing, &box->flag);
    raise_across(passing, &box->relayed);
  } else if (blockIdx.x == (relay ? 2u : 1u)) {
    await_across(relay ? Across::gpu_fences : how, relay ? &box->relayed : &box->flag);
    out[0] = hostgpu::inspect::ordered_after(box->point) ? 1 : 0;
  }
}

Fixture across(const char* fault, Across faulty, Across legal) {
  auto box = std::make_shared<Mailbox>();
  Fixture f{fault,
            dim3(3),
            dim3(32),
            [faulty, legal, box](bool mended, int* out) { across_kernel(mended ? legal : faulty, box.get(), out); },
            [](unsigned) { return 1; },
            1,
            nullptr};
  f.reset = [box] { *box = Mailbox{}; };
  return f;
}

TEST(MemoryOrderFixtureTest, AReleaseOfDeviceScopeOrdersAThreadOfAnotherCluster) {
  for (const Fixture& f : {
           across("a relaxed flag between clusters", Across::relaxed_flag, Across::gpu_fences),
           across("a release and an acquire of cluster scope between clusters", Across::cluster_release,
                  Across::gpu_release),
           across("a relay that passes the flag on with no fence", Across::relay_unfenced, Across::relay_fenced),
       }) {
    fixtures::check_everywhere(f);
  }
}

}  // namespace
