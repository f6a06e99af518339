# Copies the built bundle (SOURCE_SO is the shared object inside it) to each
# name in BUNDLES ("|"-separated, relative to DEST), renaming the shared
# object after the bundle as VST3 hosts on Linux expect.
get_filename_component(_arch_dir "${SOURCE_SO}" DIRECTORY)
get_filename_component(_arch "${_arch_dir}" NAME)
get_filename_component(_contents "${_arch_dir}" DIRECTORY)
get_filename_component(_bundle "${_contents}" DIRECTORY)

file(REMOVE_RECURSE "${DEST}")
string(REPLACE "|" ";" _names "${BUNDLES}")

foreach(_name IN LISTS _names)
    set(_target "${DEST}/${_name}.vst3")
    get_filename_component(_stem "${_name}" NAME)
    file(MAKE_DIRECTORY "${_target}/Contents/${_arch}")
    file(COPY_FILE "${SOURCE_SO}" "${_target}/Contents/${_arch}/${_stem}.so")
endforeach()
