# Copies the built bundle (SOURCE_SO is the shared object inside it) to each
# name in BUNDLES ("|"-separated, relative to DEST), renaming the shared
# object after the bundle as VST3 hosts on Linux expect. A name written
# "bundle=Type Name" also gets its own type name in place of TYPE_NAME, by
# the RENAME_TYPE tool.
get_filename_component(_arch_dir "${SOURCE_SO}" DIRECTORY)
get_filename_component(_arch "${_arch_dir}" NAME)
get_filename_component(_contents "${_arch_dir}" DIRECTORY)
get_filename_component(_bundle "${_contents}" DIRECTORY)

file(REMOVE_RECURSE "${DEST}")
string(REPLACE "|" ";" _names "${BUNDLES}")

foreach(_entry IN LISTS _names)
    set(_type "")
    if(_entry MATCHES "^([^=]+)=(.+)$")
        set(_name "${CMAKE_MATCH_1}")
        set(_type "${CMAKE_MATCH_2}")
    else()
        set(_name "${_entry}")
    endif()

    set(_target "${DEST}/${_name}.vst3")
    get_filename_component(_stem "${_name}" NAME)
    set(_so "${_target}/Contents/${_arch}/${_stem}.so")
    file(MAKE_DIRECTORY "${_target}/Contents/${_arch}")
    file(COPY_FILE "${SOURCE_SO}" "${_so}")

    if(_type)
        execute_process(COMMAND "${RENAME_TYPE}" "${_so}" "${TYPE_NAME}" "${_type}" RESULT_VARIABLE _renamed)
        if(NOT _renamed EQUAL 0)
            message(FATAL_ERROR "could not give ${_name} the type name ${_type}")
        endif()
    endif()
endforeach()
