// A register holds nothing defined until the kernel writes it: on the host
// device the kernels' automatic variables start from bits that differ in
// every thread and under every seed (the same again when a run is replayed),
// so a value used before its first write gives a wrong result on every run,
// not whatever an earlier fiber left on the reused stack (often the right
// zero), and two threads' unset values combined never cancel, nor do two
// reaches of one declaration by one thread.
#include <set>
#include <string>
#include <vector>

#include "fixture_runner.h"

namespace {

using fixtures::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kSteps = 8;
constexpr unsigned kValues = 4;
constexpr uint32_t kCarry = 0x2545f491u;

__host__ __device__ inline uint32_t value(unsigned thread, unsigned step, unsigned v) {
  return (thread + 1) * 0x9e3779b9u ^ (step * kValues + v) * 0x85ebca6bu;
}

__host__ __device__ inline uint32_t rotl13(uint32_t x) { return x << 13 | x >> 19; }

// Each thread folds its values into one word per step and chains the steps'
// words, as a transcript does; the faulty form never clears the step's fold
// word, so every step starts from whatever the register held.
template <bool kMended>
__global__ void fold_word_kernel(int* out) {
  uint32_t chain = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold;
    if constexpr (kMended) fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(threadIdx.x, step, v);
    chain = rotl13(chain) ^ fold;
  }
  out[blockIdx.x * kThreads + threadIdx.x] = static_cast<int>(chain);
}

int expected_chain(unsigned thread) {
  uint32_t chain = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(thread, step, v);
    chain = rotl13(chain) ^ fold;
  }
  return static_cast<int>(chain);
}

// A candidate's transcript is the XOR of the transcripts of two threads (t
// and t + 32, combined through shared memory), each kept as kWords running
// words; the faulty form never clears the words, so the candidate carries
// both threads' unset words, which cancel only if the two threads'
// registers start alike. Four words are a small register array, 96 words a
// large one (the host device fills the two differently).
__host__ __device__ inline uint32_t word_fold(unsigned thread, unsigned step, unsigned w) {
  uint32_t fold = 0;
  for (unsigned v = 0; v < kValues; ++v) fold ^= value(thread, step, v) + w;
  return fold;
}

__host__ __device__ inline uint32_t rotl(uint32_t x, unsigned n) { return n % 32 == 0 ? x : x << n % 32 | x >> (32 - n % 32); }

template <bool kMended, unsigned kWords>
__global__ void pair_transcript_kernel(int* out) {
  __shared__ uint32_t digests[kThreads];
  uint32_t words[kWords];
  if constexpr (kMended) {
    for (unsigned w = 0; w < kWords; ++w) words[w] = 0;
  }
  for (unsigned step = 0; step < kSteps; ++step) {
    for (unsigned w = 0; w < kWords; ++w) words[w] = rotl13(words[w]) ^ word_fold(threadIdx.x, step, w);
  }
  uint32_t digest = 0;
  for (unsigned w = 0; w < kWords; ++w) digest ^= rotl(words[w], w);
  digests[threadIdx.x] = digest;
  __syncthreads();
  if (threadIdx.x < kThreads / 2) {
    out[blockIdx.x * kThreads / 2 + threadIdx.x] = static_cast<int>(digests[threadIdx.x] ^ digests[threadIdx.x + kThreads / 2]);
  }
}

template <unsigned kWords>
int expected_pair(unsigned candidate) {
  uint32_t digest = 0;
  for (unsigned t : {candidate % (kThreads / 2), candidate % (kThreads / 2) + kThreads / 2}) {
    for (unsigned w = 0; w < kWords; ++w) {
      uint32_t word = 0;
      for (unsigned step = 0; step < kSteps; ++step) word = rotl13(word) ^ word_fold(t, step, w);
      digest ^= rotl(word, w);
    }
  }
  return static_cast<int>(digest);
}

template <unsigned kWords>
Fixture pair_transcript(const char* fault) {
  return Fixture{fault, dim3(2), dim3(kThreads),
                 [](bool m, int* o) { m ? pair_transcript_kernel<true, kWords>(o) : pair_transcript_kernel<false, kWords>(o); },
                 expected_pair<kWords>, kThreads, nullptr};
}

// A carry written at the end of each step and read at its start: the faulty
// form sets it only there, so the first step reads it unset (a compiler
// that takes an unset value to be any value may fold it into the later one).
template <bool kMended>
__global__ void late_carry_kernel(int* out) {
  uint32_t carry;
  if constexpr (kMended) carry = kCarry;
  uint32_t sum = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    sum = rotl13(sum) ^ (value(threadIdx.x, step, 0) + carry);
    carry = kCarry;
  }
  out[blockIdx.x * kThreads + threadIdx.x] = static_cast<int>(sum);
}

int expected_late_carry(unsigned slot) {
  uint32_t sum = 0;
  for (unsigned step = 0; step < kSteps; ++step) sum = rotl13(sum) ^ (value(slot % kThreads, step, 0) + kCarry);
  return static_cast<int>(sum);
}

const Fixture kFoldWord{"a fold word used before its first write", dim3(2), dim3(kThreads),
                        [](bool m, int* o) { m ? fold_word_kernel<true>(o) : fold_word_kernel<false>(o); },
                        [](unsigned t) { return expected_chain(t % kThreads); }, 2 * kThreads,
                        nullptr};
const Fixture kPairTranscript = pair_transcript<4>("two threads' unset words combined by XOR");
const Fixture kLongPairTranscript = pair_transcript<96>("two threads' unset words of a long transcript combined by XOR");
const Fixture kLateCarry{"a carry first written late in the loop that reads it", dim3(2), dim3(kThreads),
                         [](bool m, int* o) { m ? late_carry_kernel<true>(o) : late_carry_kernel<false>(o); },
                         expected_late_carry, 2 * kThreads, nullptr};

// A declaration reached again (the next pass of a loop, the next call of a
// helper, inlined or not) starts from other bits than the last time: the
// XOR of two reaches' unset words never cancels. Each reach folds the
// pass's values into its word, and the thread XORs the two reaches' words;
// the faulty form never clears the word.
constexpr unsigned kReaches = 2;
constexpr unsigned kLargeWords = 96;

enum class Reach {
  loop_pass,         // a word declared in a loop's body
  loop_pass_large,   // kLargeWords words declared there (the host device fills them differently)
  out_of_line_call,  // a helper's word, the helper called twice
  inlined_call,      // the same helper inlined twice
};

template <bool kMended>
__device__ __forceinline__ uint32_t pass_word(unsigned thread, unsigned pass) {
  uint32_t word;
  if constexpr (kMended) word = 0;
  return word ^ value(thread, pass, 0);
}

template <bool kMended>
__device__ __attribute__((noinline)) uint32_t pass_word_out_of_line(unsigned thread, unsigned pass) {
  return pass_word<kMended>(thread, pass);
}

template <bool kMended, Reach kReach>
__global__ void reached_twice_kernel(int* out) {
  const unsigned t = threadIdx.x;
  uint32_t digest = 0;
  if constexpr (kReach == Reach::loop_pass) {
    for (unsigned pass = 0; pass < kReaches; ++pass) {
      uint32_t word;
      if constexpr (kMended) word = 0;
      digest ^= word ^ value(t, pass, 0);
    }
  } else if constexpr (kReach == Reach::loop_pass_large) {
    for (unsigned pass = 0; pass < kReaches; ++pass) {
      uint32_t words[kLargeWords];
      if constexpr (kMended) {
        for (uint32_t& w : words) w = 0;
      }
      for (unsigned w = 0; w < kLargeWords; ++w) digest ^= words[w] ^ value(t, pass, w);
    }
  } else if constexpr (kReach == Reach::out_of_line_call) {
    digest = pass_word_out_of_line<kMended>(t, 0) ^ pass_word_out_of_line<kMended>(t, 1);
  } else {
    digest = pass_word<kMended>(t, 0) ^ pass_word<kMended>(t, 1);
  }
  out[blockIdx.x * kThreads + t] = static_cast<int>(digest);
}

template <Reach kReach>
Fixture reached_twice(const char* fault) {
  const unsigned words = kReach == Reach::loop_pass_large ? kLargeWords : 1;
  return Fixture{fault, dim3(2), dim3(kThreads),
                 [](bool m, int* o) { m ? reached_twice_kernel<true, kReach>(o) : reached_twice_kernel<false, kReach>(o); },
                 [words](unsigned slot) {
                   uint32_t digest = 0;
                   for (unsigned pass = 0; pass < kReaches; ++pass) {
                     for (unsigned w = 0; w < words; ++w) digest ^= value(slot % kThreads, pass, w);
                   }
                   return static_cast<int>(digest);
                 },
                 2 * kThreads, nullptr};
}

const Fixture kReachedTwice[] = {
    reached_twice<Reach::loop_pass>("a word declared in a loop's body, two passes' unset words combined by XOR"),
    reached_twice<Reach::loop_pass_large>("a large array declared in a loop's body, two passes' unset words combined by XOR"),
    reached_twice<Reach::out_of_line_call>("a helper's word, two calls' unset words combined by XOR"),
    reached_twice<Reach::inlined_call>("an inlined helper's word, two calls' unset words combined by XOR"),
};

// The outputs of one run of the faulty form.
std::vector<int> faulty_outputs(const Fixture& f, const char* seed) {
  if (seed != nullptr) setenv("HOSTGPU_HOSTILE", seed, 1);
  std::vector<int> out(f.outputs, -1);
  hostgpu::GridLaunch launch;
  launch.grid = f.grid;
  launch.block = f.block;
  EXPECT_EQ(hostgpu::execute_grid(launch, [&] { f.body(false, out.data()); }), cudaSuccess);
  unsetenv("HOSTGPU_HOSTILE");
  return out;
}

#if defined(KORVATH_CI_HOSTILE_SEED)
constexpr const char* kBuildSeed = KORVATH_CI_HOSTILE_SEED;
#else
constexpr const char* kBuildSeed = nullptr;
#endif

// Built without the GCC plugin (by clang), every thread's unset registers
// hold the compiler's one pattern, which these fixtures are made to see
// through: they are skipped.
#if defined(KORVATH_UNSET_REGISTERS_PER_THREAD)
#define SKIP_WITHOUT_PER_THREAD_REGISTERS()
#else
#define SKIP_WITHOUT_PER_THREAD_REGISTERS() \
  GTEST_SKIP() << "built without the GCC plugin: unset registers hold one pattern in every thread"
#endif

// The faulty form gives a wrong result on every run, ordered too (the unset
// bits do not need a hostile schedule); the mended one passes.
void expect_wrong_on_every_run(const Fixture& f) {
  const fixtures::Outcome ordered = fixtures::run(f, false, nullptr);
  EXPECT_EQ(ordered.result, cudaSuccess) << f.fault << ": " << ordered.fault;
  EXPECT_FALSE(ordered.right) << f.fault << " passed ordered";
  if (kBuildSeed != nullptr) {
    const fixtures::Outcome built = fixtures::run(f, false, kBuildSeed);
    EXPECT_FALSE(built.right) << f.fault << " passed under the build's seed " << kBuildSeed;
  }
  fixtures::expect_caught(f);
  fixtures::expect_mended_passes(f);
}

TEST(RegisterFixtureTest, AValueUsedBeforeItsFirstWriteGivesAWrongResultOnEveryRun) {
  SKIP_WITHOUT_PER_THREAD_REGISTERS();
  for (const Fixture* f : {&kFoldWord, &kPairTranscript, &kLongPairTranscript, &kLateCarry}) {
    expect_wrong_on_every_run(*f);
  }
}

TEST(RegisterFixtureTest, ADeclarationReachedAgainStartsFromOtherBits) {
  SKIP_WITHOUT_PER_THREAD_REGISTERS();
  for (const Fixture& f : kReachedTwice) {
    expect_wrong_on_every_run(f);
    // Other bits at every reach, the same ones again when a run is replayed.
    EXPECT_EQ(faulty_outputs(f, fixtures::kSeeds[0]), faulty_outputs(f, fixtures::kSeeds[0])) << f.fault;
  }
}

// What two threads' unset words leave in each candidate: never zero, other
// under another seed (and ordered), the same when a run is replayed.
TEST(RegisterFixtureTest, TwoThreadsUnsetRegistersDifferAndFollowTheSeed) {
  SKIP_WITHOUT_PER_THREAD_REGISTERS();
  for (const Fixture* f : {&kPairTranscript, &kLongPairTranscript}) {
    const auto residue = [f](const char* seed) {
      std::vector<int> out = faulty_outputs(*f, seed);
      for (unsigned c = 0; c < out.size(); ++c) out[c] ^= f->expected(c);
      return out;
    };
    std::set<std::vector<int>> distinct;
    for (const char* seed : {static_cast<const char*>(nullptr), fixtures::kSeeds[0], fixtures::kSeeds[1]}) {
      const std::string run = std::string(f->fault) + ", seed " + (seed ? seed : "none");
      const std::vector<int> first = residue(seed);
      EXPECT_EQ(residue(seed), first) << run << ", replayed";
      for (unsigned c = 0; c < first.size(); ++c) EXPECT_NE(first[c], 0) << run << ", candidate " << c;
      // The same threads of another block start from other bits.
      EXPECT_NE(std::vector<int>(first.begin(), first.begin() + kThreads / 2),
                std::vector<int>(first.begin() + kThreads / 2, first.end()))
          << run;
      distinct.insert(first);
    }
    EXPECT_EQ(distinct.size(), 3u) << f->fault;
  }
}

}  // namespace
