# The source folders are layers, each built into a library of its own that
# links only the layers below it. A layer's headers are found through an
# include root of its own, a folder in the build tree that holds nothing but
# the layer's folder with a link to each of its headers (<root>/dsp/FastMath.h
# -> src/dsp/FastMath.h, or <root>/ui/controls/ConsoleColours.h): a library
# sees the roots of the layers it links and no other, so an include of a
# header from a layer above or beside it ("console/ConsoleProcessor.h" in
# src/dsp, quoted or angled) does not compile, nor does one that climbs out
# of a layer it sees through a parent folder (<dsp/../engine/ContentHash.h>:
# the root's dsp is a folder of its own, whose parent holds no engine).
# scripts/check-layers.sh, run before every layer is built, refuses what
# the compiler cannot: a quoted include that reaches another folder relative
# to the including file's own ("../engine/ContentHash.h"), and any include
# that names a parent folder.

# The include root of the layer in src/<folder>, made at configure time.
function(zorv_layer_include_root folder out)
    string(REPLACE "/" "_" _name "${folder}")
    set(_root "${CMAKE_BINARY_DIR}/layer-includes/${_name}")
    # Made anew at every configure: a header removed leaves no link behind
    # (an older build tree held one link to the whole folder here).
    file(REMOVE_RECURSE "${_root}")
    file(MAKE_DIRECTORY "${_root}/${folder}")
    file(GLOB _headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src/${folder}"
         "${PROJECT_SOURCE_DIR}/src/${folder}/*.h")
    foreach(_header IN LISTS _headers)
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}/${_header}" "${_root}/${folder}/${_header}"
             RESULT _result SYMBOLIC)
        if(NOT _result STREQUAL "0")
            message(FATAL_ERROR "Cannot link src/${folder}/${_header} into its include root: ${_result}")
        endif()
    endforeach()
    set(${out} "${_root}" PARENT_SCOPE)
endfunction()

# The layering check over every source of src/, run once before any layer
# is built and again whenever a source changes: the build fails on an
# include that reaches up, sideways or through a parent folder.
function(zorv_layer_check_target)
    if(TARGET zorv_layer_check)
        return()
    endif()
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.h" "${PROJECT_SOURCE_DIR}/src/*.cpp")
    set(_stamp "${CMAKE_BINARY_DIR}/layer-includes/checked.stamp")
    add_custom_command(OUTPUT "${_stamp}"
        COMMAND sh "${PROJECT_SOURCE_DIR}/scripts/check-layers.sh" "${PROJECT_SOURCE_DIR}"
        COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
        DEPENDS ${_sources} "${PROJECT_SOURCE_DIR}/scripts/check-layers.sh"
        COMMENT "Checking that every include in src/ reaches down"
        VERBATIM)
    add_custom_target(zorv_layer_check DEPENDS "${_stamp}")
endfunction()

# zorv_add_layer(<target> <folder below src> [LINKS <lower layers and libraries>...]
#                [EXCLUDE <file names of the folder's sources built elsewhere>...])
# A static library of the folder's sources (not those of its sub-folders),
# built with our warnings, publishing its include root and its links.
function(zorv_add_layer target folder)
    cmake_parse_arguments(PARSE_ARGV 2 _layer "" "" "LINKS;EXCLUDE")
    zorv_layer_include_root("${folder}" _root)
    file(GLOB _sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
    foreach(_excluded IN LISTS _layer_EXCLUDE)
        list(REMOVE_ITEM _sources "${PROJECT_SOURCE_DIR}/src/${folder}/${_excluded}")
    endforeach()
    add_library(${target} STATIC ${_sources})
    zorv_layer_check_target()
    add_dependencies(${target} zorv_layer_check)
    target_include_directories(${target} PUBLIC "${_root}")
    target_link_libraries(${target} PUBLIC ${_layer_LINKS} PRIVATE zorv_warnings)
endfunction()
