"""Each tensor-core row's protocol, as its source and disassembly show it.

Whoever changes a row's kernel changes its protocol here with it: roles and
warps, stages, barriers and who waits for what, tensor-memory columns and
accumulator buffers, the grid's tile order, the order of each role's steps.
The code segments' costs, the MMAs per K tile and the trip counts come from
the disassembly (segments.py); estimate.py checks what it can of this file
against it (tensor-memory columns, block barriers per trip and per fold, K
per trip, MMAs per trip), and order.py every role's order of steps: the
estimate simulates the order the code has, and --check fails where this file
says another.
"""
import dataclasses
from typing import Dict, List, Tuple

from .protocol import (Alloc, Arrive, ClusterSync, Commit, Dealloc, Hop, Load, Mma, Op, Protocol,
                       Run, Sync, TileOrder, Wait, WaitMma)


def _synchronous(row: str, gpus: Dict[int, str], warps: int, stages: int, k_tile: int,
                 tile: Tuple[int, int], order: TileOrder, trip_syncs: int, fold_syncs: int,
                 fold: bool = True, released: bool = False, late_sync: bool = False,
                 tiles: int = 1, notes: str = "") -> Protocol:
    """Warp-level MMAs fed by a multi-stage copy pipeline (cp.async or TMA):
    every warp waits for its K tile, passes the block barrier that frees the
    oldest stage, one copy is issued `stages - 1` tiles ahead, every warp
    loads its fragments and multiplies, and at the end of a rank step every
    warp folds its accumulators (block barriers as the code has them; a
    trip's further barriers before most of its MMAs). With `late_sync` (a
    wait that shows every thread the whole tile), the barrier comes once
    the trip's last fragments are loaded, with most of the trip's work
    before it, the copy after it is `stages` tiles ahead, into the stage
    the trip read, and the next K tile's wait comes before the trip's last
    MMAs. With `released`, a stage's phase also counts an arrival of every
    thread (32 a warp) that has taken the fold words the phase's adds go
    into: at the start on the first stage, then in every trip on the next
    K tile's (at its end; with `late_sync`, once the copy is issued).
    With `tiles` > 1 (late_sync and released) a block mines that many tiles
    one after another: the copies ahead reach into the next tile, whose
    set-up then releases its first K tile's stage (the closing barriers
    ordered every take) and waits for it."""
    ahead = stages if late_sync else stages - 1
    release = Arrive(barrier="full[s+1]", count=32, when="next")
    if late_sync:
        # The next K tile's wait, and the fragment loads after it, among the
        # trip's last MMAs: the takes of the fold words are released first.
        ops = [Run(segment="trip"), Sync(), Load(barrier="full[s]", ahead=ahead, warps=(0,))]
        ops += [release] if released else []
        ops.append(Wait("full[s+1]", when="next"))
    else:
        ops = [Wait("full[s]"), Sync(), Load(barrier="full[s]", ahead=ahead, warps=(0,))]
        ops += [Sync() for _ in range(trip_syncs - 1)]
        ops.append(Run(segment="trip"))
        if released:
            ops.append(release)
    if fold:
        ops.append(Run(segment="fold", when="step_end"))
        ops += [Sync(when="step_end") for _ in range(fold_syncs)]
    return Protocol(
        row=row, gpus=gpus, mma="warp", warps=warps, stages=stages, k_tile=k_tile, element_bytes=1,
        tile_m=tile[0], tile_n=tile[1], order=order,
        barriers={"full": 1 + (32 * warps if released else 0)},
        prologue=(Run(segment="prologue"),) + tuple(
            Load(barrier="full[s]", ahead=j, warps=(0,)) for j in range(ahead)) + (
            (Arrive(barrier="full[s]", count=32),) if released else ()) + (
            (Wait("full[s]"),) if late_sync else ()),
        k_tile_ops=tuple(ops), epilogue=(Run(segment="finish"),), tiles=tiles,
        tile_start=(Run(segment="setup"), Arrive(barrier="full[s]", count=32), Wait("full[s]"))
        if tiles > 1 else (), notes=notes)


def _two_sm(row: str, gpus: Dict[int, str], element_bytes: int, pair_n: int, tmem_columns: int,
            parts: int = 2, group: int = 16, stages: int = 3, release_first: bool = True) -> Protocol:
    """The two-SM tensor-memory MMA (blackwell_two_sm_mma.h), as one CTA of
    a pair sees it with its twin on the neighbouring SM at the same pace;
    one trip of the loop is one rank step (128 of K: one box of 128 bytes a
    row for int8, two boxes of 64 bf16 values for bf16), each box a stage of
    its own, the stages taken in turn.
    The even CTA's warps have roles besides their fold: warp 1 (producer)
    loads both CTAs' stages (one expect-tx arrival, the bytes counted on
    its full barrier) and refills a step's stages once both pairs' MMAs
    read them, each with the box `stages` boxes later: with several boxes a
    step the first by warp 3 before its fold of the step's last part, the
    others (and a step's one box) by the producer once that part is released
    and issued again; warp 2h issues part h of the tile's columns, over
    every stage of a step, and commits each stage to both pairs' `empty`
    barriers and the part to the pair's `step_done`. After every rank step
    all four warps of both CTAs, part by part: wait for the part's
    `step_done`, load its columns, arrive on `read_done` (the twin's
    arrivals after a cluster hop), and reduce; the part's issuer waits for
    `read_done` and issues the next step's part, after its own reduce with
    several parts, after the reduce's first chunk with one (the code shows
    where: the reduce is cut there). With release_first false the
    arrival comes after the part's reduce (the compiler may move the
    register-only reduce across it, and the code has it there). No block
    barrier in the loop; the transcripts meet once at the end.
    The code of a copy or an issue (descriptors, the elected thread) runs
    once its wait for the stage is over, each stage's after its own wait."""
    boxes = element_bytes          # stages a step fills (128 bytes of each row a box)
    early_refills = 1 if boxes > 1 else 0
    k_box = 128 // element_bytes   # K elements a box holds
    producer = (1,)
    early_refiller = (3,)
    pieces = boxes * parts         # a step's MMAs, one share per (part, box)

    def issuer(h: int) -> Tuple[int, ...]:
        return ((2 * h) % 4,)

    def first_part(h: int) -> bool:
        return all(issuer(e) != issuer(h) for e in range(h))

    def mma(h: int, box: int, when: str) -> Mma:
        commits = [Commit(f"empty[g+{box}]", 2, "cluster")]
        if box % boxes == boxes - 1:
            commits.append(Commit(f"step_done{h}", 1, ""))
        return Mma(warps=issuer(h), when=when, share=(h * boxes + box % boxes, pieces), commits=tuple(commits))

    def refill(segment: str, first: int, end: int) -> List[Op]:
        """The refill of the step's boxes `first` to `end` - 1 (the early
        ones by warp 3, the others by the producer),
        each once both pairs' MMAs read it; the copies' code (`segment`)
        runs after the first box's wait (all of it with one box, most of it
        with two)."""
        out: List[Op] = []
        for box in range(first, end):
            who = early_refiller if box < early_refills else producer
            out.append(Wait(barrier=f"empty[g+{box}]", warps=who, when=f"box:{box + stages}"))
            if box == first and end - first == 1:
                out.append(Run(segment=segment, warps=who))
            out.append(Load(barrier=f"full[g+{box + stages}]", warps=who))
            if box == first and end - first > 1:
                out.append(Run(segment=segment, warps=who))
        return out

    ops: List[Op] = []
    for h in range(parts):
        last = h == parts - 1
        if last and early_refills:
            # The first boxes' stages, read a box's MMAs before the last
            # part is done, before its fold: their copies' code sits before
            # the part's loads, after the previous part's MMAs (refill.h-1),
            # or at the trip's start with one part ("issue", the trip's code
            # before the fold).
            ops += refill(f"refill.{h - 1}" if h else "issue", 0, early_refills)
        ops += [Wait(barrier=f"step_done{h}"), Run(segment=f"load.{h}")]
        release = Arrive(barrier=f"read_done{h}", count=2, hop="cluster", when="next_step")
        reduce = Run(segment=f"reduce.{h}")
        issue = [Wait(barrier=f"read_done{h}", warps=issuer(h), when="next_step")]
        for box in range(boxes, 2 * boxes):
            if first_part(h):  # a warp issuing several parts waits for a stage once
                issue.append(Wait(barrier=f"full[g+{box}]", warps=issuer(h), when="next_step"))
            # Each stage's descriptors and issue after the wait for it.
            issue.append(Run(segment=f"issue.{h}" + (f".{box - boxes}" if box > boxes else ""),
                             warps=issuer(h), when="next_step"))
            issue.append(mma(h, box, "next_step"))
        # The other boxes once the last part is released and issued again:
        # their copies' code follows its MMAs (refill.h).
        late = refill(f"refill.{h}", early_refills, boxes) if last else []
        if parts == 1:
            ops += [release] + issue + late + [reduce]
        else:
            ops += ([release, reduce] if release_first else [reduce, release]) + issue + late

    prologue = [Run(segment="prologue"), Alloc(warps=(0,)), ClusterSync()]
    prologue += [Load(barrier=f"full[g+{box}]", warps=producer) for box in range(stages)]
    for h in range(parts):
        for box in range(boxes):
            if first_part(h):
                prologue.append(Wait(barrier=f"full[g+{box}]", warps=issuer(h)))
            prologue.append(mma(h, box, ""))
    return Protocol(
        row=row, gpus=gpus, mma="pair", warps=4, stages=stages, boxes=boxes, k_tile=128,
        element_bytes=element_bytes, tile_m=128, tile_n=pair_n // 2,
        order=TileOrder("clusters", tile_m=256, tile_n=pair_n, cluster_n=2, group=group),
        barriers={"full": 1, "empty": 2 * parts, **{f"step_done{h}": 1 for h in range(parts)},
                  **{f"read_done{h}": 8 for h in range(parts)}},
        prologue=tuple(prologue),
        k_tile_ops=tuple(ops),
        # The transcripts meet in shared memory; the producer waits for the
        # commits its barriers still expect (the last box of each stage); the
        # cluster barrier, arrived at before the closing hashes, is waited
        # for after them (its round trip hidden: a block barrier's cost),
        # then the columns are freed.
        epilogue=(Sync(),) + tuple(Wait(barrier=f"empty[{s}]", warps=producer) for s in range(stages)) + (
            Run(segment="finish"), Sync(), Dealloc(warps=(0,))),
        tmem_columns=tmem_columns, accumulators=1,
        # Per box (one load): A's 128 rows, read by the pair-0 CTA and
        # multicast to its twin, and the CTA's own B rows.
        stage_bytes=(128 + pair_n // 2) * k_box * element_bytes,
        read_bytes=(64 + pair_n // 2) * k_box * element_bytes)


_GROUP_ONE = (4, 5, 6, 7)
_GROUP_TWO = (8, 9, 10, 11)


def _hopper_turn(group: Tuple[int, ...], mine: str, theirs: str, exchange: str) -> Tuple:
    """One consumer warp group's K tile: it stores the partials of the K
    tile before (taken from its accumulators), waits for the stage and for
    its turn (the other group has issued its MMAs of the tile before, or of
    this tile), issues its MMAs, hands the turn on, takes the K tile
    before's fold through its own 128-thread mbarrier (every warp arrives,
    then waits for the others') while the MMAs run, waits for its MMAs and
    releases the stage to every block of the cluster. The fold is inline in
    the trip's code ("issue"), its pieces where the code has them among
    these steps."""
    return (
        Wait(barrier="full[s]", warps=group),
        Wait(barrier=mine, warps=group),
        Run(segment="issue", warps=group),
        Mma(warps=group),
        Arrive(barrier=theirs, warps=group),
        Arrive(barrier=exchange, warps=group),
        Wait(barrier=exchange, warps=group),
        WaitMma(warps=group),
        Arrive(barrier="empty[s]", count=8, hop="cluster", warps=group),
    )


# Per K tile each block copies its own A tile (16 KB: eight boxes of 16
# rows) and its eighth of B (32 KB in eight boxes of 32 rows, box r
# multicast into all eight blocks by the block of rank r).
_A = Load(barrier="full[s]", warps=(0,), size=128 * 128)
_B = Load(barrier="full[s]", warps=(0,), size=256 * 128, split=8)


def _first_stages(stages: int) -> Tuple:
    """The first stages' copies, in the order the producer thread issues
    them: stage 0's own A before the cluster barrier (it touches only this
    block), then each stage's B boxes and the next stage's A, so a stage's
    B waits only for the A tiles up to it."""
    own = [dataclasses.replace(_A, ahead=j) for j in range(stages)]
    shared = [dataclasses.replace(_B, ahead=j) for j in range(stages)]
    return (own[0], ClusterSync()) + tuple(
        copy for j in range(stages) for copy in (shared[j],) + tuple(own[j + 1:j + 2]))


HOPPER = Protocol(
    row="hopper", gpus={90: "H100"}, mma="warpgroup", warps=12, stages=4, k_tile=128,
    element_bytes=1, tile_m=128, tile_n=256,
    # At the default shape the M tiles come in whole eighths: a cluster takes
    # eight M tiles of one N tile and shares B (hopper_cluster_tiles.h).
    order=TileOrder("clusters", tile_m=128, tile_n=256, cluster_m=8),
    # full: one arrival per copy, A's and B's, as each one's bytes land (the
    # code counts the bytes of both on one arrival);
    # empty: one arrival per consumer warp of each of the cluster's 8 blocks;
    # turn_one / turn_two: lane 0 of each warp of the other group.
    # exchange_one / exchange_two: every warp of the group, every K tile.
    barriers={"full": 2, "empty": 64, "turn_one": 4, "turn_two": 4, "exchange_one": 4,
              "exchange_two": 4},
    # Group one's first turn waits for nothing.
    prologue=(Run(segment="prologue"),) + _first_stages(4) + (
        Arrive(barrier="turn_one", warps=_GROUP_TWO),),
    k_tile_ops=(
        # The producer thread refills a stage once every consumer warp of the cluster read it.
        Wait(barrier="empty[s]", warps=(0,)),
        dataclasses.replace(_A, ahead=4, when="refill"),
        dataclasses.replace(_B, ahead=4, when="refill"),
    ) + _hopper_turn(_GROUP_ONE, "turn_one", "turn_two", "exchange_one")
      + _hopper_turn(_GROUP_TWO, "turn_two", "turn_one", "exchange_two"),
    epilogue=(Run(segment="finish", warps=_GROUP_ONE + _GROUP_TWO),),
    notes="warp group 0 is the producer (thread 0); groups 1 and 2 each multiply 128 columns, "
          "taking turns on the tensor pipe")

PROTOCOLS: Dict[str, Protocol] = {
    "turing": _synchronous("turing", {75: "T4"}, 4, 2, 64, (128, 128),
                           TileOrder("grouped", 128, 128, group=8), trip_syncs=2, fold_syncs=1),
    "ampere": _synchronous("ampere", {80: "A100", 86: "RTX 3090"}, 4, 3, 64, (128, 128),
                           TileOrder("grouped", 128, 128, group=8), trip_syncs=1, fold_syncs=1),
    "cmp170hx": _synchronous("cmp170hx", {80: "CMP 170HX"}, 4, 2, 128, (128, 128),
                             TileOrder("grouped", 128, 128, group=16), trip_syncs=1, fold_syncs=1),
    # The 128 x 256 rows fold inside the trip: a K tile's sums run among its
    # last k block's MMAs, their exchange and adds among the next K tile's,
    # one barrier a trip. ada waits for its own cp.async copies, so its
    # barrier opens the trip and it alternates two sets of fold words. sm120
    # (cp.async, each thread's copies arriving on the stage barrier once they
    # land) and native (TMA) wait on a stage barrier that shows every thread
    # the whole tile: the barrier comes after the trip's last fragment loads,
    # the copy two K tiles ahead, and one set of fold words, each thread
    # releasing the words it took on the next K tile's stage barrier (the
    # adds wait for that phase).
    "ada": _synchronous("ada", {89: "RTX 4090"}, 8, 2, 128, (128, 256),
                        TileOrder("grouped", 128, 256, group=64), trip_syncs=1, fold_syncs=0,
                        fold=False),
    "blackwell": _synchronous("blackwell", {120: "RTX 5090"}, 8, 2, 128, (128, 256),
                              TileOrder("grouped", 128, 256, group=64), trip_syncs=1, fold_syncs=0,
                              fold=False, released=True, late_sync=True),
    # native's blocks mine sixteen tiles each, one after another (kTilesPerBlock).
    "blackwell-native": _synchronous("blackwell-native", {120: "RTX 5090"}, 8, 2, 128, (128, 256),
                                     TileOrder("grouped", 128, 256, group=64), trip_syncs=1,
                                     fold_syncs=0, fold=False, released=True, late_sync=True,
                                     tiles=16),
    "hopper": HOPPER,
    # Each part is released before its reduce, in the binary too (the reduce depends on the arrival).
    "blackwell-b200": _two_sm("blackwell-b200", {100: "B200"}, 1, 256, 256),
    "blackwell-b300": _two_sm("blackwell-b300", {103: "B300"}, 2, 128, 256, parts=1, stages=4),
}

# The lowest base estimate (fraction of the tensor cores' peak; B300: of its
# bf16 peak) each row may show before --check fails: today's kernels' base
# estimate for the order their code has (and, on the H100, the SMs its
# clusters leave idle), rounded down a little. Work that speeds a kernel up
# raises its floor.
FLOORS: Dict[Tuple[str, int], float] = {
    ("turing", 75): 0.90,
    ("ampere", 80): 0.81,
    ("ampere", 86): 0.91,
    ("cmp170hx", 80): 0.80,
    ("ada", 89): 0.88,
    ("blackwell", 120): 0.88,
    ("blackwell-native", 120): 0.91,
    ("hopper", 90): 0.78,
    ("blackwell-b200", 100): 0.83,
    ("blackwell-b300", 103): 0.69,
}
