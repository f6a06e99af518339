# The source folders are layers, each built into a library of its own that
# links only the layers below it. A layer's headers are found through an
# include root of its own, a folder in the build tree that holds nothing but
# a link to the layer's source folder (<root>/dsp -> src/dsp, or
# <root>/ui/controls -> src/ui/controls): a library sees the roots of the
# layers it links and no other, so an include of a header from a layer
# above or beside it ("console/ConsoleProcessor.h" in src/dsp, quoted or
# angled) does not compile. scripts/check-layers.sh checks what the
# compiler cannot: that no quoted include reaches another folder relative
# to the including file's own.

# The include root of the layer in src/<folder>, made at configure time.
function(zorv_layer_include_root folder out)
    string(REPLACE "/" "_" _name "${folder}")
    set(_root "${CMAKE_BINARY_DIR}/layer-includes/${_name}")
    get_filename_component(_parent "${_root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}" "${_root}/${folder}" RESULT _result SYMBOLIC)
    if(NOT _result STREQUAL "0")
        message(FATAL_ERROR "Cannot link the include root of src/${folder}: ${_result}")
    endif()
    set(${out} "${_root}" PARENT_SCOPE)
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
    target_include_directories(${target} PUBLIC "${_root}")
    target_link_libraries(${target} PUBLIC ${_layer_LINKS} PRIVATE zorv_warnings)
endfunction()
