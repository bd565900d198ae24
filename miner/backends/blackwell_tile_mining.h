#pragma once
// What the sm120 and native Blackwell units share: the 128 x 256 x 128 tile
// on eight warps, its candidates, and the device bodies around the tile
// product. Each unit supplies that product (how its operand tiles reach shared
// memory) and carries its own kernels, which call these bodies.
//
// The warps' accumulator layout scatters one candidate's cells over sixteen
// threads, whereas the network's candidate is two rows and 64 columns. After
// every rank step the threads therefore XOR their values into per-candidate
// folds in shared memory (wide_tile_folds.h), and thread c keeps the
// transcript of candidate c: rows 64·g + o and 64·g + o + 32, columns 64·q to
// 64·q + 63, with o = c mod 32, g = (c / 32) mod 2, q = c / 64.
#include <cstdint>
#include <type_traits>

#include "backends/grouped_tile_order.h"
#include "backends/headless_common.h"
#include "backends/mining_epilogue.h"
#include "backends/wide_tile_folds.h"
#include "core/instructions/cute_twins.h"

namespace blackwell_tile {

using namespace cute;

constexpr int kTileM = 128;
constexpr int kTileN = 256;
constexpr int kTileK = 128;
constexpr int kThreads = 256;
constexpr int kValuesPerThread = kTileM * kTileN / kThreads;
constexpr int kCandidateColumns = kValuesPerThread / 2;
constexpr int kStageBytesA = kTileM * kTileK;
constexpr int kStageBytesB = kTileN * kTileK;
// M tiles walked across the N tiles together: 32 MiB of A at k = 4096, which
// an RTX 5090's 96 MB L2 keeps while B streams past. It divides the grid's
// padding of 128.
constexpr uint32_t kL2Group = 64;

using ProblemShape = cute::tuple<int, int, int>;
using CtaTiler = Shape<Int<kTileM>, Int<kTileN>, Int<kTileK>>;
using OperandStride = cute::Stride<int, _1>;
// 256 threads, 16 bytes each: 32 rows of 128 bytes per copy step.
using GlobalToShared = decltype(make_tiled_copy(
    Copy_Atom<korvath_cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>, int8_t>{},
    Layout<Shape<_32, _8>, Stride<_8, _1>>{}, Layout<Shape<_1, _16>>{}));
using SharedToRegisterA = Copy_Atom<korvath_cute::SM75_U32x4_LDSM_N, int8_t>;
using SharedToRegisterB = Copy_Atom<korvath_cute::SM75_U32x2_LDSM_N, int8_t>;
using TiledMma = decltype(make_tiled_mma(korvath_cute::SM80_16x8x32_S32S8S8S32_TN{},
                                         Layout<Shape<_2, _4, _1>>{}, Tile<_32, _32, _32>{}));

// Value v of candidate c (v < 64 on its first row, the rest on its second).
__host__ __device__ inline TilePosition candidate_position(int candidate, int v) {
  const int row = 64 * ((candidate / 32) % 2) + candidate % 32 + 32 * (v / kCandidateColumns);
  const int col = kCandidateColumns * (candidate / 64) + v % kCandidateColumns;
  return TilePosition{static_cast<uint16_t>(row), static_cast<uint16_t>(col)};
}

__device__ inline int candidate_of(int row, int col) {
  return (row / 64 + 2 * (col / kCandidateColumns)) * 32 + row % 32;
}

__device__ inline int candidate_slot(int row, int col) {
  return (row % 64) / 32 * kCandidateColumns + col % kCandidateColumns;
}

// cp.async loads of both tiles (256 threads, 32 rows of 128 bytes per step)
// whose landing each thread announces on the stage's barrier (its own
// copies, an arrival once they land), so that the phase shows every thread
// the whole tile: a copy goes out two K tiles ahead (kAhead), into the stage
// the K tile's barrier frees. A phase also counts every thread's release of
// the fold words it took (multiply_tile's one set).
template <class SourceA, class TargetA, class SourceB, class TargetB>
struct CpAsyncBarrierLoader {
  static constexpr int kAhead = 2;
  GlobalToShared copy_unit;
  SourceA from_a;
  TargetA to_a;
  SourceB from_b;
  TargetB to_b;
  uint64_t* barriers;

  __device__ void start(int k_tiles) {
    if (threadIdx.x == 0) {
      // Every thread's copies and every thread's release.
      device_instructions::mbarrier_init(&barriers[0], 2 * kThreads);
      device_instructions::mbarrier_init(&barriers[1], 2 * kThreads);
    }
    // No thread arrives before the barriers are set up.
    __syncthreads();
    for (int k_tile = 0; k_tile < kAhead && k_tile < k_tiles; ++k_tile) load(k_tile, k_tile);
    release(0);  // nothing was taken before the first K tile
  }
  __device__ void release(int k_tile) {
    device_instructions::mbarrier_arrive(&barriers[k_tile & 1]);
  }
  __device__ void load(int k_tile, int stage) {
    copy(copy_unit, from_a(_, _, _, k_tile), to_a(_, _, _, stage));
    copy(copy_unit, from_b(_, _, _, k_tile), to_b(_, _, _, stage));
    device_instructions::cp_async_mbarrier_arrive_noinc(&barriers[stage]);
  }
  // The copy ahead: K tile `next` of this tile, if there is one (a block
  // mines one tile).
  __device__ void load_ahead(int next, int stage, int k_tiles) {
    if (next < k_tiles) load(next, stage);
  }
  __device__ void wait(int k_tile) {
    device_instructions::mbarrier_wait_parity(&barriers[k_tile & 1],
                                              static_cast<uint32_t>(k_tile >> 1) & 1u);
  }
};

// The loader factory of cp.async tiles counted on stage barriers.
struct CpAsyncBarrierLoads {
  template <class GlobalA, class SharedA, class GlobalB, class SharedB>
  __device__ auto operator()(GlobalA& gA, SharedA& sA, GlobalB& gB, SharedB& sB, int8_t*) const {
    __shared__ uint64_t barriers[2];
    GlobalToShared global_copy;
    auto copy_thread = global_copy.get_slice(threadIdx.x);
    using Loader = CpAsyncBarrierLoader<decltype(copy_thread.partition_S(gA)),
                                        decltype(copy_thread.partition_D(sA)),
                                        decltype(copy_thread.partition_S(gB)),
                                        decltype(copy_thread.partition_D(sB))>;
    return Loader{GlobalToShared{}, copy_thread.partition_S(gA), copy_thread.partition_D(sA),
                  copy_thread.partition_S(gB), copy_thread.partition_D(sB), barriers};
  }
};

// Where a tile stands among the tiles its block mines: the block's K tiles
// before its first (`base`, counting on through the stage barriers' phases)
// and the block's next tile, whose first K tiles this one copies in its last
// trips.
struct TileSequence {
  int base = 0;
  bool has_next = false;
  int next_m = 0;
  int next_n = 0;
};

using wide_tile_folds::LaneFold;
using wide_tile_folds::ThreadFold;

// The fold of the accumulators into the candidates' words (mine_block's):
// sum(k_pos, product) runs a K tile's last k block, product(m, n) fragment by
// fragment, and sums the accumulators it leaves, which hold the first k_pos
// columns; exchange(sums) among the next K tile's MMAs, add(sums) into the
// fold words, collect(k_pos) after a barrier.
template <class Sum, class Exchange, class Add, class Collect>
struct FoldSteps {
  Sum sum;
  Exchange exchange;
  Add add;
  Collect collect;
};

template <class Sum, class Exchange, class Add, class Collect>
__device__ FoldSteps<Sum, Exchange, Add, Collect> make_fold_steps(Sum sum, Exchange exchange,
                                                                  Add add, Collect collect) {
  return {sum, exchange, add, collect};
}

// No fold (the debug tile): the product alone.
struct NoFold {
  template <class Product>
  __device__ ThreadFold sum(int, Product&& product) const {
    wide_tile_folds::products(product);
    return {};
  }
  __device__ LaneFold exchange(const ThreadFold&) const { return {}; }
  __device__ void add(const LaneFold&) const {}
  __device__ void collect(int) const {}
};

// The 128 x 256 product of tile (tile_m, tile_n) over all of k into the
// accumulators, two K tiles in flight in the unit's shared layouts, loaded
// by make_loader(gA, sA, gB, sB, shared), whose wait shows every thread the
// whole tile. The block's K tiles count on from tile to tile
// (sequence.base): a later tile's first K tiles were copied during the last
// one's last trips (loader.load_ahead), and its stages and phases follow on. One block barrier a K tile, once the last k block's fragments
// are loaded; the K tile after next is then copied into this stage: a warp
// that reaches the barrier first has issued all but one k block's MMAs, and
// runs on into the next K tile's while the others end this one. Every
// thread sums the accumulators among its K tile's last MMAs (fold.sum),
// exchanges the sums among the next K tile's MMAs, adds them to the fold
// words and takes them back (fold.collect(k_pos)) after the barrier that
// follows the adds: the fold's register work fills the issue slots among
// the MMAs. One set of fold words: each thread releases its takes on the
// next K tile's stage barrier (loader.release), and adds the sums only
// after that K tile's wait, which it takes among the last k block's MMAs,
// with the next K tile's first fragments.
template <class LayoutA, class LayoutB, class Accumulators, class LoaderFactory, class Fold>
__device__ void multiply_tile(ProblemShape shape, const int8_t* a, OperandStride a_stride,
                              const int8_t* b, OperandStride b_stride, int tile_m, int tile_n,
                              Accumulators& accumulators, LoaderFactory&& make_loader,
                              Fold&& fold, TileSequence sequence = {}) {
  const int thread = static_cast<int>(threadIdx.x);
  const int k = get<2>(shape);
  Tensor mA = make_tensor(make_gmem_ptr(a), make_shape(get<0>(shape), k), a_stride);
  Tensor mB = make_tensor(make_gmem_ptr(b), make_shape(get<1>(shape), k), b_stride);
  Tensor gA = local_tile(mA, make_shape(Int<kTileM>{}, Int<kTileK>{}), make_coord(tile_m, _));
  Tensor gB = local_tile(mB, make_shape(Int<kTileN>{}, Int<kTileK>{}), make_coord(tile_n, _));
  int8_t* shared = korvath_dynamic_shared<int8_t>();
  Tensor sA = make_tensor(make_smem_ptr(shared), LayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(shared + 2 * kStageBytesA), LayoutB{});
  auto loader = make_loader(gA, sA, gB, sB, shared);

  TiledMma mma;
  auto mma_thread = mma.get_slice(thread);
  Tensor fragment_a = mma_thread.partition_fragment_A(sA(_, _, 0));
  Tensor fragment_b = mma_thread.partition_fragment_B(sB(_, _, 0));
  auto copy_a = make_tiled_copy_A(SharedToRegisterA{}, mma);
  auto copy_b = make_tiled_copy_B(SharedToRegisterB{}, mma);
  auto copy_a_thread = copy_a.get_slice(thread);
  auto copy_b_thread = copy_b.get_slice(thread);
  Tensor shared_a = copy_a_thread.partition_S(sA);
  Tensor shared_b = copy_b_thread.partition_S(sB);
  Tensor registers_a = copy_a_thread.retile_D(fragment_a);
  Tensor registers_b = copy_b_thread.retile_D(fragment_b);
  constexpr int kBlocks = decltype(size<2>(fragment_a))::value;
  const auto fragments = [&](int k_block, int stage) {
    copy(copy_a, shared_a(_, _, k_block, stage), registers_a(_, _, k_block));
    copy(copy_b, shared_b(_, _, k_block, stage), registers_b(_, _, k_block));
  };

  constexpr int kAhead = std::remove_reference_t<decltype(loader)>::kAhead;
  static_assert(kAhead == 2, "the K tile after next goes into the stage the barrier frees");
  // Of the last k block's 32 MMAs, those issued before the copy, the takes
  // and the next K tile's wait.
  constexpr int kCopyAfter = 2;
  constexpr int kTakeAfter = 4;
  constexpr int kNextAfter = 16;
  const int k_tiles = k / kTileK;
  const int base = sequence.base;
  if (base == 0) {
    loader.start(k_tiles);
  } else {
    // The last tile copied this one's first K tiles unless it had too few trips.
    if (k_tiles < kAhead) loader.load(0, base & 1);
    // The last tile's closing barriers ordered every take before this.
    loader.release(base);
  }
  // After the K tile's barrier: every thread is done with the stage the copy
  // goes into and has added to the fold words it takes.
  const auto copy_ahead = [&](int k_tile) {
    const int next = k_tile + kAhead;
    loader.load_ahead(next, (base + next) & 1, k_tiles);
  };
  const auto take = [&](int k_tile) { fold.collect((k_tile - 1) * kTileK); };
  ThreadFold sums;   // the K tile before's, taken among its last MMAs
  LaneFold pending;  // the last K tile's exchanged sums
  loader.wait(base);
  fragments(0, base & 1);
  for (int k_tile = 0; k_tile < k_tiles; ++k_tile) {
    const int stage = (base + k_tile) & 1;
    const LaneFold lane = fold.exchange(sums);
    CUTE_UNROLL
    for (int k_block = 0; k_block < kBlocks; ++k_block) {
      if (k_block > 0) fragments(k_block, stage);
      if (k_block + 1 < kBlocks) {
        gemm(mma, fragment_a(_, _, k_block), fragment_b(_, _, k_block), accumulators);
        continue;
      }
      // The stage's last fragments are in registers.
      __syncthreads();
      // Among the last k block's MMAs: the copy, the takes, released at
      // once, and, once every thread's release has had time to land, the
      // next K tile's wait, the adds it allows and its first fragments, so
      // that no warp waits there.
      int products = 0;
      sums = fold.sum((k_tile + 1) * kTileK, [&](int m, int n) {
        gemm(mma, fragment_a(_, m, k_block), fragment_b(_, n, k_block), accumulators(_, m, n));
        ++products;
        if (products == kCopyAfter) copy_ahead(k_tile);
        if (products == kTakeAfter) {
          take(k_tile);
          if (k_tile + 1 < k_tiles) loader.release(base + k_tile + 1);
        }
        if (products == kNextAfter && k_tile + 1 < k_tiles) {
          loader.wait(base + k_tile + 1);
          // The phase counted every take of this K tile.
          fold.add(lane);
          fragments(0, stage ^ 1);
        }
      });
    }
    pending = lane;  // added in the next K tile, or after the last
  }
  __syncthreads();
  // The last K tile released no stage: a barrier parts its takes.
  fold.add(pending);
  __syncthreads();
  fold.collect((k_tiles - 1) * kTileK);
  __syncthreads();
  fold.add(fold.exchange(sums));
  __syncthreads();
  fold.collect(k_tiles * kTileK);
}

// The debug tile's product: no fold words are touched.
template <class LayoutA, class LayoutB, class Accumulators>
__device__ void multiply_product(ProblemShape shape, const int8_t* a, OperandStride a_stride,
                                 const int8_t* b, OperandStride b_stride,
                                 Accumulators& accumulators) {
  multiply_tile<LayoutA, LayoutB>(shape, a, a_stride, b, b_stride, 0, 0, accumulators,
                                  CpAsyncBarrierLoads{}, NoFold{});
}

// One tile's mining: its product over all of k, through the unit's
// multiply(tile_m, tile_n, accumulators, fold, sequence), folded into the
// candidates' transcripts after every rank step, with the jackpot dump.
template <bool kJackpotDump, class Multiply>
__device__ inline void mine_tile(ProblemShape shape, int rank, HostSignalHeader* header,
                                 HostSignalSync* sync, const uint32_t* target,
                                 const uint32_t* seed, VexalHeadlessJackpotDumpEntry* entries,
                                 int* values, uint32_t* value_counts, int capacity,
                                 uint32_t* folds, int tile_m, int tile_n, TileSequence sequence,
                                 Multiply&& multiply) {
  const int k = get<2>(shape);
  const int tiles_m = get<0>(shape) / kTileM;
  const int thread = static_cast<int>(threadIdx.x);

  MiningThreadPlace place;
  place.tile_m_index = static_cast<uint32_t>(tile_m);
  place.tile_n_index = static_cast<uint32_t>(tile_n);
  place.tile_m_count = static_cast<uint32_t>(tiles_m);
  place.thread = thread;
  place.threads_per_block = kThreads;
  place.tile_height = kTileM;
  place.tile_width = kTileN;
  place.k = k;
  place.rank = rank;
  // The candidate's values live in other threads: the epilogue sees its fold
  // only (all a transcript takes of them) and the dump is written below.
  const MiningOutputs outputs{header, sync, target, seed, nullptr, nullptr, nullptr, 0};
  MiningEpilogue<kValuesPerThread> epilogue(outputs, place);
  const auto candidate_positions = [thread](int v) { return candidate_position(thread, v); };

  const bool dump = kJackpotDump && entries && values && value_counts && capacity > 0;
  const uint64_t steps = static_cast<uint64_t>(k / rank);
  const uint64_t first_candidate =
      (static_cast<uint64_t>(tiles_m) * tile_n + tile_m) * static_cast<uint64_t>(kThreads);

  TiledMma mma;
  auto mma_thread = mma.get_slice(thread);
  Tensor accumulators = partition_fragment_C(mma, Shape<Int<kTileM>, Int<kTileN>>{});
  Tensor coordinates = mma_thread.partition_C(make_identity_tensor(Shape<Int<kTileM>, Int<kTileN>>{}));
  // Atom values (4), M repeats (4), N repeats (8): values 2h and 2h + 1 are
  // neighbouring columns, M repeats 2g and 2g + 1 are rows 32 apart and N
  // repeats 2q and 2q + 1 columns 32 apart, so each (h, g, q) is one candidate's.
  static_assert(decltype(size<0>(accumulators))::value == 4 &&
                    decltype(size<1>(accumulators))::value == 4 &&
                    decltype(size<2>(accumulators))::value == 8,
                "accumulator fragment of the 2 x 4 warp layout");
  clear(accumulators);

  // Whether the accumulators have just ended a step (none has at k_pos 0).
  const auto step_end = [rank](int k_pos) { return k_pos > 0 && k_pos % rank == 0; };
  const auto sum = [&](int k_pos, auto&& product) {
    ThreadFold sums;
    sums.ended = step_end(k_pos);
    // Every K tile, whether a step ended or not: no branch parts it from the MMAs.
    wide_tile_folds::thread_sums(accumulators, sums.sums, product);
    if constexpr (kJackpotDump) {
      const int step = k_pos / rank - 1;
      if (sums.ended && dump && step < capacity) {
        // Each thread files its own values under their candidates.
        CUTE_UNROLL
        for (int v = 0; v < size(accumulators); ++v) {
          const auto at = coordinates(v);
          const int row = get<0>(at);
          const int col = get<1>(at);
          const uint64_t entry = (first_candidate + candidate_of(row, col)) * steps + step;
          const uint64_t slot = entry * kValuesPerThread + candidate_slot(row, col);
          values[slot] = accumulators(v);
          value_counts[slot] += 1u;
        }
      }
    }
    return sums;
  };
  const auto exchange = [](const ThreadFold& sums) { return wide_tile_folds::lane_sums(sums); };
  const auto add = [&](const LaneFold& sums) { wide_tile_folds::add(sums, folds); };
  const auto collect = [&](int k_pos) {
    const bool ended = step_end(k_pos);
    const uint32_t fold = wide_tile_folds::take(folds);  // 0 when nothing was added
    epilogue.end_step_if(ended, fold);
    if constexpr (kJackpotDump) {
      const int step = k_pos / rank - 1;
      if (ended && dump && step < capacity) {
        VexalHeadlessJackpotDumpEntry record;
        record.block_x = blockIdx.x;
        record.block_y = blockIdx.y;
        record.k_tile = static_cast<uint32_t>(k_pos / 64 - 1);
        record.transcript_index = static_cast<uint32_t>(transcript_index(k_pos, rank));
        record.xored_tile = fold;
        record.transcript_word = epilogue.last_word();
        record.k_pos = static_cast<uint32_t>(k_pos);
        entries[(first_candidate + thread) * steps + step] = record;
      }
    }
  };
  multiply(tile_m, tile_n, accumulators, make_fold_steps(sum, exchange, add, collect), sequence);

  // The closing hash's adds as multiply-adds, beside its XORs and rotates on
  // the ALU: the grid has one row along y (the units' launches), a 1 that
  // the compiler cannot fold away.
  epilogue.finish(candidate_positions, blake3::MultiplyAdds{gridDim.y});
}

// One block's mining: the grid's indices blockIdx.x + i * stride, i <
// kTilesPerBlock (stride: the grid divided among them), one tile after
// another (mine_tile). The grid counts M tiles in groups of 128; indices
// past the grid or the last tile are skipped, and a block without a tile
// does nothing. Tiles walk groups of kL2Group M tiles across every N tile,
// so that the group's A rows stay in L2 while B streams past; the blocks
// running at once mine neighbouring tiles of that walk.
template <bool kJackpotDump, int kTilesPerBlock = 1, class Multiply>
__device__ inline void mine_block(ProblemShape shape, int rank, HostSignalHeader* header,
                                  HostSignalSync* sync, const uint32_t* target,
                                  const uint32_t* seed, VexalHeadlessJackpotDumpEntry* entries,
                                  int* values, uint32_t* value_counts, int capacity,
                                  Multiply&& multiply) {
  const uint32_t tiles_m = static_cast<uint32_t>(get<0>(shape) / kTileM);
  const uint32_t tiles_n = static_cast<uint32_t>(get<1>(shape) / kTileN);
  const uint32_t stride = (gridDim.x + kTilesPerBlock - 1) / kTilesPerBlock;
  if (blockIdx.x >= stride) return;
  // The first i from `from` on whose index holds a tile, and that tile
  // (kTilesPerBlock when none does).
  const auto tile_from = [&](int from, uint32_t* tile_m, uint32_t* tile_n) {
    for (int i = from; i < kTilesPerBlock; ++i) {
      const uint32_t index = blockIdx.x + static_cast<uint32_t>(i) * stride;
      if (index < gridDim.x &&
          grouped_tile_order::tile_of_block(index, tiles_m, tiles_n, kL2Group, tile_m, tile_n)) {
        return i;
      }
    }
    return kTilesPerBlock;
  };
  uint32_t tile_m = 0;
  uint32_t tile_n = 0;
  int i = tile_from(0, &tile_m, &tile_n);
  if (i == kTilesPerBlock) return;
  __shared__ uint32_t folds[wide_tile_folds::kCandidates];
  // The pipeline's first barrier comes before any fold; every tile's last
  // takes leave the words cleared for the next.
  folds[threadIdx.x] = 0u;
  TileSequence sequence;
  while (i < kTilesPerBlock) {
    uint32_t next_m = 0;
    uint32_t next_n = 0;
    const int next = tile_from(i + 1, &next_m, &next_n);
    sequence.has_next = next < kTilesPerBlock;
    sequence.next_m = static_cast<int>(next_m);
    sequence.next_n = static_cast<int>(next_n);
    mine_tile<kJackpotDump>(shape, rank, header, sync, target, seed, entries, values,
                            value_counts, capacity, folds, static_cast<int>(tile_m),
                            static_cast<int>(tile_n), sequence, multiply);
    sequence.base += get<2>(shape) / kTileK;
    i = next;
    tile_m = next_m;
    tile_n = next_n;
  }
}

// The tile at the origin over all of k, through the unit's
// multiply(accumulators), each cell written once.
template <class Multiply>
__device__ inline void debug_tile(ProblemShape shape, int* product, int* counts,
                                  Multiply&& multiply) {
  const int n = get<1>(shape);
  TiledMma mma;
  auto mma_thread = mma.get_slice(threadIdx.x);
  Tensor accumulators = partition_fragment_C(mma, Shape<Int<kTileM>, Int<kTileN>>{});
  Tensor coordinates = mma_thread.partition_C(make_identity_tensor(Shape<Int<kTileM>, Int<kTileN>>{}));
  clear(accumulators);
  multiply(accumulators);
  for (int v = 0; v < size(accumulators); ++v) {
    const auto at = coordinates(v);
    const int64_t cell = static_cast<int64_t>(get<0>(at)) * n + get<1>(at);
    product[cell] = accumulators(v);
    counts[cell] += 1;
  }
}

// The cells of each candidate thread, in its transcript's value order.
__device__ inline void dump_coords(uint16_t* rows, uint16_t* cols, int* meta) {
  const int thread = static_cast<int>(threadIdx.x);
  for (int v = 0; v < kValuesPerThread; ++v) {
    const TilePosition at = candidate_position(thread, v);
    rows[thread * 256 + v] = at.row;
    cols[thread * 256 + v] = at.col;
  }
  if (thread == 0) {
    meta[0] = kValuesPerThread;
    meta[1] = kThreads;
  }
}

}  // namespace blackwell_tile
