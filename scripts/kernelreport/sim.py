"""A discrete-event simulation of one SM running a kernel's protocol.

The SM holds `blocks` resident CTAs, each slot running `tiles` CTAs one
after another (a launch gap between them), each CTA the protocol's output
tiles, one after another. Every warp is a process that walks the protocol
(protocol.py). What the warps share:
  - the sub-partitions (warp w of the SM on sub-partition w mod 4): the
    segments of the warps on one interleave instruction by instruction,
    each instruction issuing once its operands are ready and its pipe (the
    sub-partition's tensor pipe for warp-level MMAs among them) takes it,
    one a clock, the oldest warp's first (issue.py);
  - the SM's whole tensor core for warp-group and tensor-memory MMAs, which
    queue in the order they are issued;
  - the loads: one stream per SM at its share of L2 bandwidth, each landing
    a latency later (L2 or DRAM, mixed by the tile order's hit rate); a
    protocol that sizes its copies one by one gives every block of the
    cluster its own stream, first in first out, a box the blocks take turns
    at going into the stream of the block whose turn it is, a box the blocks
    copy in parts each part into its copier's stream, and a copy every block
    makes (or a part of it) landing once the last block's has (the peers run
    at this block's pace, and the stage is refilled in all of them at once);
  - tensor memory: an allocation waits while too few columns are free.
The result is the fraction of the tensor pipes' clocks spent multiplying
in the steady state: each slot finishes a tile every cycle (the time from
its middle CTA's start to the next one's, so that every cost of a tile, its
set-up, closing hash and launch gap included, is counted once and the
start-up of the SM is not), and its CTAs' tensor clocks per tile over that
cycle is its share of the pipes, whatever the slots' phases.
"""
import heapq
import re
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set, Tuple

from . import issue
from .latency import Cost, Step
from .protocol import (Alloc, Arrive, ClusterSync, Dealloc, Hop, Load, Mma, Op, Protocol, Run,
                       Sync, Wait, WaitMma)

_BOX = re.compile(r"\[g\+(\d+)\]")

# What a bound can be; removing one sets its costs to nothing (estimate.py).
LIMITS = ("fold", "issue", "loads", "barriers", "tile")


@dataclass
class Inputs:
    protocol: Protocol
    segments: Dict[str, Cost]
    constants: Dict[str, float]
    blocks: int                    # resident CTAs on the SM
    k_tiles: int                   # K tiles of one output tile
    tiles_per_step: int            # K tiles of one rank step
    mma_pieces: int = 0            # tensor instructions per K tile (warp-group / pair MMAs)
    mma_clocks: float = 0.0        # SM tensor-pipe clocks of one warp's share of one of them
    l2_hit: float = 0.5            # fraction of loads served by L2
    tiles: int = 3                 # CTAs run one after another in each slot
    removed: Set[str] = field(default_factory=set)


class _Phase:
    """An mbarrier or block barrier: phases complete as arrivals reach the count."""

    def __init__(self, sim: "Sim", expected: int):
        self.sim = sim
        self.expected = max(expected, 1)
        self.arrivals = 0
        self.completions = 0
        self.waiters: List[Tuple[int, Callable]] = []

    def arrive(self, count: int = 1) -> None:
        self.arrivals += count
        while self.arrivals >= self.expected:
            self.arrivals -= self.expected
            self.completions += 1
        still = []
        for target, wake in self.waiters:
            if self.completions >= target:
                self.sim.at(self.sim.now, wake)
            else:
                still.append((target, wake))
        self.waiters = still


class _Block:
    def __init__(self, sim: "Sim", slot: int, index: int):
        self.sim = sim
        self.slot = slot
        self.index = index
        self.phases: Dict[str, _Phase] = {}
        self.waits: Dict[Tuple[int, str], int] = {}
        self.syncs: Dict[Tuple[int, Tuple], int] = {}
        self.last_mma: Dict[int, float] = {}
        self.running = 0
        self.started = sim.now

    def phase(self, name: str) -> _Phase:
        if name not in self.phases:
            base = name.split("[")[0]
            self.phases[name] = _Phase(self.sim, self.sim.inputs.protocol.barriers.get(base, 1))
        return self.phases[name]


class _Running:
    """A warp's code segment on its sub-partition, and the warp to wake when it is done."""

    def __init__(self, stream: issue.Stream, sub: int, block: "_Block"):
        self.stream = stream
        self.sub = sub
        self.block = block
        self.wake: Callable = lambda: None


class _Waiting:
    def __init__(self, phase: _Phase, target: int):
        self.phase = phase
        self.target = target


class Sim:
    def __init__(self, inputs: Inputs):
        self.inputs = inputs
        p = inputs.protocol
        c = dict(inputs.constants)
        if "barriers" in inputs.removed:
            for name in ("barrier", "mbarrier", "cluster", "commit"):
                c[name] = 0.0
        if "tile" in inputs.removed:
            c["launch"] = 0.0
        self.c = c
        self.now = 0.0
        self._heap: List = []
        self._sequence = 0
        self.subs = [issue.SubPartition() for _ in range(4)]
        self.running: Dict[int, _Running] = {}          # id of a stream -> its segment
        self.plans = [0] * 4                            # each sub-partition's plan, by count
        self.tensor_only: Dict[str, issue.Program] = {}  # segment -> its tensor-pipe work
        self.sm_pipe_free = 0.0
        self.busy: List[Tuple[float, float]] = []     # tensor-pipe intervals, per pipe clock
        self.busy_of: Dict[Tuple[int, int], float] = {}  # (slot, tile) -> its tensor clocks
        self.pipes = 4 if p.mma == "warp" else 1
        self.load_free = 0.0
        per_sm = c["l2_bandwidth"] / (c["sms"] * c["clock"])  # bytes per clock per SM
        self.per_sm = per_sm
        self.load_transfer = 0.0 if "loads" in inputs.removed else p.bytes_read() / per_sm
        # The copy streams of the cluster's blocks, by rank, for copies of a given size.
        loads = [op for op in p.prologue + p.k_tile_ops + p.epilogue if isinstance(op, Load)]
        self.streams = [0.0] * max([max(op.turn, op.split) for op in loads] + [1])
        hit = inputs.l2_hit
        self.load_latency = 0.0 if "loads" in inputs.removed else \
            hit * c["l2_latency"] + (1 - hit) * c["dram_latency"]
        self.tmem_free = 512
        self.tmem_queue: List[Callable] = []
        # Block barriers of a protocol whose roles run their own copies of
        # one barrier (order.py): the warps of every copy meet at it.
        self.members: Dict[str, int] = {}
        for op in p.k_tile_ops:
            if isinstance(op, (Sync, ClusterSync)) and op.site:
                self.members[op.site] = self.members.get(op.site, 0) + (
                    p.warps if op.warps is None else len(op.warps))
        # The K tiles of a block: those of all its output tiles, in one sequence.
        self.block_k_tiles = inputs.k_tiles * p.tiles
        self.block_ends: Dict[int, List[float]] = {}
        self.block_starts: Dict[int, List[float]] = {}
        self.end = 0.0

    # -- the event loop
    def at(self, time: float, action: Callable) -> None:
        heapq.heappush(self._heap, (time, self._sequence, action))
        self._sequence += 1

    def _resume(self, process) -> None:
        try:
            command = next(process)
        except StopIteration:
            return
        if isinstance(command, _Waiting):
            if command.phase.completions >= command.target:
                self.at(self.now, lambda: self._resume(process))
            else:
                command.phase.waiters.append((command.target, lambda: self._resume(process)))
        elif command is None:
            self.tmem_queue.append(lambda: self._resume(process))
        elif isinstance(command, _Running):
            command.wake = lambda: self._resume(process)
            self._start(command)
        else:
            self.at(max(float(command), self.now), lambda: self._resume(process))

    def run(self) -> float:
        for slot in range(self.inputs.blocks):
            self._start_block(slot, 0)
        while self._heap:
            time, _, action = heapq.heappop(self._heap)
            self.now = time
            action()
        return self.fraction()

    # -- blocks and warps
    def _start_block(self, slot: int, index: int) -> None:
        block = _Block(self, slot, index)
        self.block_starts.setdefault(slot, []).append(self.now)
        block.running = self.inputs.protocol.warps
        for warp in range(self.inputs.protocol.warps):
            process = self._warp(block, warp)
            self.at(self.now, lambda process=process: self._resume(process))

    def _warp_done(self, block: _Block) -> None:
        block.running -= 1
        if block.running:
            return
        self.block_ends.setdefault(block.slot, []).append(self.now)
        self.end = max(self.end, self.now)
        if block.index + 1 < self.inputs.tiles:
            self.at(self.now + self.c["launch"], lambda: self._start_block(block.slot, block.index + 1))

    def _applies(self, op: Op, warp: int, kt: int) -> bool:
        if op.warps is not None and warp not in op.warps:
            return False
        return all(self._holds(when, kt) for when in op.when.split("+") if when)

    def _holds(self, when: str, g: int) -> bool:
        """Whether `when` holds at the block's K tile g (kt: its place in its output tile)."""
        tps = self.inputs.tiles_per_step
        kt = g % self.inputs.k_tiles
        if when == "step_end":
            return (kt + 1) % tps == 0
        if when == "step_start":
            return kt % tps == 0 and kt > 0
        if when == "step_first":
            return kt % tps == 0
        if when == "refill":
            return g + self.inputs.protocol.stages < self.block_k_tiles
        if when == "next":
            return kt + 1 < self.inputs.k_tiles
        if when == "next_step":
            return kt - kt % tps + tps < self.inputs.k_tiles
        if when.startswith("box:"):
            boxes = self.inputs.protocol.boxes
            return g * boxes + int(when[4:]) < self.block_k_tiles * boxes
        return True

    def _warp(self, block: _Block, warp: int):
        p = self.inputs.protocol
        sub = (block.slot * p.warps + warp) % 4
        for position, op in enumerate(p.prologue):
            if op.warps is None or warp in op.warps:
                yield from self._do(op, block, warp, sub, 0, ("prologue", position))
        k_tiles = self.inputs.k_tiles
        for tile in range(p.tiles):
            first = tile * k_tiles
            for position, op in enumerate(p.tile_start if tile else ()):
                if op.warps is None or warp in op.warps:
                    yield from self._do(op, block, warp, sub, first, ("tile", position))
            for g in range(first, first + k_tiles):
                for position, op in enumerate(p.k_tile_ops):
                    if self._applies(op, warp, g):
                        yield from self._do(op, block, warp, sub, g, ("k", position))
            for position, op in enumerate(p.epilogue):
                if op.warps is None or warp in op.warps:
                    yield from self._do(op, block, warp, sub, first + k_tiles - 1,
                                        ("epilogue", position))
        self._warp_done(block)

    def _stage_name(self, name: str, kt: int) -> str:
        stages = self.inputs.protocol.stages
        boxes = self.inputs.protocol.boxes
        name = _BOX.sub(lambda m: f"[{(kt * boxes + int(m.group(1))) % stages}]", name)
        return name.replace("[s]", f"[{kt % stages}]").replace("[s+1]", f"[{(kt + 1) % stages}]")

    def _hop(self, hop: str) -> float:
        return self.c["cluster"] if hop == "cluster" else 0.0

    def _do(self, op: Op, block: _Block, warp: int, sub: int, kt: int, where):
        p = self.inputs.protocol
        c = self.c
        if isinstance(op, Wait):
            name = self._stage_name(op.barrier, kt)
            phase = block.phase(name)
            key = (warp, name)
            block.waits[key] = block.waits.get(key, 0) + 1
            if phase.completions < block.waits[key]:
                yield _Waiting(phase, block.waits[key])
                yield self.now + c["mbarrier"]
        elif isinstance(op, Hop):
            yield self.now + self._hop(op.kind)
        elif isinstance(op, Arrive):
            phase = block.phase(self._stage_name(op.barrier, kt))
            self.at(self.now + self._hop(op.hop), lambda: phase.arrive(op.count))
        elif isinstance(op, Load):
            box = _BOX.search(op.barrier)
            tile = kt + op.ahead
            if box:  # a box of the K tile or of a later one: it exists, and it names its stage
                exists = self._holds(f"box:{box.group(1)}", kt)
                tile = kt
            else:
                exists = tile < self.block_k_tiles
            if exists:
                phase = block.phase(self._stage_name(op.barrier, tile))
                if op.size:
                    landed = self._copy(op, tile)
                else:
                    start = max(self.now, self.load_free)
                    self.load_free = landed = start + self.load_transfer
                self.at(landed + self.load_latency, lambda: phase.arrive(1))
        elif isinstance(op, Mma):
            done = self.now
            index, count = op.share
            pieces = self.inputs.mma_pieces // count + (index < self.inputs.mma_pieces % count)
            for i in range(pieces):
                start = max(self.now + i, self.sm_pipe_free)
                self.sm_pipe_free = start + self.inputs.mma_clocks
                self._busy(block, start, self.sm_pipe_free)
                done = self.sm_pipe_free
            block.last_mma[warp] = done
            for commit in op.commits:
                if commit.when and not self._applies(Op(when=commit.when), warp, kt):
                    continue
                phase = block.phase(self._stage_name(commit.barrier, kt))
                self.at(done + c["commit"] + self._hop(commit.hop),
                        lambda phase=phase, count=commit.count: phase.arrive(count))
            yield self.now + 1
        elif isinstance(op, WaitMma):
            yield max(self.now, block.last_mma.get(warp, 0.0) + c["commit"])
        elif isinstance(op, Run):
            yield self._run(op.segment, sub, block, warp)
        elif isinstance(op, (Sync, ClusterSync)):
            members = self.members.get(op.site) or (p.warps if op.warps is None else len(op.warps))
            place = op.site or where
            phase = block.phase(f"sync:{place}")
            phase.expected = members
            count = block.syncs.get((warp, place), 0) + 1
            block.syncs[(warp, place)] = count
            phase.arrive(1)
            yield _Waiting(phase, count)
            extra = 2 * c["cluster"] if isinstance(op, ClusterSync) else 0.0
            yield self.now + c["barrier"] + extra
        elif isinstance(op, Alloc):
            while self.tmem_free < p.tmem_columns:
                yield None
            self.tmem_free -= p.tmem_columns
        elif isinstance(op, Dealloc):
            self.tmem_free += p.tmem_columns
            waiting, self.tmem_queue = self.tmem_queue, []
            for wake in waiting:
                self.at(self.now, wake)

    def _copy(self, op: Load, tile: int) -> float:
        """Queue a sized copy in the streams of the blocks that make it; when
        its last byte has left L2."""
        size = op.size / op.split if op.split else op.size
        transfer = 0.0 if "loads" in self.inputs.removed else size / self.per_sm
        ranks = [tile % op.turn] if op.turn else range(op.split or len(self.streams))
        landed = self.now
        for rank in ranks:
            self.streams[rank] = max(self.now, self.streams[rank]) + transfer
            landed = max(landed, self.streams[rank])
        return landed

    def _busy(self, block: _Block, start: float, end: float) -> None:
        self.busy.append((start, end))
        key = (block.slot, block.index)
        self.busy_of[key] = self.busy_of.get(key, 0.0) + end - start

    def _run(self, segment: str, sub: int, block: _Block, warp: int):
        """A code segment on the warp's sub-partition: what the warp waits
        for (a clock, or the segment's end as the sub-partition issues it)."""
        cost = self.inputs.segments.get(segment)
        if cost is None:
            return self.now
        name = segment.split("@")[0]  # a piece of a segment counts as the segment
        removed = self.inputs.removed
        if name == "fold" and "fold" in removed or \
                name in ("prologue", "setup", "finish") and "tile" in removed:
            return self.now
        program, alone, span = cost.program, cost.alone, cost.span
        if name in ("issue", "trip") and "issue" in removed:
            # Only the tensor pipe's work, each instruction as soon as the pipe takes it.
            if segment not in self.tensor_only:
                steps = [Step(s.pipe, s.busy, s.busy) for s in cost.steps if s.pipe == "tensor"]
                self.tensor_only[segment] = issue.Program(steps)
            program = self.tensor_only[segment]
            alone = span = program.tensor
        if not program.steps:
            return self.now + alone
        stream = issue.Stream(program, self.now, (block.started, block.slot, warp), alone - span)
        return _Running(stream, sub, block)

    def _start(self, run: "_Running") -> None:
        """A warp starts a segment: whatever its sub-partition planned is
        void, planned again once the warps that start one now have all started."""
        self.running[id(run.stream)] = run
        self.subs[run.sub].add(run.stream, self.now)
        self.plans[run.sub] += 1
        version = self.plans[run.sub]
        self.at(self.now, lambda: self._advance(run.sub, version))

    def _advance(self, sub: int, version: int) -> None:
        """Wake the warps whose segments are done, then plan up to the next one done."""
        if self.plans[sub] != version:
            return  # planned again since
        for stream in self.subs[sub].take_done(self.now):
            run = self.running.pop(id(stream))
            program = stream.program
            if program.first_tensor is not None:
                begin = stream.issued[program.first_tensor]
                self._busy(run.block, begin, begin + program.tensor)
            run.wake()
        if self.plans[sub] == version:
            done = self.subs[sub].plan(self.now)
            if done is not None:
                self.at(done, lambda: self._advance(sub, version))

    # -- the result
    def window(self) -> Tuple[float, float]:
        firsts = [ends[0] for ends in self.block_ends.values() if ends]
        lasts = [starts[-1] for starts in self.block_starts.values() if starts]
        if self.inputs.tiles >= 3 and firsts and lasts and max(lasts) > min(firsts):
            return min(firsts), max(lasts)
        return 0.0, self.end

    def fraction(self) -> float:
        cycles = {slot: starts[2] - starts[1] for slot, starts in self.block_starts.items()
                  if self.inputs.tiles >= 3 and len(starts) >= 3 and starts[2] > starts[1]}
        if cycles and len(cycles) == len(self.block_starts):
            return sum(self.busy_of.get((slot, 1), 0.0) / cycle
                       for slot, cycle in cycles.items()) / self.pipes
        start, end = self.window()
        if end <= start:
            return 0.0
        busy = sum(max(0.0, min(b, end) - max(a, start)) for a, b in self.busy)
        return busy / (self.pipes * (end - start))


def simulate(inputs: Inputs) -> float:
    return Sim(inputs).run()
