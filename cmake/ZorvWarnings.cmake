# Warnings for our own code only.
add_library(zorv_warnings INTERFACE)
target_compile_options(zorv_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
