#!/bin/sh
# Builds a tiny project that includes quarn with add_subdirectory, as a
# vendored dependency, with GoogleTest made unfindable: only the library may
# be built, and the README's C example must link and run against it.
# Arguments: source directory, example, C and C++ compilers, and optionally
# the build type and QUARN_WERROR of the tree that runs the test.
set -eu
source_dir=$1
example=$2
cc=$3
cxx=$4
build_type=${5:-}
werror=${6:-OFF}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/consumer"
cp "$example" "$tmp/consumer/main.c"
cat > "$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C CXX)
add_subdirectory("$source_dir" quarn)
foreach(target quarn_unit_tests quarn_api_tests quarn-decode callgrind_workload)
  if(TARGET \${target})
    message(FATAL_ERROR "\${target} is built inside another project")
  endif()
endforeach()
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE quarn)
CMAKE
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
cmake -S "$tmp/consumer" -B "$tmp/build" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_BUILD_TYPE="$build_type" -DQUARN_WERROR="$werror" \
      $launcher >/dev/null
cmake --build "$tmp/build" -j2 --target consumer >/dev/null
"$tmp/build/consumer" >/dev/null
echo "quarn built and used as a subdirectory, without tests or tools"
