# Sourced by the sanitizer scripts: the options every sanitized process of
# the suite runs with. A report ends the process with SIGABRT, as a crash:
# a process that runs another one (the file checker) sees it crash, not exit
# with a status of its own.
# intercept_tls_get_addr=0: the runtime of this clang (14) takes a dynamic TLS
# block whose address lies 16 bytes into a page for one with the header of an
# old glibc (before 2.25) and reads the words before it as its address and
# size. With today's glibc that is a coincidence of malloc, and LeakSanitizer's
# tracer then faults on the garbage at exit ("Tracer caught signal 11") in a
# run whose tests all passed. Without the interceptor, the dynamic TLS blocks
# are heap blocks glibc allocates, which the leak check finds reachable as any
# other.
SANITIZER_DIR="$ROOT/tests/sanitizers"
SYMBOLIZER=/usr/lib/llvm-14/bin/llvm-symbolizer

export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1:intercept_tls_get_addr=0:external_symbolizer_path=$SYMBOLIZER"
export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$SANITIZER_DIR/ubsan.supp:external_symbolizer_path=$SYMBOLIZER"
export LSAN_OPTIONS="suppressions=$SANITIZER_DIR/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="abort_on_error=1:halt_on_error=1:second_deadlock_stack=1:suppressions=$SANITIZER_DIR/tsan.supp:external_symbolizer_path=$SYMBOLIZER"
