# tallowfen_embed(TARGET <target> DIR <dir> NAMESPACE <ns> FUNCTION <fn> [DEPENDS <file>...]
#                 [LAYER <layer>])
#
# Makes the static library <target> holding every file below <dir> (recursively; names starting
# with "." are left out) and defining
#   std::shared_ptr<const tallowfen::framework::http::FileSet> <ns>::<fn>();
# with the files under their names relative to <dir>. The source is generated at build time by
# tallowfen_embed_gen (tools/embed) and regenerated when a file changes or is added. With DEPENDS,
# <dir> is made by the build (for instance a bundler's output) and the given files, written by
# that step, stand for its contents. With LAYER, the target is a package of that layer owning the
# headers of the calling folder (see layers.cmake).
function(tallowfen_embed)
  cmake_parse_arguments(ARG "" "TARGET;DIR;NAMESPACE;FUNCTION;LAYER" "DEPENDS" ${ARGN})
  foreach(required TARGET DIR NAMESPACE FUNCTION)
    if(NOT ARG_${required})
      message(FATAL_ERROR "tallowfen_embed: ${required} is required")
    endif()
  endforeach()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  # CONFIGURE_DEPENDS re-runs the glob on every build, so an added file reconfigures and the
  # dependency list below grows; a changed file reruns the generator.
  if(ARG_DEPENDS)
    set(inputs ${ARG_DEPENDS})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  endif()
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_embedded.cc")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND tallowfen_embed_gen --out "${output}" --dir "${dir}"
            --namespace "${ARG_NAMESPACE}" --function "${ARG_FUNCTION}"
    DEPENDS tallowfen_embed_gen ${inputs}
    COMMENT "Embedding ${dir} into ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC "${output}")
  # The object pulls the files in with .incbin, which a compiler cache does not see: compile it
  # without one, so that changed contents are never answered with an old object.
  set_target_properties(${ARG_TARGET} PROPERTIES CXX_COMPILER_LAUNCHER "")
  target_include_directories(${ARG_TARGET} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${ARG_TARGET} PUBLIC tallowfen_framework_http)
  if(ARG_LAYER)
    file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    tallowfen_layer_register(TARGET ${ARG_TARGET} LAYER "${ARG_LAYER}"
                             DIR "${CMAKE_CURRENT_SOURCE_DIR}" FILES ${headers}
                             DEPS tallowfen_framework_http)
  endif()
endfunction()
