#pragma once
// The warp-specialised int8 mining product. Warp group 0 is the producer: it
// hands its registers to the consumers, and one thread of it feeds four
// shared stages through bulk tensor copies, each stage guarded by a "full"
// barrier (the copies' bytes) and an "empty" barrier (one arrival per
// consumer warp of every block of the cluster once its multiply has read the
// stage). The blocks of a 1 x 8 cluster share one operand's tile and
// multicast it (hopper_cluster_tiles.h): B where the M tiles come in whole
// eighths, else A. Both operands' tiles are copied in eight boxes of rows:
// each block copies its own tile whole and box r of the shared tile into
// every block of the cluster (r its rank), so every block's copy stream
// carries an eighth of the shared tile each K tile, the first one included.
// Warp groups 1 and 2 multiply all 128 rows of the tile by 128 columns each
// (hopper_tile_math.h) and fold their accumulators after every K tile
// (hopper_fold.h).
//
// The two consumer groups take turns on the tensor pipe: a group issues a
// stage's MMAs only after the other group has issued its MMAs of the stage
// before, and hands the turn on as soon as its own are issued. So the
// groups' MMAs alternate on the pipe instead of interleaving, and while one
// group waits for its MMAs and takes its fold's partials, the other's run.
// A K tile's fold is exchanged within the group after the next K tile's MMAs
// are issued, while they run. No block-wide barrier runs after the set-up.
//
// Candidate c of the 256 consumer threads opens rows 64·g + o and
// 64·g + o + 32 and columns 64·q to 64·q + 63 with o = c mod 32,
// g = (c / 32) mod 2, q = c / 64.
//
// A cluster whose shared tile lies past the operand's end (the grid is padded
// to whole clusters) or is partial leaves at once; a block whose own tile
// does still loads its share of the shared tile and mines nothing. The
// general epilogue (a product written into `out`) is not built: a launch
// with `out` set traps.
#include <type_traits>

#include <cute/tensor.hpp>

#include "backends/mining_epilogue.h"
#include "core/device_instructions.h"
#include "gemm/hopper_cluster_tiles.h"
#include "gemm/hopper_fold.h"
#include "gemm/hopper_gemm_params.h"
#include "gemm/hopper_tile_math.h"

namespace vexal {

namespace hopper_detail {

constexpr int kTileM = 128;
constexpr int kTileN = 256;
constexpr int kTileK = 128;
constexpr int kConsumers = 256;
constexpr int kValuesPerThread = kTileM * kTileN / kConsumers;
constexpr int kCandidateColumns = kValuesPerThread / 2;
// Each operand's tile is copied in this many boxes of rows.
constexpr int kBoxes = 8;
// Registers per thread after the hand-over: 40 + 2 x 232 = 3 x 168, the share
// each thread of a 384-thread block starts with.
constexpr unsigned kProducerRegisters = 40;
constexpr unsigned kConsumerRegisters = 232;

__host__ __device__ inline TilePosition candidate_position(int candidate, int v) {
  const int row = 64 * ((candidate / 32) % 2) + candidate % 32 + 32 * (v / kCandidateColumns);
  const int col = kCandidateColumns * (candidate / 64) + v % kCandidateColumns;
  return TilePosition{static_cast<uint16_t>(row), static_cast<uint16_t>(col)};
}

// The turns of the consumer groups on the tensor pipe: group g issues K tile
// kt once phase kt + g - 1 of its barrier has completed (group 0's first
// tile waits for nothing), each phase completing when lane 0 of every warp
// of the other group has arrived after issuing its MMAs. A group is never
// more than one phase ahead of the other, so a parity names the phase.
constexpr uint32_t kTurnArrivals = 4;

__device__ __forceinline__ void wait_turn(uint64_t* barrier, int group, int kt) {
  if (kt + group >= 1) {
    device_instructions::mbarrier_wait_parity(barrier, static_cast<uint32_t>((kt + group - 1) & 1));
  }
}

}  // namespace hopper_detail

template <class Traits, class Scheduler>
__global__ void __launch_bounds__(384, 1) hopper_gemm_ws(
    // The bulk copies read the tensor maps where the launch put them: a copy
    // of the block on the stack would hand them a local address.
    const __grid_constant__ typename CollectiveMainloop<Traits>::Params mainloop,
    typename CollectiveEpilogue<Traits>::Params epilogue, typename Scheduler::Params scheduler) {
  using namespace hopper_detail;
  static_assert(Traits::kTileM == kTileM && Traits::kTileN == kTileN && Traits::kTileK == kTileK,
                "the mining tile");
  static_assert(Traits::kThreads == 384 && Traits::kProducerThreads == 128,
                "one producer and two consumer warp groups");
  static_assert(Traits::kBoxRowsA * kBoxes == kTileM && Traits::kBoxRowsB * kBoxes == kTileN,
                "eight boxes a tile");
  constexpr int kStages = Traits::kPipelineStages;
  constexpr uint32_t kStageBytes = Traits::kStageBytesA + Traits::kStageBytesB;
  if (epilogue.out != nullptr) __trap();

  const int m = mainloop.m;
  const int n = mainloop.n;
  const int k = mainloop.k;
  const int rank = mainloop.rank;
  static_assert(Traits::kClusterRows == 1 && Traits::kClusterCols == kClusterBlocks,
                "1 x 8 clusters along the grid's y");
  const ClusterTile tile =
      cluster_tile(static_cast<int>(blockIdx.x), static_cast<int>(blockIdx.y), scheduler.tiles_m);
  const int tile_m = tile.tile_m;
  const int tile_n = tile.tile_n;
  const bool m_whole = tile_m < scheduler.tiles_m && (tile_m + 1) * kTileM <= m;
  const bool n_whole = (tile_n + 1) * kTileN <= n;
  // The blocks of a cluster share the tile of one operand, so these leave
  // together; partial tiles are not mined.
  if (tile.shares_b ? !n_whole : !m_whole) return;
  // A block whose own tile lies past the end (the grid is padded to whole
  // clusters) or is partial still loads its share for the others.
  const bool mines = m_whole && n_whole;
  const uint32_t cluster_rank = device_instructions::cluster_block_rank();
  const uint32_t cluster_blocks = device_instructions::cluster_block_count();

  const int thread = static_cast<int>(threadIdx.x);
  const int warp = thread / 32;
  const int lane = thread % 32;

  __shared__ uint64_t full_barriers[kStages];
  __shared__ uint64_t empty_barriers[kStages];
  __shared__ uint64_t turn_barriers[2];
  __shared__ FoldExchange fold_exchanges[2];
  unsigned char* raw = korvath_dynamic_shared<unsigned char>();
  int8_t* stages = reinterpret_cast<int8_t*>((reinterpret_cast<uintptr_t>(raw) + 1023) &
                                             ~static_cast<uintptr_t>(1023));
  auto stage_a = [stages](int s) { return stages + s * kStageBytes; };
  auto stage_b = [stage_a](int s) { return stage_a(s) + Traits::kStageBytesA; };

  const int k_tiles = k / kTileK;
  const int first_stages = k_tiles < kStages ? k_tiles : kStages;
  // Where box `box` of K tile kt's A or B tile goes and comes from.
  struct Box {
    int8_t* to;
    const CUtensorMap* map;
    int row;
  };
  const auto box_of = [&](bool b_tile, int kt, int box) {
    const int s = kt % kStages;
    const int rows = b_tile ? Traits::kBoxRowsB : Traits::kBoxRowsA;
    return Box{(b_tile ? stage_b(s) : stage_a(s)) + box * rows * kTileK,
               b_tile ? &mainloop.tma_load_b.map : &mainloop.tma_load_a.map,
               (b_tile ? tile_n * kTileN : tile_m * kTileM) + box * rows};
  };
  // The tile a block copies for itself, counted on its own barrier together
  // with the boxes the cluster multicasts.
  const auto load_own = [&](int kt) {
    const int s = kt % kStages;
    device_instructions::mbarrier_arrive_expect_tx(&full_barriers[s], kStageBytes);
    for (int box = 0; box < kBoxes; ++box) {
      const Box at = box_of(!tile.shares_b, kt, box);
      device_instructions::tma_load_2d(at.to, at.map, kt * kTileK, at.row, &full_barriers[s]);
    }
  };
  // This block's boxes of the shared tile, r, r + blocks, ..., into every
  // block of the cluster.
  const auto load_shared = [&](int kt, uint16_t everyone) {
    const int s = kt % kStages;
    for (int box = static_cast<int>(cluster_rank); box < kBoxes;
         box += static_cast<int>(cluster_blocks)) {
      const Box at = box_of(tile.shares_b, kt, box);
      device_instructions::tma_load_2d_multicast(at.to, at.map, kt * kTileK, at.row,
                                                 &full_barriers[s], everyone);
    }
  };

  if (thread == 0) {
    for (int s = 0; s < kStages; ++s) {
      device_instructions::mbarrier_init(&full_barriers[s], 1);
      // One arrival per consumer warp of every block: a stage is refilled in all
      // blocks at once.
      device_instructions::mbarrier_init(&empty_barriers[s], kConsumers / 32 * cluster_blocks);
    }
    for (uint64_t& barrier : turn_barriers) device_instructions::mbarrier_init(&barrier, kTurnArrivals);
    for (FoldExchange& exchange : fold_exchanges) init_fold_exchange(exchange);
    device_instructions::mbarrier_init_fence();
    // The first stage's own tile touches only this block: it need not wait
    // for the cluster.
    if (first_stages > 0) load_own(0);
  }
  // Every block's barriers exist before any block copies into it or arrives on them.
  device_instructions::cluster_sync();

  const bool warp_group_mma = device_instructions::warp_group_mma_available();

  if (thread < Traits::kProducerThreads) {
    if (warp_group_mma) device_instructions::setmaxnreg_dec<kProducerRegisters>();
    if (thread != 0) return;
    const uint16_t everyone = static_cast<uint16_t>((1u << cluster_blocks) - 1u);
    // The first stages: each K tile's shared boxes, then the next K tile's
    // own tile. The copies of a block go out in the order it issues them, so
    // a K tile's shared boxes wait only for the own tiles up to that K tile,
    // not for every first stage's.
#pragma unroll
    for (int kt = 0; kt < kStages; ++kt) {
      if (kt < first_stages) load_shared(kt, everyone);
      if (kt + 1 < kStages && kt + 1 < first_stages) load_own(kt + 1);
    }
    for (int kt = kStages; kt < k_tiles; ++kt) {
      const int s = kt % kStages;
      device_instructions::mbarrier_wait_parity(&empty_barriers[s],
                                                static_cast<uint32_t>((kt / kStages - 1) & 1));
      load_own(kt);
      load_shared(kt, everyone);
    }
    // The block stays until every block's consumers have released its last
    // stages: their arrivals land on this block's barriers.
    for (int kt = k_tiles - kStages < 0 ? 0 : k_tiles - kStages; kt < k_tiles; ++kt) {
      device_instructions::mbarrier_wait_parity(&empty_barriers[kt % kStages],
                                                static_cast<uint32_t>((kt / kStages) & 1));
    }
    return;
  }

  if (warp_group_mma) device_instructions::setmaxnreg_inc<kConsumerRegisters>();
  const int consumer = thread - Traits::kProducerThreads;
  const int group_thread = consumer % 128;

  MiningThreadPlace place;
  place.tile_m_index = static_cast<uint32_t>(tile_m);
  place.tile_n_index = static_cast<uint32_t>(tile_n);
  place.tile_m_count = static_cast<uint32_t>(m / kTileM);
  place.thread = consumer;
  place.threads_per_block = kConsumers;
  place.tile_height = kTileM;
  place.tile_width = kTileN;
  place.k = k;
  place.rank = rank;
  const MiningOutputs outputs{mainloop.signal_header, mainloop.signal_sync, mainloop.target,
                              mainloop.seed, nullptr, nullptr, nullptr, 0};
  MiningEpilogue<kValuesPerThread> mining(outputs, place);
  const auto positions = [consumer](int v) { return candidate_position(consumer, v); };

  // The group is a compile-time constant inside, so that the descriptors are
  // plain functions of the stage, the same for every thread of the group.
  const auto consume = [&](auto group_constant) {
    constexpr int group = decltype(group_constant)::value;
    FoldExchange& exchange = fold_exchanges[group];
    uint64_t* my_turn = &turn_barriers[group];
    uint64_t* their_turn = &turn_barriers[1 - group];
    // Stage s's descriptors are stage 0's moved on by s stages.
    const uint64_t stage0_a = warp_group_mma ? stage_descriptor(stage_a(0)) : 0;
    const uint64_t stage0_b =
        warp_group_mma ? stage_descriptor(stage_b(0) + group * kGroupRows * kRowBytes) : 0;
    // The stage is read: the producers may refill it, lane r telling block r.
    const auto release = [&](int s) {
      if (lane < static_cast<int>(cluster_blocks)) {
        device_instructions::mbarrier_arrive_remote(&empty_barriers[s], static_cast<uint32_t>(lane));
      }
    };
    // A stage this group does not multiply is still waited for (its bytes
    // must land before its barrier's next phase) and released.
    const auto pass = [&](int kt) {
      const int s = kt % kStages;
      device_instructions::mbarrier_wait_parity(&full_barriers[s],
                                                static_cast<uint32_t>((kt / kStages) & 1));
      release(s);
    };
    if (!mines) {
      for (int kt = 0; kt < k_tiles; ++kt) pass(kt);
      return;
    }
    GroupAccumulators accumulators;
    clear(accumulators);
    // Every K tile is multiplied and folded, and the transcript takes the
    // folds that end a rank step (none of the K tiles past the last whole
    // step).
    const int tiles_per_step = rank / kTileK;
    // Every trip hands in the partials of the K tile before (the first
    // trip's, of the cleared accumulators, are dropped) and takes their fold
    // once its own MMAs are issued, while they run.
    int folded = -1;  // K tiles folded since the last rank step ended
    const auto hand_in = [&](int e) {
      uint32_t partial[8];
      fold_fragment(accumulators, partial);
      hand_in_partials(partial, exchange, group_thread, e);
    };
    // Exchange e's fold, of K tile e - 1, goes into the transcript when that
    // K tile ends a rank step.
    const auto take = [&](int e) {
      const uint32_t fold = take_fold(exchange, group_thread, e);
      const bool ended = ++folded == tiles_per_step;
      folded = ended ? 0 : folded;
      mining.end_step_if(ended, fold);
    };
    for (int kt = 0; kt < k_tiles; ++kt) {
      hand_in(kt);
      const int s = kt % kStages;
      device_instructions::mbarrier_wait_parity(&full_barriers[s],
                                                static_cast<uint32_t>((kt / kStages) & 1));
      wait_turn(my_turn, group, kt);
      if (warp_group_mma) {
        // The partials were taken from the accumulators before these MMAs.
        device_instructions::wgmma_fence();
        issue_stage_wgmma(accumulators, advanced(stage0_a, s * static_cast<int>(kStageBytes)),
                          advanced(stage0_b, s * static_cast<int>(kStageBytes)));
      } else {
        multiply_stage_mma_sync(accumulators, stage_a(s), stage_b(s), group, warp % 4, lane);
        __syncwarp();
      }
      // The MMAs are issued: the other group may queue its own behind them.
      if (lane == 0) device_instructions::mbarrier_arrive(their_turn);
      take(kt);
      if (warp_group_mma) device_instructions::wgmma_wait_group<0>();
      release(s);
    }
    hand_in(k_tiles);
    take(k_tiles);
  };
  if (consumer < 128) {
    consume(std::integral_constant<int, 0>{});
  } else {
    consume(std::integral_constant<int, 1>{});
  }

  // The closing hash's adds as multiply-adds, beside its XORs and rotates on
  // the ALU: the grid has one layer along z (run_hopper_gemm), a 1 that the
  // compiler cannot fold away.
  if (mines) mining.finish(positions, blake3::MultiplyAdds{gridDim.z});
}

}  // namespace vexal
