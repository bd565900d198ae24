// The plugin's second pass: every plain load and store of device code that
// may reach memory another thread of a kernel touches (shared memory, global
// memory) is announced to the stand-in before it happens, for its race
// checker and the bounds of the shared window
// (hostgpu/src/ordering/race_checker.h):
//   hostgpu_plain_load(address, bytes, site)
//   hostgpu_plain_store(address, bytes, site)
// where site is a string "file:line (function)" of the access. memcpy,
// memmove and memset calls are a load and a store of their lengths.
//
// It runs once the optimizers are done (after the "optimized" pass), so it
// changes no optimization and sees only the accesses that are left. Left out:
//   - automatic variables (each thread's own), read-only and non-thread-local
//     variables (device code keeps no memory of a kernel in them); thread-local
//     variables are kept: the host keeps static __shared__ variables there;
//   - volatile accesses, which are strong on the GPU (never one of a racing
//     pair; the guard pages past a block's allocation and its check at exit
//     see them), and atomics (builtins);
//   - code of the files named by the plugin argument `unchecked`
//     (colon-separated fragments of paths): the instruction layer and the
//     stand-in's own headers, which emulate instructions and report their
//     plain accesses themselves, and the launch helper;
//   - the C++ standard library's code in its own out-of-line functions (a
//     unit's copy of a template may be the one the linker gives the stand-in
//     itself); its code inlined into device code is checked
//     (unchecked_statement).
#include "gcc-plugin.h"
#include "plugin-version.h"

#include <cstring>
#include <string>
#include <vector>

#include "tree.h"
#include "tree-pass.h"
#include "context.h"
#include "function.h"
#include "basic-block.h"
#include "gimple.h"
#include "gimple-expr.h"
#include "gimple-iterator.h"
#include "gimplify.h"
#include "gimplify-me.h"
#include "ssa.h"
#include "tree-into-ssa.h"
#include "fold-const.h"
#include "stringpool.h"
#include "attribs.h"
#include "ggc.h"
#include "gtype-desc.h"
#include "diagnostic-core.h"

opt_pass* plain_access_pass(plugin_name_args* info);

namespace {

tree load_function = NULL_TREE;   // void (const void*, unsigned long, const void* site)
tree store_function = NULL_TREE;  // the same
std::vector<std::string> unchecked_paths;

const ggc_root_tab roots[] = {
    {&load_function, 1, sizeof(load_function), &gt_ggc_mx_tree_node, &gt_pch_nx_tree_node},
    {&store_function, 1, sizeof(store_function), &gt_ggc_mx_tree_node, &gt_pch_nx_tree_node},
    LAST_GGC_ROOT_TAB};

tree declare_hook(const char* name) {
  tree arguments = tree_cons(NULL_TREE, const_ptr_type_node,
                             tree_cons(NULL_TREE, long_unsigned_type_node,
                                       tree_cons(NULL_TREE, const_ptr_type_node, void_list_node)));
  tree decl = build_fn_decl(name, build_function_type(void_type_node, arguments));
  TREE_NOTHROW(decl) = 1;
  // Never calls back into the unit.
  DECL_ATTRIBUTES(decl) = tree_cons(get_identifier("leaf"), NULL_TREE, NULL_TREE);
  return decl;
}

void declare_hooks() {
  if (load_function != NULL_TREE) return;
  load_function = declare_hook("hostgpu_plain_load");
  store_function = declare_hook("hostgpu_plain_store");
}

bool unchecked_file(const char* file) {
  if (file == nullptr) return false;
  for (const std::string& fragment : unchecked_paths) {
    if (std::strstr(file, fragment.c_str()) != nullptr) return true;
  }
  return false;
}

// The C++ standard library's own headers.
bool standard_library_file(const char* file) { return file != nullptr && std::strstr(file, "/c++/") != nullptr; }

// Paths as the compiler saw them, without the leading "../" of a build
// directory's relative ones.
const char* shown_path(const char* file) {
  while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) file += file[1] == '/' ? 2 : 3;
  return file;
}

// The function inlined where `block` lies (its outermost block names it), or null.
tree inlined_function(tree block) {
  tree origin = BLOCK_ABSTRACT_ORIGIN(block);
  return origin != NULL_TREE && TREE_CODE(origin) == FUNCTION_DECL ? origin : NULL_TREE;
}

// Whether a statement is left out: the first code along its inlining that
// is not the standard library's (its own line, else the call that inlined
// it, and so on out) lies in an unchecked file (the standard library's code
// inlined into the instruction layer, say), or there is none: the standard
// library's code in a function of its own (a unit's copy of a template may
// be the one the linker gives the stand-in itself; a kernel inlined into
// std::function's invoker is the kernel's code, and checked).
bool unchecked_statement(gimple* statement) {
  location_t location = gimple_location(statement);
  for (tree block = gimple_block(statement); block != NULL_TREE && TREE_CODE(block) == BLOCK;
       block = BLOCK_SUPERCONTEXT(block)) {
    if (inlined_function(block) == NULL_TREE) continue;
    if (!standard_library_file(LOCATION_FILE(location))) break;
    location = BLOCK_SOURCE_LOCATION(block);
  }
  const char* file = LOCATION_FILE(location);
  return standard_library_file(file) || unchecked_file(file);
}

// A function's name, with its class's (no template arguments, no parameters).
std::string function_name(tree function) {
  std::string name = DECL_NAME(function) != NULL_TREE ? IDENTIFIER_POINTER(DECL_NAME(function)) : "?";
  tree scope = DECL_CONTEXT(function);
  if (scope != NULL_TREE && TYPE_P(scope) && TYPE_NAME(scope) != NULL_TREE) {
    tree type_name = TYPE_NAME(scope);
    if (TREE_CODE(type_name) == TYPE_DECL) type_name = DECL_NAME(type_name);
    if (type_name != NULL_TREE && TREE_CODE(type_name) == IDENTIFIER_NODE) {
      const char* type = IDENTIFIER_POINTER(type_name);
      // A lambda's closure type has a name of the compiler's own.
      name = *type == '.' || *type == '<' ? "a lambda" : std::string(type) + "::" + name;
    }
  }
  return name;
}

// "file:line (function)" of a statement; for the standard library's code
// inlined into device code, of the call that brought it there.
tree site_of(gimple* statement) {
  location_t location = gimple_location(statement);
  tree function = NULL_TREE;
  for (tree block = gimple_block(statement); block != NULL_TREE && TREE_CODE(block) == BLOCK;
       block = BLOCK_SUPERCONTEXT(block)) {
    tree inlined = inlined_function(block);
    if (inlined == NULL_TREE) continue;
    if (!standard_library_file(LOCATION_FILE(location))) {
      function = inlined;
      break;
    }
    location = BLOCK_SOURCE_LOCATION(block);
  }
  if (function == NULL_TREE) function = current_function_decl;
  const expanded_location at = expand_location(location);
  std::string text = at.file != nullptr ? std::string(shown_path(at.file)) + ":" + std::to_string(at.line) : "";
  if (function != NULL_TREE) text += (text.empty() ? "(" : " (") + function_name(function) + ")";
  return build_string_literal(static_cast<unsigned>(text.size() + 1), text.c_str());
}

// Whether `base` (what a reference reaches) may be memory of a kernel.
bool shared_with_other_threads(tree base) {
  if (TREE_CODE(base) == MEM_REF && TREE_CODE(TREE_OPERAND(base, 0)) == ADDR_EXPR) {
    base = TREE_OPERAND(TREE_OPERAND(base, 0), 0);
  }
  if (!DECL_P(base)) return true;  // through a pointer
  if (TREE_CODE(base) != VAR_DECL || TREE_READONLY(base)) return false;
  if (!is_global_var(base) || !DECL_THREAD_LOCAL_P(base)) return false;
  return !unchecked_file(DECL_SOURCE_FILE(base));
}

void insert_call(gimple_stmt_iterator* gsi, tree hook, tree address, tree bytes, tree site, location_t location) {
  address = force_gimple_operand_gsi(gsi, fold_convert(const_ptr_type_node, address), true, NULL_TREE, true,
                                     GSI_SAME_STMT);
  bytes = force_gimple_operand_gsi(gsi, fold_convert(long_unsigned_type_node, bytes), true, NULL_TREE, true,
                                   GSI_SAME_STMT);
  site = force_gimple_operand_gsi(gsi, fold_convert(const_ptr_type_node, site), true, NULL_TREE, true, GSI_SAME_STMT);
  gcall* call = gimple_build_call(hook, 3, address, bytes, site);
  gimple_set_location(call, location);
  gsi_insert_before(gsi, call, GSI_SAME_STMT);
}

// Announces the access `reference` of the statement at gsi; false when it
// needs none.
bool announce(gimple_stmt_iterator* gsi, tree reference, bool store) {
  if (TREE_THIS_VOLATILE(reference)) return false;
  HOST_WIDE_INT bytes = int_size_in_bytes(TREE_TYPE(reference));
  if (bytes <= 0) return false;
  poly_int64 bit_size;
  poly_int64 bit_position;
  tree offset;
  machine_mode mode;
  int unsigned_p = 0;
  int reverse_p = 0;
  int volatile_p = 0;
  tree base = get_inner_reference(reference, &bit_size, &bit_position, &offset, &mode, &unsigned_p, &reverse_p,
                                  &volatile_p);
  if (volatile_p || !shared_with_other_threads(base)) return false;
  tree address;
  if ((TREE_CODE(reference) == COMPONENT_REF && DECL_BIT_FIELD_TYPE(TREE_OPERAND(reference, 1))) ||
      TREE_CODE(reference) == BIT_FIELD_REF) {
    // A bit-field: the bytes that hold it.
    HOST_WIDE_INT first_bit;
    HOST_WIDE_INT bits;
    if (!bit_position.is_constant(&first_bit) || !bit_size.is_constant(&bits) || offset != NULL_TREE ||
        first_bit < 0 || bits <= 0) {
      return false;
    }
    bytes = (first_bit % BITS_PER_UNIT + bits + BITS_PER_UNIT - 1) / BITS_PER_UNIT;
    tree object = build_fold_addr_expr(unshare_expr(base));
    address = fold_build_pointer_plus_hwi(object, first_bit / BITS_PER_UNIT);
  } else {
    address = build_fold_addr_expr(unshare_expr(reference));
  }
  gimple* statement = gsi_stmt(*gsi);
  insert_call(gsi, store ? store_function : load_function, address, build_int_cst(long_unsigned_type_node, bytes),
              site_of(statement), gimple_location(statement));
  return true;
}

// memcpy, memmove and memset: their lengths at their pointers.
bool announce_builtin(gimple_stmt_iterator* gsi) {
  gimple* call = gsi_stmt(*gsi);
  if (!gimple_call_builtin_p(call, BUILT_IN_NORMAL)) return false;
  tree destination = NULL_TREE;
  tree source = NULL_TREE;
  tree bytes = NULL_TREE;
  switch (DECL_FUNCTION_CODE(gimple_call_fndecl(call))) {
    case BUILT_IN_MEMCPY:
    case BUILT_IN_MEMMOVE:
    case BUILT_IN_MEMPCPY:
      destination = gimple_call_arg(call, 0);
      source = gimple_call_arg(call, 1);
      bytes = gimple_call_arg(call, 2);
      break;
    case BUILT_IN_MEMSET:
      destination = gimple_call_arg(call, 0);
      bytes = gimple_call_arg(call, 2);
      break;
    default:
      return false;
  }
  tree site = site_of(call);
  const location_t location = gimple_location(call);
  if (source != NULL_TREE) insert_call(gsi, load_function, source, bytes, site, location);
  insert_call(gsi, store_function, destination, bytes, site, location);
  return true;
}

const pass_data plain_access_pass_data = {
    GIMPLE_PASS, "plain_accesses", OPTGROUP_NONE, TV_NONE, PROP_ssa | PROP_cfg, 0, 0, 0, 0};

class PlainAccessPass : public gimple_opt_pass {
 public:
  explicit PlainAccessPass(gcc::context* context) : gimple_opt_pass(plain_access_pass_data, context) {}

  unsigned int execute(function* fun) override {
    declare_hooks();
    bool changed = false;
    basic_block bb;
    FOR_EACH_BB_FN(bb, fun) {
      for (gimple_stmt_iterator gsi = gsi_start_bb(bb); !gsi_end_p(gsi); gsi_next(&gsi)) {
        gimple* statement = gsi_stmt(gsi);
        if (gimple_clobber_p(statement) || unchecked_statement(statement)) continue;
        if (is_gimple_call(statement)) {
          changed |= announce_builtin(&gsi);
          continue;
        }
        if (!is_gimple_assign(statement)) continue;
        if (gimple_store_p(statement)) changed |= announce(&gsi, gimple_assign_lhs(statement), true);
        if (gimple_assign_load_p(statement)) changed |= announce(&gsi, gimple_assign_rhs1(statement), false);
      }
    }
    if (!changed) return 0;
    mark_virtual_operands_for_renaming(fun);
    return TODO_update_ssa_only_virtuals;
  }
};

}  // namespace

opt_pass* plain_access_pass(plugin_name_args* info) {
  for (int i = 0; i < info->argc; ++i) {
    if (std::strcmp(info->argv[i].key, "unchecked") != 0 || info->argv[i].value == nullptr) continue;
    std::string paths = info->argv[i].value;
    for (size_t start = 0; start <= paths.size();) {
      const size_t end = std::min(paths.find(':', start), paths.size());
      if (end > start) unchecked_paths.push_back(paths.substr(start, end - start));
      start = end + 1;
    }
  }
  register_callback(info->base_name, PLUGIN_REGISTER_GGC_ROOTS, nullptr, const_cast<ggc_root_tab*>(roots));
  return new PlainAccessPass(g);
}
