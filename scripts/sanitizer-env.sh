# Sourced by the sanitizer scripts: the options every sanitized process of
# the suite runs with. A report ends the process with SIGABRT, as a crash:
# a process that runs another one (the file checker) sees it crash, not exit
# with a status of its own.
SANITIZER_DIR="$ROOT/tests/sanitizers"
SYMBOLIZER=/usr/lib/llvm-14/bin/llvm-symbolizer

export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1:external_symbolizer_path=$SYMBOLIZER"
export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$SANITIZER_DIR/ubsan.supp:external_symbolizer_path=$SYMBOLIZER"
export LSAN_OPTIONS="suppressions=$SANITIZER_DIR/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="abort_on_error=1:halt_on_error=1:second_deadlock_stack=1:suppressions=$SANITIZER_DIR/tsan.supp:external_symbolizer_path=$SYMBOLIZER"
