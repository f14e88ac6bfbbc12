#!/usr/bin/env bash
# host_test.sh BUILD SOURCE CXX "FLAGS" CMAKE: installs BUILD into a temporary
# prefix P and checks what a host gets there: exactly the headers, the two
# versioned shared libraries with their SONAMEs, quorvel.pc and the CMake
# package; only the factories and the dynamic-data functions exported; each
# public header compiling on its own. Then it builds tests/install/host.cpp
# twice, once with only -I P/include and `pkg-config --libs quorvel`, once
# through find_package(quorvel CONFIG), and runs both. FLAGS are added to
# every compile (the sanitizer build's flags, which a host linking
# instrumented libraries needs).
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=$4 cmake=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

P=$tmp/prefix
"$cmake" --install "$build" --prefix "$P" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

# Nothing but these files (and the symbolic links of the libraries).
expected=$(cd "$source/../../include" && find quorvel -name '*.h' | sed 's|^|include/|'; cat <<LIST
lib/cmake/quorvel/quorvelConfig.cmake
lib/cmake/quorvel/quorvelConfigVersion.cmake
lib/cmake/quorvel/quorvelTargets.cmake
lib/libquorvel.so
lib/libquorvel.so.4
lib/libquorvel.so.4.4.0
lib/libquorvel_dyndata.so
lib/libquorvel_dyndata.so.4
lib/libquorvel_dyndata.so.4.4.0
lib/pkgconfig/quorvel.pc
LIST
)
installed=$(cd "$P" && find . \( -type f -o -type l \) | sed 's|^\./||' | grep -v '^lib/cmake/quorvel/quorvelTargets-[a-z]*\.cmake$')
diff <(sort <<<"$expected") <(sort <<<"$installed") || fail "the installed files differ from the expected ones (< expected, > installed)"

for lib in quorvel quorvel_dyndata; do
    soname=$(readelf -d "$P/lib/lib$lib.so.4.4.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.4" ] || fail "SONAME of lib$lib is '$soname'"
done

exports() { nm -D --defined-only "$1" | awk '{print $3}' | sort; }
diff <(exports "$P/lib/libquorvel.so") - <<'LIST' || fail "libquorvel.so exports (< exported, > expected)"
NewBitVectorReader
NewBitVectorWriter
NewDAQEventWriter
NewDAQMathWriter
NewDAQRawWriter
NewDAQScaledWriter
NewDaqEventReader
NewQuorvelEditHS
NewRawReader
NewVexalTraceHS
NewVqtReader
OpenQuorvel
ZkGetModuleInfo
ZkSetQmClassCreator
LIST
diff <(exports "$P/lib/libquorvel_dyndata.so") - <<'LIST' || fail "libquorvel_dyndata.so exports (< exported, > expected)"
NewAnsiGuts
NewUnicodeGuts
NewVarDataDictionary
NewVectorGuts
SIMapCopy
SIMapCreate
SIMapDestroy
SIMapFind
SIMapInsert
VDTCheckFormat
VDTRegisterQuorvelFormats
VDTUnregisterQuorvelFormats
vrd_free
vrd_malloc
LIST

# Each header on its own, with nothing but the installed tree.
warn="-std=c++17 -Wall -Wextra -Werror"
for h in "$P"/include/quorvel/*.h; do
    echo "#include \"quorvel/$(basename "$h")\"" | "$cxx" $warn $flags -fsyntax-only -I "$P/include" -x c++ - ||
        fail "quorvel/$(basename "$h") does not compile on its own"
done

run_host() { # run_host EXECUTABLE NAME
    mkdir -p "$tmp/$2/rt"
    QUORVEL_RUNTIME_DIR=$tmp/$2/rt LD_LIBRARY_PATH=$P/lib "$1" "$tmp/$2/db" "$tmp/$2/export.txt" ||
        fail "the host built with $2 failed"
}

libs=$(PKG_CONFIG_PATH=$P/lib/pkgconfig pkg-config --libs quorvel)
"$cxx" $warn $flags -I "$P/include" "$source/host.cpp" -o "$tmp/host" $libs || fail "compiling the host with pkg-config"
run_host "$tmp/host" pkgconfig

mkdir -p "$tmp/package"
cp "$source/host.cpp" "$tmp/package/"
cat >"$tmp/package/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES CXX)
find_package(quorvel 4 CONFIG REQUIRED)
add_executable(host host.cpp)
target_link_libraries(host PRIVATE quorvel::quorvel)
CMAKE
"$cmake" -S "$tmp/package" -B "$tmp/package/build" -DCMAKE_PREFIX_PATH="$P" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$warn $flags" >"$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; fail "find_package(quorvel)"; }
"$cmake" --build "$tmp/package/build" >>"$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; fail "building the host with the CMake package"; }
run_host "$tmp/package/build/host" package
echo "installed tree: headers, libraries, pkg-config and CMake package all serve a host"
