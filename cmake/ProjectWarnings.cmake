# Interface target with the warning list; warnings are errors (CMAKE_COMPILE_WARNING_AS_ERROR).
# -Wnull-dereference is left out and -Wrestrict turned off: with g++ 12 at -O3 both report false
# positives inside libstdc++ (string concatenation, stream buffers).
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wdouble-promotion -Wextra-semi
  -Wnon-virtual-dtor -Woverloaded-virtual -Wunused -Wconversion
  -Wsign-conversion
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
