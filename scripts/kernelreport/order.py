"""Each role's order of steps, read from the disassembly.

A protocol (protocols.py) says in which order every warp waits, arrives,
loads, issues its MMAs and runs its code segments. The binary has an order
of its own: the compiler may move register-only work (a reduce) across an
arrival, hoist a wait or sink an issue. Here both are laid side by side.

  code      the loop a role runs, as a list: the main loop's blocks up to
            its last latch (wait retries and other out-of-line blocks left
            out), then its fold's blocks outside it (a detour's or the step
            loop's, when the trip does not fold inline); a role whose steps
            that loop does not hold (a producer looping on its own) runs the
            other loop that copies and holds them best. Positions in that
            list are the order compared.
  events    its synchronising instructions: a wait (mbarrier try-wait,
            cp.async wait), a warp-group MMA wait and a block barrier block
            the warp; an arrival (mbarrier arrive without a transaction
            count; a local and a remote one a few instructions apart, which
            the two CTAs of a pair make, are one arrival), a load (the
            copies, with the expect-tx arrival that counts their bytes,
            placed at the first copy) and an MMA issue (the tensor-core
            instructions and their commits) do not.
  matching  the protocol's operations of those kinds, in the protocol's
            order, take the events of their kind in order (a kind the code
            does not show at all is the protocol's model alone and is not
            read; one it shows a different number of times is a
            contradiction); roles running the same code (the same steps on
            other barriers) are read once.
  segments  a code segment (segments.py) lies where its instructions lie; a
            reduce where those that use the part's loaded values lie (its
            address arithmetic may go anywhere).

A role's protocol contradicts its code when two of its events come in the
other order, when most of a segment lies on the other side of an event the
protocol puts it next to (what lies among a grouped event's instructions, an
elected issue's loop, counts for neither side), or when the protocol puts a
segment after an arrival and the code has some of it between the steps
before the arrival and the arrival (the arrival then waits for it).

The order the binary has is the one simulated (`compiled`): every role's
events and segments in the code's order, a segment cut at the events it
straddles: at a blocking event into pieces measured alone; at one that does
not block, within one measurement, each piece taking the clocks from its
first instruction's issue to the next piece's (latency.piece). A step the
code does not show keeps the protocol's place before the next event.
"""
import dataclasses
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from . import isa, latency, loops
from .loops import Loop
from .protocol import Arrive, Load, Mma, Op, Protocol, Run, Sync, Wait, WaitMma
from .sass import Function

_KIND_OF_OP = {Wait: "wait", Arrive: "arrive", Load: "load", Mma: "mma", WaitMma: "wait_mma",
               Sync: "sync"}
_KIND_NAMES = {"wait": "waits", "arrive": "arrivals", "load": "loads", "mma": "MMA issues",
               "wait_mma": "MMA waits", "sync": "block barriers"}
BLOCKING = {"wait", "wait_mma", "sync"}


@dataclass
class Event:
    kind: str
    position: int                     # of its lead instruction in the role's code
    instructions: List = field(default_factory=list)
    lead: int = 0                     # the instruction that places it: a load's first copy
    first: int = 0                    # positions of its first and last instructions
    last: int = 0

    @property
    def address(self) -> int:
        return self.instructions[self.lead].offset


def _expect_tx(instruction) -> bool:
    # SYNCS.ARRIVE.TRANS64 RZ, [bar], Rn: an arrival that also expects Rn bytes.
    last = instruction.operands.split(",")[-1].strip()
    return last not in ("RZ", "URZ")


def kind_of(instruction) -> Optional[str]:
    """The kind of event an instruction is, or None."""
    opcode, base = instruction.opcode, instruction.base
    if opcode.startswith("SYNCS.PHASECHK") or base == "DEPBAR":
        return "wait"
    if opcode.startswith("WARPGROUP.DEPBAR"):
        return "wait_mma"
    if opcode.startswith("SYNCS.ARRIVE"):
        return "load" if _expect_tx(instruction) else "arrive"
    if isa.is_global_to_shared(instruction):
        return "load"
    if isa.is_tensor(instruction) or base == "UTCBAR":
        return "mma"
    if isa.is_block_barrier(instruction):
        return "sync"
    return None


# How far apart (in instructions) two arrivals that are one may lie: branches around them.
_NEAR = 5


def _alternatives(first, second) -> bool:
    """Two arrivals, a few instructions apart, of which a thread makes one:
    under opposite senses of one predicate, or a local and a remote one (the
    even CTA of a pair arrives on its own barrier, the odd on its twin's)."""
    a, b = first.predicate or "", second.predicate or ""
    if a and b and a.replace("!", "") == b.replace("!", "") and a != b:
        return True
    return (".RED" in first.opcode) != (".RED" in second.opcode)


def events(code: Sequence) -> List[Event]:
    """The events of a role's code in order: copies and their expect-tx
    arrival (placed at the first copy), and MMAs and their commits, grouped
    while no other event comes between; alternative arrivals grouped."""
    out: List[Event] = []
    for position, instruction in enumerate(code):
        kind = kind_of(instruction)
        if kind is None:
            continue
        last = out[-1] if out else None
        if last is not None and last.kind == kind and (
                kind in ("load", "mma") or
                kind == "arrive" and position - last.last <= _NEAR
                and _alternatives(last.instructions[-1], instruction)):
            if kind == "load" and not isa.is_global_to_shared(last.instructions[last.lead]) \
                    and isa.is_global_to_shared(instruction):
                last.lead, last.position = len(last.instructions), position
            last.instructions.append(instruction)
            last.last = position
        else:
            out.append(Event(kind, position, [instruction], first=position, last=position))
    return out


# -- the code a role runs

def _inline(loop: Loop) -> List[int]:
    """The loop's blocks up to its last latch: its out-of-line blocks (wait
    retries, divergent fallbacks placed after the function's body) left out."""
    end = max(loop.latches)
    return sorted(node for node in loop.body if node <= end)


def _code(function: Function, blocks) -> List:
    return [i for node in blocks for i in function.blocks[node].instructions]


def main_region(function: Function, loop: Loop, fold_blocks: Sequence[int]) -> List:
    """The main loop's code in address order, then the fold's blocks outside it."""
    inline = _inline(loop)
    return _code(function, inline) + _code(function, [n for n in fold_blocks if n not in inline])


def other_regions(function: Function, main: Loop) -> List[List]:
    """Code of the other loops that copy and multiply nothing (a producer's own loop)."""
    out = []
    for loop in loops.natural_loops(function):
        if loop is main or loops.is_elect_loop(function, loop) or loops.is_wait_loop(function, loop):
            continue
        code = _code(function, _inline(loop))
        if any(isa.is_global_to_shared(i) for i in code) and not any(isa.is_tensor(i) for i in code):
            out.append(code)
    return out


# -- roles

@dataclass
class Role:
    warps: Tuple[int, ...]
    ops: List[int]                       # positions in k_tile_ops
    same_as: Optional["Role"] = None     # a role running the same code, read in its place
    region: int = 0                      # 0: the main loop's code, else the other loops'

    def name(self) -> str:
        return ("warp " if len(self.warps) == 1 else "warps ") + _ranges(self.warps)


def _ranges(warps: Sequence[int]) -> str:
    parts, start = [], None
    ordered = sorted(set(warps))
    for i, w in enumerate(ordered):
        if start is None:
            start = w
        if i + 1 == len(ordered) or ordered[i + 1] != w + 1:
            parts.append(str(start) if start == w else f"{start}-{w}")
            start = None
    return ", ".join(parts)


def roles(protocol: Protocol) -> List[Role]:
    """Warps grouped by the K-tile operations they run; a role with another's
    steps (on other barriers) and none of its operations runs its code."""
    by_ops: Dict[Tuple[int, ...], List[int]] = {}
    for warp in range(protocol.warps):
        ops = tuple(i for i, op in enumerate(protocol.k_tile_ops)
                    if op.warps is None or warp in op.warps)
        if ops:
            by_ops.setdefault(ops, []).append(warp)
    out = [Role(tuple(warps), list(ops)) for ops, warps in by_ops.items()]
    for i, role in enumerate(out):
        for earlier in out[:i]:
            if earlier.same_as is None and _signature(protocol, earlier) == _signature(protocol, role) \
                    and not set(earlier.ops) & set(role.ops):
                role.same_as = earlier
                break
    return out


def _signature(protocol: Protocol, role: Role):
    return tuple((type(protocol.k_tile_ops[i]).__name__, getattr(protocol.k_tile_ops[i], "segment", ""),
                  protocol.k_tile_ops[i].when) for i in role.ops)


def describe(op: Op) -> str:
    if isinstance(op, Run):
        return op.segment
    if isinstance(op, Wait):
        return f"wait on {op.barrier}"
    if isinstance(op, Arrive):
        return f"arrive on {op.barrier}"
    if isinstance(op, Load):
        return f"load into {op.barrier}"
    if isinstance(op, Sync):
        return "block barrier" if op.group == "block" else f"{op.group} barrier"
    return {Mma: "MMA issue", WaitMma: "MMA wait"}.get(type(op), type(op).__name__)


# -- reading

@dataclass
class Reading:
    """What the code says of a protocol's K-tile operations."""
    regions: List[List] = field(default_factory=list)
    anchors: Dict[int, Event] = field(default_factory=dict)         # op position -> its event
    placing: Dict[str, List] = field(default_factory=dict)          # segment -> instructions placing it
    contradictions: List[str] = field(default_factory=list)
    unread: List[str] = field(default_factory=list)                 # kinds the code does not show
    roles: List[Role] = field(default_factory=list)

    def positions(self, role: Role) -> Dict[int, int]:
        """Offset -> position in the code the role runs."""
        source = role.same_as or role
        return {i.offset: p for p, i in enumerate(self.regions[source.region])}


def _loaded_users(fold: Sequence, loads: Sequence) -> set:
    """Offsets of the fold's instructions that use (through registers) a value the loads brought."""
    first = {i.offset for i in loads}
    tainted: set = set()
    out = set()
    for instruction in fold:
        written, read_ = latency._operands(instruction)
        if instruction.offset in first:
            tainted.update(written)
        elif any(r in tainted for r in read_):
            out.add(instruction.offset)
            tainted.update(written)
        else:
            tainted.difference_update(written)
    return out


def placing_instructions(code: Dict[str, List], kinds=tuple(_KIND_NAMES)) -> Dict[str, List]:
    """Per segment, the instructions that say where it lies: its own, less
    the events of the kinds the protocol has (a warp-level MMA is part of the
    trip); for a part's reduce, those that use the part's loaded values."""
    out = {}
    for name, instructions in code.items():
        own = [i for i in instructions if kind_of(i) not in kinds]
        if name.startswith("reduce.") and f"load.{name[7:]}" in code:
            users = _loaded_users(code.get("fold", []), code[f"load.{name[7:]}"])
            own = [i for i in own if i.offset in users]
        out[name] = own
    return out


def read(protocol: Protocol, regions: Sequence[List], code: Dict[str, List]) -> Reading:
    """Match the protocol's K-tile operations to the events of the code each
    role runs (regions[0]: the main loop's), and find the contradictions."""
    reading = Reading(regions=list(regions), roles=roles(protocol))
    reading.placing = placing_instructions(
        code, {_KIND_OF_OP[type(op)] for op in protocol.k_tile_ops if type(op) in _KIND_OF_OP})
    found = [events(region) for region in regions]
    ops = protocol.k_tile_ops
    readers = [role for role in reading.roles if role.same_as is None]
    for role in readers:
        role.region = _region_of(protocol, role, found)
    for region, region_events in enumerate(found):
        members = sorted({i for role in readers if role.region == region for i in role.ops})
        for kind in _KIND_NAMES:
            mine = [i for i in members if _KIND_OF_OP.get(type(ops[i])) == kind]
            theirs = [e for e in region_events if e.kind == kind]
            if not mine:
                continue
            if not theirs:
                reading.unread.append(_KIND_NAMES[kind])
            elif len(mine) != len(theirs):
                reading.contradictions.append(
                    f"{_KIND_NAMES[kind]} a trip: the protocol has {len(mine)} "
                    f"({', '.join(f'step {i + 1} {describe(ops[i])}' for i in mine)}), the code "
                    f"{len(theirs)} (at {', '.join(f'{e.address:#x}' for e in theirs)})")
            else:
                reading.anchors.update(zip(mine, theirs))
    # Each contradiction once, with every role it holds for.
    found_in: Dict[str, List[int]] = {}
    for role in reading.roles:
        for contradiction in _role_contradictions(protocol, role, reading):
            found_in.setdefault(contradiction, []).extend(role.warps)
    reading.contradictions += [f"{Role(tuple(warps), []).name()}: {contradiction}"
                               for contradiction, warps in found_in.items()]
    reading.unread = sorted(set(reading.unread))
    return reading


def _region_of(protocol: Protocol, role: Role, found: Sequence[List[Event]]) -> int:
    """The code whose events fit the role's operations best (the main loop's on a tie)."""
    wanted: Dict[str, int] = {}
    for i in role.ops:
        kind = _KIND_OF_OP.get(type(protocol.k_tile_ops[i]))
        if kind:
            wanted[kind] = wanted.get(kind, 0) + 1

    def fit(region_events):
        have = {k: sum(1 for e in region_events if e.kind == k) for k in wanted}
        return sum(1 for k, n in wanted.items() if have[k] == n) - sum(1 for k in wanted if not have[k])

    return max(range(len(found)), key=lambda r: (fit(found[r]), -r))


def _steps(protocol: Protocol, role: Role, reading: Reading):
    """The role's steps in protocol order: (step number in the protocol, op,
    its event or None, positions of the instructions placing it)."""
    source = role.same_as or role
    mapping = dict(zip(role.ops, source.ops))
    where = reading.positions(role)
    out = []
    for i in role.ops:
        op = protocol.k_tile_ops[i]
        placing = reading.placing.get(op.segment, []) if isinstance(op, Run) else []
        out.append((i + 1, op, reading.anchors.get(mapping[i]),
                    sorted((where[x.offset], x) for x in placing if x.offset in where)))
    return out


def _span(placed) -> str:
    first, last = placed[0][1].offset, placed[-1][1].offset
    return f"{first:#x}" if first == last else f"{first:#x}-{last:#x}"


def _role_contradictions(protocol: Protocol, role: Role, reading: Reading) -> List[str]:
    steps = _steps(protocol, role, reading)
    out = []
    anchored = [(n, op, e) for n, op, e, _ in steps if e is not None]
    # Events in the other order (a hoisted wait, a sunk issue).
    for (n1, op1, e1), (n2, op2, e2) in zip(anchored, anchored[1:]):
        if e2.position < e1.position:
            out.append(f"{describe(op2)} (step {n2}) at {e2.address:#x} comes before "
                       f"{describe(op1)} (step {n1}) at {e1.address:#x}")
    for index, (n, op, event, placed) in enumerate(steps):
        if event is not None or not isinstance(op, Run) or not placed:
            continue
        earlier = [k for k in range(index) if steps[k][2] is not None]
        later = [k for k in range(index + 1, len(steps)) if steps[k][2] is not None]
        if earlier:
            b = earlier[-1]
            number, previous, at = steps[b][0], steps[b][1], steps[b][2]
            early = [p for p in placed if p[0] < at.first]
            if 2 * len(early) > len(placed):
                out.append(f"{op.segment} (step {n}) follows {describe(previous)} (step {number}, "
                           f"{at.address:#x}) in the protocol, the code has {len(early)} of its "
                           f"{len(placed)} instructions before it ({_span(early)})")
                continue
            if isinstance(previous, Arrive):
                # What the protocol releases before may not delay the arrival:
                # none of it after the steps the protocol puts before the arrival.
                first = max([k for k in range(b) if steps[k][2] is not None], default=-1)
                start = max([steps[first][2].position if first >= 0 else -1] +
                            [p for k in range(first + 1, b) for p, _ in steps[k][3] if p < at.position])
                held = [p for p in placed if start < p[0] < at.position]
                if held:
                    out.append(f"{describe(previous)} (step {number}) at {at.address:#x} comes after "
                               f"{len(held)} instructions of {op.segment} (step {n}, {_span(held)})")
                    continue
        if later:
            number, following, at = steps[later[0]][0], steps[later[0]][1], steps[later[0]][2]
            late = [p for p in placed if p[0] > at.last]
            if 2 * len(late) > len(placed):
                out.append(f"{op.segment} (step {n}) comes before {describe(following)} (step {number}, "
                           f"{at.address:#x}) in the protocol, the code has {len(late)} of its "
                           f"{len(placed)} instructions after it ({_span(late)})")
    return out


# -- the order the binary has

@dataclass(frozen=True)
class Piece:
    """Part of a segment: stretch[start:end], measured among the whole stretch."""
    stretch: Tuple
    start: int
    end: int

    def cost(self, timing: latency.Timing) -> latency.Cost:
        return latency.piece(self.stretch, self.start, self.end, timing)


def compiled(protocol: Protocol, reading: Reading,
             code: Dict[str, List]) -> Tuple[Protocol, Dict[str, Piece]]:
    """The protocol with every role's operations in the code's order, and the
    pieces of the segments the code cuts ("segment@first-last address"); each role's
    operations carry its warps, and their place in the protocol (`site`: the
    warps of every role meet at one block barrier)."""
    ops = protocol.k_tile_ops
    pieces: Dict[str, Piece] = {}
    out: List[Op] = []
    for role in reading.roles:
        for position, segment in _role_order(protocol, role, reading, code, pieces):
            changes = {"warps": role.warps, "site": ops[position].site or f"k{position}"}
            if segment is not None:
                changes["segment"] = segment
            out.append(dataclasses.replace(ops[position], **changes))
    return dataclasses.replace(protocol, k_tile_ops=tuple(out)), pieces


def _role_order(protocol: Protocol, role: Role, reading: Reading, code: Dict[str, List],
                pieces: Dict[str, Piece]) -> List[Tuple[int, Optional[str]]]:
    """(position in k_tile_ops, piece or None) of the role's operations in
    the code's order. Its events cut its code into gaps: each event at its
    place; each segment's pieces in the gaps that hold them; an operation
    the code does not show in the gap before the event the protocol puts
    next after it (so that it never moves past a wait the protocol has it
    precede), after what the code has there; within a gap, the code's order."""
    ops = protocol.k_tile_ops
    source = role.same_as or role
    mapping = dict(zip(role.ops, source.ops))
    where = reading.positions(role)
    found = {i: reading.anchors[mapping[i]] for i in role.ops if mapping[i] in reading.anchors}
    cuts = sorted(e.position for e in found.values())
    blocking = sorted(e.position for e in found.values() if e.kind in BLOCKING)
    passing = sorted(e.position for e in found.values() if e.kind not in BLOCKING)

    def gap(position: int) -> int:  # the gap holding an instruction (an event's own opens the next)
        return 2 * sum(1 for c in cuts if c <= position)

    last = float("inf")
    keyed = []   # ((gap, position, rank), (op position, piece)); events sit between the gaps
    for rank, i in enumerate(role.ops):
        op = ops[i]
        if i in found:
            keyed.append(((2 * cuts.index(found[i].position) + 1, 0, rank), (i, None)))
            continue
        placed = sorted((where[x.offset], x) for x in (code.get(op.segment, []) if isinstance(op, Run)
                                                        else []) if x.offset in where)
        if not placed:
            following = [found[j].position for j in role.ops[rank + 1:] if j in found]
            earlier = [found[j].position for j in role.ops[:rank] if j in found]
            at = 2 * cuts.index(following[0]) if following else \
                2 * (cuts.index(earlier[-1]) + 1) if earlier else 0
            keyed.append(((at, last, rank), (i, None)))
            continue
        # Stretches between blocking events; each cut where an event that does not block lies within it.
        stretches: List[List] = []
        for p, x in placed:
            if not stretches or any(stretches[-1][-1][0] < b <= p for b in blocking):
                stretches.append([])
            stretches[-1].append((p, x))
        inner_cuts = [[k for k in range(1, len(s)) if any(s[k - 1][0] < c <= s[k][0] for c in passing)]
                      for s in stretches]
        whole = len(stretches) == 1 and not inner_cuts[0]
        for stretch, inner in zip(stretches, inner_cuts):
            instructions = tuple(x for _, x in stretch)
            for start, end in zip([0] + inner, inner + [len(stretch)]):
                name = None
                if not whole:
                    name = f"{op.segment}@{instructions[start].offset:x}-{instructions[end - 1].offset:x}"
                    pieces[name] = Piece(instructions, start, end)
                keyed.append(((gap(stretch[start][0]), stretch[start][0], rank), (i, name)))
    keyed.sort(key=lambda item: item[0])
    return [entry for _, entry in keyed]