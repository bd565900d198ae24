# The host flavour's fill of a kernel's automatic variables (its registers).
# The compiler fills each one at its declaration (-ftrivial-auto-var-init);
# with GCC, hostgpu/plugin/unset_registers_plugin.cpp turns that fill into
# bits the stand-in gives each thread (different in every thread and under
# every seed, see hostgpu/src/executor/unset_registers.cpp). Other compilers keep
# the compiler's one pattern. The same plugin announces device code's plain
# loads and stores to the stand-in's race checker
# (hostgpu/plugin/plain_access_pass.cpp); other compilers' builds go without.
#   KORVATH_HOST_REGISTER_POISON      the compile options
#   korvath_host_registers(<target>)  compiles the target's sources with them
set(KORVATH_HOST_REGISTER_POISON "-ftrivial-auto-var-init=pattern")
set(KORVATH_HOST_REGISTER_PLUGIN "")
set(KORVATH_HOST_REGISTER_STAMP "")

if(KORVATH_FLAVOUR STREQUAL "host" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=plugin
    OUTPUT_VARIABLE _plugin_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${_plugin_dir}/include/gcc-plugin.h")
    message(FATAL_ERROR "No GCC plugin headers under '${_plugin_dir}' "
      "(the host flavour builds a GCC plugin; scripts/setup.sh installs gcc-${CMAKE_CXX_COMPILER_VERSION_MAJOR}-plugin-dev)")
  endif()
  set(_source "${CMAKE_CURRENT_LIST_DIR}/../hostgpu/plugin/unset_registers_plugin.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/../hostgpu/plugin/plain_access_pass.cpp")
  set(_plugin "${CMAKE_BINARY_DIR}/hostgpu/unset_registers_plugin.so")
  # Made with the plugin, at the time it is made: what units compiled with
  # the plugin depend on (the plugin's own time is fixed, below).
  set(KORVATH_HOST_REGISTER_STAMP "${CMAKE_BINARY_DIR}/hostgpu/unset_registers_plugin.stamp")
  # Built with its own flags: a sanitizer's would not load into the compiler.
  set(_flags -shared -fPIC -fno-rtti -O2 "-I${_plugin_dir}/include")
  # ccache knows a plugin by its size and modification time: every build of
  # the same plugin gets the same time (from its source, flags and compiler),
  # so that units compiled with it in another build directory are reused.
  set(_hash "")
  foreach(_file IN LISTS _source)
    file(SHA1 "${_file}" _file_hash)
    string(APPEND _hash "${_file_hash};")
  endforeach()
  string(SHA1 _hash "${_hash};${_flags};${CMAKE_CXX_COMPILER_VERSION}")
  string(SUBSTRING "${_hash}" 0 7 _hex)
  math(EXPR _stamp "0x${_hex} + 1000000000")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_source}")
  add_custom_command(OUTPUT "${KORVATH_HOST_REGISTER_STAMP}" BYPRODUCTS "${_plugin}"
    COMMAND "${CMAKE_CXX_COMPILER}" ${_flags} ${_source} -o "${_plugin}"
    COMMAND touch -d "@${_stamp}" "${_plugin}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${KORVATH_HOST_REGISTER_STAMP}"
    DEPENDS ${_source}
    COMMENT "Building the GCC plugin that gives each thread its own unset registers and announces plain accesses"
    VERBATIM)
  add_custom_target(korvath_unset_registers_plugin DEPENDS "${KORVATH_HOST_REGISTER_STAMP}")
  # The instruction layer and the stand-in's headers emulate instructions:
  # they report the plain accesses of those instructions themselves. The
  # launch helper copies a kernel's parameters, which no thread writes.
  list(APPEND KORVATH_HOST_REGISTER_POISON "-fplugin=${_plugin}"
    "-fplugin-arg-unset_registers_plugin-unchecked=miner/core/instructions/:miner/core/kernel_launch.h:hostgpu/include/hostgpu/")
  set(KORVATH_HOST_REGISTER_PLUGIN korvath_unset_registers_plugin)
endif()

# Compiles the target's own sources with the fill (the host flavour's tests
# that hold kernels; device units get it in korvath_add_device_unit).
function(korvath_host_registers target)
  target_compile_options(${target} PRIVATE ${KORVATH_HOST_REGISTER_POISON})
  get_target_property(_sources ${target} SOURCES)
  korvath_host_registers_plugin(${target} ${_sources})
endfunction()

# The target's sources that load the plugin wait for it and are compiled
# again when it changes.
function(korvath_host_registers_plugin target)
  if(KORVATH_HOST_REGISTER_PLUGIN)
    add_dependencies(${target} ${KORVATH_HOST_REGISTER_PLUGIN})
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS "${KORVATH_HOST_REGISTER_STAMP}")
  endif()
endfunction()
