"""The code segments a protocol runs, cut from the disassembly.

  trip      the hot trip of the main loop (mainloop.py), inner loops as often
            as their trip counts say (a wait loop, whose count is time, once);
  fold      the fold detour or step-loop fold; where the trip itself reads
            tensor memory and no detour does, the trip from its first
            tensor-memory load on (the fold is inline, every trip ending a
            rank step);
  issue     the trip without that inline fold;
  load.h, issue.h, refill.h, reduce.h
            for an inline fold, by the parts a kernel multiplies its tile in
            and folds each part as its MMAs finish (one for a whole tile):
            the part's tensor-memory loads before its release; then, up to the
            next part, the issuing warp's share (tensor-core and bulk-copy
            instructions and the uniform-datapath code around them), cut
            after its last tensor-core instruction (issue.h, refill.h; with
            MMAs of several stages, issue.h.b the share after the wait for
            stage b), and the rest, which every warp runs;
  prologue  the cheapest way from the entry to the main loop;
  finish    the cheapest way from the loop nest's exit to an EXIT (the
            closing hash of the transcripts); in a block that mines several
            output tiles (`tile_loop`), from the main loop's exit to the
            tile loop's latch;
  setup     in such a block, the cheapest way from the tile loop's header
            to the main loop (a later tile's set-up).
In the prologue and the finish a loop counts as often as its trip count
says (loops.segment_times); one whose count the code does not show counts
once, and the report names it.
Also measured here: the tensor-memory columns the kernel allocates.
"""
import re
from typing import Dict, List, Optional, Tuple

from . import isa, loops, mainloop
from .loops import Loop
from .sass import Function


def _expand(function: Function, blocks, times: Optional[Dict[int, int]] = None) -> List:
    out = []
    for node in blocks:
        for _ in range((times or {}).get(node, 1)):
            out.extend(function.blocks[node].instructions)
    return out


def _whole(function: Function) -> Loop:
    return Loop(0, set(loops.reachable(function)), set())


def _exits(function: Function) -> List[int]:
    return [b.index for b in function.blocks
            if b.instructions and b.instructions[-1].base == "EXIT" and b.instructions[-1].predicate is None]


def cut(function: Function, loop: Loop, trip: "mainloop.Trip", parts: int = 1,
        tile_loop: bool = False) -> Dict[str, List]:
    inner, _ = loops.inner_times(function, loop)
    hot = _expand(function, trip.hot, inner)
    out: Dict[str, List] = {"trip": hot, "issue": hot}
    detour: List = []
    if trip.fold:
        fold_times = inner
        if not any(node in loop.body for node in trip.fold) and loop.parent is not None:
            fold_times, _ = loops.inner_times(function, loop.parent, skip=loop)
        detour = _expand(function, trip.fold, fold_times)
    first = next((i for i, ins in enumerate(hot) if ins.base == "LDTM"), None)
    if first is not None and not any(ins.base == "LDTM" for ins in detour):
        # Accumulators in tensor memory, read inside the trip: the fold is inline.
        out["fold"] = hot[first:]
        out["issue"] = hot[:first]
        out.update(fold_parts(hot[first:], parts))
    elif detour:
        out["fold"] = detour
    dom = loops.dominators(function)
    times, _ = loops.segment_times(function, loop)
    dag = mainloop._Dag(function, _whole(function), dom, times)
    before = dag.cheapest(0, {loop.header})
    out["prologue"] = _expand(function, before[:-1], times) if before else []
    legs = mainloop.tile_loop_legs(function, loop) if tile_loop else None
    if legs is not None:
        setup, closing, tile_times = legs
        out["setup"] = _expand(function, setup, tile_times)
        out["finish"] = _expand(function, closing, tile_times)
        return out
    outer = loop
    while outer.parent is not None:
        outer = outer.parent
    exits = sorted({s for node in outer.body for s in function.blocks[node].successors
                    if s not in outer.body})
    best = None
    for start in exits:
        path = dag.cheapest(start, set(_exits(function)))
        if path and not mainloop._error_path(function, path):
            cost = sum(dag.weight(n) for n in path)
            if best is None or cost < best[0]:
                best = (cost, path)
    out["finish"] = _expand(function, best[1], times) if best else []
    return out


def uncounted(function: Function, loop: Loop, code: Dict[str, List]) -> List[str]:
    """The prologue's and finish's loops whose trip count the code does not
    show (each counted once), as "segment: address"."""
    _, unknown = loops.segment_times(function, loop)
    out = []
    for name in ("prologue", "finish"):
        offsets = {i.offset for i in code.get(name, [])}
        for inner in unknown:
            first = function.blocks[inner.header].instructions
            if first and first[0].offset in offsets:
                out.append(f"{name}: {first[0].offset:#x}")
    return out


_ISSUER_GLUE = {"ELECT", "R2UR", "BSSY", "BSYNC", "NOP", "WARPSYNC"}


def _issuers_share(instruction) -> bool:
    base = instruction.base
    return (isa.is_tensor(instruction) or isa.is_global_to_shared(instruction) or base.startswith("U")
            or base in _ISSUER_GLUE or instruction.opcode.startswith("BRA.DIV"))


def _parts(fold, parts: int) -> List[Tuple[List, List]]:
    """Per part of an inline fold that reads tensor memory in `parts`
    parts: its loads (those before the part's first barrier operation or
    tensor-core instruction, however the compiler interleaves them with
    the reduce), and the rest of the part (later loads, which follow the
    release, included). A part ends where the next one's loads begin: at the
    first load after the part's issuer's MMAs, which a load separates from
    the next part's; empty when the MMAs do not come in `parts` groups."""
    if not any(ins.base == "LDTM" for ins in fold):
        return []
    starts = [next(i for i, ins in enumerate(fold) if ins.base == "LDTM")]
    if parts > 1:
        groups: List[int] = []  # the last instruction of each group of MMAs
        loaded = True
        for i, ins in enumerate(fold):
            if ins.base == "LDTM":
                loaded = True
            elif _is_issue(ins):
                if loaded:
                    groups.append(i)
                    loaded = False
                groups[-1] = i
        if len(groups) != parts:
            return []
        for end in groups[:-1]:
            start = next((i for i in range(end + 1, len(fold)) if fold[i].base == "LDTM"), None)
            if start is None:
                return []
            starts.append(start)
    out = []
    for h, start in enumerate(starts):
        end = starts[h + 1] if h + 1 < len(starts) else len(fold)
        part = fold[start:end]
        first = next((i for i, ins in enumerate(part) if ins.base.startswith("SYNCS") or _is_issue(ins)), len(part))
        loads = [ins for ins in part[:first] if ins.base == "LDTM"]
        out.append((loads, [ins for i, ins in enumerate(part) if i >= first or ins.base != "LDTM"]))
    return out


def _is_issue(instruction) -> bool:
    return isa.is_tensor(instruction) or instruction.base.startswith("UTCBAR")


def _by_stage(code) -> List[List]:
    """The issuer's share of a part's code, cut at every wait that follows
    its MMAs (the wait for the next stage)."""
    out: List[List] = [[]]
    issued = False
    for instruction in code:
        if issued and instruction.opcode.startswith("SYNCS.PHASECHK"):
            out.append([])
            issued = False
        if _issuers_share(instruction):
            out[-1].append(instruction)
        issued = issued or _is_issue(instruction)
    return out


def fold_parts(fold, parts: int) -> Dict[str, List]:
    """load.h / issue.h / refill.h / reduce.h of an inline fold that reads
    tensor memory in `parts` parts (_parts): part h's loads are load.h; its
    later loads (those that follow the release) belong to reduce.h."""
    out: Dict[str, List] = {}
    for h, (loads, between) in enumerate(_parts(fold, parts)):
        # The issuer's MMAs (up to its last tensor-core instruction), then its copies.
        cut = max((i + 1 for i, ins in enumerate(between) if _is_issue(ins)), default=0)
        out[f"load.{h}"] = loads
        # A part whose MMAs read several stages issues each stage's after its
        # wait for it: issue.h up to the first stage's MMAs, issue.h.b the
        # share of stage b after.
        for b, share in enumerate(_by_stage(between[:cut])):
            out[f"issue.{h}" + (f".{b}" if b else "")] = share
        out[f"refill.{h}"] = [i for i in between[cut:] if _issuers_share(i)]
        out[f"reduce.{h}"] = [i for i in between if not _issuers_share(i)]
    return out


_UMOV = re.compile(r"^(UR\d+), (0x[0-9a-f]+|\d+)$")


def tmem_columns(function: Function) -> int:
    """Tensor-memory columns the kernel allocates: the column count (in units
    of 32) its allocation instruction is given, the largest if several."""
    most = 0
    for block in function.blocks:
        code = block.instructions
        for i, instruction in enumerate(code):
            if instruction.base != "UTCATOMSWS" or "FIND_AND_SET" not in instruction.opcode:
                continue
            register = instruction.operands.split(",")[-1].strip()
            for earlier in reversed(code[:i]):
                found = _UMOV.match(earlier.operands) if earlier.base == "UMOV" else None
                if found and found.group(1) == register:
                    most = max(most, 32 * int(found.group(2), 0))
                    break
    return most


def mbarrier_inits(instructions) -> int:
    """mbarrier initialisations (SYNCS.EXCH.64 of the count) in straight code."""
    return sum(1 for i in instructions if i.opcode.startswith("SYNCS.EXCH.64"))
