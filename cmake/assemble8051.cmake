# 8051 programs for tests and benchmarks: every .asm in `dir`, assembled
# with sdas8051 and linked with sdld into <binary dir>/programs/<name>.ihx.
# Makes `target` build them all and sets `out_dir` in the caller.
#   velmora_assemble_8051(target dir out_dir [include dir...])
find_program(SDAS8051 sdas8051 REQUIRED)
find_program(SDLD sdld REQUIRED)

function(velmora_assemble_8051 target dir out_dir)
  set(program_dir ${CMAKE_CURRENT_BINARY_DIR}/programs)
  file(MAKE_DIRECTORY ${program_dir})
  set(include_flags -I${dir})
  set(include_files)
  foreach(include_dir IN LISTS ARGN)
    list(APPEND include_flags -I${include_dir})
    file(GLOB found CONFIGURE_DEPENDS ${include_dir}/*.inc)
    list(APPEND include_files ${found})
  endforeach()
  file(GLOB local_includes CONFIGURE_DEPENDS ${dir}/*.inc)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.asm)
  set(images)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    add_custom_command(
      OUTPUT ${program_dir}/${name}.ihx
      COMMAND ${SDAS8051} -plosgff ${include_flags} ${program_dir}/${name}.rel ${source}
      COMMAND ${SDLD} -i ${program_dir}/${name}.ihx ${program_dir}/${name}.rel
      DEPENDS ${source} ${local_includes} ${include_files}
      COMMENT "Assembling ${name}.asm"
      VERBATIM)
    list(APPEND images ${program_dir}/${name}.ihx)
  endforeach()
  add_custom_target(${target} DEPENDS ${images})
  set(${out_dir} ${program_dir} PARENT_SCOPE)
endfunction()
