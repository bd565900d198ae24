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

A protocol that sizes its copies (protocol.Load) has its prologue read
too: the copies of the thread that copies (a block's own and multicast
ones, which are events of two kinds then) and the cluster barrier on the
code's way from the entry to that thread's loop and in that loop's first
trips, against the prologue's (`prologue_contradictions`), and simulated
in the code's order (`compiled_prologue`); and the bytes of a K tile's
copies against the count the code's expect-tx arrivals give
(`copy_bytes_contradictions`).

The order the binary has is the one simulated (`compiled`): every role's
events and segments in the code's order, a segment cut at the events it
straddles: at a blocking event into pieces measured alone; at one that does
not block, within one measurement, each piece taking the clocks from its
first instruction's issue to the next piece's (latency.piece). A step the
code does not show keeps the protocol's place before the next event.
"""
import dataclasses
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from . import isa, latency, loops
from .loops import Loop
from .protocol import Arrive, ClusterSync, Load, Mma, Op, Protocol, Run, Sync, Wait, WaitMma
from .sass import Function

_KIND_OF_OP = {Wait: "wait", Arrive: "arrive", Load: "load", Mma: "mma", WaitMma: "wait_mma",
               Sync: "sync"}
_KIND_NAMES = {"wait": "waits", "arrive": "arrivals", "load": "loads", "multicast": "multicast loads",
               "mma": "MMA issues", "wait_mma": "MMA waits", "sync": "block barriers"}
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


def split_copies(protocol: Protocol) -> bool:
    """A protocol that sizes its copies one by one tells a block's own
    copies ("load") from the boxes the cluster's blocks multicast
    ("multicast"), in its loops and in its prologue."""
    return any(isinstance(op, Load) and op.size for op in protocol.prologue + protocol.k_tile_ops)


def op_kind(op: Op) -> Optional[str]:
    if isinstance(op, Load) and op.multicast():
        return "multicast"
    if isinstance(op, ClusterSync):
        return "cluster"
    return _KIND_OF_OP.get(type(op))


def kind_of(instruction, split: bool = False) -> Optional[str]:
    """The kind of event an instruction is, or None; with split, a
    multicast copy is one of its own kind, and so is the wait of a cluster
    barrier (the prologue's reading)."""
    opcode, base = instruction.opcode, instruction.base
    if opcode.startswith("SYNCS.PHASECHK") or base == "DEPBAR":
        return "wait"
    if opcode.startswith("WARPGROUP.DEPBAR"):
        return "wait_mma"
    if opcode.startswith("SYNCS.ARRIVE"):
        return "load" if _expect_tx(instruction) else "arrive"
    if isa.is_global_to_shared(instruction):
        return "multicast" if split and ".MULTICAST" in opcode else "load"
    if split and base == "UCGABAR_WAIT":
        return "cluster"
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


def events(code: Sequence, split: bool = False) -> List[Event]:
    """The events of a role's code in order: copies and their expect-tx
    arrival (placed at the first copy), and MMAs and their commits, grouped
    while no other event comes between; alternative arrivals grouped. With
    split, a block's own copies and multicast ones are events of two kinds
    (an expect-tx arrival goes with the copies after it)."""
    out: List[Event] = []
    for position, instruction in enumerate(code):
        kind = kind_of(instruction, split)
        if kind is None:
            continue
        last = out[-1] if out else None
        if kind == "multicast" and last is not None and last.kind == "load" and \
                not any(isa.is_global_to_shared(i) for i in last.instructions):
            last.kind = kind
        if last is not None and last.kind == kind and (
                kind in ("load", "multicast", "mma") or
                kind == "arrive" and position - last.last <= _NEAR
                and _alternatives(last.instructions[-1], instruction)):
            if kind in ("load", "multicast") and \
                    not isa.is_global_to_shared(last.instructions[last.lead]) \
                    and isa.is_global_to_shared(instruction):
                last.lead, last.position = len(last.instructions), position
            last.instructions.append(instruction)
            last.last = position
        else:
            out.append(Event(kind, position, [instruction], first=position, last=position))
    return _arrivals_to_copies(out)


def _arrivals_to_copies(found: List[Event]) -> List[Event]:
    """An expect-tx arrival that MMA issues alone part from the copies after
    it (the compiler interleaves them) goes with those copies."""
    out: List[Event] = []
    for event in found:
        alone = [i for i, e in enumerate(out) if e.kind in ("load", "multicast")
                 and not any(isa.is_global_to_shared(x) for x in e.instructions)]
        arrival = alone[-1] if alone else None
        if arrival is not None and event.kind in ("load", "multicast") and \
                all(e.kind == "mma" for e in out[arrival + 1:]) and \
                any(isa.is_global_to_shared(x) for x in event.instructions):
            lead = out.pop(arrival)
            event.instructions = lead.instructions + event.instructions
            event.lead += len(lead.instructions)
            event.first = lead.first
        out.append(event)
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
        return f"{'multicast ' if op.turn else ''}load into {op.barrier}"
    if isinstance(op, ClusterSync):
        return "cluster barrier"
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


def placing_instructions(code: Dict[str, List], kinds=tuple(_KIND_NAMES),
                         split: bool = False) -> Dict[str, List]:
    """Per segment, the instructions that say where it lies: its own, less
    the events of the kinds the protocol has (a warp-level MMA is part of the
    trip); for a part's reduce, those that use the part's loaded values."""
    out = {}
    for name, instructions in code.items():
        own = [i for i in instructions if kind_of(i, split) not in kinds]
        if name.startswith("reduce.") and f"load.{name[7:]}" in code:
            users = _loaded_users(code.get("fold", []), code[f"load.{name[7:]}"])
            own = [i for i in own if i.offset in users]
        out[name] = own
    return out


def read(protocol: Protocol, regions: Sequence[List], code: Dict[str, List]) -> Reading:
    """Match the protocol's K-tile operations to the events of the code each
    role runs (regions[0]: the main loop's), and find the contradictions."""
    reading = Reading(regions=list(regions), roles=roles(protocol))
    split = split_copies(protocol)
    reading.placing = placing_instructions(
        code, {op_kind(op) for op in protocol.k_tile_ops if op_kind(op)}, split)
    found = [events(region, split) for region in regions]
    ops = protocol.k_tile_ops
    readers = [role for role in reading.roles if role.same_as is None]
    for role in readers:
        role.region = _region_of(protocol, role, found)
    for region, region_events in enumerate(found):
        members = sorted({i for role in readers if role.region == region for i in role.ops})
        for kind in _KIND_NAMES:
            mine = [i for i in members if op_kind(ops[i]) == kind]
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
        kind = op_kind(protocol.k_tile_ops[i])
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


# -- the prologue's copies

_WHAT = {"load": "a load", "multicast": "a multicast load", "cluster": "the cluster barrier"}
_MOVE = {"MOV", "UMOV", "IMAD.MOV.U32", "IMAD.MOV"}


def _way_to(function: Function, loop: Loop) -> List[int]:
    """The blocks on a way from the entry to the loop, outside it."""
    forward: set = set()
    stack = [0]
    while stack:
        node = stack.pop()
        if node not in forward and node not in loop.body:
            forward.add(node)
            stack.extend(function.blocks[node].successors)
    way: set = set()
    stack = [p for p in function.blocks[loop.header].predecessors if p not in loop.body]
    while stack:
        node = stack.pop()
        if node in forward and node not in way:
            way.add(node)
            stack.extend(function.blocks[node].predecessors)
    return sorted(way)


def prologue_events(function: Function, loop: Loop) -> List[Tuple[Event, bool]]:
    """The copies (a block's own and multicast ones) and the cluster
    barrier on the way from the entry to a copying role's loop, in the
    code's order, each with whether it repeats (all its copies in a loop
    on that way, whose count the code does not show)."""
    way = _way_to(function, loop)
    inner = [other for other in loops.natural_loops(function)
             if other.body <= set(way) and not loops.is_elect_loop(function, other)]
    looped = {i.offset for other in inner for node in other.body
              for i in function.blocks[node].instructions}
    out = []
    for event in events(_code(function, way), split=True):
        if event.kind in _WHAT:
            copies = [i for i in event.instructions if isa.is_global_to_shared(i)]
            out.append((event, bool(copies) and all(i.offset in looped for i in copies)))
    return out


def _copier(protocol: Protocol, reading: Reading, function: Function):
    """The role that makes the prologue's copies, and the loop it runs."""
    warps = next((op.warps for op in protocol.prologue if isinstance(op, Load) and op.warps), None)
    role = next((r for r in reading.roles if warps and warps[0] in r.warps), None)
    if role is None:
        return None, None
    code = reading.regions[(role.same_as or role).region]
    for loop in loops.natural_loops(function):
        if code and _code(function, _inline(loop))[:1] == code[:1]:
            return role, loop
    return role, None


def _prologue_order(protocol: Protocol, function: Function, reading: Reading):
    """The copying role's copies and cluster barrier of the prologue in the
    order the code has them on its way to its loop: (their positions in the
    prologue in that order, in the protocol's order, contradictions); None
    for a protocol that does not size its copies. Each event of the code
    takes the protocol's next operation of its kind; one in a loop on that
    way (its count the code does not show) one or more: all of its kind that
    no later event can take. The protocol's copies the way leaves are the
    loop's first trips, each trip the kinds it copies in their order (none
    when every trip waits for its stage); the rest, which the code does not
    show, follow in the protocol's order."""
    if not split_copies(protocol):
        return None
    role, loop = _copier(protocol, reading, function)
    if loop is None:
        return None
    warp = role.warps[0]
    ops = protocol.prologue
    steps = [n for n, op in enumerate(ops)
             if op_kind(op) in _WHAT and (op.warps is None or warp in op.warps)]
    queues: Dict[str, List[int]] = {}
    for n in steps:
        queues.setdefault(op_kind(ops[n]), []).append(n)
    found = prologue_events(function, loop)
    trip = _free_trip(function, loop)
    name = role.name()
    placed: List[Tuple[int, str]] = []
    problems: List[str] = []
    for k, (event, repeated) in enumerate(found):
        queue = queues.get(event.kind, [])
        if not queue:
            what = _WHAT[event.kind] + (" in a loop" if repeated else "")
            problems.append(f"{name}: before its loop the code has {what} at {event.address:#x}, "
                            "where the protocol's prologue has none of its kind left")
            break
        take = 1
        if repeated and event.kind not in trip:
            take = max(len(queue) - sum(1 for e, _ in found[k + 1:] if e.kind == event.kind), 1)
        placed += [(n, f"{event.address:#x}") for n in queue[:take]]
        del queue[:take]
    else:
        while trip and any(queues.get(kind) for kind in trip):
            for kind in trip:
                if queues.get(kind):
                    placed.append((queues[kind].pop(0), "its loop's first trips"))
        left = sorted(n for queue in queues.values() for n in queue)
        if left:
            copies = " then ".join(_WHAT[kind] for kind in trip) + " a trip" if trip else \
                "every trip waits for its stage first"
            problems.append(f"{name}: the prologue's {describe(ops[left[0]])} (step {left[0] + 1}) is "
                            "neither on the code's way to its loop nor in the loop's first trips "
                            f"({copies})")
    code_order = [n for n, _ in placed] + sorted(n for queue in queues.values() for n in queue)
    if not problems and code_order != steps:
        where: Dict[str, List[int]] = {}
        for n, at in placed:
            where.setdefault(at, []).append(n + 1)
        problems.append(
            f"{name}: the code makes the prologue's copies and cluster barrier in the order of steps "
            f"{', '.join(str(n + 1) for n in code_order)} ("
            + "; ".join(f"{at}: {', '.join(map(str, numbers))}" for at, numbers in where.items())
            + f"), the protocol in the order of steps {', '.join(str(n + 1) for n in steps)}")
    return code_order, steps, problems


def prologue_contradictions(protocol: Protocol, function: Function, reading: Reading) -> List[str]:
    """Where a protocol that sizes its copies has its prologue's copies and
    cluster barrier in another order than the code (_prologue_order)."""
    found = _prologue_order(protocol, function, reading)
    return found[2] if found else []


def compiled_prologue(protocol: Protocol, function: Function, reading: Reading) -> Protocol:
    """The protocol with its prologue's copies and cluster barrier in the
    code's order (_prologue_order), its other operations in their places."""
    found = _prologue_order(protocol, function, reading)
    if not found:
        return protocol
    code_order, steps, _ = found
    prologue = list(protocol.prologue)
    for slot, n in zip(steps, code_order):
        prologue[slot] = protocol.prologue[n]
    return dataclasses.replace(protocol, prologue=tuple(prologue))


def _free_trip(function: Function, loop: Loop) -> List[str]:
    """The kinds of copies, in order, of a first trip of a copying loop,
    whose stage is free: what the code does not skip together with the
    loop's first wait (behind a branch around it, which the first trips
    take); none when no branch skips the wait (every trip waits)."""
    inline = _inline(loop)
    block_of = {i.offset: node for node in inline for i in function.blocks[node].instructions}
    found = events(_code(function, inline), split=True)
    wait = next((e for e in found if e.kind == "wait"), None)
    skipped: set = set()
    if wait is not None:
        waiting = block_of[wait.address]
        for node in sorted(inline, reverse=True):
            last = function.blocks[node].instructions[-1]
            if node >= waiting or last.base != "BRA" or ".ANY" in last.opcode:
                continue
            around = [t for t in function.blocks[node].successors if waiting < t <= max(inline)]
            if around and len(function.blocks[node].successors) == 2:
                skipped = {x for x in inline if node < x < around[0]}
                break
        if not skipped:
            return []
    out: List[str] = []
    for event in found:
        if event.kind in ("load", "multicast") and block_of[event.address] not in skipped and \
                (not out or out[-1] != event.kind):
            out.append(event.kind)
    return out


def _constant(function: Function, instruction, register: str) -> Optional[int]:
    """The immediate a register was last set to before an instruction, in
    the code's order, if a move set it."""
    code = function.instructions
    at = next(i for i, x in enumerate(code) if x is instruction)
    for earlier in reversed(code[:at]):
        fields = [f.strip() for f in earlier.operands.split(",")]
        if fields and fields[0] == register:
            if earlier.predicate is None and earlier.opcode in _MOVE and \
                    re.match(r"^(0x[0-9a-f]+|\d+)$", fields[-1]):
                return int(fields[-1], 0)
            return None
    return None


def copy_bytes_contradictions(protocol: Protocol, function: Function, reading: Reading) -> List[str]:
    """Where the bytes a stage's copies carry in the protocol (its sized
    copies of a K tile) differ from those the code's expect-tx arrivals
    count, on the copying role's way to its loop and in the loop."""
    sizes: Dict[str, int] = {}
    for op in protocol.k_tile_ops:
        if isinstance(op, Load) and op.size:
            sizes[op.barrier] = sizes.get(op.barrier, 0) + op.size
    if len(sizes) != 1:
        return []
    (barrier, size), = sizes.items()
    role, loop = _copier(protocol, reading, function)
    if loop is None:
        return []
    counts: Dict[int, List[int]] = {}
    for instruction in _code(function, _way_to(function, loop) + _inline(loop)):
        if kind_of(instruction) == "load" and instruction.base == "SYNCS":
            counted = _constant(function, instruction, instruction.operands.split(",")[-1].strip())
            if counted is not None and counted != size:
                counts.setdefault(counted, []).append(instruction.offset)
    return [f"{role.name()}: the protocol's copies into {barrier} carry {size} bytes, the code's "
            f"expect-tx arrivals at {', '.join(f'{a:#x}' for a in at)} count {counted}"
            for counted, at in counts.items()]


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