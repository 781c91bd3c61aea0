# shellcheck shell=bash disable=SC2034,SC2154  # a part of the tour: its globals are shared with the others
# A busy processor and an address space growing and shrinking.
demonstration long-running/mem-churn signals 4 "a busy processor, an address space growing and shrinking"

text mem-churn about <<'EOF_'
It prints nothing: it obtains a block of memory, keeps the processor busy
and releases the block, for ever, until the tour interrupts it. The tour
shows ps each second: %CPU, VSZ (its address space, in KiB) and RSS (memory
really in use).
EOF_
text mem-churn predict <<'EOF_'
Near what will %CPU be? Which of VSZ and RSS holds the block?
EOF_
text mem-churn why <<'EOF_'
%CPU is near 100, VSZ holds the block, RSS stays small, as the block is never
touched. The block is released for mere microseconds of each cycle, so ps
nearly always finds it held; the tour then reads VSZ over and over, till it
has seen it without the block too.
EOF_

# address_space PID: the process's address space read from /proc over and over,
# up to three seconds, until both sizes have been seen: with the block and without.
# statm, whose first field is the size in pages, is read far faster than stat.
address_space() {
    local pages rest sizes=() counts=() looks=0 i k found end=$((${EPOCHREALTIME//[!0-9]/} + 3000000))
    local kib=$(($(getconf PAGESIZE) / 1024))
    while ((${#sizes[@]} < 2 && ${EPOCHREALTIME//[!0-9]/} < end)); do
        for ((k = 0; k < 200; k++)); do
            read -r pages rest 2>/dev/null <"/proc/$1/statm" || break 2
            looks=$((looks + 1))
            found=''
            for i in "${!sizes[@]}"; do
                [[ ${sizes[i]} == "$pages" ]] && counts[i]=$((counts[i] + 1)) found=1
            done
            [[ $found ]] || sizes+=("$pages") counts+=(1)
        done
    done
    note "VSZ read $looks times in a row, from /proc/$1/statm:"
    for i in "${!sizes[@]}"; do
        ((counts[i] == 1)) && printf '   %10d KiB in 1 read\n' $((sizes[i] * kib)) && continue
        printf '   %10d KiB in %d reads\n' $((sizes[i] * kib)) "${counts[i]}"
    done | sort -rn | own_lines
    # A busy machine runs the reads while mem-churn waits for the processor, mostly
    # holding its block: then say so rather than leave the size unexplained.
    ((${#sizes[@]} < 2)) && note "never seen without the block: the processors are busy, and the reads ran while mem-churn waited"
    return 0
}

demo_mem_churn() {
    prompt "$(typed mem-churn)"
    start mem-churn || return
    local _ headings=()
    for _ in 1 2 3; do
        nap 1
        ps "${headings[@]}" -o pid,stat,%cpu,vsz,rss,time,comm -p "$pid" | sed 's/^/   /' | own_lines
        headings=(--no-headers)
    done
    address_space "$pid"
    note "sending SIGINT (what Ctrl-C sends) to mem-churn (PID $pid)"
    signal INT "$pid"
    finish_interrupted mem-churn
}
