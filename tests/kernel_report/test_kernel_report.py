"""The kernel report's reading of SASS, on small hand-written listings (no GPU, no cuda build)."""
import dataclasses
import heapq
import os
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))

from kernelreport import (estimate, isa, issue, latency, loops, machine, mainloop,  # noqa: E402
                          metrics, order, protocol, protocols, rows, sass, segments, sim, tools,
                          traffic)
from kernelreport.rows import Row  # noqa: E402


def fixture(name):
    with open(os.path.join(HERE, "fixtures", name)) as f:
        return f.read()


def tiny_row(dynamic_shared):
    # Four warps over a 64 x 64 tile: four m16n8k32 MMAs per warp take 16 columns of k.
    return Row("tiny", "tiny_unit", "tiny", "mine", "", (80,), True, 128, 4, 64, 64, 16,
               dynamic_shared, "fixture")


class MiningLoopListing(unittest.TestCase):
    """mining_loop.sass: a K loop of 4 MMAs behind a copy and a barrier; every
    other trip may take the fold: one LDL, an inner loop of 4 trips with one
    shared store each, a barrier, a shared load, an STL, and a dump branch
    that the cheapest way skips."""

    def setUp(self):
        (self.function,) = sass.parse(fixture("mining_loop.sass"))
        self.loop = loops.main_loop(self.function, loops.natural_loops(self.function))

    def test_blocks_follow_branches_exits_and_uniform_predicates(self):
        successors = [block.successors for block in self.function.blocks]
        self.assertEqual(successors, [
            [1],        # @P0 EXIT falls through
            [2],
            [3, 7],     # @P1 BRA over the fold
            [4],
            [4, 5],     # the inner counted loop
            [6, 7],     # BRA.U !UP0 is conditional
            [7],
            [2, 8],     # the latch
            [],         # EXIT
            [9],        # the padding's self-branch, unreachable
            [],
        ])

    def test_main_loop_is_the_innermost_loop_with_tensor_instructions(self):
        self.assertEqual(self.loop.header, 2)
        self.assertEqual(self.loop.body, {2, 3, 4, 5, 6, 7})
        inner = [loop for loop in loops.natural_loops(self.function) if loop.header == 4]
        self.assertEqual(loops.counted_trips(self.function, inner[0]), 4)
        self.assertIsNone(loops.counted_trips(self.function, self.loop))  # limit is not a constant

    def test_hot_trip_and_fold(self):
        trip = mainloop.trip(self.function, self.loop)
        self.assertEqual(trip.hot, [2, 7])
        self.assertEqual((trip.hot_counts.instructions, trip.hot_counts.tensor), (15, 4))
        self.assertEqual((trip.hot_counts.local_loads, trip.hot_counts.local_stores), (0, 0))
        self.assertEqual(trip.hot_counts.shared_bytes, 512 + 512 + 256)
        self.assertEqual(trip.fold, [3, 4, 5])
        self.assertEqual(trip.fold_counts.instructions, 2 + 4 * 5 + 4)
        self.assertEqual((trip.fold_counts.local_loads, trip.fold_counts.local_stores), (1, 1))
        self.assertEqual(trip.fold_counts.barriers, 1)
        self.assertEqual(trip.fold_counts.shared_bytes, 4 * 128 + 128)
        self.assertEqual(trip.fold_skipped.instructions, 0)
        self.assertTrue(trip.trips_known)

    def test_report_numbers(self):
        resources = tools.Resources(registers=96, stack=168, shared=512, local=0)
        m = metrics.measure(self.function, resources, tiny_row(16384), 80, rank=32)
        self.assertEqual((m.blocks_per_sm, m.warps_per_sm), (5, 20))  # the registers limit it
        self.assertEqual(m.tensor_per_trip, 4)
        self.assertAlmostEqual(m.trips_per_step, 2.0)
        self.assertAlmostEqual(m.other_per_tensor, 11 / 4)
        self.assertAlmostEqual(m.other_per_tensor_fold, (2 * 11 + 26) / 8)
        self.assertEqual((m.loop_local, m.fold_local), ((0, 0), (1, 1)))
        self.assertTrue(m.local_in_loop_or_fold)
        # Per rank step and block: 64 tensor clocks, 56 issue, 100 shared-memory.
        self.assertAlmostEqual(m.fold_share_of_tensor, 26 / 64)
        self.assertAlmostEqual(m.peak, 64 / 100)

    def test_a_lone_block_waits_out_its_fold(self):
        resources = tools.Resources(registers=96, stack=0, shared=512, local=0)
        m = metrics.measure(self.function, resources, tiny_row(100000), 80, rank=32)
        self.assertEqual(m.blocks_per_sm, 1)
        self.assertAlmostEqual(m.peak, 64 / (max(64, 30, 100) + 26))


class InlineFoldListing(unittest.TestCase):
    """inline_fold.sass: the fold (XOR, shuffle, barrier) on every trip; one
    detour touches no accumulator, the other calls the runtime's printf."""

    def test_no_detour_is_a_fold(self):
        (function,) = sass.parse(fixture("inline_fold.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        trip = mainloop.trip(function, loop)
        self.assertEqual(trip.fold, [])
        self.assertEqual((trip.hot_counts.instructions, trip.hot_counts.barriers), (11, 1))
        m = metrics.measure(function, None, tiny_row(0), 120, rank=32)
        self.assertTrue(m.fold_inline)
        self.assertAlmostEqual(m.other_per_tensor_fold, m.other_per_tensor)
        self.assertIsNone(m.fold_share_of_tensor)


class StepLoopFoldListing(unittest.TestCase):
    """step_loop_fold.sass: a K loop of 2 MMAs inside the rank-step loop; the
    step's tail XORs the accumulators into shared memory behind a barrier,
    with a dump the cheapest way skips, then the step loop starts again."""

    def setUp(self):
        (self.function,) = sass.parse(fixture("step_loop_fold.sass"))
        self.loop = loops.main_loop(self.function, loops.natural_loops(self.function))

    def test_fold_is_the_step_loop_outside_the_main_loop(self):
        self.assertEqual((self.loop.header, self.loop.body), (2, {2}))
        trip = mainloop.trip(self.function, self.loop)
        self.assertEqual(trip.hot, [2])
        self.assertEqual((trip.hot_counts.instructions, trip.hot_counts.tensor), (7, 2))
        self.assertEqual(trip.fold, [3, 5, 1])  # tail, latch, header; not the dump
        self.assertEqual(trip.fold_counts.instructions, 5 + 3 + 2)
        self.assertEqual((trip.fold_counts.barriers, trip.fold_counts.shared_bytes), (1, 128))
        self.assertTrue(trip.trips_known)

    def test_report_numbers(self):
        resources = tools.Resources(registers=96, stack=0, shared=512, local=0)
        m = metrics.measure(self.function, resources, tiny_row(16384), 80, rank=32)
        self.assertFalse(m.fold_inline)
        self.assertAlmostEqual(m.trips_per_step, 4.0)  # 8 columns of k per trip
        self.assertAlmostEqual(m.other_per_tensor, 5 / 2)
        self.assertAlmostEqual(m.other_per_tensor_fold, (4 * 5 + 10) / (4 * 2))
        self.assertEqual(m.fold_barriers, 1)
        # Per rank step and block: 64 tensor clocks, 38 issue, (4 x 512 + 128) x 4 / 128 shared.
        self.assertAlmostEqual(m.fold_share_of_tensor, 10 / 64)
        self.assertAlmostEqual(m.peak, 64 / 68)

    def test_no_step_loop_fold_without_accumulator_reads(self):
        text = fixture("step_loop_fold.sass").replace("LOP3.LUT R40, R16, R20,", "LOP3.LUT R40, R6, R7,") \
            .replace("MOV R9, R16", "MOV R9, R6").replace("MOV R10, R17", "MOV R10, R7")
        (function,) = sass.parse(text)
        trip = mainloop.trip(function, loops.main_loop(function, loops.natural_loops(function)))
        self.assertEqual(trip.fold, [])


class TileLoopListing(unittest.TestCase):
    """step_loop_fold.sass read as a block that mines several tiles: the loop
    around the K loop closes a tile each trip, so it holds no fold; its head
    is a later tile's set-up, and its tail (the dump skipped) the closing."""

    def setUp(self):
        (self.function,) = sass.parse(fixture("step_loop_fold.sass"))
        self.loop = loops.main_loop(self.function, loops.natural_loops(self.function))

    def test_the_tile_loop_is_set_up_and_closing_not_a_fold(self):
        trip = mainloop.trip(self.function, self.loop, tile_loop=True)
        self.assertEqual((trip.hot, trip.fold), ([2], []))
        code = segments.cut(self.function, self.loop, trip, tile_loop=True)
        offsets = {name: [i.offset for i in code[name]] for name in ("prologue", "setup", "finish")}
        self.assertEqual(offsets, {"prologue": [0x0, 0x10, 0x20], "setup": [0x10, 0x20],
                                   "finish": [0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0x120, 0x130, 0x140]})

    def test_a_protocol_of_several_tiles_needs_the_tile_loop(self):
        plan = protocols._synchronous("tiny-tiles", {80: "A100"}, 4, 2, 64, (128, 128),
                                      protocol.TileOrder("grouped", 128, 128), trip_syncs=1,
                                      fold_syncs=0, fold=False, released=True, late_sync=True,
                                      tiles=4)
        missing = ["the protocol's blocks mine 4 tiles each, the code has no loop around the "
                   "main loop that closes a tile"]
        for name, contradictions in (("step_loop_fold.sass", []), ("barrier_trip.sass", missing)):
            with self.subTest(listing=name):
                (function,) = sass.parse(fixture(name))
                loop = loops.main_loop(function, loops.natural_loops(function))
                trip = mainloop.trip(function, loop, tile_loop=True)
                code = segments.cut(function, loop, trip, tile_loop=True)
                found = [c for c in estimate._contradictions(plan, tiny_row(16384), trip.hot_counts,
                                                             code, 0, function, loop, TIMING)
                         if "tiles" in c]
                self.assertEqual(found, contradictions)


class PairMmaListing(unittest.TestCase):
    """pair_mma.sass: a loop issuing two-SM tensor-memory MMAs, each in an
    elect loop (the elected thread issues; the warp loops while a lane is left)."""

    def test_elect_loops_are_straight_code(self):
        (function,) = sass.parse(fixture("pair_mma.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        self.assertEqual((loop.header, loop.body), (1, {1, 2, 3, 4}))
        trip = mainloop.trip(function, loop)
        self.assertEqual((trip.hot_counts.instructions, trip.hot_counts.tensor), (11, 2))
        self.assertTrue(trip.hot_counts.pair_mma)
        self.assertTrue(trip.trips_known)

    def test_peak_from_the_rows_instruction_shape(self):
        (function,) = sass.parse(fixture("pair_mma.sass"))
        cases = [
            # sm, M x N x K of the instruction, trips per rank-128 step, peak
            (100, (256, 256, 32), 2.0, 1.0),
            (103, (256, 256, 32), 2.0, None),  # no int8 rate there
            (100, (), 1.0, None),               # shape unknown: k per trip from the row
        ]
        for sm, shape, trips, peak in cases:
            with self.subTest(sm=sm, shape=shape):
                row = dataclasses.replace(tiny_row(0), main_archs=(sm,), k_tile=128, mma_shape=shape)
                m = metrics.measure(function, None, row, sm, rank=128)
                self.assertAlmostEqual(m.trips_per_step, trips)
                self.assertEqual(m.peak, peak)

    def test_tensor_clocks_against_issue(self):
        # 2 trips x 2 MMAs x 256 x 256 x 32 / 2 SMs / 8192 MACs per clock = 512 tensor clocks;
        # the issuing warp alone runs the trip: a trip of 4096 instructions takes 1024 clocks.
        text = fixture("pair_mma.sass").replace(
            "        /*00a0*/", "".join("        /*00a0*/                   NOP ;\n" for _ in range(4085))
            + "        /*00a0*/")
        (function,) = sass.parse(text)
        row = dataclasses.replace(tiny_row(0), mma_shape=(256, 256, 32))
        m = metrics.measure(function, None, row, 100, rank=128)
        self.assertEqual(m.tensor_per_trip, 2)
        self.assertAlmostEqual(m.peak, 512 / (2 * 4096 / 4))


class Pieces(unittest.TestCase):
    def test_resource_usage(self):
        usage = tools.parse_resource_usage(fixture("resource_usage.txt"))
        self.assertEqual(usage["_ZN5tiny3mineEv"], tools.Resources(96, 168, 512, 0))
        self.assertEqual(usage["_ZN5tiny4idleEv"], tools.Resources(8, 0, 0, 0))

    def test_instruction_classes(self):
        cases = [
            # opcode, tensor, MACs per warp issue, shared bytes per warp
            ("IMMA.16832.S8.S8", True, 16 * 8 * 32, 0),
            ("IMMA.8816.S8.S8", True, 8 * 8 * 16, 0),
            ("HMMA.16816.F32.BF16", True, 16 * 8 * 16, 0),
            ("HGMMA.64x128x16.F32.BF16", True, 64 * 128 * 16 // 4, 0),
            ("IGMMA.64x128x32.S8.S8", True, 64 * 128 * 32 // 4, 0),
            ("UTCIMMA", True, None, 0),
            ("UTCHMMA.2CTA", True, None, 0),
            ("LDSM.16.M88.4", False, 0, 512),
            ("LDSM.16.MT88.2", False, 0, 256),
            ("STSM.16.M88.4", False, 0, 512),
            ("LDS.U.128", False, 0, 512),
            ("LDS", False, 0, 128),
            ("LDS.U8", False, 0, 32),
            ("STS.64", False, 0, 256),
            ("LDGSTS.E.BYPASS.LTC128B.128", False, 0, 512),
            ("IMAD.WIDE.U32", False, 0, 0),
        ]
        for opcode, tensor, macs, shared in cases:
            with self.subTest(opcode=opcode):
                instruction = sass.Instruction(0, None, opcode, "")
                self.assertEqual(isa.is_tensor(instruction), tensor)
                self.assertEqual(isa.tensor_macs_per_warp(instruction), macs)
                self.assertEqual(isa.shared_bytes(instruction), shared)

    def test_occupancy(self):
        cases = [
            # sm, threads, registers, static + dynamic shared, blocks per SM
            (75, 128, 255, 8192 + 16384, 2),
            (80, 128, 234, 512 + 49152, 2),
            (80, 128, 64, 512 + 49152, 3),      # then shared memory limits
            (89, 256, 210, 1024 + 98304, 1),
            (90, 384, 168, 1056 + 197632, 1),
            (120, 384, 168, 1056 + 197632, 0),  # more than the SM has
            (86, 1024, 32, 0, 1),               # resident warps
        ]
        for sm, threads, registers, shared, blocks in cases:
            with self.subTest(sm=sm, registers=registers, shared=shared):
                self.assertEqual(
                    machine.blocks_per_sm(machine.ARCHS[sm], threads, registers, shared), blocks)

    def test_launcher_constant_read_from_the_source(self):
        cases = [
            ("constexpr int kBytes = 49152;\n", 49152),
            ("constexpr int kBytes = 2 * kStage;\nstatic_assert(kBytes == 98304, \"two\");\n", 98304),
            ("constexpr int kBytes = 2 * kStage;  // 16384\n", None),
        ]
        for text, value in cases:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "unit.cu"), "w") as f:
                    f.write(text)
                row = dataclasses.replace(tiny_row(0), source="unit.cu kBytes")
                self.assertEqual(rows.source_value(root, row), value)

    def test_the_tiles_a_block_mines_read_from_the_source(self):
        # The native row's count matches its protocol; a count spelt as an
        # expression is not read.
        native = next(row for row in rows.ROWS if row.name == "blackwell-native")
        self.assertEqual(rows.tiles_value(os.path.join(HERE, "..", ".."), native),
                         protocols.PROTOCOLS["blackwell-native"].tiles)
        for text, value in (("constexpr int kTiles = 4;\n", 4), ("constexpr int kTiles = 2 * 2;\n", None)):
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                with open(os.path.join(root, "unit.cu"), "w") as f:
                    f.write(text)
                row = dataclasses.replace(tiny_row(0), tiles="unit.cu kTiles")
                self.assertEqual(rows.tiles_value(root, row), value)

    def test_warp_group_shape_printed_with_a_space(self):
        text = """
        .section .text._ZN5tiny4wgmmEv,"ax",@progbits
        /*0000*/                   IGMMA.64 x128x32.S8.S8 R24, gdesc[UR12], R24 ;
        /*0010*/                   IADD3 R7, R7, 0x1, RZ ;
        /*0020*/                   EXIT ;
"""
        (function,) = sass.parse(text)
        first, second = function.instructions[:2]
        self.assertEqual((first.opcode, first.operands), ("IGMMA.64x128x32.S8.S8", "R24, gdesc[UR12], R24"))
        self.assertEqual(isa.tensor_macs_per_warp(first), 64 * 128 * 32 // 4)
        self.assertEqual((second.opcode, second.operands), ("IADD3", "R7, R7, 0x1, RZ"))

    def test_pair_mma(self):
        cases = [("UTCIMMA.2CTA", True), ("UTCHMMA.2CTA", True), ("UTCIMMA", False),
                 ("IGMMA.64x128x32.S8.S8", False), ("IMMA.16832.S8.S8", False)]
        for opcode, pair in cases:
            with self.subTest(opcode=opcode):
                self.assertEqual(isa.is_pair_mma(sass.Instruction(0, None, opcode, "")), pair)

    def test_counted_loops(self):
        template = """
        .section .text._ZN5tiny4loopEv,"ax",@progbits
        /*0000*/                   {init} ;
.L_x_0:
        /*0010*/                   {step} ;
        /*0020*/                   ISETP.{relation}.AND P0, PT, R7, {limit}, PT ;
        /*0030*/               {branch} `(.L_x_0) ;
        /*0040*/                   EXIT ;
"""
        cases = [
            # counter start, its step, the test, the branch back: trips
            ("IMAD.MOV.U32 R7, RZ, RZ, RZ", "IADD3 R7, R7, 0x1, RZ", "NE", "0x8", "@P0 BRA", 8),
            ("MOV R7, 0x2", "IADD3 R7, PT, PT, R7, 0x2, RZ", "LT", "0x10", "@P0 BRA", 7),
            ("MOV R7, RZ", "VIADD R7, R7, 0x4", "GE", "0x20", "@!P0 BRA", 8),
            ("MOV R7, 0x10", "IADD3 R7, R7, -0x1, RZ", "NE", "RZ", "@P0 BRA", 16),
            ("MOV R7, R3", "IADD3 R7, R7, 0x1, RZ", "NE", "0x8", "@P0 BRA", None),
        ]
        for init, step, relation, limit, branch, trips in cases:
            with self.subTest(init=init, step=step, relation=relation):
                (function,) = sass.parse(template.format(init=init, step=step, relation=relation,
                                                         limit=limit, branch=branch))
                (loop,) = loops.natural_loops(function)
                self.assertEqual(loops.counted_trips(function, loop), trips)

    def test_names(self):
        self.assertEqual(tools.split_name("_ZN9vexal_ada53_GLOBAL__N__db227feb_20_ada_mining_kernel_cu_"
                                          "39233c4620headless_mine_kernelILb0ELb0EEEvv"),
                         ("vexal_ada", "headless_mine_kernel"))
        self.assertEqual(tools.split_name("_ZN5vexal14hopper_gemm_wsIiEEvv"),
                         ("vexal", "hopper_gemm_ws"))


# Latencies and rates the latency fixtures are worked out with, by hand in each docstring.
TIMING = latency.Timing(alu=4, fma=4, tmem=50, tmem_width=512, int_rate=64, fma_rate=64, mma=24,
                        tensor_rate=2048)


def functions(name):
    return {f.name: f for f in sass.parse(fixture(name))}


def listing_of(symbol, instructions):
    """A disassembly listing of one function holding the instructions, 16 bytes apart from 0."""
    return "\n".join([f"//--------------------- .text.{symbol} --------------------------",
                      f'\t.section\t.text.{symbol},"ax",@progbits', f".text.{symbol}:"]
                     + [f"        /*{16 * n:04x}*/                   {text} ;" for n, text in enumerate(instructions)])


class FoldLatencyFixtures(unittest.TestCase):
    """Straight code through the scoreboard: a tensor-memory load is 50 clocks
    plus 32 lanes x 32 columns x 4 bytes / 512 per clock = 58; a LOP3 is 4
    clocks after its inputs and holds the integer pipe 2 clocks."""

    def test_segments(self):
        cases = [
            # fixture, function, instructions, alone, chain clocks and instructions,
            # tensor-memory loads in flight
            # 58 + 16 x 4 per chunk; the second load waits for the first chain's last read (118).
            ("tmem_loads.sass", "_ZN5tiny6reusedEv", 36, 245, 126, 18, 1),
            # Both loads issued first (8 clocks apart on the pipe): the second chain starts at 120.
            ("tmem_loads.sass", "_ZN5tiny7hoistedEv", 36, 188, 126, 18, 2),
            # 15 dependent XORs.
            ("xor_fold.sass", "_ZN5tiny5chainEv", 16, 60, 60, 15, 0),
            # 4 levels, 15 XORs on a pipe that takes one every 2 clocks.
            ("xor_fold.sass", "_ZN5tiny4treeEv", 16, 34, 16, 4, 0),
        ]
        for name, function, instructions, alone, chain, depth, in_flight in cases:
            with self.subTest(function=function):
                cost = latency.measure(functions(name)[function].instructions, TIMING)
                self.assertEqual(cost.instructions, instructions)
                self.assertEqual((cost.alone, cost.chain, cost.chain_instructions),
                                 (alone, chain, depth))
                self.assertEqual(cost.tmem_in_flight, in_flight)

    def test_register_widths(self):
        cases = [
            ("LDTM.x32", "R4, tmem[UR4]", 32, ["UR4"]),
            ("LDS.64", "R8, [R2+0x10]", 2, ["R2"]),
            ("IMMA.16832.S8.S8", "R16, R8.ROW, R12.COL, R16", 4, ["R8", "R12", "R16"]),
            ("STS", "[R0], R38", 0, ["R0", "R38"]),
            ("UTCIMMA.2CTA", "gdesc[UR16], gdesc[UR14], tmem[UR5], tmem[UR12], idesc[UR13], UPT",
             0, ["UR16", "UR14", "UR5"]),
        ]
        for opcode, operands, width, reads in cases:
            with self.subTest(opcode=opcode):
                written, read = latency._operands(sass.Instruction(0, None, opcode, operands))
                self.assertEqual(len(written), width)
                for register in reads:
                    self.assertIn(register, read)


class FoldLoopFixtures(unittest.TestCase):
    """fold_loop.sass and fold_unrolled.sass: the same fold, an inner loop of
    4 trips or unrolled; a barrier poll in the trip."""

    def test_inner_loops_count_their_trips(self):
        cases = [
            # fixture, fold instructions, fold alone: the loop's test and branch on the chain
            ("fold_loop.sass", 1 + 4 * 5 + 1, 62),
            ("fold_unrolled.sass", 8 + 1, 33),
        ]
        for name, instructions, alone in cases:
            with self.subTest(fixture=name):
                (function,) = sass.parse(fixture(name))
                loop = loops.main_loop(function, loops.natural_loops(function))
                trip = mainloop.trip(function, loop)
                self.assertTrue(trip.trips_known)  # the barrier poll counts once, and is known
                fold = latency.measure(segments.cut(function, loop, trip)["fold"], TIMING)
                self.assertEqual(fold.instructions, instructions)
                self.assertEqual((fold.alone, fold.chain, fold.chain_instructions), (alone, 32, 8))

    def test_a_poll_that_moves_its_operand_is_still_a_wait(self):
        # fold_loop.sass's barrier poll with one more instruction in its loop:
        # a move of the barrier's address keeps it a wait (its count is
        # time, known); a count kept besides does not.
        cases = [
            ("IMAD.U32 R7, RZ, RZ, UR30", True),
            ("IMAD.MOV.U32 R7, RZ, RZ, R9", True),
            ("IADD3 R5, R5, 0x1, RZ", False),
        ]
        for body, known in cases:
            with self.subTest(body=body):
                listing = fixture("fold_loop.sass").replace(
                    ".L_x_1:\n", f".L_x_1:\n        /*0028*/                   {body} ;\n")
                (function,) = sass.parse(listing)
                loop = loops.main_loop(function, loops.natural_loops(function))
                self.assertEqual(mainloop.trip(function, loop).trips_known, known)


class SegmentLoopListings(unittest.TestCase):
    """A K loop of one MMA, then a closing loop: the finish counts its body as
    often as the code says (a uniform counter too), a retry loop (a lock)
    once, and names a loop whose count it cannot read."""

    TEMPLATE = """
        .section .text._ZN5tiny6finishEv,"ax",@progbits
        /*0000*/                   IMAD.MOV.U32 R2, RZ, RZ, RZ ;
.L_x_0:
        /*0010*/                   IMMA.16832.S8.S8 R16, R8.ROW, R12.COL, R16 ;
        /*0020*/                   IADD3 R2, R2, 0x1, RZ ;
        /*0030*/                   ISETP.NE.AND P1, PT, R2, c[0x0][0x170], PT ;
        /*0040*/               @P1 BRA `(.L_x_0) ;
        /*0050*/                   {init} ;
.L_x_1:
        /*0060*/                   LOP3.LUT R20, R20, R16, R17, 0x96, !PT ;
        /*0070*/                   SHF.R.W.U32.HI R20, R20, 0x10, R20 ;
        /*0080*/                   {step} ;
        /*0090*/                   {test} ;
        /*00a0*/                   {branch} `(.L_x_1) ;
        /*00b0*/                   EXIT ;
"""

    def test_closing_loops_count_their_trips(self):
        cases = [
            # counter start, step, test, branch back: finish instructions, loops named
            ("UMOV UR4, URZ", "UIADD3 UR4, UPT, UPT, UR4, 0x1, URZ",
             "UISETP.NE.AND UP0, UPT, UR4, 0x7, UPT", "BRA.U UP0,", 1 + 7 * 5 + 1, []),
            ("UMOV UR4, URZ", "UIADD3 UR4, UPT, UPT, UR4, 0x1, URZ",
             "UISETP.NE.AND UP0, UPT, UR4, 0x7, UPT", "@UP0 BRA", 1 + 7 * 5 + 1, []),
            ("MOV R4, 0x7", "IADD3 R4, R4, -0x1, RZ", "ISETP.NE.AND P0, PT, R4, RZ, PT", "@P0 BRA",
             1 + 7 * 5 + 1, []),
            ("MOV R4, R9", "IADD3 R4, R4, 0x1, RZ", "ISETP.NE.AND P0, PT, R4, 0x7, PT", "@P0 BRA",
             1 + 5 + 1, ["finish: 0x60"]),
        ]
        for init, step, test, branch, instructions, named in cases:
            with self.subTest(step=step, branch=branch):
                (function,) = sass.parse(self.TEMPLATE.format(init=init, step=step, test=test,
                                                              branch=branch))
                loop = loops.main_loop(function, loops.natural_loops(function))
                code = segments.cut(function, loop, mainloop.trip(function, loop))
                self.assertEqual(len(code["finish"]), instructions)
                self.assertEqual(segments.uncounted(function, loop, code), named)

    def test_a_lock_counts_once(self):
        listing = self.TEMPLATE.replace(
            """        /*0060*/                   LOP3.LUT R20, R20, R16, R17, 0x96, !PT ;
        /*0070*/                   SHF.R.W.U32.HI R20, R20, 0x10, R20 ;""",
            """        /*0060*/                   YIELD ;
        /*0070*/                   ATOMG.E.CAS.STRONG.GPU PT, R4, [R18], R40, R41 ;""").format(
            init="IMAD.MOV.U32 R41, RZ, RZ, 0x1", step="IMAD.MOV.U32 R40, RZ, RZ, RZ",
            test="ISETP.NE.AND P0, PT, R4, RZ, PT", branch="@P0 BRA")
        (function,) = sass.parse(listing)
        loop = loops.main_loop(function, loops.natural_loops(function))
        code = segments.cut(function, loop, mainloop.trip(function, loop))
        self.assertEqual((len(code["finish"]), segments.uncounted(function, loop, code)), (1 + 5 + 1, []))


def blocking_pair_protocol(row, gpus, tmem_columns):
    """A pair-MMA kernel with one accumulator buffer whose fold stops the
    MMAs (tmem_pair.sass): thread 0 of the even CTA waits for the stage and
    its twin, for the previous step's fold, issues and commits; every warp
    waits for the step, folds behind two block barriers, and thread 0 tells
    the even CTA; thread 0 refills the stage."""
    P = protocol
    return P.Protocol(
        row=row, gpus=gpus, mma="pair", warps=4, stages=2, k_tile=128, element_bytes=1,
        tile_m=128, tile_n=128, order=P.TileOrder("clusters", tile_m=256, tile_n=256, cluster_n=2),
        barriers={"full": 1, "empty": 2, "step_done": 1, "step_read": 2},
        prologue=(P.Run(segment="prologue"), P.Alloc(warps=(0,)), P.ClusterSync(),
                  P.Load(barrier="full[s]", ahead=0, warps=(0,)),
                  P.Load(barrier="full[s]", ahead=1, warps=(0,))),
        k_tile_ops=(
            P.Wait(barrier="full[s]", warps=(0,)),
            P.Hop(kind="cluster", warps=(0,)),
            P.Wait(barrier="step_read", warps=(0,), when="step_start"),
            P.Run(segment="issue", warps=(0,)),
            P.Mma(warps=(0,), commits=(P.Commit("empty[s]", 2, "cluster"),
                                       P.Commit("step_done", 1, "", "step_end"))),
            P.Wait(barrier="step_done", when="step_end"),
            P.Run(segment="fold", when="step_end"),
            P.Sync(when="step_end"),
            P.Sync(when="step_end"),
            P.Arrive(barrier="step_read", count=2, hop="cluster", warps=(0,), when="step_end"),
            P.Wait(barrier="empty[s]", warps=(0,), when="refill"),
            P.Load(barrier="full[s]", ahead=2, warps=(0,), when="refill"),
        ),
        epilogue=(P.ClusterSync(), P.Dealloc(warps=(0,)), P.Run(segment="finish")),
        tmem_columns=tmem_columns, accumulators=1,
        stage_bytes=(128 + 128) * 128, read_bytes=(64 + 128) * 128)


class FoldPartsFixtures(unittest.TestCase):
    """fold_parts.sass: a fold in two parts (two loads, the release, the
    issuer's MMAs and commit, an XOR reduction; a refill after the second
    part's MMAs), and the same with each reduction before the MMAs."""

    @staticmethod
    def fold_of(name):
        function = functions("fold_parts.sass")[name]
        return [i for block in function.blocks for i in block.instructions][:-1]

    def test_parts_cut_loads_issue_refill_and_reduce(self):
        fold = self.fold_of("_ZN5tiny5partsEv")
        bases = lambda code: [i.base for i in code]  # noqa: E731
        two = segments.fold_parts(fold, 2)
        for h in (0, 1):
            self.assertEqual(bases(two[f"load.{h}"]), ["LDTM", "LDTM"])
            self.assertEqual(bases(two[f"issue.{h}"]), ["ELECT", "UMOV", "UTCIMMA", "UTCBAR"])
            self.assertEqual(bases(two[f"reduce.{h}"]), ["SYNCS"] + ["LOP3"] * 4)
        self.assertEqual((bases(two["refill.0"]), bases(two["refill.1"])), ([], ["UMOV", "UTMALDG"]))
        # As one part, the second group's loads come after the release: the reduction's.
        one = segments.fold_parts(fold, 1)
        self.assertEqual(bases(one["load.0"]), ["LDTM", "LDTM"])
        self.assertEqual(bases(one["reduce.0"]).count("LDTM"), 2)
        self.assertEqual(segments.fold_parts(fold, 3), {})

    def test_a_part_over_several_stages_issues_each_after_its_wait(self):
        code = [(0x00, "LDTM.x32", "R40, tmem[UR4]"), (0x10, "SYNCS.ARRIVE.TRANS64.A1T0", "RZ, [UR6], RZ"),
                (0x20, "LOP3.LUT", "R8, R40, R41, R42, 0x96, !PT"),
                (0x30, "SYNCS.PHASECHK.TRANS64.TRYWAIT", "P0, [UR6+0x8], R3"),
                (0x40, "UMOV", "UR8, 0x40"), (0x50, "UTCHMMA.2CTA", "gdesc[UR8], gdesc[UR10], tmem[UR4]"),
                (0x60, "UTCBAR.2CTA.MULTICAST", "[UR12], URZ, UR13"),
                (0x70, "SYNCS.PHASECHK.TRANS64.TRYWAIT", "P0, [UR6+0x10], R3"),
                (0x80, "UIADD3", "UR8, UPT, UPT, UR8, 0x400, URZ"),
                (0x90, "UTCHMMA.2CTA", "gdesc[UR8], gdesc[UR10], tmem[UR4]"),
                (0xa0, "UTCBAR.2CTA.MULTICAST", "[UR12], URZ, UR13")]
        fold = [sass.Instruction(offset, None, opcode, operands) for offset, opcode, operands in code]
        parts = segments.fold_parts(fold, 1)
        offsets = {name: [i.offset for i in found] for name, found in parts.items()}
        self.assertEqual((offsets["issue.0"], offsets["issue.0.1"]),
                         ([0x40, 0x50, 0x60], [0x80, 0x90, 0xa0]))

    def test_the_issuers_order_of_reduce_and_mmas_is_checked_against_the_protocol(self):
        # With several parts, each part's issuer reduces before it issues.
        reduce_first = protocols._two_sm("tiny-parts", {100: "B200"}, 1, 256, 256, parts=2)
        silent = dataclasses.replace(reduce_first, k_tile_ops=tuple(
            op for op in reduce_first.k_tile_ops if not getattr(op, "segment", "").startswith("reduce.")))
        # Issued first, the producer's refill (after the MMAs) comes before its reduce too.
        issue_first = ["warp 0: reduce.0 (step 4) comes before MMA issue (step 8, 0x50) in the protocol, "
                       "the code has 4 of its 4 instructions after it (0x70-0xa0)",
                       "warp 1: reduce.1 (step 12) comes before load into full[g+3] (step 19, 0x130) in the "
                       "protocol, the code has 4 of its 4 instructions after it (0x140-0x170)",
                       "warp 2: reduce.1 (step 12) comes before MMA issue (step 16, 0x100) in the protocol, "
                       "the code has 4 of its 4 instructions after it (0x140-0x170)"]
        cases = [
            # function, protocol, contradictions
            ("_ZN5tiny5partsEv", reduce_first, issue_first),
            ("_ZN5tiny12reduce_firstEv", reduce_first, []),
            ("_ZN5tiny5partsEv", silent, []),
        ]
        for name, proto, contradictions in cases:
            with self.subTest(function=name, protocol=len(proto.k_tile_ops)):
                fold = self.fold_of(name)
                code = dict(segments.fold_parts(fold, 2), fold=fold)
                reading = order.read(proto, [fold], code)
                self.assertEqual(reading.contradictions, contradictions)
                self.assertEqual(reading.unread, ["waits"])  # the listing polls no barrier

    def test_packed_adds_hold_the_fma_pipe_twice_as_long(self):
        listing = listing_of("_ZN5tiny1fEv", ["FADD R4, R4, 12582912", "FADD2 R6, R6.F32x2.HI_LO, 12582912", "EXIT"])
        (function,) = sass.parse(listing)
        single, packed = [i for block in function.blocks for i in block.instructions][:2]
        one, two = (latency.measure([i], TIMING).pipes["fma"] for i in (single, packed))
        self.assertEqual(two, 2 * one)

    def test_f32_and_integer_multiply_adds_take_the_fma_pipe_at_their_own_rates(self):
        # 128 f32 results a clock per SM (32 a sub-partition) against 64 integer
        # multiply-adds: an f32 op holds the pipe one clock, a pair or an IMAD two.
        timing = dataclasses.replace(TIMING, fp32_rate=128)
        cases = [("FADD R4, R4, 12582912", 1), ("FFMA R4, R4, R5, R6", 1),
                 ("FADD2 R6, R6.F32x2.HI_LO, 12582912", 2), ("IMAD R4, R4, R5, R6", 2)]
        (function,) = sass.parse(listing_of("_ZN5tiny1fEv", [text for text, _ in cases]))
        instructions = [i for block in function.blocks for i in block.instructions]
        for (text, clocks), instruction in zip(cases, instructions):
            with self.subTest(instruction=text):
                self.assertEqual(latency.measure([instruction], timing).pipes["fma"], clocks)

    def test_mma_shares_split_a_trips_instructions(self):
        # Four instructions a trip in shares of 2: each share queues two, 64 clocks each.
        p = protocol
        proto = p.Protocol(
            row="shares", gpus={100: "B200"}, mma="pair", warps=1, stages=2, k_tile=128,
            element_bytes=1, tile_m=128, tile_n=128, order=p.TileOrder("clusters", 256, 256),
            barriers={}, prologue=(),
            k_tile_ops=(p.Mma(warps=(0,), share=(0, 2)), p.Mma(warps=(0,), share=(1, 2))),
            epilogue=())
        constants = dict(machine.constants_of("B200"), launch=0.0)
        run = sim.Sim(sim.Inputs(proto, {}, constants, 1, 2, 1, 4, 64.0, 1.0, tiles=1))
        run.run()
        self.assertEqual(len(run.busy), 8)
        self.assertEqual(sorted(round(b - a) for a, b in run.busy), [64] * 8)


    def test_boxes_take_the_stages_in_turn(self):
        # Two boxes a K tile through three stages: box N counted from K tile
        # kt's first lies in stage (2 kt + N) mod 3, and exists while 2 kt + N
        # is below the K tiles' boxes; a load past the last box loads nothing.
        p = protocol
        proto = p.Protocol(
            row="boxes", gpus={103: "B300"}, mma="pair", warps=1, stages=3, boxes=2, k_tile=128,
            element_bytes=2, tile_m=128, tile_n=64, order=p.TileOrder("clusters", 256, 128),
            barriers={"full": 1}, prologue=(), k_tile_ops=(p.Load(barrier="full[g+3]", warps=(0,)),),
            epilogue=())
        run = sim.Sim(sim.Inputs(proto, {}, dict(machine.constants_of("B300")), 1, 4, 1, tiles=1))
        cases = [("full[g+0]", 0, "full[0]"), ("full[g+1]", 0, "full[1]"), ("full[g+2]", 0, "full[2]"),
                 ("full[g+3]", 0, "full[0]"), ("full[g+0]", 1, "full[2]"), ("full[g+3]", 1, "full[2]"),
                 ("empty[g+1]", 2, "empty[2]"), ("full[s]", 2, "full[2]")]
        for name, kt, stage in cases:
            self.assertEqual(run._stage_name(name, kt), stage, (name, kt))
        self.assertTrue(run._holds("box:3", 2))       # box 7 of 8
        self.assertFalse(run._holds("box:4", 2))      # box 8 of 8
        blocks = []

        class Recorded(sim._Block):
            def __init__(self, *args):
                super().__init__(*args)
                blocks.append(self)

        with mock.patch.object(sim, "_Block", Recorded):
            run.run()
        # K tiles 0 to 2 load boxes 3, 5 and 7 (stages 0, 2, 1); K tile 3's box 9 does not exist.
        self.assertEqual({name: phase.completions for name, phase in blocks[0].phases.items()},
                         {"full[0]": 1, "full[1]": 1, "full[2]": 1})


class StepOrderFixtures(unittest.TestCase):
    """release_order.sass: a two-part fold as the two-SM kernels lay it out,
    each part's release after its reduce (reduce_first), right after its
    loads (release_first), or after one XOR of the first part (release_held);
    read against the two-SM protocol that releases first or after the reduce."""

    @staticmethod
    def reading(name, release_first, change=None):
        function = functions("release_order.sass")[f"_ZN5tiny{len(name)}{name}Ev"]
        code = [i for block in function.blocks for i in block.instructions][:-1]
        fold = code[next(i for i, ins in enumerate(code) if ins.base == "LDTM"):]
        segments_ = dict(segments.fold_parts(fold, 2), fold=fold)
        proto = protocols._two_sm("tiny-release", {100: "B200"}, 1, 256, 256,
                                  release_first=release_first)
        if change:
            proto = dataclasses.replace(proto, k_tile_ops=change(proto.k_tile_ops))
        return proto, order.read(proto, [code], segments_), segments_

    def test_the_release_is_read_from_the_code(self):
        # The steps: wait on step_done0, load.0, then the release and reduce.0 in the
        # protocol's order (3 and 4), the issuer's waits, issue.0 and its MMAs, then
        # part 1 from step 9 (release 11 or 12), then the producer's wait, refill.1 and copy.
        reduced_first = [
            "warps 0-3: reduce.0 (step 4) follows arrive on read_done0 (step 3, 0x90) in the protocol, "
            "the code has 6 of its 6 instructions before it (0x20-0x80)",
            "warps 0-3: reduce.1 (step 12) follows arrive on read_done1 (step 11, 0x1c0) in the "
            "protocol, the code has 6 of its 6 instructions before it (0x150-0x1b0)"]
        # The XOR between the loads is not the release's to wait for; the rest is after it.
        released_first = [
            "warps 0-3: reduce.0 (step 3) comes before arrive on read_done0 (step 4, 0x40) in the "
            "protocol, the code has 5 of its 6 instructions after it (0x60-0xa0)",
            "warps 0-3: reduce.1 (step 11) comes before arrive on read_done1 (step 12, 0x170) in the "
            "protocol, the code has 5 of its 6 instructions after it (0x190-0x1d0)"]
        held = ["warps 0-3: arrive on read_done0 (step 3) at 0x50 comes after 1 instructions of "
                "reduce.0 (step 4, 0x40)"]
        cases = [
            # function, the protocol releases first, contradictions
            ("reduce_first", True, reduced_first),
            ("reduce_first", False, []),
            ("release_first", True, []),
            ("release_first", False, released_first),
            ("release_held", True, held),
        ]
        for name, release_first, contradictions in cases:
            with self.subTest(function=name, release_first=release_first):
                _, reading, _ = self.reading(name, release_first)
                self.assertEqual(reading.contradictions, contradictions)
                self.assertEqual(reading.unread, [])

    def test_a_protocol_with_a_step_moved_or_missing_fails(self):
        def swap(ops, first, second):
            ops = list(ops)
            ops[first], ops[second] = ops[second], ops[first]
            return tuple(ops)

        cases = [
            # the producer's copy ahead of its wait for the stage (steps 17 and 19)
            (lambda ops: swap(ops, 16, 18),
             ["warp 1: wait on empty[g+0] (step 19) at 0x260 comes before load into full[g+3] "
              "(step 17) at 0x2a0",
              "warp 1: refill.1 (step 18) comes before wait on empty[g+0] (step 19, 0x260) in the "
              "protocol, the code has 2 of its 2 instructions after it (0x280-0x290)"]),
            # part 0's issuer issuing before it waits for the stage (steps 6 and 8)
            (lambda ops: swap(ops, 5, 7),
             ["warp 0: wait on full[g+1] (step 8) at 0xc0 comes before MMA issue (step 6) at 0x100",
              "warp 0: issue.0 (step 7) follows MMA issue (step 6, 0x100) in the protocol, the code has "
              "3 of its 3 instructions before it (0xd0-0xf0)"]),
            # a wait the code does not have
            (lambda ops: ops[:4] + (protocol.Wait(barrier="extra"),) + ops[4:],
             ["waits a trip: the protocol has 8 (step 1 wait on step_done0, step 5 wait on extra, "
              "step 6 wait on read_done0, step 7 wait on full[g+1], step 10 wait on step_done1, "
              "step 14 wait on read_done1, step 15 wait on full[g+1], step 18 wait on empty[g+0]), "
              "the code 7 (at 0x0, 0xb0, 0xc0, 0x130, 0x1e0, 0x1f0, 0x260)"]),
        ]
        for change, contradictions in cases:
            with self.subTest(contradictions=contradictions[0][:40]):
                _, reading, _ = self.reading("reduce_first", False, change)
                self.assertEqual(reading.contradictions, contradictions)

    def test_the_order_simulated_is_the_codes_whatever_the_protocol_says(self):
        def sequence(compiled):
            return [(op.warps, order.describe(op)) for op in compiled.k_tile_ops]

        runs = []
        for release_first in (True, False):
            proto, reading, code = self.reading("reduce_first", release_first)
            compiled, pieces = order.compiled(proto, reading, code)
            runs.append((sequence(compiled), compiled, code, pieces))
            # Warp 3 only folds: all of part 0's reduce (in pieces) before its release.
            everyone = [d.split("@")[0] for warps, d in sequence(compiled) if warps == (3,)]
            self.assertEqual(everyone[:4], ["wait on step_done0", "load.0", "reduce.0", "arrive on read_done0"])
        self.assertEqual(runs[0][0], runs[1][0])
        constants = dict(machine.constants_of("B200"), launch=0.0)
        fractions = []
        for _, compiled, code, pieces in runs:
            costs = {name: latency.measure(c, TIMING) for name, c in code.items()}
            costs.update({name: piece.cost(TIMING) for name, piece in pieces.items()})
            fractions.append(sim.simulate(sim.Inputs(compiled, costs, constants, 1, 4, 1, 4, 64.0, 1.0,
                                                     tiles=1)))
        self.assertGreater(fractions[0], 0)
        self.assertEqual(fractions[0], fractions[1])

    def test_events(self):
        listing = listing_of("_ZN5tiny1eEv", [
                "SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [UR4], R2",
                "DEPBAR.LE SB0, 0x1",
                "WARPGROUP.DEPBAR.LE gsb0, 0x0",
                "SYNCS.ARRIVE.TRANS64 RZ, [UR4], R3",
                "UMOV UR5, 0x0",
                "UTMALDG.2D [UR8], [UR10]",
                "@!P6 SYNCS.ARRIVE.TRANS64.A1T0 RZ, [UR4], RZ",
                "@P6 SYNCS.ARRIVE.TRANS64.RED.A1T0 RZ, [R2+URZ], RZ",
                "UTCIMMA.2CTA gdesc[UR16], gdesc[UR14], tmem[UR5], tmem[UR12], idesc[UR13], UPT",
                "ELECT P0, URZ, PT",
                "UTCIMMA.2CTA gdesc[UR18], gdesc[UR16], tmem[UR5], tmem[UR12], idesc[UR13], UPT",
                "UTCBAR.2CTA.MULTICAST [UR6], URZ, UR5",
                "SYNCS.ARRIVE.TRANS64.A1T0 RZ, [UR6], RZ",
                "BRA `(.L_x_9)",
                "SYNCS.ARRIVE.TRANS64.RED.A1T0 RZ, [R8+URZ], RZ",
            ] + ["IADD3 R3, R3, 0x1, RZ"] * 5 + [
                "SYNCS.ARRIVE.TRANS64.A1T0 RZ, [UR7], RZ",
                "BAR.SYNC.DEFER_BLOCKING 0x0",
                "BAR.ARV 0x1, 0x80",
                "LDGSTS.E.BYPASS.LTC128B.128 [R2], [R4.64]",
                "EXIT"])
        (function,) = sass.parse(listing)
        found = [(e.kind, e.address, len(e.instructions)) for e in order.events(function.instructions)]
        self.assertEqual(found, [
            ("wait", 0x0, 1), ("wait", 0x10, 1), ("wait_mma", 0x20, 1),
            ("load", 0x50, 2),     # the expect-tx arrival and the copy, placed at the copy
            ("arrive", 0x60, 2),   # a local and a remote arrival under one predicate
            ("mma", 0x80, 3),      # the elected thread's MMAs and their commit
            ("arrive", 0xc0, 2),   # a local and a remote one around a branch
            ("arrive", 0x140, 1),  # too far from the remote one to be its other half
            ("sync", 0x150, 1),    # BAR.ARV only arrives
            ("load", 0x170, 1)])

    def test_an_expect_tx_arrival_goes_with_its_copies_across_mma_issues(self):
        listing = listing_of("_ZN5tiny1xEv", [
                "SYNCS.ARRIVE.TRANS64 RZ, [UR4], R3",
                "IMMA.16832.S8.S8 R4, R8.ROW, R12.COL, R4",
                "UTMALDG.2D [UR8], [UR10]",
                "UTMALDG.2D [UR8], [UR12]",
                "BAR.SYNC.DEFER_BLOCKING 0x0",
                "SYNCS.ARRIVE.TRANS64 RZ, [UR6], R3",
                "IMMA.16832.S8.S8 R4, R8.ROW, R12.COL, R4",
                "EXIT"])
        (function,) = sass.parse(listing)
        found = [(e.kind, e.address, len(e.instructions)) for e in order.events(function.instructions)]
        self.assertEqual(found, [
            ("mma", 0x10, 1),
            ("load", 0x20, 3),   # the arrival and both copies, placed at the first copy
            ("sync", 0x40, 1),
            ("load", 0x50, 1),   # an arrival whose copies never come stays alone
            ("mma", 0x60, 1)])

    def test_a_piece_takes_its_share_of_one_stretch(self):
        # A load (58 clocks), an XOR of it and one of that: cut after the load,
        # the first piece lasts until the XOR can issue, the second the rest.
        listing = listing_of("_ZN5tiny1pEv", ["LDTM.x32 R4, tmem[UR4]", "LOP3.LUT R36, R4, R5, R6, 0x96, !PT",
                                               "LOP3.LUT R37, R36, R7, R8, 0x96, !PT", "EXIT"])
        (function,) = sass.parse(listing)
        stretch = tuple(function.instructions[:3])
        first, second = order.Piece(stretch, 0, 1), order.Piece(stretch, 1, 3)
        self.assertEqual((first.cost(TIMING).alone, second.cost(TIMING).alone), (58, 8))
        self.assertEqual(first.cost(TIMING).alone + second.cost(TIMING).alone,
                         latency.measure(stretch, TIMING).alone)
        self.assertEqual(second.cost(TIMING).instructions, 2)


class TensorMemoryFixtures(unittest.TestCase):
    """tmem_pair.sass: a pair-MMA kernel allocating 8 x 32 columns (the
    half_columns variant 4 x 32), folding inline behind two block barriers."""

    row = Row("tiny-pair", "tiny_unit", "tiny", "pair", "", (100,), True, 128, 4, 128, 128, 128,
              58496, "fixture", (256, 256, 32))
    # 154 registers and 59,520 bytes with the reserved KiB admit 3 CTAs on sm_100.
    resources = tools.Resources(registers=154, stack=0, shared=0, local=0)

    def setUp(self):
        protocols.PROTOCOLS["tiny-pair"] = blocking_pair_protocol("tiny-pair", {100: "B200"}, 256)
        self.addCleanup(protocols.PROTOCOLS.pop, "tiny-pair")

    def test_columns_occupancy_and_contradictions(self):
        cases = [
            # function, columns, CTAs per SM, limited by, over-allocation, contradictions
            ("_ZN5tiny4pairEv", 256, 2, ["tensor memory"], True, 0),
            ("_ZN5tiny12half_columnsEv", 128, 3, ["registers", "shared memory"], False, 1),
        ]
        for name, columns, blocks, limiting, over, contradictions in cases:
            with self.subTest(function=name):
                function = functions("tmem_pair.sass")[name]
                self.assertEqual(segments.tmem_columns(function), columns)
                e = estimate.estimate(function, self.resources, self.row, 100, 128, tiles=3)
                self.assertEqual((e.blocks, e.limiting, e.tmem_overallocation), (blocks, limiting, over))
                self.assertEqual(len(e.contradictions), contradictions, e.contradictions)

    def test_a_protocol_with_two_accumulators_is_caught(self):
        two = protocols.PROTOCOLS["tiny-pair"]
        protocols.PROTOCOLS["tiny-pair"] = dataclasses.replace(two, tmem_columns=512, accumulators=2)
        e = estimate.estimate(functions("tmem_pair.sass")["_ZN5tiny4pairEv"], self.resources,
                              self.row, 100, 128)
        self.assertEqual(e.contradictions, [
            "the protocol allocates 512 tensor-memory columns (2 accumulator buffer(s)), the code 256"])

    def test_the_sms_no_cluster_fits_on_are_charged(self):
        # Clusters of 8 CTAs (4 pairs), 2 CTAs an SM, on a GPU whose GPCs are in the
        # table: 8 of the 132 SMs idle at base and high, 16 at the low end.
        function = functions("tmem_pair.sass")["_ZN5tiny4pairEv"]
        clustered = dataclasses.replace(protocols.PROTOCOLS["tiny-pair"], gpus={100: "H100"},
                                        order=protocol.TileOrder("clusters", 256, 256, cluster_n=4))
        protocols.PROTOCOLS["tiny-pair"] = clustered
        charged = estimate.estimate(function, self.resources, self.row, 100, 128)
        self.assertEqual((charged.sms_held, charged.sms), ({"low": 116, "base": 124, "high": 124}, 132))
        flat = {name: value for name, value in machine.CONSTANTS["H100"].items() if not name.startswith("gpc")}
        with mock.patch.dict(machine.CONSTANTS, {"H100": flat}):
            whole = estimate.estimate(function, self.resources, self.row, 100, 128)
        self.assertEqual(whole.sms_held, {})
        for end, held in charged.sms_held.items():
            self.assertAlmostEqual(charged.ends[end], whole.ends[end] * held / 132)

    def test_the_inline_fold_binds(self):
        e = estimate.estimate(functions("tmem_pair.sass")["_ZN5tiny4pairEv"], self.resources,
                              self.row, 100, 128)
        fold = e.costs["fold"]
        self.assertEqual((fold.tmem_loads, fold.tmem_in_flight, fold.barriers), (2, 1, 2))
        self.assertLessEqual(e.ends["low"], e.ends["base"])
        self.assertLessEqual(e.ends["base"], e.ends["high"])
        self.assertLess(e.ends["high"], 1.0)


def interleave(warps):
    """The clock each warp's segment is done, the warps sharing one
    sub-partition: (instructions, start) per warp, the oldest first."""
    board = issue.SubPartition()
    streams = []
    for age, (code, start) in enumerate(warps):
        (function,) = sass.parse(listing_of(f"_ZN5tiny1{age}Ev", code))
        program = latency.measure(function.instructions, TIMING).program
        streams.append(issue.Stream(program, float(start), (age,)))
    waiting = sorted(streams, key=lambda s: s.start)
    done, now = {}, 0.0
    while len(done) < len(streams):
        while waiting and waiting[0].start <= now:
            board.add(waiting.pop(0), now)
        due = board.plan(now)
        now = min([t for t in (due, waiting[0].start if waiting else None) if t is not None])
        for stream in board.take_done(now):
            done[streams.index(stream)] = now
    return [done[i] for i in range(len(streams))]


class SharedIssue(unittest.TestCase):
    """Two warps' segments on one sub-partition: one instruction a clock,
    each once its operands are ready and its pipe takes it (a LOP3 holds the
    integer pipe 2 clocks and is ready 4 later, a 32-bit LDS the shared pipe
    4 and is ready 30 later, an IMMA the tensor pipe 8 and is ready 32
    later), the older warp's step first when both can go. Queued whole, as
    the report once had them, the younger warp's segment waited for the
    older's issue or its busiest pipe (the tensor pipe queued apart)."""

    CHAIN = ["LOP3.LUT R1, R1, R2, RZ, 0x96, !PT"] * 4
    FREE = [f"LOP3.LUT R{r}, R9, R10, RZ, 0x96, !PT" for r in (5, 6, 7)]
    LOAD_USE = ["LDS R2, [R0]", "LOP3.LUT R3, R2, R4, RZ, 0x96, !PT"]
    MMA_CHAIN = ["IMMA.16832.S8.S8 R4, R8, R12, R4"] * 3
    MMAS = [f"IMMA.16832.S8.S8 R{r}, R8, R12, R{r}" for r in (16, 20, 24)]

    def test_segments_interleave_instruction_by_instruction(self):
        cases = [
            # what, (older warp, start), (younger warp, start): done clocks (queued whole)
            ("a chain's waits filled by the other's chain", (self.CHAIN, 0), (self.CHAIN, 0),
             [16, 18]),   # (16, 24): the younger from clock 8
            ("a load's wait filled", (self.LOAD_USE, 0), (self.FREE, 0),
             [34, 9]),    # (34, 12): the younger from clock 4
            ("MMAs between dependent MMAs", (self.MMA_CHAIN, 0), (self.MMAS, 0),
             [96, 56]),   # (96, 51): the younger's MMAs after the older's 24 tensor clocks
            ("the older keeps the integer pipe", (self.FREE, 0), (self.FREE, 0),
             [8, 14]),    # the same
            ("an older warp arriving takes over", (self.FREE, 3), (self.FREE, 0),
             [12, 14]),   # (14, 8): the older from clock 6
        ]
        for what, older, younger, done in cases:
            with self.subTest(what):
                self.assertEqual(interleave([older, younger]), done)

    def test_one_warp_alone_is_the_scoreboard(self):
        for code in (self.CHAIN, self.LOAD_USE, self.MMA_CHAIN):
            (function,) = sass.parse(listing_of("_ZN5tiny1aEv", code))
            self.assertEqual(interleave([(code, 5)]), [5 + latency.measure(function.instructions, TIMING).alone])


class BarrierFixture(unittest.TestCase):
    """barrier_trip.sass: per trip one MMA (8 clocks of its sub-partition's
    tensor pipe, its result 32 clocks after issue) and a block barrier."""

    def test_the_round_trip_costs_its_latency_every_trip(self):
        (function,) = sass.parse(fixture("barrier_trip.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        trip = latency.measure(segments.cut(function, loop, mainloop.trip(function, loop))["trip"],
                               TIMING)
        self.assertEqual((trip.alone, trip.pipes["tensor"]), (32, 8))
        order = protocol.TileOrder("grouped", 128, 128)
        plan = protocol.Protocol("tiny", {80: "A100"}, "warp", 4, 2, 64, 1, 128, 128, order, {},
                                 (), (protocol.Run("trip"), protocol.Sync()), ())
        constants = dict(machine.constants_of("A100"), barrier=30)
        cases = [
            # removed, fraction: 8 tensor clocks in a trip of 32, plus the barrier's 30
            (set(), 8 / 62),
            ({"barriers"}, 8 / 32),
        ]
        for removed, fraction in cases:
            with self.subTest(removed=removed):
                inputs = sim.Inputs(plan, {"trip": trip}, constants, 1, 16, 2, tiles=1,
                                    removed=removed)
                self.assertAlmostEqual(sim.simulate(inputs), fraction)


    def test_a_slot_finishes_a_tile_every_cycle_whatever_the_phases(self):
        # 16 trips of 62 clocks a tile and a launch gap of 600: each slot's
        # pipes multiply 16 x 8 clocks every 992 + 600, the gap counted once
        # per tile, and a second slot started later adds as much.
        (function,) = sass.parse(fixture("barrier_trip.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        trip = latency.measure(segments.cut(function, loop, mainloop.trip(function, loop))["trip"],
                               TIMING)
        order = protocol.TileOrder("grouped", 128, 128)
        plan = protocol.Protocol("tiny", {80: "A100"}, "warp", 4, 2, 64, 1, 128, 128, order, {},
                                 (), (protocol.Run("trip"), protocol.Sync()), ())
        constants = dict(machine.constants_of("A100"), barrier=30, launch=600)

        class Late(sim.Sim):
            def __init__(self, inputs, offset):
                super().__init__(inputs)
                self.offset = offset

            def run(self):  # the second slot starts `offset` clocks after the first
                self._start_block(0, 0)
                self.at(self.offset, lambda: self._start_block(1, 0))
                while self._heap:
                    self.now, _, action = heapq.heappop(self._heap)
                    action()
                return self.fraction()

        for blocks, offset in ((1, 0), (2, 0), (2, 250), (2, 900)):
            with self.subTest(blocks=blocks, offset=offset):
                inputs = sim.Inputs(plan, {"trip": trip}, constants, blocks, 16, 2, tiles=3)
                run = Late(inputs, offset).run() if blocks == 2 else sim.simulate(inputs)
                self.assertAlmostEqual(run, blocks * 16 * 8 / (16 * 62 + 600))


class StageReleaseFixtures(unittest.TestCase):
    """stage_release.sass: one set of fold words, which every thread releases
    on the next K tile's stage barrier once it has taken them (the native
    row), against the synchronous protocol with that release."""

    @staticmethod
    def plan(released):
        return protocols._synchronous("tiny-release", {80: "A100"}, 4, 2, 64, (128, 128),
                                      protocol.TileOrder("grouped", 128, 128), trip_syncs=1,
                                      fold_syncs=0, fold=False, released=released)

    def test_the_release_at_the_trips_end_is_read_from_the_code(self):
        early = ["warps 0-3: trip (step 4) comes before arrive on full[s+1] (step 5, 0x90) in the "
                 "protocol, the code has 7 of its 10 instructions after it (0xa0-0x100)"]
        for name, contradictions in (("release_last", []), ("release_early", early)):
            with self.subTest(function=name):
                function = functions("stage_release.sass")[f"_ZN5tiny{len(name)}{name}Ev"]
                loop = loops.main_loop(function, loops.natural_loops(function))
                trip = mainloop.trip(function, loop)
                reading = order.read(self.plan(True), estimate.regions(function, loop, trip),
                                     segments.cut(function, loop, trip))
                self.assertEqual(reading.contradictions, contradictions)
                self.assertEqual(reading.unread, [])

    def test_each_trip_waits_a_round_trip_for_the_last_release(self):
        # barrier_trip.sass's trip: 32 clocks, 8 on the tensor pipe; copies land
        # at once. The first trip waits a round trip (30) for its copy, then each
        # passes the barrier (30) and runs; with releases every later trip also
        # waits a round trip for the last warp's, made at the end of the trip before.
        (function,) = sass.parse(fixture("barrier_trip.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        trip = latency.measure(segments.cut(function, loop, mainloop.trip(function, loop))["trip"],
                               TIMING)
        constants = dict(machine.constants_of("A100"), barrier=30, mbarrier=30)
        for released, fraction in ((False, 16 * 8 / (92 + 15 * 62)), (True, 8 / 92)):
            with self.subTest(released=released):
                inputs = sim.Inputs(self.plan(released), {"trip": trip}, constants, 1, 16, 2,
                                    tiles=1, removed={"loads"})
                self.assertAlmostEqual(sim.simulate(inputs), fraction)


class TileSequenceFixture(unittest.TestCase):
    """A block that mines several tiles copies the next tile's first K tiles
    during its last trips: only its first tile waits for a copy."""

    def test_only_a_blocks_first_tile_waits_for_its_first_copy(self):
        # barrier_trip.sass's trip (32 clocks, 8 on the tensor pipe) under the
        # native row's protocol; copies take 40 clocks, less than a trip, so
        # only a first copy is waited for. Per tile of 16 trips: C0 clocks
        # with copies landing at once, C1 with the first one's wait; a block
        # of T tiles pays that wait once.
        (function,) = sass.parse(fixture("barrier_trip.sass"))
        loop = loops.main_loop(function, loops.natural_loops(function))
        trip = latency.measure(segments.cut(function, loop, mainloop.trip(function, loop))["trip"],
                               TIMING)
        constants = dict(machine.constants_of("A100"), barrier=30, mbarrier=30, launch=0,
                         l2_latency=40, dram_latency=40, l2_bandwidth=1e18)

        def fraction(tiles, removed=()):
            plan = protocols._synchronous("tiny-tiles", {80: "A100"}, 4, 2, 64, (128, 128),
                                          protocol.TileOrder("grouped", 128, 128), trip_syncs=1,
                                          fold_syncs=0, fold=False, released=True,
                                          late_sync=True, tiles=tiles)
            return sim.simulate(sim.Inputs(plan, {"trip": trip}, constants, 1, 16, 2, tiles=3,
                                           removed=set(removed)))

        c0 = 16 * 8 / fraction(1, {"loads"})
        c1 = 16 * 8 / fraction(1)
        self.assertAlmostEqual(c1, c0 + 40)
        for tiles in (2, 4):
            with self.subTest(tiles=tiles):
                self.assertAlmostEqual(fraction(tiles), tiles * 16 * 8 / (tiles * c0 + c1 - c0))
                self.assertAlmostEqual(fraction(tiles, {"loads"}), 16 * 8 / c0)


def copying_protocol(prologue, stages=2, b_size=256 * 128, split=False):
    """A producer thread filling `stages` stages, each with its block's own
    16 KB A tile and a 32 KB B box the cluster's eight blocks take turns to
    multicast (with split, each copies an eighth of it into every block); the
    first stages' copies in the prologue's order (K tile, multicast) around
    the cluster barrier (None)."""
    P = protocol
    a = P.Load(barrier="full[s]", warps=(0,), size=128 * 128)
    b = P.Load(barrier="full[s]", warps=(0,), size=b_size, **({"split": 8} if split else {"turn": 8}))
    steps = tuple(P.ClusterSync() if step is None else
                  dataclasses.replace(b if step[1] else a, ahead=step[0]) for step in prologue)
    return P.Protocol(
        "tiny-copies", {90: "H100"}, "warpgroup", 1, stages, 128, 1, 128, 256,
        P.TileOrder("clusters", 128, 256, cluster_m=8), {"full": 2, "empty": 1},
        (P.Run(segment="prologue"),) + steps,
        (P.Wait(barrier="empty[s]", warps=(0,)),
         dataclasses.replace(a, ahead=stages, when="refill"),
         dataclasses.replace(b, ahead=stages, when="refill")), ())


# The first stages' copies: stage 0's own A before the cluster barrier, then
# each stage's B and the next stage's A; or every first stage's A first.
OWN_FIRST = [(0, False), None, (0, True), (1, False), (1, True)]
OWN_STAGES = [(0, False), (1, False), None, (0, True), (1, True)]


class CopyStreams(unittest.TestCase):
    """Each block of a cluster copies in its own stream, first in first out;
    the block whose turn it is copies a stage's B into every block, or every
    block its part of it."""

    def test_a_stage_lands_once_the_blocks_copying_its_b_have_copied_what_they_queued_before(self):
        # Three stages, no latency: the block of rank j copies B of stage j
        # behind the A tiles it issued before it. Stage j lands at
        # (16 KB x (j + 1) + 32 KB) with each stage's B after its A, at
        # 3 x 16 + 32 KB for every stage with all three A tiles first. Split
        # into eighths, every block copies 4 KB of each stage's B: stage j
        # lands at (16 + 4) KB x (j + 1), or 3 x 16 + 4 x (j + 1) KB.
        constants = dict(machine.constants_of("H100"), l2_latency=0, dram_latency=0, barrier=0,
                         cluster=0, mbarrier=0)
        per_sm = constants["l2_bandwidth"] / (constants["sms"] * constants["clock"])
        own_first = [(0, False), None, (0, True), (1, False), (1, True), (2, False), (2, True)]
        own_stages = [(0, False), (1, False), (2, False), None, (0, True), (1, True), (2, True)]
        cases = [
            # prologue, B split, K tile waited for, KB it lands at
            (own_first, False, 0, 48), (own_first, False, 2, 80),
            (own_stages, False, 0, 80), (own_stages, False, 2, 80),
            (own_first, True, 0, 20), (own_first, True, 2, 60),
            (own_stages, True, 0, 52), (own_stages, True, 2, 60),
        ]
        for prologue, split, waited, landed in cases:
            with self.subTest(prologue=prologue, split=split, waited=waited):
                plan = copying_protocol(prologue, stages=3, split=split)
                # The consumer waits for the first K tile of a step (0) or the last (2).
                wait = protocol.Wait(barrier="full[s]", warps=(0,),
                                     when="step_first" if waited == 0 else "step_end")
                plan = dataclasses.replace(plan, k_tile_ops=(wait,))
                run = sim.Sim(sim.Inputs(plan, {}, constants, 1, 3, 3, tiles=1))
                run.run()
                self.assertAlmostEqual(run.end, landed * 1024 / per_sm)

    def test_the_prologues_copies_are_read_from_the_code(self):
        # own_first has the first stages' copies in OWN_FIRST's order;
        # own_stages copies in a loop before the barrier, and its loop skips
        # the wait and the own copy on its first trips. The steps: 1 the
        # prologue's code, 2-6 the copies and the cluster barrier.
        def reordered(steps, where):
            return [f"warp 0: the code makes the prologue's copies and cluster barrier in the order "
                    f"of steps {steps} ({where}), the protocol in the order of steps 2, 3, 4, 5, 6"]

        cases = [
            # function, the protocol's first stages, contradictions, the code's order of them
            ("own_first", OWN_FIRST, [], OWN_FIRST),
            ("own_first", OWN_STAGES,
             reordered("2, 4, 5, 3, 6", "0x60: 2; 0x80: 4; 0xa0: 5; 0xc0: 3; 0xd0: 6"), OWN_FIRST),
            ("own_first", [(0, False), (0, True), None, (1, False), (1, True)],
             reordered("2, 4, 3, 5, 6", "0x60: 2; 0x80: 4; 0xa0: 3; 0xc0: 5; 0xd0: 6"), OWN_FIRST),
            ("own_first", [(0, False), None, (1, False)], [
                "warp 0: before its loop the code has a multicast load at 0xa0, where the "
                "protocol's prologue has none of its kind left"], [(0, False), None, (1, False)]),
            # Stage 2's copies: the code's loop waits on every trip.
            ("own_first", OWN_FIRST + [(2, False), (2, True)], [
                "warp 0: the prologue's load into full[s] (step 7) is neither on the code's way to "
                "its loop nor in the loop's first trips (every trip waits for its stage first)"],
             OWN_FIRST + [(2, False), (2, True)]),
            ("own_stages", OWN_STAGES, [], OWN_STAGES),
            # The loop before the barrier takes both own copies: the loop's
            # first trips make only multicast ones.
            ("own_stages", OWN_FIRST,
             reordered("2, 5, 3, 4, 6", "0x70: 2, 5; 0xc0: 3; its loop's first trips: 4, 6"),
             OWN_STAGES),
            ("own_stages", [None, (0, False), (0, True), (1, False), (1, True)],
             reordered("3, 5, 2, 4, 6", "0x70: 3, 5; 0xc0: 2; its loop's first trips: 4, 6"),
             OWN_STAGES),
        ]
        for name, prologue, contradictions, compiled in cases:
            with self.subTest(function=name, prologue=prologue):
                function = functions("prologue_copies.sass")[f"_ZN5tiny{len(name)}{name}Ev"]
                plan = copying_protocol(prologue)
                reading = order.read(plan, order.other_regions(function, None), {})
                self.assertEqual(reading.contradictions, [])
                self.assertEqual(order.prologue_contradictions(plan, function, reading),
                                 contradictions)
                # The order simulated is the code's.
                self.assertEqual(order.compiled_prologue(plan, function, reading).prologue,
                                 copying_protocol(compiled).prologue)

    def test_the_loops_own_and_multicast_copies_keep_their_order(self):
        function = functions("prologue_copies.sass")["_ZN5tiny9own_firstEv"]
        plan = copying_protocol(OWN_FIRST)
        wait, a, b = plan.k_tile_ops
        cases = [
            ((wait, a, b), []),
            ((wait, b, a), ["warp 0: load into full[s] (step 3) at 0x120 comes before multicast "
                            "load into full[s] (step 2) at 0x130"]),
        ]
        for ops, contradictions in cases:
            with self.subTest(ops=[order.describe(op) for op in ops]):
                swapped = dataclasses.replace(plan, k_tile_ops=ops)
                reading = order.read(swapped, order.other_regions(function, None), {})
                self.assertEqual(reading.contradictions, contradictions)

    def test_a_stages_copies_carry_the_bytes_the_code_expects(self):
        function = functions("prologue_copies.sass")["_ZN5tiny9own_firstEv"]
        for b_size, contradictions in ((256 * 128, []), (256 * 128 + 1024, [
                "warp 0: the protocol's copies into full[s] carry 50176 bytes, the code's "
                "expect-tx arrivals at 0x50, 0xb0, 0x110 count 49152"])):
            with self.subTest(b_size=b_size):
                plan = copying_protocol(OWN_FIRST, b_size=b_size)
                reading = order.read(plan, order.other_regions(function, None), {})
                self.assertEqual(order.copy_bytes_contradictions(plan, function, reading),
                                 contradictions)


class MachineModel(unittest.TestCase):
    def test_every_constant_has_a_range_and_a_source(self):
        for gpu, name, low, base, high, source in machine.table_lines():
            with self.subTest(gpu=gpu, name=name):
                self.assertLessEqual(low, base)
                self.assertLessEqual(base, high)
                self.assertTrue(source)

    def test_datasheet_rates_agree_with_the_rate_model(self):
        # The rate model's per-SM rates are the datasheets' rounded to a power of two: int8
        # everywhere, bf16 where a row multiplies in it (the GeForce parts' bf16 with f32
        # accumulation runs at half their f16 rate, which no row uses).
        for arch_number, gpu in machine.GPU_OF_ARCH.items():
            arch = machine.ARCHS[arch_number]
            values = machine.constants_of(gpu)
            pairs = [("int8_rate", arch.int8_macs)]
            if arch_number in (90, 100, 103):
                pairs.append(("bf16_rate", arch.f16_macs))
            for rate, model in pairs:
                if model:
                    with self.subTest(gpu=gpu, rate=rate):
                        self.assertAlmostEqual(values[rate] / model, 1.0, delta=0.03)

    def test_the_pessimistic_end_takes_the_slower_value(self):
        low, high = machine.constants_of("B200", "low"), machine.constants_of("B200", "high")
        self.assertGreater(low["tmem"], high["tmem"])
        self.assertLess(low["l2_bandwidth"], high["l2_bandwidth"])
        # Where the table's figure and a published measurement disagree, the slower one.
        for gpu in ("B200", "B300"):
            self.assertEqual(machine.constants_of(gpu, "low")["commit"], 137)
        self.assertEqual(machine.constants_of("H100", "low")["gpc_fewest_sms"], 6)

    def test_clusters_fit_on_gpcs(self):
        base, low = machine.constants_of("H100"), machine.constants_of("H100", "low")
        self.assertEqual(machine.gpc_layout(base), (14, 18, 18, 18, 16, 16, 16, 16))
        self.assertEqual(machine.gpc_layout(low), (6, 18, 18, 18, 18, 18, 18, 18))
        cases = [
            # constants, blocks a cluster, blocks an SM: clusters at once, SMs they hold
            (base, 8, 1, (15, 120)),   # the GPC of 14 holds one, 2 SMs idle in each of 18
            (low, 8, 1, (14, 112)),    # the GPC of 6 holds none
            (base, 2, 1, (66, 132)),   # pairs fit every GPC
            (low, 8, 2, (29, 116)),    # 12 blocks of the small GPC hold 1 cluster
            (machine.constants_of("B200"), 4, 2, None),  # no GPCs in the table
        ]
        for constants, cluster, blocks, held in cases:
            with self.subTest(cluster=cluster, blocks=blocks, smallest=constants.get("gpc_fewest_sms")):
                self.assertEqual(machine.resident_clusters(constants, cluster, blocks), held)

    def test_tensor_memory_limits_occupancy(self):
        cases = [
            # sm, registers, shared, columns: limits that bind, blocks
            (103, 154, 1024 + 58496, 256, ["tensor memory"], 2),
            (103, 154, 1024 + 58496, 128, ["registers", "shared memory"], 3),
            (100, 79, 1024 + 84096, 256, ["shared memory", "tensor memory"], 2),
            (90, 168, 1024 + 197632, 256, ["registers", "shared memory"], 1),  # no tensor memory
        ]
        for sm, registers, shared, columns, binding, blocks in cases:
            with self.subTest(sm=sm, columns=columns):
                limits = machine.occupancy_limits(machine.ARCHS[sm], 128 if sm != 90 else 384,
                                                  registers, shared, columns, sm)
                self.assertEqual(min(limits.values()), blocks)
                self.assertEqual(sorted(k for k, v in limits.items() if v == blocks), binding)


class TileOrderTraffic(unittest.TestCase):
    def test_panels_come_from_dram_when_l2_lost_them(self):
        # 4 x 4 tiles of one-byte panels, clusters of 2 N tiles walked down every M tile.
        order = protocol.TileOrder("clusters", 1, 1, cluster_n=2)
        cases = [
            # L2 bytes: DRAM bytes
            (3, 12),  # A read again for the second cluster column
            (6, 11),  # that column's B panels push out the A panels not yet reused
            (8, 8),   # everything read once
        ]
        for l2, dram in cases:
            with self.subTest(l2=l2):
                moved = traffic.traffic(order, 4, 4, 1, 1, l2)
                self.assertEqual((moved.dram_bytes, moved.l2_bytes), (dram, 24))

    def test_bf16_clusters_in_groups_read_a_once_and_b_once_per_group(self):
        # The B300 row's clusters (256 x 256 of bf16) at the default shape: walking
        # M first, A (1 GiB) comes again for each of the 512 cluster columns; in
        # groups of 16 M tiles, A once and B (1 GiB) once for each of 32 groups.
        grouped = protocols.PROTOCOLS["blackwell-b300"].order
        cases = [(dataclasses.replace(grouped, group=1), 512 + 1), (grouped, 1 + 32)]
        for order, gib in cases:
            with self.subTest(group=order.group):
                moved = traffic.traffic(order, 131072, 131072, 4096, 2, 126 * 2 ** 20, 74)
                self.assertAlmostEqual(moved.dram_bytes / 2 ** 30, gib, delta=0.5)

    def test_transposed_squares_cover_every_tile_once_and_share_b(self):
        # Clusters of 2 M tiles of one N tile; N tiles past the last square's
        # edge leave the cluster that would take them idle.
        order = protocol.TileOrder("clusters", 1, 1, cluster_m=2)
        for tiles_m, tiles_n in [(4, 3), (2, 2), (6, 5)]:
            with self.subTest(tiles_m=tiles_m, tiles_n=tiles_n):
                units = list(traffic._walk(order, tiles_m, tiles_n))
                tiles = [(tm, tn) for a_ids, b_ids in units for tm in a_ids for tn in b_ids]
                self.assertEqual(sorted(tiles), [(tm, tn) for tm in range(tiles_m) for tn in range(tiles_n)])
                self.assertTrue(all(len(a) == 2 and len(b) == 1 for a, b in units))
        # Everything read once from DRAM; L2 serves each cluster's two A panels and its B panel.
        moved = traffic.traffic(order, 4, 3, 1, 1, 100)
        self.assertEqual((moved.dram_bytes, moved.l2_bytes), (7, 18))


if __name__ == "__main__":
    unittest.main()
