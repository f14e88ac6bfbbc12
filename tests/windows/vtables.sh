#!/usr/bin/env bash
# vtables.sh CLANG INCLUDE SOURCE WORKDIR SYSTEM_INCLUDE...
# The slots of every interface of the public headers (INCLUDE/quorvel/*.h)
# as a host built with MSVC lays them out and as MinGW (and the DLL) does:
# clang compiles SOURCE for i686-pc-windows-msvc and for i686-w64-mingw32
# and dumps the layouts; they must list the same methods at the same slots,
# and every interface that declares a virtual method must be among them.
# MinGW's headers (SYSTEM_INCLUDE) stand in for the Windows SDK's.
set -euo pipefail
clang=$1 include=$2 source=$3 work=$4
shift 4
system=()
for dir in "$@"; do
    system+=(-isystem "$dir")
done
mkdir -p "$work"

# slots <name> <clang options...>: "class<TAB>slot<TAB>method" for each slot a
# class introduces, sorted; the dump names them "VFTable indices" (MSVC) or
# "VTable indices" (Itanium, MinGW's ABI), a template by its name alone.
slots() {
    local name=$1
    shift
    "$clang" "$@" -std=c++17 -S -emit-llvm -o "$work/$name.ll" -I"$include" "${system[@]}" \
        -Xclang -fdump-vtable-layouts "$source" >"$work/$name.dump"
    awk '
        /^VF?Table indices for / { split($0, q, "'\''"); cls = q[2]; next }
        /^$/ { cls = "" }
        cls != "" && /^ *[0-9]+ \| / {
            slot = $1
            sub(/^ *[0-9]+ \| /, "")
            print cls "\t" slot "\t" $0
        }' "$work/$name.dump" | sort -u -t$'\t' -k1,1 -k2,2n -k3 >"$work/$name.slots"
}

# MinGW's headers under MSVC's rules want a GNU version and the processor
# macro that the SDK's own headers set.
slots msvc --target=i686-pc-windows-msvc -fgnuc-version=12 -D_X86_
slots mingw --target=i686-w64-mingw32

status=0
if ! diff -u "$work/mingw.slots" "$work/msvc.slots" >"$work/slots.diff"; then
    echo "the slots differ between MinGW (-) and MSVC (+):" >&2
    cat "$work/slots.diff" >&2
    status=1
fi

# Every class of the public headers that declares a virtual method.
declared=$(awk '
    /^(template <[^>]*> *)?(struct|class) [A-Za-z_]/ && !/;[ \t]*$/ {
        name = $0
        sub(/^template <[^>]*> */, "", name)
        sub(/^(struct|class) /, "", name)
        sub(/[^A-Za-z0-9_].*$/, "", name)
        cls = name
    }
    /^[ \t]*virtual / && cls != "" { print cls }' "$include"/quorvel/*.h | sort -u)
for abi in msvc mingw; do
    laid=$(cut -f1 "$work/$abi.slots" | sed 's/<.*//' | sort -u)
    missing=$(comm -23 <(echo "$declared") <(echo "$laid"))
    if [ -n "$missing" ]; then
        echo "no $abi layout for: $(echo $missing) (give each a call in $(basename "$source"))" >&2
        status=1
    fi
done
if [ $status -eq 0 ]; then
    echo "$(echo "$declared" | wc -l) interfaces, $(wc -l <"$work/msvc.slots") slots: the same under MSVC and MinGW"
fi
exit $status
