# Interface target with the warning list; warnings are errors (CMAKE_COMPILE_WARNING_AS_ERROR).
# -Wnull-dereference is left out: with g++ 12 at -O3 it reports false positives inside libstdc++.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wdouble-promotion -Wextra-semi
  -Wnon-virtual-dtor -Woverloaded-virtual -Wunused -Wconversion
  -Wsign-conversion
  $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>)
