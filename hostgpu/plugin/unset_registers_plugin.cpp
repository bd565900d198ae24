// A GCC plugin for the host flavour's device code: what a register holds
// before the kernel writes it differs in every thread.
//
// -ftrivial-auto-var-init leaves one `.DEFERRED_INIT` call per automatic
// variable at its declaration, which the compiler would expand late into a
// constant fill, the same in every thread (so two threads' unset values
// combined by XOR cancel), and which its optimizers take for an undefined
// value (so a variable read in a loop before the loop writes it takes the
// later value). This pass runs right after the control-flow graph is built,
// before any optimization, and replaces each fill by the stand-in's bits for
// the running thread and this declaration (hostgpu/src/executor/unset_registers.cpp):
//   a register-sized variable:    v = (T) hostgpu_unset_register(site)
//   an aggregate up to 256 bytes: its 8-byte words stored from the bits of
//                                 one hostgpu_unset_register(site)
//   anything else:                v = *(T*) hostgpu_unset_registers(site, sizeof v)
// Each call draws new bits (the stand-in counts a thread's draws), so a
// declaration reached again (a loop's next pass, a helper's next call,
// inlined or not) starts from other bits. The calls are therefore not pure,
// which would let the optimizers merge two of them or hoist one out of a
// loop; hostgpu_unset_register is declared to touch no memory the unit sees,
// so memory accesses around it are optimized as before. A fill the program
// overwrites before reading leaves its call's result unused: the call is
// removed after each dead-code pass. The optimizers see a defined value from
// an opaque call and can fold nothing into it. Fills of a size only known at
// run time keep the compiler's pattern.
#include "gcc-plugin.h"
#include "plugin-version.h"

#include "tree.h"
#include "tree-pass.h"
#include "context.h"
#include "function.h"
#include "basic-block.h"
#include "gimple.h"
#include "gimple-expr.h"
#include "gimple-iterator.h"
#include "internal-fn.h"
#include "stringpool.h"
#include "attribs.h"
#include "stor-layout.h"
#include "ggc.h"
#include "gtype-desc.h"
#include "diagnostic-core.h"
#include "ssa.h"

// GCC loads only plugins that declare this.
int plugin_is_GPL_compatible;

// The plugin's second pass, which announces device code's plain loads and
// stores to the stand-in (plain_access_pass.cpp), made for the plugin `info`.
opt_pass* plain_access_pass(plugin_name_args* info);

namespace {

tree register_function = NULL_TREE;   // uint64_t (uint64_t site), touches no memory of the unit
tree registers_function = NULL_TREE;  // const void* (uint64_t site, uint64_t size)

const ggc_root_tab roots[] = {
    {&register_function, 1, sizeof(register_function), &gt_ggc_mx_tree_node, &gt_pch_nx_tree_node},
    {&registers_function, 1, sizeof(registers_function), &gt_ggc_mx_tree_node, &gt_pch_nx_tree_node},
    LAST_GGC_ROOT_TAB};

// `memory_free`: the call reads and writes no memory the unit sees (a "fn
// spec" of const-but-for-its-effects), though each call has an effect.
tree declare(const char* name, tree result, tree arguments, bool memory_free) {
  tree type = build_function_type(result, arguments);
  if (memory_free) {
    static const char spec[] = ".c. ";
    type = build_type_attribute_variant(
        type, tree_cons(get_identifier("fn spec"), build_tree_list(NULL_TREE, build_string(sizeof spec - 1, spec)),
                        NULL_TREE));
  }
  tree decl = build_fn_decl(name, type);
  TREE_NOTHROW(decl) = 1;
  // Never calls back into the unit.
  DECL_ATTRIBUTES(decl) = tree_cons(get_identifier("leaf"), NULL_TREE, NULL_TREE);
  return decl;
}

void declare_functions() {
  if (register_function != NULL_TREE) return;
  tree u64 = uint64_type_node;
  register_function =
      declare("hostgpu_unset_register", u64, tree_cons(NULL_TREE, u64, void_list_node), true);
  // Its result points to memory the call wrote.
  registers_function = declare("hostgpu_unset_registers", const_ptr_type_node,
                               tree_cons(NULL_TREE, u64, tree_cons(NULL_TREE, u64, void_list_node)), false);
}

uint64_t hash(uint64_t h, const char* text) {
  for (; *text != '\0'; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 0x100000001b3ull;
  return h;
}

// A declaration's site: the unit, the function and the fill's place in it.
uint64_t function_sites(function* fun) {
  uint64_t h = hash(0xcbf29ce484222325ull, lbasename(main_input_filename));
  return hash(h * 0x100000001b3ull, IDENTIFIER_POINTER(DECL_ASSEMBLER_NAME(fun->decl)));
}

class Builder {
 public:
  Builder(gimple_stmt_iterator* at, location_t location) : at_(at), location_(location) {}
  void add(gimple* statement) {
    gimple_set_location(statement, location_);
    gsi_insert_before(at_, statement, GSI_SAME_STMT);
  }
  tree temporary(tree type) { return create_tmp_var(TYPE_MAIN_VARIANT(type), "unset"); }
  tree call(tree function, tree result_type, tree a, tree b = NULL_TREE) {
    gcall* c = b == NULL_TREE ? gimple_build_call(function, 1, a) : gimple_build_call(function, 2, a, b);
    tree result = temporary(result_type);
    gimple_call_set_lhs(c, result);
    add(c);
    return result;
  }
  tree assign(tree type, tree_code code, tree operand) {
    tree result = temporary(type);
    add(code == VIEW_CONVERT_EXPR ? gimple_build_assign(result, build1(VIEW_CONVERT_EXPR, TYPE_MAIN_VARIANT(type), operand))
                                  : gimple_build_assign(result, code, operand));
    return result;
  }
  void replace(tree lhs, tree value) {
    gassign* store = gimple_build_assign(lhs, value);
    gimple_set_location(store, location_);
    gsi_replace(at_, store, false);
  }

 private:
  gimple_stmt_iterator* at_;
  location_t location_;
};

// The value of a register-sized variable of `type` (1, 2, 4 or 8 bytes).
tree register_value(Builder& b, tree type, unsigned bytes, tree site) {
  tree bits = b.call(register_function, uint64_type_node, site);
  // Integers (bool and enums too) and pointers convert; a conversion keeps
  // a bool or a narrow enum within its values.
  if (INTEGRAL_TYPE_P(type) || POINTER_TYPE_P(type)) return b.assign(type, NOP_EXPR, bits);
  if (bytes != 8) bits = b.assign(build_nonstandard_integer_type(bytes * 8, 1), NOP_EXPR, bits);
  return b.assign(type, VIEW_CONVERT_EXPR, bits);
}

// Fills a variable of up to kSpreadBytes bytes from one register's bits:
// its 8-byte word k takes (bits ^ k * odd) * odd (a different value in
// every word and, for different bits, in every thread). The stores are
// plain, so the optimizers drop those the program overwrites, and then the
// call.
constexpr unsigned HOST_WIDE_INT kSpreadBytes = 256;

void spread_fill(Builder& b, tree decl, unsigned HOST_WIDE_INT bytes, tree site) {
  tree u64 = uint64_type_node;
  tree bits = b.call(register_function, u64, site);
  tree address = build_fold_addr_expr(decl);
  tree any_alias = build_pointer_type_for_mode(char_type_node, ptr_mode, true);
  const unsigned HOST_WIDE_INT decl_align = DECL_ALIGN_UNIT(decl);
  for (unsigned HOST_WIDE_INT offset = 0, word = 0; offset < bytes; ++word) {
    tree mixed = b.temporary(u64);
    b.add(gimple_build_assign(mixed, BIT_XOR_EXPR, bits,
                              build_int_cst(u64, word * 0x9e3779b97f4a7c15ull)));
    tree value = b.temporary(u64);
    b.add(gimple_build_assign(value, MULT_EXPR, mixed, build_int_cst(u64, 0xbf58476d1ce4e5b9ull)));
    // 8 bytes, then what is left in halves.
    for (unsigned chunk = 8; chunk > 0 && offset < bytes; chunk /= 2) {
      if (bytes - offset < chunk) continue;
      tree piece = value;
      tree itype = build_nonstandard_integer_type(chunk * 8, 1);
      if (chunk != 8) piece = b.assign(itype, NOP_EXPR, value);
      // The alignment the variable guarantees at this offset.
      unsigned HOST_WIDE_INT align = offset == 0 ? decl_align : offset & -offset;
      if (align > decl_align) align = decl_align;
      if (align > chunk) align = chunk;
      tree stored = build_aligned_type(itype, align * BITS_PER_UNIT);
      b.add(gimple_build_assign(build2(MEM_REF, stored, address, build_int_cst(any_alias, offset)), piece));
      offset += chunk;
      if (chunk == 8) break;
    }
  }
}

// The value of any other variable: a load of `bytes` bytes the call returns.
tree memory_value(Builder& b, tree type, unsigned HOST_WIDE_INT bytes, tree site) {
  tree source = b.call(registers_function, const_ptr_type_node, site, build_int_cst(uint64_type_node, bytes));
  tree any_alias = build_pointer_type_for_mode(char_type_node, ptr_mode, true);
  tree load = build2(MEM_REF, TYPE_MAIN_VARIANT(type), source, build_int_cst(any_alias, 0));
  // A register's value goes through a temporary; an aggregate is copied whole.
  if (!is_gimple_reg_type(type)) return load;
  tree value = b.temporary(type);
  b.add(gimple_build_assign(value, load));
  return value;
}

const pass_data unset_registers_pass_data = {
    GIMPLE_PASS, "unset_registers", OPTGROUP_NONE, TV_NONE, PROP_gimple_any | PROP_cfg, 0, 0, 0, 0};

class UnsetRegistersPass : public gimple_opt_pass {
 public:
  explicit UnsetRegistersPass(gcc::context* context) : gimple_opt_pass(unset_registers_pass_data, context) {}

  unsigned int execute(function* fun) override {
    declare_functions();
    const uint64_t sites = function_sites(fun);
    uint64_t ordinal = 0;
    basic_block bb;
    FOR_EACH_BB_FN(bb, fun) {
      for (gimple_stmt_iterator gsi = gsi_start_bb(bb); !gsi_end_p(gsi); gsi_next(&gsi)) {
        gimple* statement = gsi_stmt(gsi);
        if (!gimple_call_internal_p(statement, IFN_DEFERRED_INIT)) continue;
        tree lhs = gimple_call_lhs(statement);
        tree size = gimple_call_arg(statement, 0);
        if (lhs == NULL_TREE || !tree_fits_uhwi_p(size) || tree_to_uhwi(size) == 0) continue;
        const unsigned HOST_WIDE_INT bytes = tree_to_uhwi(size);
        tree type = TREE_TYPE(lhs);
        tree site = build_int_cst(uint64_type_node, (sites ^ ++ordinal) * 0x100000001b3ull);
        Builder b(&gsi, gimple_location(statement));
        const bool register_sized = is_gimple_reg_type(type) && (bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8);
        if (register_sized) {
          b.replace(lhs, register_value(b, type, static_cast<unsigned>(bytes), site));
        } else if (!is_gimple_reg_type(type) && VAR_P(lhs) && bytes <= kSpreadBytes) {
          spread_fill(b, lhs, bytes, site);
          gsi_remove(&gsi, true);
          // gsi now stands on the statement after the fill.
          if (gsi_end_p(gsi)) break;
          gsi_prev(&gsi);
        } else {
          b.replace(lhs, memory_value(b, type, bytes, site));
        }
      }
    }
    return 0;
  }
};

// Removes the fills whose bits nothing uses any more (the program
// overwrote the variable first): run after each dead-code pass.
const pass_data unused_fills_pass_data = {
    GIMPLE_PASS, "unused_unset_registers", OPTGROUP_NONE, TV_NONE, PROP_gimple_any | PROP_cfg | PROP_ssa, 0, 0, 0, 0};

bool is_fill(gimple* statement) {
  if (!is_gimple_call(statement)) return false;
  tree callee = gimple_call_fndecl(statement);
  return callee != NULL_TREE &&
         (DECL_NAME(callee) == DECL_NAME(register_function) || DECL_NAME(callee) == DECL_NAME(registers_function));
}

// Debug statements do not count: removing the call resets them.
bool unused(tree lhs) {
  if (lhs == NULL_TREE) return true;
  if (TREE_CODE(lhs) != SSA_NAME) return false;
  imm_use_iterator uses;
  gimple* use;
  FOR_EACH_IMM_USE_STMT(use, uses, lhs) {
    if (!is_gimple_debug(use)) return false;
  }
  return true;
}

class UnusedFillsPass : public gimple_opt_pass {
 public:
  explicit UnusedFillsPass(gcc::context* context) : gimple_opt_pass(unused_fills_pass_data, context) {}
  opt_pass* clone() override { return new UnusedFillsPass(m_ctxt); }

  unsigned int execute(function* fun) override {
    if (register_function == NULL_TREE) return 0;  // the unit has no fills
    basic_block bb;
    FOR_EACH_BB_FN(bb, fun) {
      for (gimple_stmt_iterator gsi = gsi_start_bb(bb); !gsi_end_p(gsi);) {
        gimple* statement = gsi_stmt(gsi);
        if (!is_fill(statement) || !unused(gimple_call_lhs(statement))) {
          gsi_next(&gsi);
          continue;
        }
        unlink_stmt_vdef(statement);
        gsi_remove(&gsi, true);
        release_defs(statement);
      }
    }
    return 0;
  }
};

// `instance` 0: after every instance of the reference pass.
void insert_after(const char* plugin, const char* reference, int instance, opt_pass* pass) {
  register_pass_info info;
  info.pass = pass;
  info.reference_pass_name = reference;
  info.ref_pass_instance_number = instance;
  info.pos_op = PASS_POS_INSERT_AFTER;
  register_callback(plugin, PLUGIN_PASS_MANAGER_SETUP, nullptr, &info);
}

}  // namespace

int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
  if (!plugin_default_version_check(version, &gcc_version)) {
    error("%s: built for another version of GCC", info->base_name);
    return 1;
  }
  register_callback(info->base_name, PLUGIN_REGISTER_GGC_ROOTS, nullptr, const_cast<ggc_root_tab*>(roots));
  // Before the call graph's edges are built, so they include the new calls.
  insert_after(info->base_name, "cfg", 1, new UnsetRegistersPass(g));
  insert_after(info->base_name, "dce", 0, new UnusedFillsPass(g));
  insert_after(info->base_name, "cddce", 0, new UnusedFillsPass(g));
  // Once the optimizers are done, before the code is expanded.
  insert_after(info->base_name, "optimized", 1, plain_access_pass(info));
  return 0;
}
