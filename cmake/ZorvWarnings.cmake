# Warnings for our own code only (JUCE's modules are compiled in zorv_juce
# without them, and its headers are system headers). With GCC, the compiler
# of the normal build and CI's suite, a warning fails the build: the build
# stays free of them.
add_library(zorv_warnings INTERFACE)
target_compile_options(zorv_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer -Werror>)
