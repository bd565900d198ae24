"""Warps sharing one sub-partition's issue, instruction by instruction.

A segment of code is a program of steps (latency.Step): each its pipe, the
clocks the pipe is busy with it, the clocks until its result is ready, and
the earlier steps of its segment it waits for (the results it reads; for a
load, the reads and writes of the registers it overwrites). A sub-partition
issues one instruction a clock at most, whichever warp's it is; a step issues
once its warp issued the step before it, its operands are ready and its pipe
accepts it. The warps resident on a sub-partition interleave: at every issue
the step that can go first goes, a tie going to the oldest warp (the others'
steps fill the clocks where it waits). One warp alone is the in-order
scoreboard of latency.measure.

The simulation (sim.py) adds a stream when a warp reaches a segment (what
was planned to issue from that clock on is planned again with it) and asks
for a plan up to the next clock a stream is done, when it takes the streams
done and plans on.
"""
from bisect import bisect_left
from typing import Dict, List, Optional, Sequence, Tuple

_INF = float("inf")
_PIPES: Dict[str, int] = {}     # pipe name -> its place in a sub-partition's table


def pipe_number(name: str) -> int:
    return _PIPES.setdefault(name, len(_PIPES))


class Program:
    """Steps as a stream runs them: (pipe number, busy, done, after) each;
    the longest any of them holds its pipe; its tensor-pipe clocks; and when
    each issues and the last result up to each is ready, one warp alone from
    clock 0."""

    __slots__ = ("steps", "reach", "tensor", "first_tensor", "issued", "ends")

    def __init__(self, steps: Sequence):
        self.steps = tuple((pipe_number(s.pipe), s.busy, s.done, s.after) for s in steps)
        self.reach = max((s.busy for s in steps), default=0.0)
        # Clocks of the tensor pipe's work, and the step that starts it.
        self.tensor = sum(s.busy for s in steps if s.pipe == "tensor")
        self.first_tensor = next((i for i, s in enumerate(steps) if s.pipe == "tensor"), None)
        self.issued: List[float] = []
        self.ends: List[float] = []
        _run_one(self.steps, self.issued, self.ends, [-_INF] * len(_PIPES), 0.0, _INF)


def _ready(after: Tuple, issued: List[float], clock: float) -> float:
    """The earliest clock, from `clock` on, a step's operands allow it (`after`:
    the earlier steps of its warp it waits for, and how long after their issue)."""
    for j, delay in after:
        if issued[j] + delay > clock:
            clock = issued[j] + delay
    return clock


def _run_one(steps: Tuple, issued: List[float], ends: List[float], table: List[float],
             clock: float, first: float) -> float:
    """Plan one warp's steps from its next, nothing else on the sub-partition
    issuing, up to `first`; the clock after its last issue."""
    last = ends[-1] if ends else -_INF
    for n in range(len(issued), len(steps)):
        pipe, busy, done, after = steps[n]
        at = _ready(after, issued, clock)
        if table[pipe] > at:
            at = table[pipe]
        if at >= first:
            break
        issued.append(at)
        if at + done > last:
            last = at + done
        ends.append(last)
        table[pipe] = at + busy
        clock = at + 1
    return clock


class Stream:
    """One warp's run of a program on a sub-partition, from `start`. It is
    done `extra` clocks after its last result (a piece of a segment ends
    where the next piece starts, which may be sooner or later than that),
    and never before the clock after its last issue."""

    __slots__ = ("program", "steps", "start", "age", "extra", "issued", "ends")

    def __init__(self, program: Program, start: float, age: Tuple = (), extra: float = 0.0):
        self.program = program
        self.steps = program.steps
        self.start = start
        self.age = age                  # the warp's age (smaller: older)
        self.extra = extra
        self.issued: List[float] = []   # the issue clock of each step planned so far
        self.ends: List[float] = []     # the last result of the steps up to each one

    def planned(self) -> bool:
        return len(self.issued) == len(self.steps)

    def done(self) -> float:
        """The clock it is done, once every step is planned."""
        return max(self.ends[-1] + self.extra, self.issued[-1] + 1)


class SubPartition:
    """The issue slots and pipes of one sub-partition, shared by its warps' streams."""

    def __init__(self):
        self.active: List[Stream] = []
        # What streams that left still hold: the last issue, and when each pipe accepts again.
        self.last = -_INF
        self.free: Dict[int, float] = {}

    def add(self, stream: Stream, now: float) -> None:
        """A warp starts a stream at `now`: what was planned to issue from then on is forgotten."""
        for other in self.active:
            k = bisect_left(other.issued, now)
            del other.issued[k:], other.ends[k:]
        self.active.append(stream)
        self.active.sort(key=lambda s: s.age)

    def take_done(self, now: float) -> List[Stream]:
        """The streams done by `now`, which leave."""
        done = [s for s in self.active if s.planned() and s.done() <= now]
        for stream in done:
            self.active.remove(stream)
            self.last = max(self.last, stream.issued[-1])
            self._hold(stream, self.free, now)
        return done

    @staticmethod
    def _hold(stream: Stream, free: Dict[int, float], now: float) -> None:
        """Enter in `free` when the pipes accept again after the stream's
        steps planned so far (those that may hold one past `now`)."""
        issued, steps, reach = stream.issued, stream.steps, stream.program.reach
        j = len(issued) - 1
        while j >= 0 and issued[j] + reach > now:
            pipe, busy = steps[j][0], steps[j][1]
            if issued[j] + busy > free.get(pipe, -_INF):
                free[pipe] = issued[j] + busy
            j -= 1

    def plan(self, now: float) -> Optional[float]:
        """Plan the streams' steps from `now` up to the next clock a stream is
        done, and return it (None without streams)."""
        first = min([s.done() for s in self.active if s.planned()], default=_INF)
        free = dict(self.free)
        clock = self.last + 1
        for stream in self.active:
            self._hold(stream, free, now)
            if stream.issued and stream.issued[-1] + 1 > clock:
                clock = stream.issued[-1] + 1
        clock = max(clock, now)
        table = [free.get(pipe, -_INF) for pipe in range(len(_PIPES))]
        # Per stream to plan: [its next step's pipe, busy and done clocks, the
        # clock its warp's order and its operands allow it, the stream].
        heads = [[*s.steps[len(s.issued)][:3], _ready(s.steps[len(s.issued)][3], s.issued, s.start), s]
                 for s in self.active if not s.planned()]
        while len(heads) > 1:
            best = _INF
            for head in heads:
                at = head[3]
                if table[head[0]] > at:
                    at = table[head[0]]
                if at < clock:
                    at = clock
                if at < best:
                    best, pick = at, head
            if best >= first:
                return first
            pipe, busy, done, _, stream = pick
            issued, ends = stream.issued, stream.ends
            issued.append(best)
            ends.append(best + done if not ends or best + done > ends[-1] else ends[-1])
            table[pipe] = best + busy
            clock = best + 1
            if len(issued) == len(stream.steps):
                heads.remove(pick)
                first = min(first, stream.done())
            else:
                pipe, busy, done, after = stream.steps[len(issued)]
                pick[:4] = pipe, busy, done, _ready(after, issued, clock)
        if heads:
            stream = heads[0][4]
            if not stream.issued and clock <= stream.start and max(table, default=-_INF) <= stream.start:
                # Alone from its start: the warp's own schedule.
                alone = stream.program
                k = bisect_left(alone.issued, first - stream.start)
                stream.issued = [stream.start + t for t in alone.issued[:k]]
                stream.ends = [stream.start + t for t in alone.ends[:k]]
            else:
                _run_one(stream.steps, stream.issued, stream.ends, table, clock, first)
            if stream.planned():
                first = min(first, stream.done())
        return None if first == _INF else first


def alone(program: Program) -> Stream:
    """The program run by one warp with the sub-partition to itself, from clock 0."""
    stream = Stream(program, 0.0)
    stream.issued, stream.ends = list(program.issued), list(program.ends)
    return stream
