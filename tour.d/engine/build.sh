# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# Building the programs in the source tree when one is missing or stale.

# progress LOG [append]: a build's output into LOG, and its steps shown as they
# come: on a terminal on one line, rewritten, else a line for each target built.
progress() {
    local line
    [[ ${2-} ]] || : >"$1"
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$1"
        [[ $line == '['* ]] || continue
        if ((cols)); then
            printf '\r\e[K  %s' "${line:0:cols-3}"
        elif [[ $line == *'Built target'* ]]; then
            printf '  %s\n' "$line"
        fi
    done
    if ((cols)); then printf '\r\e[K'; fi
}

# Builds through the presets when a program is missing or older than its source;
# lifeline too, when the build has it, without making the tour depend on it.
build_if_needed() {
    local entry name stale='' life='' source
    for name in "${table[@]}"; do
        entry=${demo_source[$name]}
        [[ -x $bin/$name && ! $root/$entry.cpp -nt $bin/$name ]] || stale=1
    done
    if [[ -x $bin/lifeline ]]; then
        while IFS= read -r source; do
            [[ $source -nt $bin/lifeline ]] && life=1
        done < <(find "$root/lifeline" -type f)
    elif [[ $stale ]]; then
        life=1
    fi
    [[ $stale || $life ]] || return 0
    if ! command -v cmake >/dev/null; then
        echo "$me: cmake is needed to build the programs (see the README for what to install)" >&2
        exit 1
    fi
    local targets=() log=$root/build/tour-build.log
    targets=("${table[@]}")
    mkdir -p "$root/build"
    echo "Building the programs: cmake --preset release; cmake --build --preset release"
    (cd "$root" && cmake --preset release &&
        cmake --build --preset release --target "${targets[@]}") 2>&1 | progress "$log"
    if ((PIPESTATUS[0])); then
        tail -n 25 "$log" >&2
        echo "$me: the build failed; the whole log is in $(shown "$log")" >&2
        exit 1
    fi
    if [[ $life ]] && grep -q '^PROCESS_LAB_LIFELINE_BUILT:INTERNAL=ON' "$root/build/CMakeCache.txt"; then
        echo "Building lifeline, the tracer that draws the pictures"
        (cd "$root" && cmake --build --preset release --target lifeline) 2>&1 | progress "$log" append
        ((PIPESTATUS[0])) && echo "lifeline could not be built (see $(shown "$log")); the tour goes on without it."
    fi
    echo "Built into $(shown "$bin")."
    echo
}

