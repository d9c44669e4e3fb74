# The layers of the architecture, kept by the build.
#
# From the bottom up: base, framework, system, app, main. Every package declares its layer
# (tallowfen_package(... LAYER <layer>)). tallowfen_check_layers(), run once every package is
# declared, stops the configuration when
#   - a package links a package of a higher layer;
#   - a source or header of a package includes a header of a higher layer's package, or of a
#     package it does not link directly (a dependency that is only transitive);
#   - a header belongs to no package;
#   - packages link each other in a cycle.
#
# tallowfen_layer_register(TARGET <t> LAYER <layer> [DIR <dir>] [FILES <file>...] [DEPS <t>...])
# records a target: its layer, the folder whose headers it owns (included as "<dir below the
# source root>/<name>.h"), the files whose includes are checked, and the targets it links.
# tallowfen_check_layers(ROOT <dir>) checks every recorded target; include paths are relative to
# ROOT.

set(TALLOWFEN_LAYERS base framework system app main)

function(tallowfen_layer_register)
  cmake_parse_arguments(ARG "" "TARGET;LAYER;DIR" "FILES;DEPS" ${ARGN})
  if(NOT ARG_TARGET)
    message(FATAL_ERROR "tallowfen_layer_register: TARGET is required")
  endif()
  list(FIND TALLOWFEN_LAYERS "${ARG_LAYER}" index)
  if(index LESS 0)
    string(REPLACE ";" ", " names "${TALLOWFEN_LAYERS}")
    message(FATAL_ERROR "${ARG_TARGET}: declare its layer with LAYER <${names}> "
                        "(got \"${ARG_LAYER}\")")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALLOWFEN_LAYERED_TARGETS "${ARG_TARGET}")
  set_property(GLOBAL PROPERTY "TALLOWFEN_LAYER_${ARG_TARGET}" "${index}")
  set_property(GLOBAL PROPERTY "TALLOWFEN_DIR_${ARG_TARGET}" "${ARG_DIR}")
  set_property(GLOBAL PROPERTY "TALLOWFEN_FILES_${ARG_TARGET}" "${ARG_FILES}")
  set_property(GLOBAL PROPERTY "TALLOWFEN_DEPS_${ARG_TARGET}" "${ARG_DEPS}")
endfunction()

# The registered targets that `target` links directly: the recorded DEPS and, for a target that
# exists, what target_link_libraries gave it since.
function(_tallowfen_layer_links target out)
  get_property(deps GLOBAL PROPERTY "TALLOWFEN_DEPS_${target}")
  if(TARGET "${target}")
    get_target_property(linked "${target}" LINK_LIBRARIES)
    if(linked)
      list(APPEND deps ${linked})
    endif()
  endif()
  get_property(all GLOBAL PROPERTY TALLOWFEN_LAYERED_TARGETS)
  set(result "")
  foreach(dep IN LISTS deps)
    if(dep IN_LIST all AND NOT dep STREQUAL target)
      list(APPEND result "${dep}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(tallowfen_check_layers)
  cmake_parse_arguments(ARG "" "ROOT" "" ${ARGN})
  get_filename_component(root "${ARG_ROOT}" ABSOLUTE)
  get_property(targets GLOBAL PROPERTY TALLOWFEN_LAYERED_TARGETS)
  set(problems "")

  # Which package owns the headers of each folder.
  foreach(t IN LISTS targets)
    get_property(dir GLOBAL PROPERTY "TALLOWFEN_DIR_${t}")
    if(dir)
      file(RELATIVE_PATH rel "${root}" "${dir}")
      string(MAKE_C_IDENTIFIER "${rel}" key)
      get_property(owner GLOBAL PROPERTY "TALLOWFEN_OWNER_${key}")
      if(NOT "${owner}" STREQUAL "" AND NOT "${owner}" STREQUAL "${t}")
        list(APPEND problems "${t} and ${owner} both own the headers of ${rel}/")
      endif()
      set_property(GLOBAL PROPERTY "TALLOWFEN_OWNER_${key}" "${t}")
    endif()
  endforeach()

  foreach(t IN LISTS targets)
    get_property(layer GLOBAL PROPERTY "TALLOWFEN_LAYER_${t}")
    list(GET TALLOWFEN_LAYERS ${layer} layer_name)
    _tallowfen_layer_links("${t}" links)
    set_property(GLOBAL PROPERTY "TALLOWFEN_LINKS_${t}" "${links}")

    foreach(dep IN LISTS links)
      get_property(dep_layer GLOBAL PROPERTY "TALLOWFEN_LAYER_${dep}")
      if(dep_layer GREATER layer)
        list(GET TALLOWFEN_LAYERS ${dep_layer} dep_layer_name)
        list(APPEND problems "${t} (${layer_name}) links ${dep} of the higher layer ${dep_layer_name}")
      endif()
    endforeach()

    get_property(files GLOBAL PROPERTY "TALLOWFEN_FILES_${t}")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      file(RELATIVE_PATH file_rel "${root}" "${file}")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
        get_filename_component(header_dir "${header}" DIRECTORY)
        if(header_dir STREQUAL "")
          continue()  # a header beside the file, of the same package
        endif()
        # The longest folder of the path that a package owns.
        set(owner "")
        set(prefix "${header_dir}")
        while(NOT "${prefix}" STREQUAL "" AND "${owner}" STREQUAL "")
          string(MAKE_C_IDENTIFIER "${prefix}" key)
          get_property(owner GLOBAL PROPERTY "TALLOWFEN_OWNER_${key}")
          get_filename_component(prefix "${prefix}" DIRECTORY)
        endwhile()
        if("${owner}" STREQUAL "")
          # A header that is not there is one a guard (__has_include) waits for; one that is
          # there but that no package owns is compiled by nobody.
          if(EXISTS "${root}/${header}")
            list(APPEND problems "${file_rel} includes \"${header}\", which belongs to no package")
          endif()
          continue()
        endif()
        if("${owner}" STREQUAL "${t}")
          continue()
        endif()
        get_property(owner_layer GLOBAL PROPERTY "TALLOWFEN_LAYER_${owner}")
        if(owner_layer GREATER layer)
          list(GET TALLOWFEN_LAYERS ${owner_layer} owner_layer_name)
          list(APPEND problems "${file_rel} (${t}, ${layer_name}) includes \"${header}\" of ${owner} of the higher layer ${owner_layer_name}")
        elseif(NOT owner IN_LIST links)
          list(APPEND problems "${file_rel} includes \"${header}\" of ${owner}, which ${t} does not link directly")
        endif()
      endforeach()
    endforeach()
  endforeach()

  # Cycles: take away packages that link nothing left until none can go.
  set(left ${targets})
  set(progress TRUE)
  while(progress AND left)
    set(progress FALSE)
    set(next "")
    foreach(t IN LISTS left)
      get_property(links GLOBAL PROPERTY "TALLOWFEN_LINKS_${t}")
      set(blocked FALSE)
      foreach(dep IN LISTS links)
        if(dep IN_LIST left)
          set(blocked TRUE)
          break()
        endif()
      endforeach()
      if(blocked)
        list(APPEND next "${t}")
      else()
        set(progress TRUE)
      endif()
    endforeach()
    set(left ${next})
  endwhile()
  if(left)
    string(REPLACE ";" ", " names "${left}")
    list(APPEND problems "packages in a cycle of links, or linking one: ${names}")
  endif()

  if(problems)
    list(LENGTH problems count)
    string(REPLACE ";" "\n  " text "${problems}")
    string(REPLACE ";" " < " order "${TALLOWFEN_LAYERS}")
    message(FATAL_ERROR "The layers are broken (${count} problems):\n  ${text}\n"
                        "The layers, from the bottom up: ${order} (see README.md).")
  endif()
endfunction()
